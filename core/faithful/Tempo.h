#pragma once

#include <cstdint>
#include <span>

namespace vorlane {

constexpr double kNtscFrameRate = 60.0;
constexpr double kPalFrameRate = 50.0;

// The beat grid written to a faithful file: one tick stays one frame, so the division is the
// beat's length in frames and the tempo that length in microseconds.
struct TempoGrid {
    std::uint16_t division = 30;  // ticks (frames) a quarter
    std::uint32_t tempo = 500000; // µs a quarter
    bool estimated = false;       // true when found in the music, false for the fallback

    double Bpm() const { return 60.0e6 / tempo; }
};

// The grid for a beat of `division` frames at `frameRate` frames a second.
TempoGrid GridForPeriod(std::uint16_t division, double frameRate);

// The grid nearest to `bpm` beats a minute that keeps one tick a frame. `bpm` must be positive;
// the beat is at least one frame and at most 32,767.
TempoGrid GridForBpm(double bpm, double frameRate);

// Estimates the beat from the frames where notes start (any order, repeats for notes that start
// together): the strongest peak of the onsets' autocorrelation between 10 and 90 frames, or the
// shortest whole fraction of it that still correlates strongly, halved or doubled until the
// beat lasts 0.3-1 s. Where no period stands out, or there are too few onsets, gives the
// fallback of half a second (30 frames and 500,000 µs at 60 a second; estimated false).
TempoGrid EstimateTempo(std::span<const std::uint32_t> onsets, double frameRate);

} // namespace vorlane
