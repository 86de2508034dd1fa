#pragma once

#include "vorlane/FaithfulOptions.h"
#include "faithful/FmChip.h"
#include "faithful/FmEar.h"
#include "faithful/ThirdChannelModeRegs.h"
#include "faithful/VoiceTrack.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorlane {

// FM 3, the voice of the channel with a special mode.
constexpr std::uint8_t kSpecialVoice = 2;
// Its operators' voices in special mode: their tracks and their MIDI channels, of those no other
// voice uses.
constexpr std::size_t kSpecialVoices = 4;
constexpr std::array<std::uint8_t, kSpecialVoices> kSpecialMidiChannels = {3, 7, 8, 13};
std::string SpecialVoiceName(std::size_t op); // "FM 3 op 1" for operator 0

// Hears the third channel's operators while it is in special mode: each carrier is a voice at
// its own operator's frequency, keyed by its own key bit, with the modulators that feed it at
// that frequency (one at another frequency changes the timbre, not the note), through an FmEar
// of its own, so that its note follows its envelopes as a channel's does. Outside the mode its
// voices are silent and cost nothing.
class SpecialModeEar {
public:
    explicit SpecialModeEar(const FaithfulOptions& options);

    // The frames after the one heard last and before `frame` in which an operator's voice
    // changed by itself, into `into[op]`. Call it before Hear(frame, ...), and at the song's end.
    void CatchUp(std::uint32_t frame, std::array<std::vector<CaughtUpFrame>, kSpecialVoices>& into);

    // The operators' voices at the end of frame `frame` (their program and marker are the
    // caller's) from what the chip held of the channel; returns whether they are to be given:
    // while the mode is on, and at the frame it goes off.
    bool Hear(std::uint32_t frame, const FmChip::ChannelFrame& chip, std::array<VoiceFrame, kSpecialVoices>& voices);

private:
    FaithfulOptions options_;
    std::vector<FmEar> ears_; // one for each operator
    bool active_ = false;     // the mode was on at the frame heard last
};

} // namespace vorlane
