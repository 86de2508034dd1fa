#pragma once

// The sample bursts of the DAC: runs of port-0 writes to 0x2A (01 2A ss) that fill most of a
// captured log, skipped by every walk that hears no samples one by one.

#include "chips/Ym2612.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlane {

// The end of the run of whole port-0 writes to the DAC register that starts at `at` (`at`
// itself where none starts there): sixteen writes at a time where the processor compares
// sixteen bytes at once, then four through a machine word, then one by one.
inline const std::uint8_t* SkipDacSamples(const std::uint8_t* at, const std::uint8_t* end)
{
    constexpr std::uint8_t kWrite = 0x01; // the command of a port-0 write
    constexpr std::uint8_t kDac = ym2612::kRegDacSample;
#if defined(__SSE2__)
    // Sixteen writes (48 bytes) a step; where the burst ends inside a step, the first byte that
    // differs tells how many whole writes came before it. Counted, not stepped through, since
    // a burst's length is as good as random.
    constexpr std::ptrdiff_t kStep = 48;
    alignas(16) static constexpr std::array<std::uint8_t, kStep> kWant = [] {
        std::array<std::uint8_t, kStep> want{};
        for (std::size_t i = 0; i < kStep; ++i) want[i] = i % 3 == 0 ? kWrite : i % 3 == 1 ? kDac : 0;
        return want;
    }();
    constexpr std::uint64_t kLooked = [] { // the bytes that must match: all but the samples
        std::uint64_t looked = 0;
        for (std::size_t i = 0; i < kStep; ++i) {
            if (i % 3 != 2) looked |= std::uint64_t{1} << i;
        }
        return looked;
    }();
    const auto equalBits = [&](std::size_t offset) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + offset));
        const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i*>(kWant.data() + offset));
        const auto equal = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want)));
        return std::uint64_t{equal} << offset;
    };
    while (end - at >= kStep && at[1] == kDac) {
        const std::uint64_t differing = kLooked & ~(equalBits(0) | equalBits(16) | equalBits(32));
        if (differing != 0) return at + std::countr_zero(differing) / 3 * 3;
        at += kStep;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // Bytes 0, 3, 6 and 9 hold 01, bytes 1, 4, 7 and 10 hold 2A; the samples may be anything.
        constexpr std::uint64_t kMaskFirst = 0xFFFF00FFFF00FFFF;
        constexpr std::uint64_t kWantFirst = 0x2A01002A01002A01;
        constexpr std::uint64_t kMaskSecond = 0x0000000000FFFF00;
        constexpr std::uint64_t kWantSecond = 0x00000000002A0100;
        const auto load = [](const std::uint8_t* from) {
            std::uint64_t word;
            std::memcpy(&word, from, sizeof word);
            return word;
        };
        while (end - at >= 16 && (load(at) & kMaskFirst) == kWantFirst &&
               (load(at + 8) & kMaskSecond) == kWantSecond) {
            at += 12;
        }
    }
    while (end - at >= 3 && at[0] == kWrite && at[1] == kDac) at += 3;
    return at;
}

} // namespace vorlane
