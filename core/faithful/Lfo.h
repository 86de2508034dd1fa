#pragma once

// The YM2612's low-frequency oscillator as the faithful conversion hears it: where it is at a
// moment of a note, how far it moves the note's pitch (vibrato, by the channel's FMS) and how far
// it takes down an operator's level (tremolo, by the channel's AMS, for an operator with its AM
// bit on). The chip's counter runs only while the LFO is on and starts again from 0 when it is
// switched on.

#include "chips/Ym2612.h"

#include <cstdint>

namespace vorlane {

// The LFO's step (0-127) after it has run `samples` chip samples at `rate` (0-7).
std::uint8_t LfoStep(std::uint8_t rate, std::uint64_t samples);

// The chip samples from the LFO's switch-on in frame 0 to the middle of frame `frame`, the
// moment a frame's MIDI events stand for: the switch-on takes effect at the frame's start, as the
// frame's writes do.
std::uint64_t LfoSamplesAtFrame(std::uint32_t frame, double clockHz, double frameRate);

// How far the chip moves a note of F-number `fnum` at LFO step `step` for depth `fms` (0-7), in
// semitones (fractional, either way).
double VibratoSemitones(std::uint8_t step, std::uint8_t fms, std::uint16_t fnum);

// The deepest vibrato of a note of `fnum` at `fms`, in semitones: how far it swings either way.
double VibratoDepth(std::uint8_t fms, std::uint16_t fnum);

// How far the chip takes down an operator with its AM bit on at LFO step `step` for depth `ams`
// (0-3), in dB.
double TremoloDb(std::uint8_t step, std::uint8_t ams);

} // namespace vorlane
