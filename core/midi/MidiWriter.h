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

// The first 22 bytes of the plain file: format 0, one track of `trackLength` bytes (End of Track
// included) at kDivision. Throws TrackTooLong when the length doesn't fit the chunk's field.
std::array<std::uint8_t, kHeaderSize> PlainHeaderBytes(std::size_t trackLength);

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
    void Channel2(std::uint32_t tick, std::uint8_t status, std::uint8_t data)
    {
        std::uint8_t* out = Delta(Room(kMaxDeltaBytes + 2), tick);
        out[0] = status;
        out[1] = data;
        used_ = static_cast<std::size_t>(out + 2 - bytes_.data());
    }
    void Channel3(std::uint32_t tick, std::uint8_t status, std::uint8_t data1, std::uint8_t data2)
    {
        std::uint8_t* out = Delta(Room(kMaxDeltaBytes + 3), tick);
        out[0] = status;
        out[1] = data1;
        out[2] = data2;
        used_ = static_cast<std::size_t>(out + 3 - bytes_.data());
    }
    void Meta(std::uint32_t tick, std::uint8_t type, std::string_view text);
    void Tempo(std::uint32_t tick, std::uint32_t microsecondsPerQuarter);

    std::uint32_t lastTick() const { return lastTick_; }
    // The longest delta-time written of those that take two bytes or more (0 when none did):
    // only such a gap can outgrow a delta-time once a frame is several ticks.
    std::uint32_t longestLongDelta() const { return longest_; }
    // Bytes written so far.
    std::size_t size() const { return used_; }
    // Those bytes, until the next event.
    ByteView written() const { return {bytes_.data(), used_}; }
    // Lets the bytes written go (once they are kept elsewhere); the next event follows the last
    // one's tick, and the room stays for the events to come.
    void Forget() { used_ = 0; }
    // The most the track holds at once (a writer that lets its bytes go past it): once its
    // room reaches a large buffer it grows to that at once, rather than by copies that touch
    // fresh memory each time.
    void SetMostHeld(std::size_t bytes) { mostHeld_ = bytes; }

    // Appends End of Track at `tick` (not before the last event) and hands the bytes over.
    Bytes Finish(std::uint32_t tick);

private:
    // Room for `count` more bytes at the end; a voice writes millions of small events, so the
    // room is made ahead and each event costs one check.
    std::uint8_t* Room(std::size_t count)
    {
        if (bytes_.size() - used_ < count) Grow(count);
        return bytes_.data() + used_;
    }
    void Grow(std::size_t count);
    // Writes the delta-time to `tick` at `out`; returns the end of it.
    std::uint8_t* Delta(std::uint8_t* out, std::uint32_t tick)
    {
        const std::uint32_t delta = tick - lastTick_;
        if (tick < lastTick_ || delta > kMaxDeltaTime) BadDelta(tick);
        lastTick_ = tick;
        if (delta < 0x80) {
            *out = static_cast<std::uint8_t>(delta);
            return out + 1;
        }
        if (delta > longest_) longest_ = delta;
        return PutVariableLength(out, delta);
    }
    [[noreturn]] void BadDelta(std::uint32_t tick) const;

    Bytes bytes_; // its size is its capacity: what lies past used_ is room, not yet written
    std::size_t used_ = 0;
    std::size_t mostHeld_ = 0; // 0: not known
    std::uint32_t lastTick_ = 0;
    std::uint32_t longest_ = 0;
};

// Beside the status kinds of MidiFile.h: pitch bend, and the controllers the voices send (pan is
// kPanController).
constexpr std::uint8_t kPitchBend = 0xE0;
constexpr std::uint8_t kCcModulation = 1;
constexpr std::uint8_t kCcDataEntry = 6;
constexpr std::uint8_t kCcVolume = 7;
constexpr std::uint8_t kCcExpression = 11;
constexpr std::uint8_t kCcDataEntryFine = 38;
constexpr std::uint8_t kCcRpnFine = 100;
constexpr std::uint8_t kCcRpnCoarse = 101;
constexpr std::uint8_t kRpnNull = 127;

// The status byte of a meta event, and meta event types.
constexpr std::uint8_t kMetaStatus = 0xFF;
constexpr std::uint8_t kMetaText = 0x01;
constexpr std::uint8_t kMetaCopyright = 0x02;
constexpr std::uint8_t kMetaTrackName = 0x03;
constexpr std::uint8_t kMetaMarker = 0x06;

// A format 1 file of the given tracks (each ending with End of Track) at `division` ticks a
// quarter.
Bytes MultiTrackFileBytes(std::uint16_t division, const std::vector<ByteView>& tracks);

} // namespace vorlane
