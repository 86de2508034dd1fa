#pragma once

// A strict reader of Standard MIDI Files, for what the tests and the fuzz targets require of
// every file the converter writes. It refuses what a strict reader would refuse and what the
// converter never writes: a header chunk of other than 6 bytes, a format other than 0 with one
// track or 1, a division in SMPTE frames, other than the declared number of MTrk chunks filling
// the file, delta-times of more than four bytes, an event without its own status byte (running
// status), data bytes of 0x80 or more, meta events running past their chunk, System Exclusive,
// and anything but End of Track as the last event of a track.

#include "vorlane/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlane::test {

struct MidiEvent {
    std::uint32_t tick = 0;   // absolute
    std::uint8_t status = 0;  // 0xFF for a meta event
    std::uint8_t data1 = 0;   // channel events; the type of a meta event
    std::uint8_t data2 = 0;
    std::string meta;         // the data of a meta event

    bool IsMeta() const { return status == 0xFF; }
    std::uint8_t Kind() const { return static_cast<std::uint8_t>(status & 0xF0); }
    std::uint8_t Channel() const { return static_cast<std::uint8_t>(status & 0x0F); }
};

struct MidiFileContents {
    std::uint16_t format = 0;
    std::uint16_t division = 0;
    std::vector<std::vector<MidiEvent>> tracks; // End of Track included
};

// What a strict reader refuses, and the byte of the file where it found it.
class MidiReadError : public std::runtime_error {
public:
    MidiReadError(const std::string& what, std::size_t at)
        : std::runtime_error(what + " (byte " + std::to_string(at) + ")"), at_(at)
    {
    }
    std::size_t at() const { return at_; }

private:
    std::size_t at_;
};

// Reads `file` whole; throws MidiReadError for anything the reader refuses.
MidiFileContents ReadMidiFile(ByteView file);

} // namespace vorlane::test
