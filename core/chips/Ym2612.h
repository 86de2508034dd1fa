#pragma once

// Facts of the YM2612 FM chip: its registers, how they lay out channels and operators, and the
// clocks it runs at in the console. Both the plain translation and the faithful listener read
// the chip through these names.

#include <array>
#include <cstdint>

namespace vorlane::ym2612 {

// Master clocks: the console divides its crystal by 7 for the FM chip.
constexpr double kNtscClockHz = 7670453.0;
constexpr double kPalClockHz = 7600489.0;

// Registers of port 0 that act on the whole chip.
constexpr std::uint8_t kRegKeyOnOff = 0x28; // bits 4-7 operator keys, bits 0-2 the channel code
constexpr std::uint8_t kRegDacSample = 0x2A;
constexpr std::uint8_t kRegDacEnable = 0x2B; // bit 7: channel 6 plays the DAC's samples
constexpr std::uint8_t kDacEnableBit = 0x80;

// Operator registers: seven groups of sixteen, one register per operator and channel slot.
constexpr std::uint8_t kRegDetuneMultiple = 0x30; // bits 0-3 multiple, bits 4-6 detune
constexpr std::uint8_t kRegTotalLevel = 0x40;     // bits 0-6, 0.75 dB a step
constexpr std::uint8_t kRegAttackRate = 0x50;     // bits 0-4 attack rate, bits 6-7 rate scaling
constexpr std::uint8_t kRegDecayRate = 0x60;      // bits 0-4 first decay rate, bit 7 AM on
constexpr std::uint8_t kRegSustainRate = 0x70;    // bits 0-4 second decay rate
constexpr std::uint8_t kRegSustainRelease = 0x80; // bits 4-7 sustain level, bits 0-3 release rate
constexpr std::uint8_t kRegSsgEg = 0x90;
constexpr std::uint8_t kRegOperatorFirst = kRegDetuneMultiple;
constexpr std::uint8_t kRegOperatorEnd = 0xA0;
constexpr std::size_t kOperatorGroups = 7;
constexpr std::size_t kOperatorGroupStride = 0x10;

// Channel registers, three a group on each port.
constexpr std::uint8_t kRegFreqLow = 0xA0;     // 0xA0-0xA2: F-number bits 0-7
constexpr std::uint8_t kRegFreqHigh = 0xA4;    // 0xA4-0xA6: block bits 3-5, F-number bits 8-10
constexpr std::uint8_t kRegCh3FreqLow = 0xA8;  // 0xA8-0xAA: the third channel's operators
constexpr std::uint8_t kRegCh3FreqHigh = 0xAC; // 0xAC-0xAE
constexpr std::uint8_t kRegAlgorithm = 0xB0;   // 0xB0-0xB2: feedback bits 3-5, algorithm 0-2
constexpr std::uint8_t kRegStereo = 0xB4;      // 0xB4-0xB6: left bit 7, right bit 6, AMS, FMS
constexpr std::uint8_t kRegChannelEnd = 0xB7;
constexpr std::uint8_t kChannelsPerPort = 3;

constexpr std::uint8_t kKeyOperatorBits = 0xF0; // all four operators keyed
constexpr std::uint8_t kKeyChannelBits = 0x07;
constexpr std::uint8_t kStereoLeft = 0x80;
constexpr std::uint8_t kStereoRight = 0x40;
constexpr std::uint8_t kStereoBoth = kStereoLeft | kStereoRight;
constexpr std::uint8_t kAlgorithmBits = 0x07;
constexpr std::uint8_t kFeedbackAlgorithmBits = 0x3F;
constexpr std::uint8_t kTotalLevelBits = 0x7F;
constexpr std::uint8_t kMultipleBits = 0x0F;
constexpr std::uint8_t kAttackRateBits = 0x1F;
constexpr double kDbPerTotalLevel = 0.75;

// The channel code (0-2 port 0, 4-6 port 1) of a channel register's slot.
constexpr std::uint8_t ChannelCode(std::uint8_t port, std::uint8_t slot)
{
    return static_cast<std::uint8_t>(port * 4 + slot);
}

// Register offsets of operators 1-4 within a group: the chip orders them 1, 3, 2, 4.
constexpr std::array<std::uint8_t, 4> kOperatorOffset = {0, 8, 4, 12};
// Key bits of operators 1-4 in register 0x28.
constexpr std::array<std::uint8_t, 4> kOperatorKey = {0x10, 0x20, 0x40, 0x80};
// Which operators (bit 0 = operator 1) reach the output, by algorithm.
constexpr std::array<std::uint8_t, 8> kCarriers = {0x8, 0x8, 0x8, 0x8, 0xA, 0xE, 0xE, 0xF};
// Which operators each of operators 1-4 modulates, by algorithm (bit 0 = operator 1); an
// operator only ever modulates higher ones. Algorithm 0 is 1 > 2 > 3 > 4, 4 is 1 > 2 and 3 > 4,
// 7 has no modulation.
constexpr std::array<std::array<std::uint8_t, 4>, 8> kModulates = {{
    {0x2, 0x4, 0x8, 0}, // 1 > 2 > 3 > 4
    {0x4, 0x4, 0x8, 0}, // (1 + 2) > 3 > 4
    {0x8, 0x4, 0x8, 0}, // (1 + (2 > 3)) > 4
    {0x2, 0x8, 0x8, 0}, // ((1 > 2) + 3) > 4
    {0x2, 0, 0x8, 0},   // (1 > 2) + (3 > 4)
    {0xE, 0, 0, 0},     // 1 > (2 + 3 + 4)
    {0x2, 0, 0, 0},     // (1 > 2) + 3 + 4
    {0, 0, 0, 0},       // 1 + 2 + 3 + 4
}};

constexpr std::uint8_t kSilentTotalLevel = 127; // a carrier at this level is not heard
constexpr std::uint8_t kDecayRateBits = 0x1F;   // first and second decay rates
constexpr std::uint8_t kReleaseBits = 0x0F;
constexpr unsigned kSustainLevelShift = 4;      // 0x80: sustain level in bits 4-7, 3 dB a step

// The register of operator `op` (0-3) of channel slot `slot` (0-2) in the group at `group`.
constexpr std::uint8_t OperatorRegister(std::uint8_t group, std::size_t op, std::uint8_t slot)
{
    return static_cast<std::uint8_t>(group + kOperatorOffset[op] + slot);
}

// The frequency the chip plays for an F-number and block: fnum x 2^block x clock / (144 x 2^21).
constexpr double FrequencyHz(unsigned fnum, unsigned block, double clockHz)
{
    return static_cast<double>(fnum) * static_cast<double>(1u << block) * clockHz /
           (144.0 * 2097152.0);
}

} // namespace vorlane::ym2612
