#pragma once

#include "chips/Ym2612.h"

#include <array>
#include <cstddef>
#include <cstdint>

// What each register write does to the FM chip's model, worked out once for every register of
// both ports, so that a write costs a table look-up and no branch.

namespace vorlane::fm_marks {

using ym2612::kOperatorOffset;
using ym2612::kRegAlgorithm;
using ym2612::kRegFreqHigh;
using ym2612::kRegFreqLow;
using ym2612::kRegKeyOnOff;
using ym2612::kRegOperatorEnd;
using ym2612::kRegOperatorFirst;
using ym2612::kRegStereo;

// The bits of each operator register group (0x30, 0x40, ... 0x90) that the chip uses.
constexpr std::array<std::uint8_t, 7> kOperatorBits = {0x7F, 0x7F, 0xDF, 0x9F, 0x1F, 0xFF, 0x0F};
constexpr std::uint8_t kAlgorithmBits = ym2612::kFeedbackAlgorithmBits;
// A channel's patch: 7 groups of 4 operator registers, then feedback and algorithm, kept in
// kLiveStride bytes for each channel index.
constexpr std::size_t kAlgorithmByte = 28;
constexpr std::size_t kLiveStride = 32;

// What a write to a register of a port marks: the channel it changes, whether that is its patch
// or its stereo, and what needs more than a mark.
enum class Special : std::uint8_t { None, Key, FreqHigh, FreqLow };
constexpr std::uint8_t kNoLiveByte = 0xFF; // the byte of a channel's patch that no patch uses
struct RegisterMarks {
    std::uint8_t changed = 0; // channel bits
    std::uint8_t patch = 0;
    std::uint8_t stereo = 0;
    Special special = Special::None;
    // The byte of the channel's patch that the register sets, as FmChip::live_ holds it, and
    // the bits of it the chip uses.
    std::uint8_t liveAt = kNoLiveByte;
    std::uint8_t liveBits = 0;
};
using PortMarks = std::array<RegisterMarks, 256>;

constexpr PortMarks MakeMarks(std::uint8_t port)
{
    PortMarks marks{};
    // Set here, not left to the member's initialiser, which GCC 12 applies to only part of the
    // table when it is worked out at compile time.
    for (RegisterMarks& mark : marks) mark.liveAt = kNoLiveByte;
    marks[kRegKeyOnOff].special = Special::Key; // the key register, on either port as before
    for (unsigned reg = kRegOperatorFirst; reg < ym2612::kRegChannelEnd; ++reg) {
        if ((reg & 3) == 3) continue; // slot 3 names no channel
        const auto bit = static_cast<std::uint8_t>(1u << (port * 4 + (reg & 3)));
        RegisterMarks& mark = marks[reg];
        if (reg >= kRegFreqLow && reg < kRegFreqLow + 3) {
            mark.changed = bit;
            mark.special = Special::FreqLow;
        } else if (reg >= kRegFreqHigh && reg < kRegFreqHigh + 3) {
            mark.special = Special::FreqHigh;
        } else if (reg >= kRegOperatorEnd && reg < kRegAlgorithm) {
            // 0xA8-0xAF: the third channel's extra frequencies, not followed
        } else if (reg >= kRegStereo) {
            mark.changed = mark.stereo = bit;
        } else {
            mark.changed = mark.patch = bit; // operators, feedback and algorithm
            const unsigned channel = port * 4 + (reg & 3);
            unsigned at = kAlgorithmByte; // feedback and algorithm
            mark.liveBits = kAlgorithmBits;
            if (reg < kRegOperatorEnd) {
                const unsigned group = (reg - kRegOperatorFirst) >> 4;
                const unsigned offset = reg & 0x0C;
                unsigned op = 0;
                while (kOperatorOffset[op] != offset) ++op;
                at = group * 4 + op;
                mark.liveBits = kOperatorBits[group];
            }
            mark.liveAt = static_cast<std::uint8_t>(channel * kLiveStride + at);
        }
    }
    return marks;
}

inline constexpr std::array<PortMarks, 2> kMarks = {MakeMarks(0), MakeMarks(1)};
static_assert(kMarks[1][ym2612::kRegKeyOnOff].liveAt == kNoLiveByte && kMarks[1][kRegFreqLow].liveAt == kNoLiveByte);

} // namespace vorlane::fm_marks
