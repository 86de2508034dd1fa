#include "faithful/PsgChip.h"

#include "faithful/Mix.h"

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
    // A hit keeps the level it started with: the drum channel is shared, so no Expression.
    const bool starts = frame.sounding && (frame.restarted || !noiseSounded_);
    frame.attenuationDb = starts ? kPsgStepDb * state_.attenuation[kPsgNoiseVoice] -
                                       (white ? mix::kWhiteNoiseDb : mix::kPeriodicNoiseDb)
                                 : noiseHitDb_;
    return frame;
}

void PsgChip::EndFrame()
{
    const VoiceFrame noise = Noise();
    noiseHitDb_ = noise.attenuationDb;
    noiseSounded_ = noise.sounding;
    noiseRestarted_ = false;
    changed_ = {};
    silenced_ = {};
}

} // namespace vorlane
