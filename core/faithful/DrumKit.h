#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorlane {

// What a drum sample sounds like, from its 8-bit unsigned samples (0x80 at rest) played at
// `rateHz` samples a second.
struct DrumSound {
    double seconds = 0.0;        // how long it rings: until its level stays 20 dB under its peak
    double crossingHz = 0.0;     // zero crossings a second while it rings, halved: the pitch of
                                 // a tone, about a quarter of the rate for noise
    double lowShare = 0.0;       // the share of its energy under 200 Hz while it rings
    int attacks = 0;             // times its level jumps up again within its first 100 ms
    double hitRms = 0.0;         // its RMS in DAC steps over its first mix::kHitSeconds, the
                                 // silence after a shorter sample included: how loud it is heard
    bool silent = false;         // it never leaves its rest level
};

// Listens to the first samples of a hit (`samples`, of `totalSamples` the hit has in all).
DrumSound ListenToDrum(std::span<const std::uint8_t> samples, std::size_t totalSamples, double rateHz);

// The General MIDI drum note (channel 10) for a sound. The first rule that fits:
//   a low tone (crossings of a tone under 400 Hz, at least 30 % of the energy under 200 Hz):
//     under 110 Hz a bass drum, 35 (Acoustic Bass Drum) ringing 0.35 s or more, else 36;
//     higher a tom, by its pitch: 41, 43, 45, 47, 48 and 50 from 110, 130, 160, 200, 250 and
//     320 Hz up;
//   three attacks or more, noise: a clap, 39;
//   a body under noise (10 % of the energy or more under 200 Hz): a snare, 38 (Acoustic Snare)
//     ringing 0.2 s or more, else 40 (Electric Snare);
//   high noise: ringing under 0.35 s a closed hi-hat, 42, or 44 (Pedal Hi-Hat) when darker
//     (crossings under 1.5 kHz); under 1.3 s an open hi-hat, 46; longer a crash cymbal, 49.
//     The synthesizer's hats and cymbal ring on whatever the note's length (FluidR3_GM: 42 for
//     0.12 s, 46 for 1.05 s, 49 for 1.6 s, until 20 dB under their peak), so each takes the
//     samples that ring about as long: the bounds lie halfway between, on a log scale.
std::uint8_t DrumNoteFor(const DrumSound& sound);

} // namespace vorlane
