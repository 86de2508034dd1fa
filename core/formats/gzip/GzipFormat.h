#pragma once

#include "stream/InputFormat.h"

namespace vorlane {

// A file packed whole with gzip (a VGZ, a .gym.gz): unpacked as it is read, and what it holds
// recognised again.
const InputFormat& GzipFormat();

} // namespace vorlane
