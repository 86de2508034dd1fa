#pragma once

#include "vorlane/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace vorlane {

// The little-endian numbers of the input formats (GYMX and VGM headers, VGM commands), read in
// one place.

// The four bytes at `at`, which the caller has found to be there: for walks that check a
// command's length once and then read its fields.
inline std::uint32_t LittleEndian32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

inline std::uint16_t LittleEndian16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

// The four bytes at `at` of `bytes`, never past its end: a read there is a fault of the
// program, not of the file, and throws std::out_of_range.
inline std::uint32_t ReadLittleEndian32(ByteView bytes, std::size_t at)
{
    if (at > bytes.size() || bytes.size() - at < 4) {
        throw std::out_of_range("a 32-bit field read past the end of its bytes");
    }
    return LittleEndian32(bytes.data() + at);
}

} // namespace vorlane
