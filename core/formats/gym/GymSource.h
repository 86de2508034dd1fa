#pragma once

#include "stream/InputFormat.h"

namespace vorlane {

// A .gym log: bare, behind a GYMX header, or with its commands packed behind one. It takes any
// file, so it comes last in the table.
const InputFormat& GymFormat();

} // namespace vorlane
