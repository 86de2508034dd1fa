#pragma once

#include "vorlane/Bytes.h"
#include "vorlane/MidiFile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The one MIDI writer of both conversions: variable-length numbers, the header and track chunks,
// and the limits a Standard MIDI File sets (a delta-time of four bytes, a chunk of 4 GiB), with
// their errors. The window's records of the header chunks (vorlane/MidiFile.h) are made here too.

namespace vorlane {

// The largest count a MIDI delta-time can hold (four bytes of seven bits).
constexpr std::uint32_t kMaxDeltaTime = 0x0FFFFFFF;
// The most bytes a variable-length number of a delta-time takes.
constexpr std::size_t kMaxDeltaBytes = 4;

// Writes `value` (at most kMaxDeltaTime) as a variable-length quantity at `out`, which has room
// for kMaxDeltaBytes; returns the end of what it wrote.
std::uint8_t* PutVariableLength(std::uint8_t* out, std::uint32_t value);

// Appends `value` (at most kMaxDeltaTime) as a variable-length quantity.
void AppendVariableLength(Bytes& track, std::uint32_t value);

// Throws GapTooLong for a gap of `frames`, more than a delta-time holds; `before` says where, as
// in " before the write at byte 12".
[[noreturn]] void ThrowGapTooLong(std::uint64_t frames, const std::string& before);

// The header chunk of a file, 14 bytes.
std::array<std::uint8_t, 14> HeaderChunk(std::uint16_t format, std::uint16_t trackCount,
                                         std::uint16_t division);

// The 8 bytes in front of a track of `trackLength` bytes (End of Track included). Throws
// TrackTooLong when the length doesn't fit the chunk's 32-bit field.
std::array<std::uint8_t, 8> TrackChunkHeader(std::uint64_t trackLength);

// The events of one track, given at absolute ticks that never go back; each gets its own status
// byte. Throws VorlaneError for a gap longer than a delta-time holds (std::logic_error for a
// tick that goes back).
class TrackWriter {
public:
    void Channel2(std::uint32_t tick, std::uint8_t status, std::uint8_t data);
    void Channel3(std::uint32_t tick, std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
    void Meta(std::uint32_t tick, std::uint8_t type, std::string_view text);
    void Tempo(std::uint32_t tick, std::uint32_t microsecondsPerQuarter);

    std::uint32_t lastTick() const { return lastTick_; }

    // Appends End of Track at `tick` (not before the last event) and hands the bytes over.
    Bytes Finish(std::uint32_t tick);

private:
    void Delta(std::uint32_t tick);
    Bytes bytes_;
    std::uint32_t lastTick_ = 0;
};

// Beside the status kinds of MidiFile.h: pitch bend, and the controllers the voices send (pan is
// kPanController).
constexpr std::uint8_t kPitchBend = 0xE0;
constexpr std::uint8_t kCcDataEntry = 6;
constexpr std::uint8_t kCcExpression = 11;
constexpr std::uint8_t kCcDataEntryFine = 38;
constexpr std::uint8_t kCcRpnFine = 100;
constexpr std::uint8_t kCcRpnCoarse = 101;
constexpr std::uint8_t kRpnNull = 127;

// Meta event types.
constexpr std::uint8_t kMetaText = 0x01;
constexpr std::uint8_t kMetaCopyright = 0x02;
constexpr std::uint8_t kMetaTrackName = 0x03;
constexpr std::uint8_t kMetaMarker = 0x06;

// A format 1 file of the given tracks (each ending with End of Track) at `division` ticks a
// quarter.
Bytes MultiTrackFileBytes(std::uint16_t division, const std::vector<ByteView>& tracks);

} // namespace vorlane
