#include "faithful/VoiceTrack.h"

#include "faithful/Mix.h"
#include "faithful/Tempo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace vorlane {

namespace {

constexpr double kBendRange = 12.0;     // semitones either way, set by RPN 0 on every track
constexpr int kBendCentre = 8192;
constexpr int kBendMax = 16383;
constexpr int kBendThreshold = 11;      // 1/64 semitone at a range of 12 semitones
// A pitch that moves this far in one frame jumped to a new note (a slide moves less a frame).
constexpr double kLargestSlideStep = 2.0;
constexpr int kFullLevel = 127;
constexpr int kLowestNote = 0;
constexpr int kHighestNote = 127;

// std::lround, halves away from zero, inline: it runs for every frame of every voice that sounds.
long RoundToLong(double value) { return static_cast<long>(value < 0 ? value - 0.5 : value + 0.5); }

int BendValue(double offset)
{
    const long value = RoundToLong(kBendCentre + offset / kBendRange * kBendCentre);
    return static_cast<int>(std::clamp(value, 0L, static_cast<long>(kBendMax)));
}

// General MIDI instruments barely sound below C1 (33 Hz), and what is heard of a chip note down
// there is its upper partials: such a note plays the octaves up that bring it to C1, in its own
// pitch class. (A patch at multiple 1/2 on a bass line's low F-numbers goes down to 14 Hz.)
constexpr double kLowestPlayedNote = 24.0;

// `given`, or its pitch raised into the notes played, in `raised`.
const VoiceFrame& PlayedPitch(const VoiceFrame& given, VoiceFrame& raised)
{
    if (!(given.pitch < kLowestPlayedNote - 0.5 && given.pitch > kLowestNote - 0.5)) return given;
    raised = given;
    raised.pitch += 12.0 * std::ceil((kLowestPlayedNote - 0.5 - given.pitch) / 12.0);
    return raised;
}

} // namespace

int NearestNote(double pitch)
{
    if (!(pitch > kLowestNote - 0.5 && pitch < kHighestNote + 0.5)) return -1;
    return static_cast<int>(RoundToLong(pitch));
}

namespace {

// Where each velocity begins: round(127 x 10^(-dB / 40)) is v or more up to -40 log10((v - 0.5) /
// 127) dB. A level is looked up for every note and every change of a sounding one, and the
// levels summed from several carriers and the mix fall anywhere: a search of these, not a power.
const std::array<double, kFullLevel + 1> kVelocityFloors = [] {
    std::array<double, kFullLevel + 1> floors{};
    for (int v = 1; v <= kFullLevel; ++v)
        floors[static_cast<std::size_t>(v)] = -40.0 * std::log10((v - 0.5) / kFullLevel);
    return floors;
}();

// The loudest velocity whose floor a level (0 dB or more, below the floor of 2) is within:
// floors fall as velocities rise.
int LoudestWithin(double attenuationDb)
{
    int low = 2;           // the level is within this one's floor
    int high = kFullLevel; // ... and the answer is at most this
    while (low < high) {
        const int mid = (low + high + 1) / 2;
        if (attenuationDb <= kVelocityFloors[static_cast<std::size_t>(mid)]) low = mid;
        else high = mid - 1;
    }
    return low;
}

// The velocity at the start of each sixteenth of a dB (multiplied by 16, a level stays exact),
// from which a level needs at most one step down: the floors lie at least 0.13 dB apart.
constexpr double kVelocityBinsPerDb = 16.0;
const std::vector<std::uint8_t> kVelocityAtBin = [] {
    std::vector<std::uint8_t> velocities(static_cast<std::size_t>(kVelocityFloors[2] * kVelocityBinsPerDb) + 1);
    for (std::size_t bin = 0; bin < velocities.size(); ++bin)
        velocities[bin] = static_cast<std::uint8_t>(LoudestWithin(static_cast<double>(bin) / kVelocityBinsPerDb));
    return velocities;
}();

} // namespace

std::uint8_t VelocityFromAttenuation(double attenuationDb)
{
    if (attenuationDb <= 0.0) return kFullLevel; // no louder than full: Expression goes no higher
    if (!(attenuationDb < kVelocityFloors[2])) return 1; // the quietest, and a level that is no number
    int velocity = kVelocityAtBin[static_cast<std::size_t>(attenuationDb * kVelocityBinsPerDb)];
    while (attenuationDb > kVelocityFloors[static_cast<std::size_t>(velocity)]) --velocity;
    return static_cast<std::uint8_t>(velocity);
}

float OnsetAccent(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity)
{
    constexpr std::uint8_t kDrums = 9;
    // The weight of each note, counted for every note of a song: a table, not a power each time.
    static const auto weights = [] {
        constexpr double kMiddleC = 60.0;
        constexpr double kMostOctaves = 4.0;
        std::array<double, 128> octaves{};
        for (std::size_t n = 0; n < octaves.size(); ++n)
            octaves[n] = std::exp2(std::clamp((kMiddleC - static_cast<double>(n)) / 12.0, -kMostOctaves, kMostOctaves));
        return octaves;
    }();
    static const double kBassDrum = std::exp2(2.0);
    double weight = weights[note & 0x7F];
    if (channel == kDrums) weight = note == 35 || note == 36 ? kBassDrum : 1.0;
    return static_cast<float>(velocity * weight);
}

double PitchFromFrequency(double hertz)
{
    if (!(hertz > 0)) return -std::numeric_limits<double>::infinity();
    return 69.0 + 12.0 * std::log2(hertz / 440.0);
}

VoiceTrackBuilder::VoiceTrackBuilder(VoiceConfig config) : config_(std::move(config))
{
    // It spills at memoryBytes, past the frame that reached them.
    constexpr std::size_t kFrameBytes = std::size_t{64} << 10;
    track_.SetMostHeld(config_.memoryBytes + kFrameBytes);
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
    if (config_.levels && config_.volume >= 0)
        track_.Channel3(0, control, kCcVolume, static_cast<std::uint8_t>(config_.volume));
    else if (config_.levels && config_.programVolume)
        track_.Channel3(0, control, kCcVolume, mix::kStartVolume);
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

void VoiceTrackBuilder::StartNote(std::uint32_t tick, const VoiceFrame& state)
{
    const int note = NearestNote(state.pitch);
    if (markerPending_ >= 0) {
        char marker[24] = "patch ";
        const auto end = std::to_chars(marker + 6, marker + sizeof marker, markerPending_).ptr;
        track_.Meta(tick, kMetaText, std::string_view(marker, static_cast<std::size_t>(end - marker)));
        markerPending_ = -1;
    }
    if (state.program >= 0 && state.program != program_) {
        program_ = state.program;
        if (!spilled_) programChangeAt_.push_back(track_.size());
        track_.Channel2(tick, static_cast<std::uint8_t>(kProgramChange + config_.channel),
                 static_cast<std::uint8_t>(std::min(program_, kHighestNote)));
        programPatches_.push_back(program_);
    } else if (config_.program >= 0 && !fixedProgramSent_) {
        if (!spilled_) programChangeAt_.push_back(track_.size());
        track_.Channel2(tick, static_cast<std::uint8_t>(kProgramChange + config_.channel),
                 static_cast<std::uint8_t>(config_.program));
        programPatches_.push_back(-1);
        fixedProgramSent_ = true;
    }
    if (config_.bends) SendBend(tick, state.pitch + state.vibrato - note);
    if (config_.levels) SendExpression(tick, VelocityFromAttenuation(state.envelopeDb));
    note_ = static_cast<std::uint8_t>(note);
    noteDb_ = state.attenuationDb;
    pitch_ = state.pitch;
    // The synthesizer's own loudness for what plays the note comes off its velocity; the
    // beat is the chip's, found in the accents of the chip's levels.
    const double synthDb = config_.synthDb + (config_.drums ? mix::DrumDb(note_) : 0.0);
    const std::uint8_t velocity =
        config_.levels ? VelocityFromAttenuation(state.attenuationDb + synthDb) : kFullLevel;
    const std::uint8_t heard = config_.levels ? VelocityFromAttenuation(state.attenuationDb) : kFullLevel;
    track_.Channel3(tick, static_cast<std::uint8_t>(kNoteOn + config_.channel), note_, velocity);
    noteOn_ = true;
    noteStart_ = tick;
    KeepOnset(tick, OnsetAccent(config_.channel, note_, heard));
}

void VoiceTrackBuilder::KeepOnset(std::uint32_t tick, float accent)
{
    if (!onsets_.empty() && tick - onsets_.front() > config_.onsetFrames) {
        if (onsetsPast_ == kOnsetsPastListened) return;
        ++onsetsPast_;
    }
    onsets_.push_back(tick);
    onsetAccents_.push_back(accent);
}

void VoiceTrackBuilder::Spill()
{
    if (!spilled_) {
        spilled_ = std::make_unique<SpilledTrack>();
        programChangeAt_ = {};
    }
    spilled_->bytes.Append(track_.written());
    track_.Forget();
    if (!programPatches_.empty()) {
        static_assert(sizeof(int) == sizeof(std::int32_t));
        spilled_->patches.Append(ByteView(reinterpret_cast<const std::uint8_t*>(programPatches_.data()),
                                          programPatches_.size() * sizeof(int)));
        programPatches_.clear();
    }
}

void VoiceTrackBuilder::Frame(std::uint32_t frame, const VoiceFrame& given)
{
    VoiceFrame raised;
    const VoiceFrame& state = config_.drums ? given : PlayedPitch(given, raised);
    if (track_.size() >= config_.memoryBytes) Spill();
    if (offPending_) NoteOff(noteStart_ + 1);
    // A patch first used where nothing is heard is marked before the next note.
    if (state.patchMarker >= 0) markerPending_ = state.patchMarker;

    if (state.pan >= 0 && state.pan != pan_) {
        track_.Channel3(frame, static_cast<std::uint8_t>(kControlChange + config_.channel),
                        kPanController, static_cast<std::uint8_t>(state.pan));
        pan_ = state.pan;
    }
    if (state.modulation >= 0 && state.modulation != modulation_) {
        track_.Channel3(frame, static_cast<std::uint8_t>(kControlChange + config_.channel), kCcModulation,
                        static_cast<std::uint8_t>(state.modulation));
        modulation_ = state.modulation;
    }

    const int wanted = state.sounding ? NearestNote(state.pitch) : -1;
    if (noteOn_) {
        const double offset = state.pitch - note_;
        // A slide stays one note over the whole range; a jump is the next note.
        const bool pitchMoved = config_.bends ? std::abs(offset) > kBendRange ||
                                                    std::abs(state.pitch - pitch_) > kLargestSlideStep
                                              : false;
        pitch_ = state.pitch;
        if (!state.sounding || state.restarted || pitchMoved || (config_.bends && wanted < 0)) {
            NoteOff(frame);
        } else {
            if (config_.bends) SendBend(frame, offset + state.vibrato);
            // Expression scales the note's velocity, so it follows the level since the note began.
            if (config_.levels)
                SendExpression(frame, VelocityFromAttenuation(state.attenuationDb - noteDb_ + state.envelopeDb));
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

std::uint32_t LatestEnd(const TrackWriter& track, std::uint32_t end)
{
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(end, std::uint64_t{track.lastTick()} + kMaxDeltaTime));
}

VoiceTrack VoiceTrackBuilder::Finish(std::uint32_t endFrame)
{
    if (offPending_) {
        NoteOff(noteStart_ + 1);
    } else if (noteOn_) {
        NoteOff(LatestEnd(track_, std::max(endFrame, noteStart_ + 1)));
    }
    const std::uint32_t longest = track_.longestLongDelta();
    Bytes bytes = track_.Finish(LatestEnd(track_, endFrame));
    if (spilled_) {
        spilled_->bytes.Append(bytes);
        bytes = {};
        Spill(); // the patches of its last Program Changes
    }
    return {config_.name, std::move(bytes), std::move(spilled_), std::move(onsets_),
            std::move(onsetAccents_), std::move(programPatches_), std::move(programChangeAt_), longest,
            config_.levels && config_.volume < 0 && config_.programVolume};
}

} // namespace vorlane
