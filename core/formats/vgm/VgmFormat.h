#pragma once

#include "stream/InputFormat.h"

namespace vorlane {

// A VGM file: "Vgm " at its start, whatever its name; a VGZ is one inside gzip.
const InputFormat& VgmFormat();

} // namespace vorlane
