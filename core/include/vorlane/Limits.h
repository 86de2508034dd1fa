#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane {

// The largest input the converter reads: positions and frame counts stay within 31 bits.
constexpr std::uint64_t kMaxInputBytes = 0x7FFFFFFF;

// The piece a large input is read in: small enough that the copy from the page cache and the
// walk after it stay in the processor's cache (here 1 MiB pieces made the whole conversion of a
// 64 MiB log about a third slower), large enough that the system calls don't count.
constexpr std::size_t kReadChunkBytes = std::size_t{64} * 1024;

} // namespace vorlane
