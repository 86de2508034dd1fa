#pragma once

#include <cstdint>

namespace vorlane::mix {

// How the console mixes its voices, and how loud the General MIDI synthesizer plays what stands
// for each, so that the MIDI keeps the chip's balance. Every level is in dB against one FM
// channel's carrier at full level (a sine, total level 0): a voice's velocity comes from how far
// it sits below that on the chip, less how much louder than the FM programs the synthesizer
// plays its program or drum. bench/mix_levels.py measures every figure here again.

// ---- The chip, as the emulator (libgme) plays the voices of composed logs at 44.1 kHz.

// An FM channel on one output only (0xB4-0xB6 bits 7, 6: left or right): half the power it
// gives on both. The MIDI's pan moves a note without changing its power, so its level takes
// this off.
constexpr double kOneOutputDb = -3.0;

// A PSG tone at attenuation 0 (a square wave); each step is 2 dB down from there.
constexpr double kPsgToneDb = -6.7;
// The PSG's noise at attenuation 0: white noise, and periodic noise (a pulse one sixteenth of
// its period long, so much of it is silence).
constexpr double kWhiteNoiseDb = -7.2;
constexpr double kPeriodicNoiseDb = -13.6;
// The DAC, in FM channel 6's place: a square wave 127 steps either side of 0x80 (its RMS is 127
// steps). The DAC takes the channel's whole output range, where a sine at full level peaks a
// little lower: a sample's level is its RMS against this.
constexpr double kDacFullScaleDb = 5.2;
constexpr double kDacFullScaleSteps = 127.0;

// The level of a DAC sample whose RMS (over the time below) is `rmsSteps` steps of the 8-bit DAC.
double DacLevelDb(double rmsSteps);

// A hit (a drum, a DAC sample) is heard over its first 200 ms, the time over which the ear adds
// a short sound's energy up: its level is its RMS over that time, silence after it included.
constexpr double kHitSeconds = 0.2;

// ---- The synthesizer: fluidsynth with FluidR3_GM (the listening benchmark's), velocity 127,
// Volume and Expression as a channel starts, against the median of the FM programs (those that
// ProgramForPatch gives, each held for a second).

// Square Lead (80), the PSG's tones: a held second.
constexpr double kSquareLeadDb = 2.6;

// An FM program (those ProgramForPatch gives: a held second; the Synth Drum, 118, a hit over its
// first 200 ms); 0 for any other program.
double ProgramDb(int program);

// The Volume (CC 7) that plays a program `synthDb` louder than the FM programs as loud as they
// are at the Volume a channel starts at (round(100 x 10^(-dB / 40)), 1-127: a program more
// than 4.1 dB quieter stays that much quieter).
std::uint8_t VolumeFor(double synthDb);

// A drum note on the drum channel over its first 200 ms: those of 35-50 that the listener plays;
// 0 (as loud as the FM programs) for any other.
double DrumDb(std::uint8_t note);

// The drum channel's Volume (CC 7), sent at the start of both its tracks (Noise and DAC share
// the channel, so they must agree): up from the 100 a channel starts at, so that the quiet
// cymbals of the kit can reach a DAC sample's level.
constexpr std::uint8_t kDrumVolume = 127;
constexpr std::uint8_t kStartVolume = 100;
// How much louder that plays (about 40 log10(127 / 100), as velocity scales).
constexpr double kDrumVolumeDb = 4.1;

} // namespace vorlane::mix
