#pragma once

#include "vorlane/Bytes.h"
#include "vorlane/Error.h"
#include "stream/ChipWrites.h"
#include "stream/FormatFacts.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlane {

// The MIDI events a conversion writes, by kind.
struct EventCounts {
    std::uint64_t noteOn = 0;
    std::uint64_t noteOff = 0;
    std::uint64_t programChange = 0;
    std::uint64_t pan = 0;
    std::uint64_t other = 0;

    std::uint64_t Total() const { return noteOn + noteOff + programChange + pan + other; }
};

// What one log file holds, as far as it could be read.
struct LogInfo {
    std::size_t fileSize = 0;
    bool layoutKnown = false; // false only when the file's start is wrong (a header cut short)
    std::shared_ptr<const FormatFacts> facts; // what its format tells of it; none if not known
    bool commandsKnown = false; // the stream was found; the counts below are filled
    std::size_t commandBytes = 0; // of the command stream, unpacked
    std::uint64_t frames = 0;
    std::array<std::uint64_t, 16> keyOns{}; // by MIDI channel index
    EventCounts events; // up to the failing command, when the translation failed
    bool gzipFile = false; // the file is packed whole with gzip
    SongInfo song;
    std::optional<VorlaneError> problem; // the first thing wrong with the file, if any
};

// Reads a log file's header, unpacks it and walks its commands as a conversion would, counting
// instead of writing. Never throws VorlaneError: what goes wrong is kept in `problem`.
LogInfo AnalyseLog(ByteView fileBytes);

// Readable lines for a person, one fact each: the header's fields (control characters escaped),
// packing and sizes, loop start, frames and duration, key-ons, events, and any problem.
std::vector<std::string> DescribeLog(const LogInfo& info);

} // namespace vorlane
