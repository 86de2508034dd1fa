#pragma once

#include "vorlane/FaithfulOptions.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorlane {

// The grid for a beat of `division` frames at `frameRate` frames a second, one tick a frame.
TempoGrid GridForPeriod(std::uint16_t division, double frameRate);

// The grid for a beat of `frames` frames (fractional): the fewest ticks a frame, up to
// `mostTicks`, whose whole number of ticks a beat is within `tolerance` (a share) of it, else
// the nearest of those; the tempo is what that many ticks last, so every frame stays its ticks.
// The beat is kept within 1-32,767 ticks.
TempoGrid GridForFrames(double frames, double frameRate, double tolerance, std::uint16_t mostTicks);

// The grid for `bpm` beats a minute set by hand: within 0.001 % of it (140 bpm is 7 ticks a
// frame and 180 a beat, exactly). `bpm` must be positive.
TempoGrid GridForBpm(double bpm, double frameRate);

// Where the music's beats fall: every `beat` frames (fractional), one of them at frame `phase`.
struct BeatFit {
    double beat = 0.0;
    double phase = 0.0;
    bool found = false; // false where no period stands out
};

// Finds the beat from the frames where notes start (any order, repeats for notes that start
// together): the strongest peak of the onsets' autocorrelation between 10 and 90 frames, or the
// shortest whole fraction of it that still correlates strongly, halved or doubled until the
// beat lasts 0.3-1 s; then the fractional beat within a frame of it that the onsets near the
// beats fit best, expecting a driver to place the onsets of a fractional beat on the nearest
// frames. Nothing is found where no period stands out or there are fewer than 8 onsets. Only
// the first ten minutes of music are listened to.
BeatFit FindBeat(std::span<const std::uint32_t> onsets, double frameRate);

// FindBeat and BeatsPerBar listen to no onset later than this many frames after the first one;
// of those later they look only at whether there are kOnsetsPastListened: a long song's onsets
// past that, which may be many millions, need not be kept.
std::uint32_t OnsetsListenedFrames(double frameRate);
constexpr std::size_t kOnsetsPastListened = 8;

// The grid within 0.1 % of a found beat (up to 16 ticks a frame), else the fallback of half a
// second (30 frames and 500,000 µs at 60 a second; estimated false).
TempoGrid GridForBeat(const BeatFit& fit, double frameRate);

// GridForBeat(FindBeat(onsets, frameRate), frameRate).
TempoGrid EstimateTempo(std::span<const std::uint32_t> onsets, double frameRate);

// The beats of a bar: 3 where the accents (the sum of the accents of the onsets on each beat,
// over the first ten minutes) repeat every three beats and not every four, else 4 (also where
// no beat was found). `accents` go with `onsets`, one each (none: 127 each).
int BeatsPerBar(std::span<const std::uint32_t> onsets, std::span<const float> accents,
                const BeatFit& fit, double frameRate);


} // namespace vorlane
