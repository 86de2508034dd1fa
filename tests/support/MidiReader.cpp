/*
 * Parses a whole Standard MIDI File into tracks of events, throwing at the first thing it refuses.
 * ReadMidiFile checks the header, then walks the track chunks one after another, and ReadTrack
 * decodes each within the bounds its chunk length sets. The helpers check bounds before they read,
 * so a bad length ends in a MidiReadError with a byte position instead of a read past the data.
 */
#include "support/MidiReader.h"

#include "vorlane/MidiFile.h"

namespace vorlane::test {

namespace {

constexpr std::uint8_t kMeta = 0xFF;
constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
constexpr std::size_t kMaxVariableLengthBytes = 4;

void Require(bool ok, const char* what, std::size_t at)
{
    if (!ok) throw MidiReadError(what, at);
}

std::uint32_t BigEndian(ByteView bytes, std::size_t at, std::size_t count)
{
    Require(at + count <= bytes.size(), "number runs past the end", at);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
    return value;
}

bool ChunkTypeIs(ByteView bytes, std::size_t at, const char* type)
{
    // Too few bytes left count as a mismatch, so the caller reports the chunk itself.
    for (std::size_t i = 0; i < 4; ++i)
        if (at + i >= bytes.size() || bytes[at + i] != static_cast<std::uint8_t>(type[i])) return false;
    return true;
}

// A variable-length quantity of at most four bytes, all within `end`.
std::uint32_t ReadVariableLength(ByteView file, std::size_t& pos, std::size_t end)
{
    // Seven bits a byte, high bits first, the top bit set on all but the last: 81 48 gives 1 << 7
    // | 0x48 = 200. Four bytes make 28 bits, so the value can't overflow.
    std::uint32_t value = 0;
    for (std::size_t count = 1;; ++count) {
        Require(pos < end, "variable-length number runs past the chunk", pos);
        const std::uint8_t byte = file[pos++];
        value = value << 7 | (byte & 0x7F);
        if ((byte & 0x80) == 0) return value;
        Require(count < kMaxVariableLengthBytes, "variable-length number longer than 4 bytes", pos);
    }
}

std::vector<MidiEvent> ReadTrack(ByteView file, std::size_t pos, std::size_t end)
{
    std::vector<MidiEvent> events;
    std::uint32_t tick = 0;
    for (;;) {
        // A track that runs out of bytes without End of Track fails here, since that event is the
        // only return from the loop.
        tick += ReadVariableLength(file, pos, end);
        Require(pos < end, "event runs past the chunk", pos);
        const std::size_t at = pos;
        MidiEvent event;
        event.tick = tick;
        event.status = file[pos++];
        Require(event.Kind() >= kNoteOff, "no status byte (running status)", at);
        // Tested before the system status check below, because 0xFF masked to its high four bits
        // is 0xF0 as well.
        if (event.status == kMeta) {
            Require(pos < end && file[pos] < 0x80, "meta event type", pos);
            event.data1 = file[pos++];
            const std::uint32_t length = ReadVariableLength(file, pos, end);
            // pos is at most end here, so the subtraction can't wrap below zero.
            Require(length <= end - pos, "meta event runs past the chunk", at);
            event.meta.assign(file.begin() + static_cast<std::ptrdiff_t>(pos),
                              file.begin() + static_cast<std::ptrdiff_t>(pos + length));
            pos += length;
            events.push_back(event);
            if (event.data1 == kMetaEndOfTrack) {
                Require(length == 0, "End of Track with data", at);
                Require(pos == end, "events after End of Track", pos);
                return events;
            }
            continue;
        }
        Require(event.Kind() != kSystemStatus, "System Exclusive or other system event", at);
        const std::size_t dataBytes =
            event.Kind() == kProgramChange || event.Kind() == kChannelPressure ? 1 : 2;
        Require(dataBytes <= end - pos, "channel event runs past the chunk", at);
        for (std::size_t i = 0; i < dataBytes; ++i)
            Require(file[pos + i] < 0x80, "data byte of 0x80 or more", pos + i);
        event.data1 = file[pos];
        if (dataBytes == 2) event.data2 = file[pos + 1];
        pos += dataBytes;
        events.push_back(event);
    }
}

} // namespace

MidiFileContents ReadMidiFile(ByteView file)
{
    MidiFileContents contents;
    Require(ChunkTypeIs(file, 0, "MThd") && BigEndian(file, 4, 4) == 6, "header chunk", 0);
    contents.format = static_cast<std::uint16_t>(BigEndian(file, 8, 2));
    const auto trackCount = static_cast<std::uint16_t>(BigEndian(file, 10, 2));
    contents.division = static_cast<std::uint16_t>(BigEndian(file, 12, 2));
    // Format 0 needs exactly one track, format 1 at least one; any other format fails.
    Require(contents.format == 0 ? trackCount == 1 : contents.format == 1 && trackCount >= 1,
            "format and number of tracks", 8);
    // A set top bit would mean SMPTE frames instead of ticks.
    Require(contents.division != 0 && contents.division < 0x8000, "division in ticks a quarter", 12);

    // The 8 bytes of chunk type and length, plus the 6 of header data checked above.
    std::size_t pos = 14;
    for (std::uint16_t track = 0; track < trackCount; ++track) {
        Require(ChunkTypeIs(file, pos, "MTrk"), "track chunk", pos);
        const std::uint32_t length = BigEndian(file, pos + 4, 4);
        pos += 8;
        // Reading the length has already shown that pos lies within the file, so this can't wrap
        // either.
        Require(length <= file.size() - pos, "track chunk runs past the end", pos);
        contents.tracks.push_back(ReadTrack(file, pos, pos + length));
        pos += length;
    }
    Require(pos == file.size(), "bytes after the last track", pos);
    return contents;
}

} // namespace vorlane::test
