#pragma once

#include "vorlane/Error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorlane {

struct SongInfo;

// What a walk of a whole file found, for the format to put its own facts beside.
struct WalkedFile {
    std::uint64_t fileSize = 0;     // as read, a pipe's too
    std::uint64_t commandBytes = 0; // of the command stream handed over
    const VorlaneError* problem = nullptr; // the first thing wrong, if any
    const SongInfo* song = nullptr;
};

// What --info tells of a file that only its format knows: its header and layout before the
// counts every log has, notes after them. Each format describes itself, so a new one brings its
// own lines and the report stays the same for the rest.
class FormatFacts {
public:
    virtual ~FormatFacts() = default;

    // The format's name: "GYM", "VGM".
    virtual const char* Name() const = 0;
    // The lines before the counts: header, layout, the song's texts.
    virtual void DescribeLayout(const WalkedFile& walked, std::vector<std::string>& lines) const = 0;
    // The notes after the counts (what was ignored, what disagrees).
    virtual void DescribeNotes(const WalkedFile& walked, std::vector<std::string>& lines) const = 0;
    // Whether the counts of the writes mean something for this file (not for one refused for
    // its chips, say).
    virtual bool WritesCounted(const WalkedFile&) const { return true; }
    // Whether any bytes read as the format's writes, it having no mark of its own (a bare .gym
    // log): a file of another kind then reads as one, which the bytes its walk skipped tell.
    virtual bool TakesAnyBytes() const { return false; }
};

// A fault of a packed stream (3xx): what it unpacked is not the log's.
inline bool IsUnpackingProblem(const VorlaneError& error)
{
    return error.number() / 100 == static_cast<int>(ErrorCode::HeaderCutShort) / 100;
}

} // namespace vorlane
