#pragma once

#include "Bytes.h"
#include "MidiFile.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorlane {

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
