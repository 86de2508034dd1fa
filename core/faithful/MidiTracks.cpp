/*
 * Builds the bytes of a format 1 MIDI file. Each event method of TrackWriter first has Delta write
 * the gap since the previous event and then appends its own bytes, so events must arrive in tick
 * order. Finish closes a track and moves its bytes out, and MultiTrackFileBytes joins finished
 * tracks behind a file header.
 */
#include "faithful/MidiTracks.h"

#include "Error.h"
#include "MidiFile.h"
#include "Translate.h"

#include <stdexcept>
#include <string>

namespace vorlane {

void TrackWriter::Delta(std::uint32_t tick)
{
    // Checked before the subtraction, which is unsigned and would wrap round to a huge gap. Both
    // checks throw before the track is touched.
    if (tick < lastTick_) {
        throw std::logic_error("an event at tick " + std::to_string(tick) +
                               " would go back before tick " + std::to_string(lastTick_));
    }
    const std::uint32_t delta = tick - lastTick_;
    if (delta > kMaxDeltaTime) {
        throw VorlaneError(ErrorCode::GapTooLong,
                           "a gap of " + std::to_string(delta) + " frames before frame " +
                               std::to_string(tick) +
                               " is longer than a MIDI delta-time can hold (268435455)");
    }
    AppendVariableLength(bytes_, delta);
    lastTick_ = tick;
}

void TrackWriter::Channel2(std::uint32_t tick, std::uint8_t status, std::uint8_t data)
{
    Delta(tick);
    bytes_.push_back(status);
    bytes_.push_back(data);
}

void TrackWriter::Channel3(std::uint32_t tick, std::uint8_t status, std::uint8_t data1,
                           std::uint8_t data2)
{
    Delta(tick);
    bytes_.push_back(status);
    bytes_.push_back(data1);
    bytes_.push_back(data2);
}

void TrackWriter::Meta(std::uint32_t tick, std::uint8_t type, std::string_view text)
{
    Delta(tick);
    bytes_.push_back(0xFF);
    bytes_.push_back(type);
    AppendVariableLength(bytes_, static_cast<std::uint32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void TrackWriter::Tempo(std::uint32_t tick, std::uint32_t microsecondsPerQuarter)
{
    constexpr std::uint8_t kMetaTempo = 0x51;
    Delta(tick);
    // The event holds three bytes, high byte first, so the top one is left out and the value must
    // stay below 2^24: 500000 becomes 07 A1 20.
    const auto bytes = SwapBytes32(microsecondsPerQuarter);
    bytes_.insert(bytes_.end(), {0xFF, kMetaTempo, 0x03, bytes[1], bytes[2], bytes[3]});
}

Bytes TrackWriter::Finish(std::uint32_t tick)
{
    // An end earlier than the last event is moved up to it rather than refused: after an event at
    // 480, Finish(400) ends the track at 480.
    Delta(tick < lastTick_ ? lastTick_ : tick);
    // The constant's first byte is skipped because Delta has just written the delta-time.
    bytes_.insert(bytes_.end(), kEndOfTrack.begin() + 1, kEndOfTrack.end());
    return std::move(bytes_);
}

Bytes MultiTrackFileBytes(std::uint16_t division, const std::vector<ByteView>& tracks)
{
    MidiFileHeader header = MakeFileHeader();
    header.Format = SwapBytes16(1);
    header.TrackCount = SwapBytes16(static_cast<std::int16_t>(tracks.size()));
    header.Division = SwapBytes16(static_cast<std::int16_t>(division));

    Bytes file;
    const auto append = [&file](const auto& part) {
        file.insert(file.end(), part.begin(), part.end());
    };
    append(header.ChunkId);
    append(header.ChunkLength);
    append(header.Format);
    append(header.TrackCount);
    append(header.Division);
    // The length comes from the track's size, so each track must be complete by now.
    for (const ByteView track : tracks) {
        const MidiTrackHeader trackHeader = MakeTrackHeader(track.size());
        append(trackHeader.ChunkId);
        append(trackHeader.ChunkLength);
        append(track);
    }
    return file;
}

} // namespace vorlane
