#pragma once

#include "faithful/Faithful.h"
#include "faithful/Voice.h"

#include <array>
#include <cstdint>
#include <map>

namespace vorlane {

// The six FM channels by channel index (0-2 port 0, 4-6 port 1), and their track names.
constexpr std::array<std::uint8_t, 6> kFmChannels = {0, 1, 2, 4, 5, 6};

// The chip's frequency for an F-number and block: fnum x 2^block x clock / (144 x 2^21) Hz.
double FmFrequency(unsigned fnum, unsigned block, double clockHz);

// The YM2612 as the faithful conversion hears it: both ports' registers, which operators are
// keyed on, and the patches heard so far (numbered in order of first use, shared by all six
// channels).
class FmChip {
public:
    // A patch: 7 groups of 4 operator registers, then feedback and algorithm.
    static constexpr std::size_t kPatchBytes = 29;

    explicit FmChip(const FaithfulOptions& options);

    // One register write of the log, command 0x01 (port 0) or 0x02 (port 1).
    void Write(std::uint8_t port, std::uint8_t reg, std::uint8_t data);

    // Whether anything of channel index `channel` (0-2, 4-6) changed since its last Sample.
    bool Changed(std::uint8_t channel) const;

    // The channel's voice at the end of the current frame. Call it once a frame at most, then
    // EndFrame before the next frame's writes.
    VoiceFrame Sample(std::uint8_t channel);

    // The frame is over: attacks of this frame are no longer new.
    void EndFrame();

    // The last value written to a register of a port, for parts of the chip other voices read.
    std::uint8_t Register(std::uint8_t port, std::uint8_t reg) const { return regs_[port][reg]; }

private:
    struct Channel {
        std::uint16_t fnum = 0; // as the chip holds it: the high byte takes effect with the low
        std::uint8_t block = 0;
        std::uint8_t keyBits = 0; // operator key bits 4-7 of register 0x28
        bool restarted = false;
        bool changed = false;
        int program = -1;
        int marker = -1;
        std::array<std::uint8_t, kPatchBytes> patch{}; // of the latest key-on
    };

    Channel& At(std::uint8_t channel) { return channels_[channel]; }
    bool Sounding(std::uint8_t channel) const;
    double AttenuationDb(std::uint8_t channel) const;
    void TakePatch(std::uint8_t channel);

    FaithfulOptions options_;
    std::array<std::array<std::uint8_t, 256>, 2> regs_{};
    std::array<Channel, 8> channels_{};
    std::uint8_t latchedHigh_ = 0; // one latch for the chip's 0xA4-0xA6
    std::map<std::array<std::uint8_t, kPatchBytes>, int> patches_; // patch bytes -> number
};

} // namespace vorlane
