#pragma once

#include "vorlane/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorlane {

constexpr std::int16_t kDivision = 30; // ticks per quarter note: one tick a frame at 120 bpm
constexpr std::array<std::uint8_t, 4> kEndOfTrack = {0x00, 0xFF, 0x2F, 0x00};
constexpr std::size_t kHeaderSize = 22; // header chunk and track chunk header

// Status kinds of channel events (the channel goes in the low four bits), and the pan controller.
constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kControlChange = 0xB0;
constexpr std::uint8_t kProgramChange = 0xC0;
constexpr std::uint8_t kChannelPressure = 0xD0;
constexpr std::uint8_t kSystemStatus = 0xF0;
constexpr std::uint8_t kPanController = 0x0A;

// Big-endian byte groups, most significant byte first.
std::array<std::uint8_t, 2> SwapBytes16(std::int16_t value);
std::array<std::uint8_t, 4> SwapBytes32(std::uint32_t value);

// The header chunk, its numbers already in file order.
struct MidiFileHeader {
    std::array<char, 4> ChunkId{};
    std::array<std::uint8_t, 4> ChunkLength{};
    std::array<std::uint8_t, 2> Format{};
    std::array<std::uint8_t, 2> TrackCount{};
    std::array<std::uint8_t, 2> Division{};
};

// The track chunk header, behind room for the header chunk.
struct MidiTrackHeader {
    std::array<std::uint8_t, 14> HeaderSpace{};
    std::array<char, 4> ChunkId{};
    std::array<std::uint8_t, 4> ChunkLength{};
};

// The header chunk of a file: format 0 with one track at kDivision unless told otherwise.
MidiFileHeader MakeFileHeader(std::uint16_t format = 0, std::uint16_t trackCount = 1,
                              std::uint16_t division = kDivision);

// The track header for a track of `trackLength` bytes, End of Track included. Throws
// VorlaneError when the length doesn't fit the chunk's 32-bit length field.
MidiTrackHeader MakeTrackHeader(std::size_t trackLength);

// The first 22 bytes of the file: the track header with the file header laid over its space.
std::array<std::uint8_t, kHeaderSize> HeaderBytes(const MidiFileHeader& file,
                                                  const MidiTrackHeader& track);

void AppendEndOfTrack(Bytes& track);

// The whole file for a track that already ends with End of Track.
Bytes MidiFileBytes(ByteView trackWithEnd);

} // namespace vorlane
