#pragma once

#include "chips/Ym2612.h"

#include <array>
#include <cstddef>
#include <cstdint>

// What each register write does to the FM chip's model, worked out once for every register of
// both ports from the chip's table of register roles, so that a write costs a table look-up and
// no branch.

namespace vorlane::fm_marks {

// A channel's patch: 7 groups of 4 operator registers (operators 1-4 in order), then feedback
// and algorithm, kept in kLiveStride bytes for each channel index.
constexpr std::size_t kAlgorithmByte = 28;
constexpr std::size_t kLiveStride = 32;
// The byte of a patch that holds group `group`'s register of operator `op` (0-3).
constexpr std::size_t PatchByte(std::size_t group, std::size_t op) { return group * 4 + op; }
static_assert(PatchByte(ym2612::kOperatorGroups - 1, 3) < kAlgorithmByte);

// What a write to a register of a port marks: the channel it changes, whether that is its patch
// or its stereo, and what needs more than a mark.
// The third channel's special mode needs its own: its mode bits (0x27) and its operators'
// frequencies (0xA8-0xAE), which change what is heard only while the mode is on.
enum class Special : std::uint8_t { None, Key, FreqHigh, FreqLow, Ch3Mode, Ch3FreqHigh, Ch3FreqLow, Lfo };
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

constexpr RegisterMarks MarksOf(const ym2612::RegisterRole& role)
{
    using ym2612::Role;
    // Every member set here, not left to its initialiser, which GCC 12 applies to only part of
    // the table when it is worked out at compile time.
    RegisterMarks mark{0, 0, 0, Special::None, kNoLiveByte, 0};
    const auto bit = static_cast<std::uint8_t>(1u << role.channel);
    const auto live = [&](std::size_t at) {
        mark.changed = mark.patch = bit;
        mark.liveAt = static_cast<std::uint8_t>(role.channel * kLiveStride + at);
        mark.liveBits = role.usedBits;
    };
    switch (role.role) {
    case Role::KeyOnOff: mark.special = Special::Key; break;
    case Role::FreqLow:
        mark.changed = bit;
        mark.special = Special::FreqLow;
        break;
    case Role::FreqHigh: mark.special = Special::FreqHigh; break;
    case Role::Operator: live(PatchByte(role.group, role.op)); break;
    case Role::FeedbackAlgorithm: live(kAlgorithmByte); break;
    case Role::Stereo: mark.changed = mark.stereo = bit; break;
    case Role::ModeTimers: mark.special = Special::Ch3Mode; break;
    case Role::Ch3FreqHigh: mark.special = Special::Ch3FreqHigh; break;
    case Role::Ch3FreqLow: mark.special = Special::Ch3FreqLow; break;
    case Role::Lfo: mark.special = Special::Lfo; break;
    // Not followed yet: the timers; the DAC is the listener's own.
    default: break;
    }
    return mark;
}

constexpr PortMarks MakeMarks(std::uint8_t port)
{
    PortMarks marks{};
    for (std::size_t reg = 0; reg < marks.size(); ++reg) {
        marks[reg] = MarksOf(ym2612::kRegisterRoles[port][reg]);
    }
    return marks;
}

inline constexpr std::array<PortMarks, 2> kMarks = {MakeMarks(0), MakeMarks(1)};
static_assert(kMarks[1][ym2612::kRegKeyOnOff].liveAt == kNoLiveByte &&
              kMarks[1][ym2612::kRegFreqLow].liveAt == kNoLiveByte);

} // namespace vorlane::fm_marks
