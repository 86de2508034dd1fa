#pragma once

#include "vorlane/Bytes.h"
#include "faithful/SpillArray.h"
#include "faithful/Tempo.h"

#include <cstdint>
#include <functional>
#include <span>

namespace vorlane {

// A finished track of the faithful conversion is written with one tick a frame while it is
// heard, since the beat is only found once the whole song has been; these read it back to set
// its ticks. They read only what TrackWriter writes (a status byte on every event, no System
// Exclusive) and throw std::logic_error for anything else.

// How a track is rewritten.
struct TrackRewrite {
    std::uint32_t ticksPerFrame = 1;
    // One for each Program Change of the track, in order: the patch whose program it sends, or
    // -1 to keep its byte (VoiceTrack::programPatches); and the program of each patch.
    std::span<const int> changePatches;
    std::span<const std::uint8_t> programOfPatch;
    // Where each Program Change (its delta-time) begins in the track, when known: then a track
    // at one tick a frame is only read there.
    std::span<const std::size_t> changeAt;
    // The programs of the patches past programOfPatch, in a log of millions of them.
    const SpillArray<std::uint8_t>* programsPast = nullptr;
    // Where each frame goes on the grid, where it is more than ticksPerFrame ticks a frame (a
    // lead-in, rows put back on the grid); a meta event of frame 0 (a name, the tempo) stays at
    // tick 0, but for a marker, which marks a place in the music.
    const TickPlan* plan = nullptr;
    // The value of the track's first Volume (CC 7), a stand-in until its programs are known; -1
    // keeps it.
    int volume = -1;

    bool Moves() const { return ticksPerFrame != 1 || (plan != nullptr && !plan->Plain()); }
};

// `track` with every delta-time `ticksPerFrame` times as long (End of Track's at most the
// longest delta-time; the others must fit) and each Program Change
// sending its patch's program; one that would repeat the program before it goes.
Bytes RewriteTrack(ByteView track, const TrackRewrite& how);

// The same of a track too long for memory, kept in `track` with the patches of its Program
// Changes in `patches` (an int32 each, in order; how.changePatches and how.changeAt are not
// read): hands the bytes to `put` in pieces, in order, and returns how many there were.
std::uint64_t RewriteTrack(const ScratchFile& track, const ScratchFile& patches, const TrackRewrite& how,
                           const std::function<void(ByteView)>& put);

// The same, in place where nothing moves (one tick a frame, no program repeated), which is
// most tracks; else `track` becomes RewriteTrack's.
void RewriteTrackInPlace(Bytes& track, const TrackRewrite& how);

} // namespace vorlane
