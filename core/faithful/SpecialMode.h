#pragma once

#include "vorlane/FaithfulOptions.h"
#include "chips/Ym2612.h"
#include "faithful/FmMarks.h"
#include "faithful/VoiceTrack.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The third channel's special mode (register 0x27 bits 6-7 other than 00): each of its
// operators plays at a frequency of its own and may be keyed alone, so a driver can play a
// chord on the one channel. The chip side keeps those registers; the ear hears each sounding
// carrier of the channel as a voice of its own.

namespace vorlane {

// The channel index of the only channel with a special mode, and its FM voice (FM 3).
constexpr std::uint8_t kSpecialChannel = 2;
constexpr std::uint8_t kSpecialVoice = 2;
// Its operators' voices: their tracks and their MIDI channels, of those no other voice uses.
constexpr std::size_t kSpecialVoices = 4;
constexpr std::array<std::uint8_t, kSpecialVoices> kSpecialMidiChannels = {3, 7, 8, 13};
std::string SpecialVoiceName(std::size_t op); // "FM 3 op 1" for operator 0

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

// The channel as its FmEar is given it, of what the special mode needs.
struct SpecialChannel {
    const std::array<std::uint8_t, fm_marks::kAlgorithmByte + 1>& live; // its patch
    std::uint8_t stereo;
    std::uint8_t keyBits;
    std::uint16_t fnum; // the channel's own: operator 4's
    std::uint8_t block;
    const SpecialFrame& special;
};

// Hears the third channel's operators while it is in special mode: each carrier that sounds
// (keyed, heard, an output on) is a voice at its own operator's frequency, with the modulators
// that feed it. A modulator counts towards the pitch, as HearOperators has it, only where it
// plays at the carrier's F-number and block; one at another frequency changes the timbre, not
// the note.
class SpecialModeEar {
public:
    explicit SpecialModeEar(const FaithfulOptions& options);

    // The operators' voices at a frame's end into `voices` (their program, marker and pan are
    // the caller's); returns a bit for each voice whose frame is to be given: those that sound
    // or sounded, none while the mode is off and nothing sounded.
    std::uint8_t Hear(const SpecialChannel& chip, std::array<VoiceFrame, kSpecialVoices>& voices);

private:
    double pitchOffset_; // the pitch of F-number 1 in block 0, in MIDI notes
    std::uint8_t sounding_ = 0; // voices that sounded at the last frame heard
};

} // namespace vorlane
