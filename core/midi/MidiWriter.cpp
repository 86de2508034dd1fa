/*
 * Builds the bytes of a MIDI file in memory: big-endian chunk headers, variable-length numbers and
 * the events of a track. The header functions fill both headers in one block and cut out the part
 * asked for. TrackWriter writes its events through raw pointers into bytes_, where used_ marks the
 * end of what is written and lastTick_ the tick from which the next delta-time counts, so ticks
 * must not go back. Finish closes the track, hands the buffer over and starts the counts again.
 */
#include "midi/MidiWriter.h"

#include "vorlane/Error.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace vorlane {

std::array<std::uint8_t, 2> SwapBytes16(std::int16_t value)
{
    // Shifts give the high byte first whatever the host's byte order: 480 (0x01E0) becomes 01 E0.
    const auto bits = static_cast<std::uint16_t>(value);
    return {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

std::array<std::uint8_t, 4> SwapBytes32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

MidiFileHeader MakeFileHeader(std::uint16_t format, std::uint16_t trackCount,
                              std::uint16_t division)
{
    MidiFileHeader header;
    header.ChunkId = {'M', 'T', 'h', 'd'};
    // Counts the three two-byte fields that follow, not the id or the length itself.
    header.ChunkLength = SwapBytes32(6);
    header.Format = SwapBytes16(static_cast<std::int16_t>(format));
    header.TrackCount = SwapBytes16(static_cast<std::int16_t>(trackCount));
    header.Division = SwapBytes16(static_cast<std::int16_t>(division));
    return header;
}

MidiTrackHeader MakeTrackHeader(std::size_t trackLength)
{
    // The length field has 32 bits: 4294967295 still fits, one more throws.
    if (trackLength > std::numeric_limits<std::uint32_t>::max()) {
        throw VorlaneError(ErrorCode::TrackTooLong,
                           "the track would be " + std::to_string(trackLength) +
                               " bytes long, more than a MIDI file can hold (4294967295)");
    }
    MidiTrackHeader header;
    header.ChunkId = {'M', 'T', 'r', 'k'};
    header.ChunkLength = SwapBytes32(static_cast<std::uint32_t>(trackLength));
    return header;
}

std::array<std::uint8_t, kHeaderSize> HeaderBytes(const MidiFileHeader& file,
                                                  const MidiTrackHeader& track)
{
    std::array<std::uint8_t, kHeaderSize> bytes{};
    auto out = bytes.begin();
    out = std::copy(track.HeaderSpace.begin(), track.HeaderSpace.end(), out);
    out = std::copy(track.ChunkId.begin(), track.ChunkId.end(), out);
    std::copy(track.ChunkLength.begin(), track.ChunkLength.end(), out);

    // The file header goes over the HeaderSpace copied above; in the other order HeaderSpace would
    // wipe it out.
    out = bytes.begin();
    out = std::copy(file.ChunkId.begin(), file.ChunkId.end(), out);
    out = std::copy(file.ChunkLength.begin(), file.ChunkLength.end(), out);
    out = std::copy(file.Format.begin(), file.Format.end(), out);
    out = std::copy(file.TrackCount.begin(), file.TrackCount.end(), out);
    std::copy(file.Division.begin(), file.Division.end(), out);
    return bytes;
}

std::array<std::uint8_t, 14> HeaderChunk(std::uint16_t format, std::uint16_t trackCount,
                                         std::uint16_t division)
{
    const auto all = HeaderBytes(MakeFileHeader(format, trackCount, division), MidiTrackHeader{});
    std::array<std::uint8_t, 14> chunk{};
    std::copy_n(all.begin(), chunk.size(), chunk.begin());
    return chunk;
}

std::array<std::uint8_t, 8> TrackChunkHeader(std::uint64_t trackLength)
{
    // Where size_t has 32 bits the cast below would cut the length; where it has 64,
    // MakeTrackHeader does the check.
    if (trackLength > std::numeric_limits<std::size_t>::max()) {
        throw VorlaneError(ErrorCode::TrackTooLong,
                           "the track would be " + std::to_string(trackLength) +
                               " bytes long, more than a MIDI file can hold (4294967295)");
    }
    const auto all = HeaderBytes({}, MakeTrackHeader(static_cast<std::size_t>(trackLength)));
    std::array<std::uint8_t, 8> chunk{};
    std::copy(all.end() - chunk.size(), all.end(), chunk.begin());
    return chunk;
}

void AppendEndOfTrack(Bytes& track)
{
    track.insert(track.end(), kEndOfTrack.begin(), kEndOfTrack.end());
}

std::array<std::uint8_t, kHeaderSize> PlainHeaderBytes(std::size_t trackLength)
{
    return HeaderBytes(MakeFileHeader(), MakeTrackHeader(trackLength));
}

// The track must hold its end-of-track event already; it is copied as it is.
Bytes MidiFileBytes(ByteView trackWithEnd)
{
    const auto header = PlainHeaderBytes(trackWithEnd.size());
    Bytes file;
    file.reserve(header.size() + trackWithEnd.size());
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), trackWithEnd.begin(), trackWithEnd.end());
    return file;
}

// Out of line: delta-times of more than one byte are rare, and the plain walk keeps its fast
// path small.
std::uint8_t* PutVariableLength(std::uint8_t* out, std::uint32_t value)
{
    // A 32-bit value makes up to five groups of seven bits; 268435455, the longest delta-time,
    // takes four.
    std::uint8_t groups[kMaxDeltaBytes + 1];
    int count = 0;
    // The lowest seven bits come out first but must be written last, and all bytes but the last
    // carry the high bit: 200 splits into 0x48 and 0x01 and is written 0x81 0x48. Zero still makes
    // one byte.
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) *out++ = static_cast<std::uint8_t>(groups[--count] | 0x80);
    *out++ = groups[0];
    return out;
}

void AppendVariableLength(Bytes& track, std::uint32_t value)
{
    std::uint8_t bytes[kMaxDeltaBytes + 1];
    std::uint8_t* const end = PutVariableLength(bytes, value);
    track.insert(track.end(), bytes, end);
}

void ThrowGapTooLong(std::uint64_t frames, const std::string& before)
{
    throw VorlaneError(ErrorCode::GapTooLong,
                       "a gap of " + std::to_string(frames) + " frames" + before +
                           " is longer than a MIDI delta-time can hold (268435455)");
}

void TrackWriter::BadDelta(std::uint32_t tick) const
{
    // Going back is a mistake of the calling code, hence logic_error; past this check the
    // subtraction can't wrap.
    if (tick < lastTick_) {
        throw std::logic_error("an event at tick " + std::to_string(tick) +
                               " would go back before tick " + std::to_string(lastTick_));
    }
    ThrowGapTooLong(tick - lastTick_, " before frame " + std::to_string(tick));
}

void TrackWriter::Grow(std::size_t count)
{
    constexpr std::size_t kFirstRoom = 4096;
    // Only what was written moves; the new room is left as it is until it is written.
    Bytes wider;
    // Doubling keeps copies rare: with 4096 held and 4000 used, 200 more give 8192, while 10000
    // more give 14000.
    std::size_t room = std::max({kFirstRoom, 2 * bytes_.size(), used_ + count});
    if (room >= kLargeBufferBytes) room = std::max(room, mostHeld_);
    wider.resize(room);
    std::copy_n(bytes_.data(), used_, wider.data());
    bytes_.swap(wider);
}

void TrackWriter::Meta(std::uint32_t tick, std::uint8_t type, std::string_view text)
{
    // Room for the whole event is taken at once, as nothing below checks it: delta-time, 0xFF,
    // type, text length and text.
    std::uint8_t* out = Delta(Room(2 * kMaxDeltaBytes + 2 + text.size()), tick);
    *out++ = 0xFF;
    *out++ = type;
    out = PutVariableLength(out, static_cast<std::uint32_t>(text.size()));
    out = std::copy(text.begin(), text.end(), out);
    used_ = static_cast<std::size_t>(out - bytes_.data());
}

void TrackWriter::Tempo(std::uint32_t tick, std::uint32_t microsecondsPerQuarter)
{
    constexpr std::uint8_t kMetaTempo = 0x51;
    const auto bytes = SwapBytes32(microsecondsPerQuarter);
    // A tempo has three bytes, so the top one is dropped: 500000 (0x07A120) gives 07 A1 20. Values
    // must stay below 2^24.
    const char data[] = {static_cast<char>(bytes[1]), static_cast<char>(bytes[2]),
                         static_cast<char>(bytes[3])};
    Meta(tick, kMetaTempo, std::string_view(data, sizeof data));
}

Bytes TrackWriter::Finish(std::uint32_t tick)
{
    // A tick before the last event is raised to it, which gives a delta-time of 0 instead of a
    // step back.
    std::uint8_t* out = Delta(Room(kMaxDeltaBytes + kEndOfTrack.size()), tick < lastTick_ ? lastTick_ : tick);
    // The first byte of kEndOfTrack is its delta-time, which Delta has just written.
    out = std::copy(kEndOfTrack.begin() + 1, kEndOfTrack.end(), out);
    bytes_.resize(static_cast<std::size_t>(out - bytes_.data()));
    used_ = 0;
    lastTick_ = 0;
    longest_ = 0;
    return std::move(bytes_);
}

Bytes MultiTrackFileBytes(std::uint16_t division, const std::vector<ByteView>& tracks)
{
    Bytes file;
    const auto append = [&file](const auto& part) {
        file.insert(file.end(), part.begin(), part.end());
    };
    // Format 1: tracks that play together, each in a chunk of its own.
    append(HeaderChunk(1, static_cast<std::uint16_t>(tracks.size()), division));
    for (const ByteView track : tracks) {
        append(TrackChunkHeader(track.size()));
        append(track);
    }
    return file;
}

} // namespace vorlane
