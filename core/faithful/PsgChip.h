#pragma once

#include "chips/Sn76489.h"
#include "faithful/VoiceTrack.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace vorlane {

// The SN76489 as the log's command 0x03 writes it.
constexpr std::size_t kPsgToneVoices = sn76489::kToneVoices;
constexpr std::uint8_t kPsgNoiseVoice = sn76489::kNoiseVoice;
constexpr std::uint8_t kPsgSilent = sn76489::kSilent;
constexpr double kPsgStepDb = sn76489::kStepDb;

// The chip's registers as the writes so far left them, and the register the last latch byte
// chose. The latch stays until the next latch byte, across frames.
struct PsgState {
    std::array<std::uint16_t, kPsgToneVoices> tone{}; // 10-bit period N of each tone voice
    std::array<std::uint8_t, 4> attenuation{kPsgSilent, kPsgSilent, kPsgSilent, kPsgSilent};
    std::uint8_t noise = 0; // bit 2: white noise (else periodic); bits 0-1: shift rate
    std::uint8_t latchedVoice = 0;
    bool latchedVolume = false;
};

// Applies one byte written to the chip (see the map in chips/Sn76489.h). Returns true when the
// byte wrote the noise register, which restarts the noise generator.
bool WritePsg(PsgState& state, std::uint8_t byte);

// True when the noise register selects white noise, false for periodic noise.
inline bool IsWhiteNoise(const PsgState& state) { return sn76489::WhiteNoise(state.noise); }

// The fractional MIDI note (69 = 440 Hz) of a tone period: f = clock / (32 N). Only for N > 0.
double PsgPitch(std::uint16_t period, double clockHz);

// What a tone voice plays: it sounds while its attenuation is below 15 and its period gives a
// pitch that MIDI holds (N = 0, or a note outside 0-127, is silent).
struct PsgTone {
    bool sounding = false;
    double pitch = 0.0;         // fractional MIDI note, when sounding
    double attenuationDb = 0.0; // 2 dB a step
};

PsgTone PsgToneOf(const PsgState& state, std::size_t voice, double clockHz);

// Whether the noise voice is audible: attenuation below 15.
inline bool NoiseSounds(const PsgState& state)
{
    return state.attenuation[kPsgNoiseVoice] < kPsgSilent;
}

// The drum notes the noise voice plays: white noise is a snare, periodic noise (a low buzz) a
// floor tom. The drum channel carries them, and the DAC's hits.
constexpr std::uint8_t kDrumChannel = 9;
constexpr std::uint8_t kWhiteNoiseNote = 38;    // Acoustic Snare
constexpr std::uint8_t kPeriodicNoiseNote = 41; // Low Floor Tom
// Channel indexes of the tone voices' tracks, "PSG 1" to "PSG 3".
constexpr std::array<std::uint8_t, kPsgToneVoices> kPsgToneChannels = {10, 11, 12};

// The PSG as the faithful conversion hears it: its registers and, per frame, what each voice
// does. Tone voices follow their pitch and level; the noise voice gives one drum hit each time it
// starts to sound or its generator restarts (a noise register write), its level the one it
// sounds at now (NoiseHits gives each hit one level). A voice's level is where the console mixes
// it against a full FM carrier (faithful/Mix.h): its attenuation, and how much quieter than a
// carrier its tone or noise is at attenuation 0.
class PsgChip {
public:
    explicit PsgChip(double clockHz);

    // One byte of command 0x03.
    void Write(std::uint8_t byte);

    // Whether anything of voice 0-3 (3: noise) was written since the last EndFrame.
    bool Changed(std::size_t voice) const { return changed_.at(voice); }

    // Voice 0-2 at the end of the current frame.
    VoiceFrame Tone(std::size_t voice) const;

    // The noise voice at the end of the current frame, as a drum note.
    VoiceFrame Noise() const;

    // The frame is over.
    void EndFrame();

private:
    double clockHz_;
    mutable std::array<double, 1024> pitches_{}; // of each ten-bit period; NaN until wanted
    PsgState state_;
    std::array<bool, 4> changed_{};
    std::array<bool, 4> silenced_{}; // made silent at some point of this frame
    bool noiseRestarted_ = false;
};

// The noise voice's drum hits, each at the level the ear hears over its first mix::kHitSeconds.
// Drivers fade a hit out by its attenuation within a few frames, where the drum that stands for
// it rings on at the level it is struck with; so a hit's level is its energy over that time, its
// fade and the silence after it included and nothing of the next hit, as a DAC hit's is. A hit
// keeps that level to its end (the drum channel is shared, so no Expression). Its frames are
// held back until the level is known, at most that time.
class NoiseHits {
public:
    explicit NoiseHits(double frameRate);

    // The noise voice at the end of `frame`, as PsgChip::Noise gives it. Frames rise; a frame
    // not given keeps the state before. The frames whose hit is known go on to `out`.
    void Frame(std::uint32_t frame, const VoiceFrame& state, VoiceTrackBuilder& out);

    // The voice's frames end at `end`: those held go on to `out`.
    void Finish(std::uint32_t end, VoiceTrackBuilder& out);

private:
    void Hear(std::uint64_t upTo); // the hit's energy from the last frame given to `upTo`
    void Close(VoiceTrackBuilder& out);

    std::uint32_t window_; // frames a hit is heard over
    // The frames of the hit heard now, from its first; none between hits.
    std::vector<std::pair<std::uint32_t, VoiceFrame>> held_;
    std::uint32_t last_ = 0; // the last frame given
    bool sounding_ = false;  // at the last frame given
    double power_ = 0.0;     // linear, since the last frame given
    double energy_ = 0.0;    // of the hit heard now, power x frames
    double hitDb_ = 0.0;     // level of the last hit
};

} // namespace vorlane
