/*
 * Follows the YM2612's register writes and turns each channel's state into a voice, frame by
 * frame. Write stores the byte and updates key bits, frequency and the changed flag at once;
 * Sample derives loudness, pan and patch from the registers as they stand when it is called, so
 * the last write of a frame decides. On a restart it has TakePatch number the timbre in one map
 * shared by the channels. A frame runs as writes, then Sample, then EndFrame.
 */
#include "faithful/FmVoices.h"

#include <algorithm>
#include <cmath>

namespace vorlane {

namespace {

constexpr std::uint8_t kRegKeyOnOff = 0x28;
constexpr std::uint8_t kRegOperatorFirst = 0x30; // 0x30-0x9F: seven groups of four operators
constexpr std::uint8_t kRegOperatorEnd = 0xA0;
constexpr std::uint8_t kRegTotalLevel = 0x40;
constexpr std::uint8_t kRegFreqLow = 0xA0;
constexpr std::uint8_t kRegFreqHigh = 0xA4;
constexpr std::uint8_t kRegAlgorithm = 0xB0;
constexpr std::uint8_t kRegStereo = 0xB4;
constexpr std::uint8_t kRegGroupEnd = 0xB7;

// Register offsets of operators 1-4 within a group: the chip orders them 1, 3, 2, 4.
constexpr std::array<std::uint8_t, 4> kOperatorOffset = {0, 8, 4, 12};
// Key bits of operators 1-4 in register 0x28.
constexpr std::array<std::uint8_t, 4> kOperatorKey = {0x10, 0x20, 0x40, 0x80};

// Which operators (bit 0 = operator 1) reach the output, by algorithm.
constexpr std::array<std::uint8_t, 8> kCarriers = {0x8, 0x8, 0x8, 0x8, 0xA, 0xE, 0xE, 0xF};

// The bits of each operator register group (0x30, 0x40, ... 0x90) that the chip uses.
constexpr std::array<std::uint8_t, 7> kOperatorBits = {0x7F, 0x7F, 0xDF, 0x9F, 0x1F, 0xFF, 0x0F};
constexpr std::uint8_t kAlgorithmBits = 0x3F; // feedback and algorithm

constexpr double kDbPerTotalLevel = 0.75;
constexpr std::uint8_t kTotalLevelBits = 0x7F;

constexpr int kPanCentre = 63;
constexpr int kPanLeft = 31;
constexpr int kPanRight = 95;

} // namespace

double FmFrequency(unsigned fnum, unsigned block, double clockHz)
{
    // With a 7670454 Hz clock, F-number 1083 at block 4 gives about 440.1 Hz.
    return fnum * std::ldexp(1.0, static_cast<int>(block)) * clockHz / (144.0 * 2097152.0);
}

FmChip::FmChip(const FaithfulOptions& options) : options_(options) {}

bool FmChip::Changed(std::uint8_t channel) const { return channels_[channel].changed; }

// Keyed modulators alone do not count: under algorithm 4 the carriers are operators 2 and 4 (0xA),
// so key bits 0x10 leave the channel silent.
bool FmChip::Sounding(std::uint8_t channel) const
{
    const std::uint8_t carriers = kCarriers[regs_[channel >> 2][kRegAlgorithm + (channel & 3)] & 7];
    const std::uint8_t keys = channels_[channel].keyBits;
    for (std::size_t op = 0; op < 4; ++op) {
        if ((carriers >> op & 1) != 0 && (keys & kOperatorKey[op]) != 0) return true;
    }
    return false;
}

double FmChip::AttenuationDb(std::uint8_t channel) const
{
    const auto& regs = regs_[channel >> 2];
    const std::uint8_t slot = channel & 3;
    const std::uint8_t carriers = kCarriers[regs[kRegAlgorithm + slot] & 7];
    // Total level counts downwards from full loudness, so the smallest carrier level wins: under
    // algorithm 4, levels 20 and 12 give 12 x 0.75 = 9 dB.
    int loudest = kTotalLevelBits;
    for (std::size_t op = 0; op < 4; ++op) {
        if ((carriers >> op & 1) == 0) continue;
        const int level = regs[kRegTotalLevel + kOperatorOffset[op] + slot] & kTotalLevelBits;
        loudest = std::min(loudest, level);
    }
    return kDbPerTotalLevel * loudest;
}

void FmChip::TakePatch(std::uint8_t channel)
{
    const auto& regs = regs_[channel >> 2];
    const std::uint8_t slot = channel & 3;
    const std::uint8_t carriers = kCarriers[regs[kRegAlgorithm + slot] & 7];
    std::array<std::uint8_t, kPatchBytes> patch{};
    std::size_t i = 0;
    for (std::size_t group = 0; group < kOperatorBits.size(); ++group) {
        const auto first = static_cast<std::size_t>(kRegOperatorFirst + 0x10 * group);
        for (std::size_t op = 0; op < 4; ++op) {
            const bool carrierLevel = first == kRegTotalLevel && (carriers >> op & 1) != 0;
            // A carrier's total level is the note's loudness, not its timbre.
            const std::uint8_t value = regs[first + kOperatorOffset[op] + slot];
            // Masking the bits the chip ignores keeps two settings that sound alike from getting
            // two numbers.
            patch[i++] = carrierLevel ? 0 : value & kOperatorBits[group];
        }
    }
    patch[i] = regs[kRegAlgorithm + slot] & kAlgorithmBits;

    Channel& state = At(channel);
    state.marker = -1;
    // The program test matters for a channel's first key-on: its stored patch starts as all zeros,
    // and a real all-zero patch would otherwise match it and never be numbered.
    if (state.program >= 0 && patch == state.patch) return; // most key-ons keep the patch
    state.patch = patch;
    // The size is read before the insertion, so numbers run 0, 1, 2 without gaps. A patch already
    // known from another channel keeps its number and sets no marker.
    const auto [entry, isNew] = patches_.try_emplace(patch, static_cast<int>(patches_.size()));
    state.program = entry->second;
    state.marker = isNew ? entry->second : -1;
}

void FmChip::Write(std::uint8_t port, std::uint8_t reg, std::uint8_t data)
{
    // Stored ahead of every early return below, so Register also answers for registers that are
    // not followed here.
    regs_[port][reg] = data;
    if (reg == kRegKeyOnOff) {
        const std::uint8_t channel = data & 7;
        if ((channel & 3) == 3) return; // codes 3 and 7 name no channel; the chip ignores them
        // An attack is a change from silent to sounding, so the state is read on both sides of the
        // key write. Keying an already sounding channel again is no restart, but a key-off and
        // key-on within one frame is.
        const bool before = Sounding(channel);
        At(channel).keyBits = data & 0xF0;
        if (!before && Sounding(channel)) At(channel).restarted = true;
        At(channel).changed = true;
        return;
    }
    const std::uint8_t slot = reg & 3;
    if (reg < kRegOperatorFirst || reg >= kRegGroupEnd || slot == 3) return;
    const auto channel = static_cast<std::uint8_t>(port * 4 + slot);
    if (reg >= kRegFreqHigh && reg < kRegFreqHigh + 3) {
        // The chip holds the high byte until the low byte is written, then takes both.
        latchedHigh_ = data;
        return;
    }
    if (reg >= kRegFreqLow && reg < kRegFreqLow + 3) {
        // A latched 0x24 and a low byte of 0x3B give F-number 0x43B (1083) and block 4.
        At(channel).fnum = static_cast<std::uint16_t>((latchedHigh_ & 7) << 8 | data);
        At(channel).block = static_cast<std::uint8_t>(latchedHigh_ >> 3 & 7);
    } else if (reg >= kRegOperatorEnd && reg < kRegAlgorithm) {
        return; // 0xA8-0xAF: the third channel's extra frequencies, not followed
    }
    At(channel).changed = true;
}

VoiceFrame FmChip::Sample(std::uint8_t channel)
{
    Channel& state = At(channel);
    VoiceFrame frame;
    frame.sounding = Sounding(channel);
    frame.restarted = state.restarted;
    // This must come before program and marker are read below. The patch is taken at the sampling
    // moment, so operator writes that follow the key-on within the frame still count.
    if (state.restarted && options_.patches) TakePatch(channel);
    frame.pitch = PitchFromFrequency(FmFrequency(state.fnum, state.block, options_.fmClockHz));
    frame.attenuationDb = AttenuationDb(channel);
    frame.program = options_.patches ? state.program : -1;
    frame.patchMarker = state.marker;
    // A marker is handed out once, in the frame where its patch is first heard.
    state.marker = -1;
    switch (regs_[channel >> 2][kRegStereo + (channel & 3)] & 0xC0) {
    case 0xC0: frame.pan = kPanCentre; break;
    case 0x80: frame.pan = kPanLeft; break;
    case 0x40: frame.pan = kPanRight; break;
    default: frame.pan = -1; break;
    }
    state.changed = false;
    return frame;
}

void FmChip::EndFrame()
{
    // Sample leaves this flag set; without the reset, the next Sample would report the same attack
    // again.
    for (Channel& channel : channels_) channel.restarted = false;
}

} // namespace vorlane
