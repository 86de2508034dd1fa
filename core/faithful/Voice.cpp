/*
 * Turns a voice's state, given frame by frame, into a MIDI track in which the frame number serves
 * as the tick, so frames have to come in ascending order. For each frame the builder decides
 * whether the sounding note goes on, ends or gives way to a new one, comparing the state with the
 * note, level and controller values it last sent. A note that goes on follows the chip through
 * Pitch Bend and Expression, where the configuration allows them. Finishing closes what still
 * sounds and hands over the track with the ticks of its note onsets.
 */
#include "faithful/Voice.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorlane {

namespace {

constexpr double kBendRange = 2.0;      // semitones either way, set by RPN 0 on every track
constexpr int kBendCentre = 8192;
constexpr int kBendMax = 16383;
constexpr int kBendThreshold = 64;      // 1/64 semitone at a range of 2 semitones
constexpr int kFullLevel = 127;
constexpr int kLowestNote = 0;
constexpr int kHighestNote = 127;

// An offset of 0.5 semitones gives 8192 + 2048 = 10240. The full +2 would give 16384, one more
// than 14 bits hold, hence the clamp.
int BendValue(double offset)
{
    const long value = std::lround(kBendCentre + offset / kBendRange * kBendCentre);
    return static_cast<int>(std::clamp(value, 0L, static_cast<long>(kBendMax)));
}

// The note a pitch keys, or -1 when MIDI has no such note.
int NearestNote(double pitch)
{
    // Written as a negation so that NaN is refused along with the infinities.
    if (!(pitch > kLowestNote - 0.5 && pitch < kHighestNote + 0.5)) return -1;
    return static_cast<int>(std::lround(pitch));
}

} // namespace

std::uint8_t VelocityFromAttenuation(double attenuationDb)
{
    // 12 dB down gives 127 x 10^-0.3, or 64. The floor is 1 because a Note On of velocity 0 means
    // Note Off.
    const long value = std::lround(kFullLevel * std::pow(10.0, -attenuationDb / 40.0));
    return static_cast<std::uint8_t>(std::clamp(value, 1L, static_cast<long>(kFullLevel)));
}

double PitchFromFrequency(double hertz)
{
    // Minus infinity is a pitch NearestNote turns into -1, so a stopped or invalid frequency
    // starts no note.
    if (!(hertz > 0)) return -std::numeric_limits<double>::infinity();
    return 69.0 + 12.0 * std::log2(hertz / 440.0);
}

VoiceTrackBuilder::VoiceTrackBuilder(VoiceConfig config) : config_(std::move(config))
{
    const std::uint8_t control = static_cast<std::uint8_t>(kControlChange + config_.channel);
    track_.Meta(0, kMetaTrackName, config_.name);
    if (config_.bends) {
        // Pitch-bend sensitivity (RPN 0) to +-2 semitones, then deselect the RPN.
        track_.Channel3(0, control, kCcRpnCoarse, 0);
        track_.Channel3(0, control, kCcRpnFine, 0);
        track_.Channel3(0, control, kCcDataEntry, static_cast<std::uint8_t>(kBendRange));
        track_.Channel3(0, control, kCcDataEntryFine, 0);
        track_.Channel3(0, control, kCcRpnCoarse, kRpnNull);
        track_.Channel3(0, control, kCcRpnFine, kRpnNull);
    }
}

void VoiceTrackBuilder::NoteOff(std::uint32_t tick)
{
    track_.Channel3(tick, static_cast<std::uint8_t>(kNoteOff + config_.channel), note_, 0);
    noteOn_ = false;
    offPending_ = false;
}

void VoiceTrackBuilder::SendBend(std::uint32_t tick, double offset)
{
    const int value = BendValue(offset);
    // Measured from the value last sent, not the last frame's, so a slow slide adds up: at 20
    // units a frame, the fourth frame sends.
    if (std::abs(value - bend_) < kBendThreshold) return;
    track_.Channel3(tick, static_cast<std::uint8_t>(kPitchBend + config_.channel),
                    static_cast<std::uint8_t>(value & 0x7F), static_cast<std::uint8_t>(value >> 7));
    bend_ = value;
}

void VoiceTrackBuilder::SendExpression(std::uint32_t tick, int value)
{
    if (value == expression_) return;
    track_.Channel3(tick, static_cast<std::uint8_t>(kControlChange + config_.channel),
                    kCcExpression, static_cast<std::uint8_t>(value));
    expression_ = value;
}

// The caller has checked that the pitch has a note. Program, bend and Expression go out ahead of
// the Note On, so the attack already has them.
void VoiceTrackBuilder::StartNote(std::uint32_t tick, const VoiceFrame& state)
{
    const int note = NearestNote(state.pitch);
    if (state.patchMarker >= 0) markerPending_ = state.patchMarker;
    if (markerPending_ >= 0) {
        track_.Meta(tick, kMetaMarker, "patch " + std::to_string(markerPending_));
        markerPending_ = -1;
    }
    if (state.program >= 0 && state.program != program_) {
        program_ = state.program;
        track_.Channel2(tick, static_cast<std::uint8_t>(kProgramChange + config_.channel),
                        static_cast<std::uint8_t>(std::min(program_, kHighestNote)));
    }
    if (config_.bends) SendBend(tick, state.pitch - note);
    // The velocity carries the starting level, so an Expression lowered during the note before
    // must return to full.
    if (config_.levels) SendExpression(tick, kFullLevel);
    note_ = static_cast<std::uint8_t>(note);
    noteDb_ = state.attenuationDb;
    const std::uint8_t velocity =
        config_.levels ? VelocityFromAttenuation(state.attenuationDb) : kFullLevel;
    track_.Channel3(tick, static_cast<std::uint8_t>(kNoteOn + config_.channel), note_, velocity);
    noteOn_ = true;
    noteStart_ = tick;
    onsets_.push_back(tick);
}

void VoiceTrackBuilder::Frame(std::uint32_t frame, const VoiceFrame& state)
{
    // This goes first because its tick is no later than this frame's, and events are written in
    // tick order.
    if (offPending_) NoteOff(noteStart_ + 1);

    if (state.pan >= 0 && state.pan != pan_) {
        track_.Channel3(frame, static_cast<std::uint8_t>(kControlChange + config_.channel),
                        kPanController, static_cast<std::uint8_t>(state.pan));
        pan_ = state.pan;
    }

    const int wanted = state.sounding ? NearestNote(state.pitch) : -1;
    if (noteOn_) {
        const double offset = state.pitch - note_;
        // From note 60, a pitch of 62.3 is out of the bend's reach: the note ends and 62 starts in
        // the same frame, bent by 0.3.
        const bool pitchMoved = config_.bends ? std::abs(offset) > kBendRange : false;
        if (!state.sounding || state.restarted || pitchMoved || (config_.bends && wanted < 0)) {
            NoteOff(frame);
        } else {
            if (config_.bends) SendBend(frame, offset);
            // Expression scales the note's velocity, so it follows the level since the note began.
            if (config_.levels)
                SendExpression(frame, VelocityFromAttenuation(state.attenuationDb - noteDb_));
            return;
        }
    }
    if (state.restarted && !state.sounding && NearestNote(state.pitch) >= 0) {
        // Keyed on and off within the frame: the chip still sounds the attack.
        StartNote(frame, state);
        offPending_ = true;
    } else if (wanted >= 0) {
        StartNote(frame, state);
    }
}

VoiceTrack VoiceTrackBuilder::Finish(std::uint32_t endFrame)
{
    if (offPending_) {
        NoteOff(noteStart_ + 1);
    } else if (noteOn_) {
        // Even a note begun on the last frame lasts one tick.
        NoteOff(std::max(endFrame, noteStart_ + 1));
    }
    return {config_.name, track_.Finish(endFrame), std::move(onsets_)};
}

} // namespace vorlane
