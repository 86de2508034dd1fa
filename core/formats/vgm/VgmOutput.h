#pragma once

// The log commands a VGM's commands become, stored a word at a time: the walk's hot loop runs on
// these, so each is a few loads, shifts and stores with no branch.

#include "chips/Ym2612.h"
#include "formats/vgm/VgmCommands.h"
#include "stream/LogCommands.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace vorlane::vgm {

// The first two bytes of a sample write to the DAC (0x52 0x2A), in little-endian order.
constexpr std::uint16_t kSampleWrite = kFmPort0 | ym2612::kRegDacSample << 8;

// Past the output's target: one command's writes and the byte of room of Put3.
constexpr std::size_t kOutSlack = 16;

// Stores a three-byte command as one four-byte store; the buffer keeps a byte of room past it.
[[gnu::always_inline]] inline void Put3(std::uint8_t*& out, std::uint8_t command, std::uint8_t reg,
                                        std::uint8_t data)
{
    const std::uint32_t word = command | static_cast<std::uint32_t>(reg) << 8 |
                               static_cast<std::uint32_t>(data) << 16;
    std::memcpy(out, &word, sizeof word);
    out += 3;
}

// The DAC sample write of one bank byte.
[[gnu::always_inline]] inline void PutSample(std::uint8_t*& out, std::uint8_t sample)
{
    Put3(out, kCmdWritePort0, ym2612::kRegDacSample, sample);
}

// Of the eight commands at `in` (little-endian machines), how many in a row from the first are
// 0x8n (`run`: up to the first other one, all eight when none is, as countr_zero gives 64 for
// none), and the samples they wait in all.
[[gnu::always_inline]] inline std::uint64_t DacRunOfEight(const std::uint8_t* in, int& run)
{
    std::uint64_t commands;
    std::memcpy(&commands, in, 8);
    const std::uint64_t others = (commands & 0xF0F0F0F0F0F0F0F0) ^ 0x8080808080808080;
    run = std::countr_zero(others) / 8;
    const std::uint64_t inRun = ((std::uint64_t{1} << (4 * run)) << (4 * run)) - 1;
    return ((commands & inRun & 0x0F0F0F0F0F0F0F0F) * 0x0101010101010101) >> 56;
}

// The sample writes of eight bank bytes (little-endian machines) into 24 bytes at `out`:
// 01 2A b0 01 2A b1 01 2A | b2 01 2A b3 01 2A b4 01 | 2A b5 01 2A b6 01 2A b7, each word's bank
// bytes spread to their places by shifted copies, and stored on its own (built in an array, the
// words would go through the stack into one wide load that waits for them).
[[gnu::always_inline]] inline void PutEightSamples(std::uint8_t* out, const std::uint8_t* bank)
{
    std::uint64_t b;
    std::memcpy(&b, bank, 8);
    const std::uint64_t low = b & 0xFFFF;
    const std::uint64_t mid = (b >> 16) & 0xFFFFFF;
    const std::uint64_t high = b >> 40;
    const std::uint64_t first =
        0x2A01002A01002A01 | ((low << 16 | low << 32) & 0x0000FF0000FF0000);
    const std::uint64_t second =
        0x01002A01002A0100 | ((mid | mid << 16 | mid << 32) & 0x00FF0000FF0000FF);
    const std::uint64_t third =
        0x002A01002A01002A | ((high << 8 | high << 24 | high << 40) & 0xFF0000FF0000FF00);
    std::memcpy(out, &first, 8);
    std::memcpy(out + 8, &second, 8);
    std::memcpy(out + 16, &third, 8);
}

// One write to our chips at `in` (four bytes at hand) as the log's command, stored as one
// four-byte word: the VGM's 0x50, 0x52 and 0x53 less 0x51 are 3, 1 and 2 in their low two bits,
// the log's 03, 01 and 02, and the operands stay in place. Gives the command's length, in the
// file and in the log alike; with `dropSamples`, a DAC sample write takes no room in the log.
[[gnu::always_inline]] inline std::size_t RemapOurWrite(const std::uint8_t* in, std::uint8_t*& out,
                                                        bool dropSamples)
{
    static_assert(((kPsg - 0x51) & 3) == kCmdPsgWrite && ((kFmPort0 - 0x51) & 3) == kCmdWritePort0 &&
                  ((kFmPort1 - 0x51) & 3) == kCmdWritePort1);
    std::uint32_t word;
    std::memcpy(&word, in, 4);
    const std::uint8_t command = in[0];
    const bool sample = dropSamples && (word & 0xFFFF) == kSampleWrite;
    word = (word & 0xFFFFFF00) | ((command - 0x51u) & 3);
    std::memcpy(out, &word, 4);
    const std::size_t length = 3 - std::size_t{command == kPsg};
    out += sample ? 0 : length;
    return length;
}

} // namespace vorlane::vgm
