/*
 * Walks a MIDI file once from front to back and aborts at the first thing out of place.
 * CheckMidiFile reads the header chunk, then hands the bounds of each declared track to
 * CheckTrack, which steps through the events and adds to one set of counts shared by all tracks.
 * Each read is checked against the end of the file or chunk first, so a broken length ends as a
 * finding and not as a read out of bounds.
 */
#include "MidiCheck.h"

#include "MidiFile.h"

#include <cstdio>
#include <cstdlib>

namespace vorlane::fuzz {

namespace {

constexpr std::uint8_t kMeta = 0xFF;
constexpr std::uint8_t kMetaEndOfTrack = 0x2F;

std::uint32_t BigEndian(ByteView bytes, std::size_t at, int count)
{
    Require(at + static_cast<std::size_t>(count) <= bytes.size(), "number runs past the end", at);
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

bool ChunkTypeIs(ByteView bytes, std::size_t at, const char* type)
{
    for (std::size_t i = 0; i < 4; ++i)
        if (at + i >= bytes.size() || bytes[at + i] != static_cast<std::uint8_t>(type[i])) return false;
    return true;
}

// A variable-length quantity of at most four bytes, all within `end`.
std::uint32_t ReadVariableLength(ByteView file, std::size_t& pos, std::size_t end)
{
    // Seven bits come from each byte, high ones first: 0x81 0x00 gives 1 << 7 | 0 = 128. Four
    // bytes fill at most 28 bits, so the value can't overflow.
    std::uint32_t value = 0;
    for (int count = 1;; ++count) {
        Require(pos < end, "variable-length number runs past the chunk", pos);
        const std::uint8_t byte = file[pos++];
        value = value << 7 | (byte & 0x7F);
        if ((byte & 0x80) == 0) return value;
        Require(count < 4, "variable-length number longer than 4 bytes", pos);
    }
}

// The only way out is End of Track. A chunk without one, even an empty one, runs into the bounds
// check of the next delta-time.
void CheckTrack(ByteView file, std::size_t pos, std::size_t end, EventCounts& counts)
{
    for (;;) {
        ReadVariableLength(file, pos, end);
        Require(pos < end, "event runs past the chunk", pos);
        const std::size_t at = pos;
        const std::uint8_t status = file[pos++];
        const std::uint8_t kind = status & 0xF0;
        Require(kind >= kNoteOff, "no status byte (running status)", at);
        if (status == kMeta) {
            Require(pos < end && file[pos] < 0x80, "meta event type", pos);
            const std::uint8_t type = file[pos++];
            const std::uint32_t length = ReadVariableLength(file, pos, end);
            // Compared by subtraction, as pos never passes end here, while a sum with a huge
            // length could wrap.
            Require(length <= end - pos, "meta event runs past the chunk", at);
            pos += length;
            if (type == kMetaEndOfTrack) {
                Require(length == 0, "End of Track with data", at);
                Require(pos == end, "events after End of Track", pos);
                return;
            }
            continue;
        }
        // Meta events (0xFF) share the high nibble 0xF0 with system events, so they have to be
        // handled before this test.
        Require(kind != kSystemStatus, "System Exclusive or other system event", at);
        const std::size_t dataBytes = kind == kProgramChange || kind == kChannelPressure ? 1 : 2;
        Require(dataBytes <= end - pos, "channel event runs past the chunk", at);
        for (std::size_t i = 0; i < dataBytes; ++i)
            Require(file[pos + i] < 0x80, "data byte of 0x80 or more", pos + i);
        // Counted by status alone: a note-on of velocity 0 still counts as noteOn.
        if (kind == kNoteOn) ++counts.noteOn;
        else if (kind == kNoteOff) ++counts.noteOff;
        else if (kind == kProgramChange) ++counts.programChange;
        else if (kind == kControlChange && file[pos] == kPanController) ++counts.pan;
        else ++counts.other;
        pos += dataBytes;
    }
}

} // namespace

void Finding(const char* what, std::size_t at)
{
    std::fprintf(stderr, "vorlane fuzz: %s (byte %zu)\n", what, at);
    std::abort();
}

MidiSummary CheckMidiFile(ByteView file)
{
    MidiSummary summary;
    Require(ChunkTypeIs(file, 0, "MThd") && BigEndian(file, 4, 4) == 6, "header chunk");
    summary.format = static_cast<std::uint16_t>(BigEndian(file, 8, 2));
    summary.tracks = static_cast<std::uint16_t>(BigEndian(file, 10, 2));
    summary.division = static_cast<std::uint16_t>(BigEndian(file, 12, 2));
    Require(summary.format == 0 ? summary.tracks == 1 : summary.format == 1 && summary.tracks >= 1,
            "format and number of tracks");
    // A set top bit would mean SMPTE time instead of ticks a quarter.
    Require(summary.division != 0 && summary.division < 0x8000, "division in ticks a quarter", 12);

    std::size_t pos = 14;
    for (std::uint16_t track = 0; track < summary.tracks; ++track) {
        Require(ChunkTypeIs(file, pos, "MTrk"), "track chunk", pos);
        const std::uint32_t length = BigEndian(file, pos + 4, 4);
        pos += 8;
        // The subtraction can't wrap: reading the length has already shown that these 8 bytes lie
        // within the file.
        Require(length <= file.size() - pos, "track chunk runs past the end", pos);
        CheckTrack(file, pos, pos + length, summary.events);
        pos += length;
    }
    Require(pos == file.size(), "bytes after the last track", pos);
    return summary;
}

} // namespace vorlane::fuzz
