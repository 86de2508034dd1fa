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
    bool onRows = false; // a whole number of a driver's rows, which the grid must keep for minutes
    double tolerance = 0.0; // of a beat on rows: the share it may be off and stay on the rows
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

// The rows a driver plays on: every `period` frames (fractional), one of them at frame `phase`.
// Notes of a song made by a tracker or a sound driver start on rows, rounded to frames where
// the row is fractional; the beat is a whole number of rows.
struct RowFit {
    double period = 0.0;
    double phase = 0.0;
    double strength = 0.0; // 0-1: how closely the onsets keep to the rows
    double span = 0.0;     // the frames from the first onset to the last listened to
    bool found = false;
    int flam = 0; // frames after the row's first notes that more of its notes start on
};

// Finds the rows from the frames where notes start: the longest period of 3-20 frames whose
// onsets line up (by their phases' vector strength) nearly as well as any, narrowed over ever
// longer spans of the song so that a fractional period holds for minutes; the phase where most
// onsets lie within half a frame of a row. Nothing is found for fewer than 8 onsets or where no
// period lines them up.
RowFit FindRows(std::span<const std::uint32_t> onsets, double frameRate = kNtscFrameRate);

// The beat made a whole number of the rows: the found beat's nearest multiple of them, or where
// no beat was found, the multiple nearest half a second within 0.3-1 s; its phase the row that
// the accents of the onsets on it make strongest. `fit` as it was where no rows were found.
BeatFit FitBeatToRows(const BeatFit& fit, const RowFit& rows, std::span<const std::uint32_t> onsets,
                      std::span<const float> accents, double frameRate);

// Which beat of a bar (0 to beatsPerBar - 1, counted from the fit's phase) is the downbeat: the
// place whose onsets' accents are strongest.
int DownbeatPlace(std::span<const std::uint32_t> onsets, std::span<const float> accents,
                  const BeatFit& fit, int beatsPerBar);

// The most beats of a bar BeatsPerBar gives.
constexpr int kMostBeatsABar = 4;

// Where each frame's events go on a grid: `ticksPerFrame` ticks a frame, behind a lead-in that
// puts the first downbeat on a bar line; a frame that is a row's nearest goes to the row itself,
// so the notes a driver rounded to frames sit on the grid they mean. Frames keep their order.
class TickPlan {
public:
    TickPlan() = default;
    explicit TickPlan(std::uint32_t ticksPerFrame) : ticksPerFrame_(ticksPerFrame) {}
    // The plan for `grid` with the beat `fit` in bars of `beatsPerBar`, the first downbeat at
    // place `downbeat`, and the rows `rows` (none: frames stay as they are).
    TickPlan(const TempoGrid& grid, const BeatFit& fit, int beatsPerBar, int downbeat, const RowFit& rows);

    std::uint64_t TickOf(std::uint64_t frame) const;
    std::uint32_t ticksPerFrame() const { return ticksPerFrame_; }
    std::uint32_t leadIn() const { return leadIn_; }
    // The rows' period as the grid keeps them, 0 where frames are not moved to rows.
    double rowPeriod() const { return snap_ ? rowPeriod_ : 0.0; }
    // Whether the plan is only a multiplication (no lead-in, no rows).
    bool Plain() const { return leadIn_ == 0 && !snap_; }

private:
    std::uint32_t ticksPerFrame_ = 1;
    std::uint32_t leadIn_ = 0;
    bool snap_ = false;
    double rowPeriod_ = 0.0;
    double rowPhase_ = 0.0;
};

// The log's frame of the first downbeat: the bar's place `downbeat` counted from the fit's phase,
// the first no earlier than half a frame before the first onset (nor frame 0). -1 where no beat
// was found.
double FirstDownbeat(std::span<const std::uint32_t> onsets, const BeatFit& fit, int beatsPerBar, int downbeat);

// How surely the beat and its phase are the notes', as a notation program reads a file: of the
// beats of `grid` that notes start near (their ticks under `plan` nearest the beat of all its
// sixteenths), the share whose first note starts within 1/32 beat of it; -1 where there are none.
double ShareOfBeatsOnTime(std::span<const std::uint32_t> onsets, const TempoGrid& grid, const TickPlan& plan);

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
