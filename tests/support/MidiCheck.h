#pragma once

// What the fuzz targets require of every MIDI file the converter writes.

#include "vorlane/Bytes.h"
#include "LogInfo.h"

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

// Reads `file` with the strict reader of support/MidiReader.h and reports a finding for anything
// it refuses; counts the channel events by kind.
MidiSummary CheckMidiFile(ByteView file);

} // namespace vorlane::fuzz
