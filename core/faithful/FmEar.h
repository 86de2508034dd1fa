#pragma once

#include "faithful/Envelope.h"
#include "faithful/FmChip.h"
#include "faithful/VoiceTrack.h"
#include "vorlane/FaithfulOptions.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vorlane {

// A frame in which an FM channel's sound changed with nothing written to it: a note decaying to
// silence while keyed, a release ringing on past its key-off, a slow attack becoming heard.
struct CaughtUpFrame {
    std::uint32_t frame = 0;
    VoiceFrame state;
};

// A note is heard until its carriers' envelopes have taken it this far below the level its total
// levels give: there the emulated chip's sound of it is gone too.
constexpr double kFadedDb = 48.0;

// How one FM channel sounds, frame by frame: from what the chip held at the end of each frame in
// which something was written to the channel, and from its operators' envelopes, which run on
// between those frames. It keeps the patch of the channel's latest key-on.
//
// The voice's level (VoiceFrame::attenuationDb) is that of the carriers heard, summed at their
// total levels (carriers at the same multiple add their amplitudes: they start in phase; others
// their power), less what the outputs take off. VoiceFrame::played names the operators as they
// play, for a LoudnessMemo to tell how much louder or quieter they are together than that sum
// (the modulation and the output's clip). How far the envelopes have taken the sound below its
// level is envelopeDb. A note begins where its attack is heard (within kFadedDb of its level)
// and ends where its envelopes have faded it past kFadedDb, keyed or not.
class FmEar {
public:
    explicit FmEar(const FaithfulOptions& options);

    // The frames after the one heard last and before `frame` in which the channel's sound
    // changed by itself, into `into` (cleared first). Call it before Hear(frame, ...), and at the
    // song's end with its length.
    void CatchUp(std::uint32_t frame, std::vector<CaughtUpFrame>& into);

    // The channel's voice at the end of frame `frame`, without its program (a PatchBook numbers
    // patches); `muted`: the DAC plays in the channel's place. `patchChanged` tells whether a
    // key-on of the frame took a patch other than the channel's last (patch() has it).
    VoiceFrame Hear(std::uint32_t frame, const FmChip::ChannelFrame& chip, bool muted, bool& patchChanged);

    // The patch of the channel's latest key-on.
    const FmChip::PatchBytes& patch() const { return patch_; }

private:
    bool TakePatch(const FmChip::ChannelFrame& chip);
    void TakeKeys(const FmChip::ChannelFrame& chip, std::uint32_t frame);
    void Advance(double steps);
    // The voice as the registers and the envelopes leave it at the end of frame `frame`, the LFO
    // where it is in that frame; `attacked`: a key-on began an attack in this frame.
    VoiceFrame Voice(bool attacked, std::uint32_t frame);
    // The same, without what it takes to find where a note begins.
    VoiceFrame Listen(std::uint32_t frame) const;
    // The live patch as it plays at the channel's pitch, the operators `ringing` (key bits)
    // heard (LoudnessMemo::KeyOf).
    std::uint64_t PlayedKey(const FmChip::PatchBytes& live, std::uint8_t ringing) const;
    // Whether the LFO moves the channel's sound from frame to frame (its vibrato as bends, or its
    // tremolo): on, at a rate the frames can follow, with a depth.
    bool LfoMoves() const;
    // Whether the voice, silent now, can only grow quieter until the next write (no attack, no
    // SSG-EG, no LFO): its frames need no hearing one by one.
    bool OnlyFading(bool lfo) const;

    bool patches_;
    bool vibratoBends_;     // the LFO's vibrato as bends
    bool vibratoModulation_; // or as CC 1
    double clockHz_;
    double frameRate_;
    std::uint8_t followedRates_ = 0; // a bit for each LFO rate slow enough for the frames to follow
    double pitchOffset_;   // the pitch of F-number 1 in block 0, in MIDI notes
    double stepsPerFrame_; // envelope steps in a frame
    bool patchTaken_ = false;
    FmChip::PatchBytes patch_{}; // of the latest key-on

    // What the chip held at the end of the frame heard last: the envelopes run on with it.
    FmChip::ChannelFrame chip_{};
    std::array<EnvelopeRates, 4> rates_{};
    std::array<OperatorEnvelope, 4> envelopes_{};
    std::uint8_t keyCode_ = 0;
    std::uint8_t keys_ = 0; // operators keyed, bits 4-7 of register 0x28
    bool muted_ = false;
    bool heardAny_ = false;
    std::uint32_t heardFrame_ = 0;
    bool attackPending_ = false; // keyed on, and not heard yet
    bool blipHeard_ = false;     // this frame's attack, keyed off within it, was heard
    VoiceFrame blip_{};          // as it was heard before its key-off
    VoiceFrame last_{};          // as given last
    // What the operators ringing make heard, for the registers they were heard with last (the
    // patch rarely changes from one frame heard to the next).
    mutable FmHearing hearing_{};
    mutable std::uint8_t hearingRinging_ = 0;
    mutable std::uint8_t hearingStereo_ = 0;
    mutable FmChip::PatchBytes hearingLive_{};
    mutable std::uint64_t playedKey_ = 0; // PlayedKey of the patch, operators and pitch below (0: none yet)
    mutable std::uint16_t playedFnum_ = 0;
    mutable std::uint8_t playedBlock_ = 0;
};

} // namespace vorlane
