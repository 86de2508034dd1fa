#pragma once

// The commands of a VGM's data: their bytes, their lengths, and whose writes they carry.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorlane::vgm {

constexpr std::uint8_t kPsg = 0x50;
constexpr std::uint8_t kFmPort0 = 0x52;
constexpr std::uint8_t kFmPort1 = 0x53;
constexpr std::uint8_t kWait = 0x61;      // nnnn samples
constexpr std::uint8_t kWaitNtsc = 0x62;  // a 60th of a second
constexpr std::uint8_t kWaitPal = 0x63;   // a 50th
constexpr std::uint8_t kWaitLengths = 0x64; // a new length for 0x62/0x63, never put to use
constexpr std::uint8_t kEnd = 0x66;
constexpr std::uint8_t kDataBlock = 0x67; // 66 tt ssssssss, then the data
constexpr std::uint8_t kPcmRamWrite = 0x68;
constexpr std::uint8_t kShortWait = 0x70; // 0x7n: n + 1 samples
constexpr std::uint8_t kDacWait = 0x80;   // 0x8n: the bank's next byte to the DAC, n samples
constexpr std::uint8_t kStreamSetup = 0x90;
constexpr std::uint8_t kStreamData = 0x91;
constexpr std::uint8_t kStreamFrequency = 0x92;
constexpr std::uint8_t kStreamStart = 0x93;
constexpr std::uint8_t kStreamStop = 0x94;
constexpr std::uint8_t kStreamStartBlock = 0x95;
constexpr std::uint8_t kSeek = 0xE0;

constexpr std::uint32_t kSamplesNtscFrame = 735;
constexpr std::uint32_t kSamplesPalFrame = 882;

// A data block: the command, a compatibility byte, the type and the size.
constexpr std::size_t kBlockHeaderSize = 7;
constexpr std::uint8_t kBlockYm2612Pcm = 0x00;

// The length of each command, operands included (the fixed part of a data block); 0 for a byte
// that is no command.
constexpr std::array<std::uint8_t, 256> kCommandLength = [] {
    std::array<std::uint8_t, 256> length{};
    const auto range = [&length](unsigned first, unsigned last, std::uint8_t bytes) {
        for (unsigned c = first; c <= last; ++c) length[c] = bytes;
    };
    range(0x30, 0x3F, 2); // one operand (0x30: the second PSG)
    range(0x40, 0x4E, 3);
    range(0x4F, 0x50, 2); // Game Gear stereo, PSG
    range(0x51, 0x5F, 3); // FM chips: register, data
    length[kWait] = 3;
    length[kWaitNtsc] = 1;
    length[kWaitPal] = 1;
    length[kWaitLengths] = 4;
    length[kEnd] = 1;
    length[kDataBlock] = kBlockHeaderSize;
    length[kPcmRamWrite] = 12;
    range(0x70, 0x8F, 1);
    length[kStreamSetup] = 5;
    length[kStreamData] = 5;
    length[kStreamFrequency] = 6;
    length[kStreamStart] = 11;
    length[kStreamStop] = 2;
    length[kStreamStartBlock] = 5;
    range(0xA0, 0xBF, 3);
    range(0xC0, 0xDF, 4);
    range(0xE0, 0xFF, 5);
    return length;
}();

constexpr std::size_t kLongestCommand = 12;

// The writes to our chips: 0x50 (PSG), 0x52 and 0x53 (YM2612).
constexpr bool IsOurWrite(std::uint8_t command)
{
    return ((command | 1) == kFmPort1) | (command == kPsg);
}

constexpr bool IsDacWrite(std::uint8_t command)
{
    return (command & 0xF0) == kDacWait;
}

constexpr bool IsStreamCommand(std::uint8_t command)
{
    return command >= kStreamSetup && command <= kStreamStartBlock;
}

// Whose writes a skipped command carries, for --info.
const char* ChipOfCommand(std::uint8_t command);

} // namespace vorlane::vgm
