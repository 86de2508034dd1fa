#pragma once

#include <cstddef>

namespace vorlane {

// How messages name a position in the command stream: `base` is added to it and `where` follows
// it, so a log behind a header can say " of the file" or " of the unpacked commands".
struct StreamPlace {
    std::size_t base = 0;
    const char* where = "";
};

} // namespace vorlane
