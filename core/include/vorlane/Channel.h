#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorlane {

// The frequency registers of one FM channel as the log last wrote them, and the block and
// F-number derived from them at the channel's latest key-on.
struct FrequencyRegs {
    std::uint8_t FreqHigh = 0; // register 0xA4-0xA6: block in bits 3-5, F-number bits 8-10 in 0-2
    std::uint8_t FreqLow = 0;  // register 0xA0-0xA2: F-number bits 0-7
    std::uint8_t Block = 0;
    std::int16_t FNumber = 0;
};

// The state of one channel that the conversion keeps.
struct ChannelState {
    FrequencyRegs Freq;
    std::uint8_t Note = 0;    // the note the latest key-on sounded, released by the next key-off
    std::uint8_t Program = 0; // the program last sent in a program change
};

constexpr std::size_t kChannelCount = 8;

// Indexed by the chip's 3-bit channel code: 0-2 port 0, 4-6 port 1; 3 and 7 come only from the
// data of a key on/off write.
using ChannelTable = std::array<ChannelState, kChannelCount>;

// The note number for a channel's frequency registers: 12 x block + the semitone band of the
// F-number, or `currentNote` when the F-number lies in no band. Refreshes freq.Block and
// freq.FNumber either way.
std::uint8_t NoteFromFrequency(FrequencyRegs& freq, std::uint8_t currentNote);

} // namespace vorlane
