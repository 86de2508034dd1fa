#pragma once

#include "chips/Ym2612.h"

#include <array>
#include <cstdint>

// The third channel's special mode (register 0x27 bits 6-7 other than 00) as the chip holds it:
// each of its operators at a frequency of its own, and each keyed alone, so that a driver can
// play a chord on the one channel. faithful/ThirdChannelMode.h hears it.

namespace vorlane {

// The channel index of the only channel with a special mode.
constexpr std::uint8_t kSpecialChannel = 2;

// What the chip holds of the special mode at a frame's end.
struct SpecialFrame {
    std::uint8_t mode = 0;                 // register 0x27 bits 6-7
    std::array<std::uint16_t, 3> fnum{};   // operators 1-3 (operator 4 keeps the channel's)
    std::array<std::uint8_t, 3> block{};
    std::uint8_t risenKeys = 0;            // key bits 4-7 of operators keyed on in the frame
    bool On() const { return ym2612::Ch3OwnFrequencies(mode); }
};

// The special mode's registers as the chip holds them.
class SpecialModeRegs {
public:
    // Register 0x27; returns whether the mode changed. Drivers write it often, for the timers.
    bool WriteMode(std::uint8_t data)
    {
        const auto mode = static_cast<std::uint8_t>(data & ym2612::kCh3ModeBits);
        if (mode == frame_.mode) return false;
        frame_.mode = mode;
        return true;
    }
    // 0xAC-0xAE: held in a latch of their own until a low byte (0xA8-0xAA) is written.
    void WriteHigh(std::uint8_t data) { latchedHigh_ = data; }
    void WriteLow(std::uint8_t reg, std::uint8_t data)
    {
        const std::uint8_t op = ym2612::Ch3OperatorOf(reg);
        frame_.fnum[op] = ym2612::FNumber(latchedHigh_, data);
        frame_.block[op] = ym2612::Block(latchedHigh_);
    }
    // The channel's key bits went from `before` to `after`.
    void Key(std::uint8_t before, std::uint8_t after)
    {
        frame_.risenKeys = static_cast<std::uint8_t>(frame_.risenKeys | (after & ~before));
    }
    void EndFrame() { frame_.risenKeys = 0; }
    const SpecialFrame& frame() const { return frame_; }

private:
    SpecialFrame frame_;
    std::uint8_t latchedHigh_ = 0;
};

} // namespace vorlane
