#pragma once

// What the fuzz targets require of every MIDI file the converter writes.

#include "Bytes.h"
#include "GymInfo.h"

#include <cstddef>
#include <cstdint>

namespace vorlane::fuzz {

// Reports a finding on stderr and aborts, so libFuzzer (or the replay) stops on the input.
[[noreturn]] void Finding(const char* what, std::size_t at = 0);

inline void Require(bool ok, const char* what, std::size_t at = 0)
{
    if (!ok) Finding(what, at);
}

struct MidiSummary {
    std::uint16_t format = 0;
    std::uint16_t tracks = 0;
    std::uint16_t division = 0;
    EventCounts events; // channel events of all tracks, by kind
};

// Reads `file` as a strict MIDI reader would, and reports a finding for anything it would refuse
// or that the converter never writes: a header chunk of 6 bytes, format 0 with one track or
// format 1, ticks-per-quarter division; exactly the declared number of MTrk chunks filling the
// file; in each, delta-times of at most four bytes, a status byte on every event (no running
// status), data bytes below 0x80, meta events within the chunk, no System Exclusive, and End of
// Track as the last event.
MidiSummary CheckMidiFile(ByteView file);

} // namespace vorlane::fuzz
