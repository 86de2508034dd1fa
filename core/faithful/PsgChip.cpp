#include "faithful/PsgChip.h"

#include "faithful/Mix.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorlane {

namespace {

// Writes the low four bits of the latched register (from a latch byte, or a data byte to a
// four-bit register).
bool WriteLow(PsgState& state, std::uint8_t value)
{
    if (state.latchedVolume) {
        state.attenuation[state.latchedVoice] = sn76489::Attenuation(value);
        return false;
    }
    if (state.latchedVoice == kPsgNoiseVoice) {
        state.noise = sn76489::NoiseOf(value);
        return true;
    }
    std::uint16_t& period = state.tone[state.latchedVoice];
    period = sn76489::WithLowFour(period, value);
    return false;
}

} // namespace

bool WritePsg(PsgState& state, std::uint8_t byte)
{
    if (sn76489::IsLatch(byte)) {
        state.latchedVoice = sn76489::LatchedVoice(byte);
        state.latchedVolume = sn76489::LatchesAttenuation(byte);
        return WriteLow(state, byte);
    }
    if (state.latchedVolume || state.latchedVoice == kPsgNoiseVoice) return WriteLow(state, byte);
    std::uint16_t& period = state.tone[state.latchedVoice];
    period = sn76489::WithHighSix(period, byte);
    return false;
}

double PsgPitch(std::uint16_t period, double clockHz)
{
    const double hertz = sn76489::FrequencyHz(period, clockHz);
    return 69.0 + 12.0 * std::log2(hertz / 440.0);
}

namespace {

// The tone of a voice, its pitch for a period from `pitchOf`.
template <typename PitchOf>
PsgTone ToneOf(const PsgState& state, std::size_t voice, PitchOf&& pitchOf)
{
    PsgTone tone;
    const std::uint16_t period = state.tone.at(voice);
    const std::uint8_t attenuation = state.attenuation.at(voice);
    if (period == 0 || attenuation >= kPsgSilent) return tone;
    const double pitch = pitchOf(period);
    if (!(pitch > -0.5 && pitch < 127.5)) return tone; // its nearest note is outside 0-127
    tone.sounding = true;
    tone.pitch = pitch;
    tone.attenuationDb = kPsgStepDb * attenuation;
    return tone;
}

} // namespace

PsgTone PsgToneOf(const PsgState& state, std::size_t voice, double clockHz)
{
    return ToneOf(state, voice, [clockHz](std::uint16_t period) { return PsgPitch(period, clockHz); });
}

PsgChip::PsgChip(double clockHz) : clockHz_(clockHz)
{
    // A pitch is wanted for every frame in which a tone changes: one logarithm per period, the
    // first time it is wanted.
    pitches_.fill(std::numeric_limits<double>::quiet_NaN());
}

void PsgChip::Write(std::uint8_t byte)
{
    const bool noiseWrite = WritePsg(state_, byte);
    const std::uint8_t voice = state_.latchedVoice;
    changed_[voice] = true;
    if (noiseWrite) noiseRestarted_ = true;
    // Only the attenuation counts: a period passes through a half-written value between its
    // latch byte and its data byte.
    if (state_.attenuation[voice] >= kPsgSilent) silenced_[voice] = true;
}

VoiceFrame PsgChip::Tone(std::size_t voice) const
{
    const PsgTone tone = ToneOf(state_, voice, [this](std::uint16_t period) {
        double& pitch = pitches_[period & (pitches_.size() - 1)];
        if (std::isnan(pitch)) pitch = PsgPitch(period, clockHz_);
        return pitch;
    });
    VoiceFrame frame;
    frame.sounding = tone.sounding;
    // Silenced and sounding again within one frame: a new note.
    frame.restarted = tone.sounding && silenced_.at(voice);
    frame.pitch = tone.pitch;
    frame.attenuationDb = tone.attenuationDb - mix::kPsgToneDb;
    return frame;
}

VoiceFrame PsgChip::Noise() const
{
    VoiceFrame frame;
    frame.sounding = NoiseSounds(state_);
    frame.restarted = frame.sounding && (noiseRestarted_ || silenced_[kPsgNoiseVoice]);
    const bool white = IsWhiteNoise(state_);
    frame.pitch = white ? kWhiteNoiseNote : kPeriodicNoiseNote;
    frame.attenuationDb = kPsgStepDb * state_.attenuation[kPsgNoiseVoice] -
                          (white ? mix::kWhiteNoiseDb : mix::kPeriodicNoiseDb);
    return frame;
}

void PsgChip::EndFrame()
{
    noiseRestarted_ = false;
    changed_ = {};
    silenced_ = {};
}

NoiseHits::NoiseHits(double frameRate)
    : window_(static_cast<std::uint32_t>(std::max(1L, std::lround(mix::kHitSeconds * frameRate))))
{
    held_.reserve(window_ + 1);
}

void NoiseHits::Hear(std::uint64_t upTo)
{
    if (held_.empty()) return;
    const std::uint64_t end = std::uint64_t{held_.front().first} + window_;
    const std::uint64_t from = std::min<std::uint64_t>(last_, end);
    const std::uint64_t to = std::min(upTo, end);
    if (to > from) energy_ += power_ * static_cast<double>(to - from);
}

void NoiseHits::Close(VoiceTrackBuilder& out)
{
    hitDb_ = -10.0 * std::log10(energy_ / window_);
    for (auto& [frame, state] : held_) {
        state.attenuationDb = hitDb_;
        out.Frame(frame, state);
    }
    held_.clear();
}

void NoiseHits::Frame(std::uint32_t frame, const VoiceFrame& state, VoiceTrackBuilder& out)
{
    Hear(frame);
    const bool starts = state.sounding && (state.restarted || !sounding_);
    if (!held_.empty() &&
        (starts || !state.sounding || std::uint64_t{frame} >= std::uint64_t{held_.front().first} + window_))
        Close(out);
    sounding_ = state.sounding;
    last_ = frame;
    power_ = state.sounding ? std::pow(10.0, -state.attenuationDb / 10.0) : 0.0;
    if (starts) energy_ = 0.0;
    if (starts || !held_.empty()) {
        held_.emplace_back(frame, state);
        return;
    }
    VoiceFrame given = state;
    given.attenuationDb = hitDb_;
    out.Frame(frame, given);
}

void NoiseHits::Finish(std::uint32_t end, VoiceTrackBuilder& out)
{
    // A hit is heard for a frame at least, as its note lasts.
    Hear(std::max<std::uint64_t>(end, std::uint64_t{last_} + 1));
    if (!held_.empty()) Close(out);
}

} // namespace vorlane
