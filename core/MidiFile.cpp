/*
 * Wraps a finished track in the headers of a single-track, format 0 MIDI file. MidiFileBytes
 * measures the track, has both headers made and laid out in one block, then copies the track
 * behind it. AppendEndOfTrack has to run first: the length in the track header covers just the
 * bytes passed in, and the end mark isn't added later.
 */
#include "MidiFile.h"

#include "Error.h"

#include <algorithm>
#include <limits>
#include <string>

namespace vorlane {

// High byte first on every host, as MIDI files need: 0x0102 gives 01 02.
std::array<std::uint8_t, 2> SwapBytes16(std::int16_t value)
{
    const auto bits = static_cast<std::uint16_t>(value);
    return {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

std::array<std::uint8_t, 4> SwapBytes32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

MidiFileHeader MakeFileHeader()
{
    MidiFileHeader header;
    header.ChunkId = {'M', 'T', 'h', 'd'};
    // The bytes after this field: format, track count and division, two each.
    header.ChunkLength = SwapBytes32(6);
    header.Format = SwapBytes16(0);
    header.TrackCount = SwapBytes16(1);
    header.Division = SwapBytes16(kDivision);
    return header;
}

MidiTrackHeader MakeTrackHeader(std::size_t trackLength)
{
    // Tested before the cast below, which would turn 4294967296 into 0.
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
    // The track header goes first because its HeaderSpace covers the block's opening bytes; the
    // file header then overwrites them from the start. In the other order HeaderSpace would wipe
    // the file header.
    auto out = bytes.begin();
    out = std::copy(track.HeaderSpace.begin(), track.HeaderSpace.end(), out);
    out = std::copy(track.ChunkId.begin(), track.ChunkId.end(), out);
    std::copy(track.ChunkLength.begin(), track.ChunkLength.end(), out);

    out = bytes.begin();
    out = std::copy(file.ChunkId.begin(), file.ChunkId.end(), out);
    out = std::copy(file.ChunkLength.begin(), file.ChunkLength.end(), out);
    out = std::copy(file.Format.begin(), file.Format.end(), out);
    out = std::copy(file.TrackCount.begin(), file.TrackCount.end(), out);
    std::copy(file.Division.begin(), file.Division.end(), out);
    return bytes;
}

void AppendEndOfTrack(Bytes& track)
{
    track.insert(track.end(), kEndOfTrack.begin(), kEndOfTrack.end());
}

Bytes MidiFileBytes(ByteView trackWithEnd)
{
    const auto header = HeaderBytes(MakeFileHeader(), MakeTrackHeader(trackWithEnd.size()));
    Bytes file;
    // One allocation serves both inserts.
    file.reserve(header.size() + trackWithEnd.size());
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), trackWithEnd.begin(), trackWithEnd.end());
    return file;
}

} // namespace vorlane
