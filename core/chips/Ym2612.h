#pragma once

// Facts of the YM2612 FM chip: its register map, one-line accessors over the raw bytes, the
// clocks it runs at in the console, and one table of what every register does. Both the plain
// translation and the faithful listener read the chip through these names and nothing else.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace vorlane::ym2612 {

// The register map. Port 0 holds the registers of the whole chip and channels 1-3, port 1
// channels 4-6 at the same addresses. A channel register's low two bits are its channel's slot
// on the port (0-2; slot 3 names no channel); channel codes are 0-2 on port 0, 4-6 on port 1.
//
//   Whole chip (port 0):
//     21 xxxxxxxx  test; left alone by drivers
//     22 ----x---  LFO on
//        -----xxx  LFO rate (kLfoSamplesPerStep)
//     24 xxxxxxxx  timer A, bits 2-9
//     25 ------xx  timer A, bits 0-1
//     26 xxxxxxxx  timer B
//     27 xx------  third channel's mode: 00 one frequency; 01 or 11 a frequency per operator
//                  (0xA8-0xAE); 10 the same, and each timer A overflow keys its operators (CSM)
//        --x-----  reset timer B's flag
//        ---x----  reset timer A's flag
//        ----x---  timer B raises its flag
//        -----x--  timer A raises its flag
//        ------x-  timer B runs
//        -------x  timer A runs
//     28 xxxx----  key of operators 4, 3, 2, 1 (bit 7 to bit 4)
//        -----xxx  channel code
//     2A xxxxxxxx  DAC sample, unsigned
//     2B x-------  DAC on: channel 6 plays the samples instead of its operators
//
//   Operators (both ports): register = group + operator offset + slot. Within a group the
//   chip orders the operators 1, 3, 2, 4: offsets 0, 4, 8 and 12 hold operators 1, 3, 2, 4.
//     30-3F -xxx----  detune
//           ----xxxx  multiple (0 is a half)
//     40-4F -xxxxxxx  total level, 0.75 dB a step
//     50-5F xx------  key scaling of the rates
//           ---xxxxx  attack rate
//     60-6F x-------  amplitude modulation by the LFO on
//           ---xxxxx  first decay rate
//     70-7F ---xxxxx  second decay rate
//     80-8F xxxx----  sustain level, 3 dB a step (15 is 93 dB)
//           ----xxxx  release rate
//     90-9F ----x---  SSG-EG on
//           -----xxx  SSG-EG shape: attack, alternate, hold
//
//   Channels (both ports), by slot:
//     A0-A2 xxxxxxxx  F-number, bits 0-7
//     A4-A6 --xxx---  block (octave)
//           -----xxx  F-number, bits 8-10
//                     Held until the low byte is written; both then take effect.
//     A8-AA xxxxxxxx  port 0 only: the third channel's operators' F-numbers, bits 0-7, in its
//                     special mode: A9 operator 1, AA operator 2, A8 operator 3 (operator 4
//                     keeps A2/A6)
//     AC-AE --xxxxxx  block and F-number bits 8-10 of the same, as A4-A6 are to A0-A2, held
//                     in a latch of their own
//     B0-B2 --xxx---  feedback of operator 1
//           -----xxx  algorithm (kCarriers, kModulates)
//     B4-B6 x-------  left output on
//           -x------  right output on
//           --xx----  amplitude modulation depth (AMS, kAmsDb)
//           -----xxx  frequency modulation depth (FMS, kFmsCents)

// Master clocks: the console divides its crystal by 7 for the FM chip. The chip makes a sample
// every 144 clocks; its envelopes, LFO and timers count those samples.
constexpr double kNtscClockHz = 7670453.0;
constexpr double kPalClockHz = 7600489.0;
constexpr unsigned kClocksPerSample = 144;

// ---- Register addresses ----

constexpr std::uint8_t kRegTest = 0x21;
constexpr std::uint8_t kRegLfo = 0x22;
constexpr std::uint8_t kRegTimerAHigh = 0x24;
constexpr std::uint8_t kRegTimerALow = 0x25;
constexpr std::uint8_t kRegTimerB = 0x26;
constexpr std::uint8_t kRegModeTimers = 0x27;
constexpr std::uint8_t kRegKeyOnOff = 0x28;
constexpr std::uint8_t kRegDacSample = 0x2A;
constexpr std::uint8_t kRegDacEnable = 0x2B;

constexpr std::uint8_t kRegDetuneMultiple = 0x30;
constexpr std::uint8_t kRegTotalLevel = 0x40;
constexpr std::uint8_t kRegAttackRate = 0x50;  // with the key scaling
constexpr std::uint8_t kRegDecayRate = 0x60;   // with the AM switch
constexpr std::uint8_t kRegSustainRate = 0x70; // the second decay rate
constexpr std::uint8_t kRegSustainRelease = 0x80;
constexpr std::uint8_t kRegSsgEg = 0x90;
constexpr std::uint8_t kRegOperatorFirst = kRegDetuneMultiple;
constexpr std::uint8_t kRegOperatorEnd = 0xA0;
constexpr std::size_t kOperatorGroups = 7;
constexpr std::size_t kOperatorGroupStride = 0x10;

constexpr std::uint8_t kRegFreqLow = 0xA0;
constexpr std::uint8_t kRegFreqHigh = 0xA4;
constexpr std::uint8_t kRegCh3FreqLow = 0xA8;
constexpr std::uint8_t kRegCh3FreqHigh = 0xAC;
constexpr std::uint8_t kRegAlgorithm = 0xB0; // with the feedback
constexpr std::uint8_t kRegStereo = 0xB4;    // with the LFO's depths
constexpr std::uint8_t kRegChannelEnd = 0xB7;
constexpr std::uint8_t kChannelsPerPort = 3;
// The high byte's distance from its low byte, for A0-A2/A4-A6 and A8-AA/AC-AE alike.
constexpr std::uint8_t kFreqHighOffset = kRegFreqHigh - kRegFreqLow;

// ---- Bits ----

constexpr std::uint8_t kLfoOnBit = 0x08;
constexpr std::uint8_t kLfoRateBits = 0x07;
constexpr std::uint8_t kCh3ModeBits = 0xC0;
constexpr std::uint8_t kCh3Csm = 0x80; // the mode bits of CSM
constexpr std::uint8_t kTimerARuns = 0x01;
constexpr std::uint8_t kTimerBRuns = 0x02;
constexpr std::uint8_t kTimerAFlagOn = 0x04;
constexpr std::uint8_t kTimerBFlagOn = 0x08;
constexpr std::uint8_t kTimerAReset = 0x10;
constexpr std::uint8_t kTimerBReset = 0x20;
constexpr std::uint8_t kKeyOperatorBits = 0xF0; // all four operators keyed
constexpr std::uint8_t kKeyChannelBits = 0x07;
constexpr std::uint8_t kDacEnableBit = 0x80;
constexpr std::uint8_t kStereoLeft = 0x80;
constexpr std::uint8_t kStereoRight = 0x40;
constexpr std::uint8_t kStereoBoth = kStereoLeft | kStereoRight;
constexpr std::uint8_t kAlgorithmBits = 0x07;
constexpr std::uint8_t kFeedbackAlgorithmBits = 0x3F;
constexpr std::uint8_t kTotalLevelBits = 0x7F;
constexpr std::uint8_t kMultipleBits = 0x0F;
constexpr std::uint8_t kAttackRateBits = 0x1F; // also the register's value of the fastest attack
constexpr std::uint8_t kSilentTotalLevel = 127; // a carrier at this level is not heard
constexpr double kDbPerTotalLevel = 0.75;

// The bits each operator group (0x30, 0x40 ... 0x90) uses, by group.
constexpr std::array<std::uint8_t, kOperatorGroups> kOperatorGroupBits = {0x7F, 0x7F, 0xDF, 0x9F,
                                                                          0x1F, 0xFF, 0x0F};

constexpr std::size_t kFNumbers = 2048; // eleven bits
constexpr unsigned kMaxRate = 63;       // envelope rates run 0-63

// ---- Where a register is ----

// The channel code (0-2 port 0, 4-6 port 1) of a channel register's slot, and back.
constexpr std::uint8_t ChannelCode(std::uint8_t port, std::uint8_t slot)
{
    return static_cast<std::uint8_t>(port * 4 + slot);
}
constexpr std::uint8_t PortOfChannel(std::uint8_t code) { return code >> 2; }
constexpr std::uint8_t SlotOfChannel(std::uint8_t code) { return code & 3; }
// The slot (0-2) of a channel or operator register on its port; 3 names no channel, and so
// do channel codes 3 and 7 in the key register.
constexpr std::uint8_t SlotOf(std::uint8_t reg) { return reg & 3; }
constexpr bool NamesChannel(std::uint8_t regOrCode) { return SlotOf(regOrCode) != 3; }
constexpr std::uint8_t ChannelOf(std::uint8_t port, std::uint8_t reg)
{
    return ChannelCode(port, SlotOf(reg));
}

// Register offsets of operators 1-4 within a group: the chip orders them 1, 3, 2, 4.
constexpr std::array<std::uint8_t, 4> kOperatorOffset = {0, 8, 4, 12};
// The operator (0-3 for operators 1-4) of an operator register: bit 3 is operator 2's, bit 2
// operator 3's.
constexpr std::uint8_t OperatorOf(std::uint8_t reg)
{
    return static_cast<std::uint8_t>((reg >> 3 & 1) | (reg >> 1 & 2));
}
// The group (0-6 for 0x30-0x90) of an operator register.
constexpr std::uint8_t GroupOf(std::uint8_t reg)
{
    return static_cast<std::uint8_t>((reg - kRegOperatorFirst) >> 4);
}
// The register of operator `op` (0-3) of channel slot `slot` (0-2) in the group at `group`.
constexpr std::uint8_t OperatorRegister(std::uint8_t group, std::size_t op, std::uint8_t slot)
{
    return static_cast<std::uint8_t>(group + kOperatorOffset[op] + slot);
}

// The third channel's special mode: the F-number's low byte of each operator 1-4 (the high
// byte is kFreqHighOffset above it). Operator 4 keeps the channel's own registers.
constexpr std::array<std::uint8_t, 4> kCh3FreqLowOf = {0xA9, 0xAA, 0xA8, 0xA2};
// The operator (0-2) whose frequency a register of 0xA8-0xAA or 0xAC-0xAE sets.
constexpr std::uint8_t Ch3OperatorOf(std::uint8_t reg)
{
    return static_cast<std::uint8_t>((SlotOf(reg) + 2) % 3);
}

// ---- Whole chip ----

constexpr bool LfoOn(std::uint8_t lfo) { return (lfo & kLfoOnBit) != 0; }
constexpr std::uint8_t LfoRate(std::uint8_t lfo) { return lfo & kLfoRateBits; }
// Samples per step of the LFO at each rate; a period is 128 steps.
constexpr std::array<std::uint8_t, 8> kLfoSamplesPerStep = {109, 78, 72, 68, 63, 45, 9, 6};
constexpr unsigned kLfoStepsPerPeriod = 128;
constexpr double LfoHz(std::uint8_t rate, double clockHz)
{
    return clockHz / (kClocksPerSample * kLfoSamplesPerStep[rate & kLfoRateBits] * kLfoStepsPerPeriod);
}
// How deep the LFO moves a channel: its level by AMS (an operator with the AM bit on), its
// pitch by FMS.
constexpr std::array<double, 4> kAmsDb = {0.0, 1.4, 5.9, 11.8};
constexpr std::array<double, 8> kFmsCents = {0.0, 3.4, 6.7, 10.0, 14.0, 20.0, 40.0, 80.0};
// The LFO counts its steps 0-127 from 0 while it runs, and is held at 0 while it is off.
// Its pitch wave moves every four steps: 8 levels up a quarter, 0 to 7 and back to 0, then the
// same below; a pitch at level 7 is kFmsCents away. Its level wave is a triangle over the whole
// period, 63 steps deep, that starts at its deepest: kAmsDb down, up to full loudness halfway.
constexpr unsigned kLfoPmStepsPerLevel = 4;
constexpr int kLfoPmTopLevel = 7;
constexpr int kLfoAmTopLevel = 63;
constexpr int LfoPmLevel(unsigned step)
{
    const unsigned level = step / kLfoPmStepsPerLevel % 32; // 0-31: four quarters of 8
    const int inQuarter = static_cast<int>(level & 7);
    const int rising = (level & 8) == 0 ? inQuarter : kLfoPmTopLevel - inQuarter;
    return (level & 16) == 0 ? rising : -rising;
}
constexpr int LfoAmLevel(unsigned step)
{
    const int inHalf = static_cast<int>(step & 63);
    return (step & 64) == 0 ? kLfoAmTopLevel - inHalf : inHalf;
}
// The vibrato reads only the F-number's bits 4-10: a low F-number's pitch does not move, and
// the depth grows in steps of 16 F-numbers.
constexpr std::uint16_t kFnumPmBits = 0x7F0;

// Timer A from 0x24 and 0x25: it overflows after 1024 - A samples; timer B after 16 x (256 - B).
constexpr unsigned TimerA(std::uint8_t high, std::uint8_t low) { return unsigned{high} << 2 | (low & 3u); }
constexpr double TimerASeconds(unsigned timerA, double clockHz)
{
    return kClocksPerSample * (1024.0 - timerA) / clockHz;
}
constexpr double TimerBSeconds(std::uint8_t timerB, double clockHz)
{
    return kClocksPerSample * 16.0 * (256.0 - timerB) / clockHz;
}
// Whether the third channel's operators take their own frequencies, and whether timer A keys
// them too (0x27).
constexpr bool Ch3OwnFrequencies(std::uint8_t mode) { return (mode & kCh3ModeBits) != 0; }
constexpr bool Ch3Csm(std::uint8_t mode) { return (mode & kCh3ModeBits) == kCh3Csm; }

// Register 0x28: the channel code and the operators keyed.
constexpr std::uint8_t KeyChannel(std::uint8_t key) { return key & kKeyChannelBits; }
constexpr std::uint8_t KeyOperators(std::uint8_t key) { return key & kKeyOperatorBits; }
// Key bits of operators 1-4 in register 0x28.
constexpr std::array<std::uint8_t, 4> kOperatorKey = {0x10, 0x20, 0x40, 0x80};

constexpr bool DacOn(std::uint8_t enable) { return (enable & kDacEnableBit) != 0; }

// ---- Operators ----

constexpr std::uint8_t Detune(std::uint8_t dtMul) { return dtMul >> 4 & 7; }
constexpr std::uint8_t Multiple(std::uint8_t dtMul) { return dtMul & kMultipleBits; }
constexpr std::uint8_t TotalLevel(std::uint8_t level) { return level & kTotalLevelBits; }
constexpr std::uint8_t KeyScale(std::uint8_t ksAr) { return ksAr >> 6; }
constexpr std::uint8_t AttackRate(std::uint8_t ksAr) { return ksAr & kAttackRateBits; }
constexpr bool AmOn(std::uint8_t amD1r) { return (amD1r & 0x80) != 0; }
constexpr std::uint8_t DecayRate(std::uint8_t amD1r) { return amD1r & 0x1F; }
constexpr std::uint8_t SustainRate(std::uint8_t d2r) { return d2r & 0x1F; }
constexpr std::uint8_t SustainLevel(std::uint8_t slRr) { return slRr >> 4; }
constexpr std::uint8_t ReleaseRate(std::uint8_t slRr) { return slRr & 0x0F; }
constexpr std::uint8_t kSsgEgOn = 0x08;
constexpr std::uint8_t kSsgEgAttack = 0x04;    // the envelope starts turned over
constexpr std::uint8_t kSsgEgAlternate = 0x02; // and turns over at each repeat
constexpr std::uint8_t kSsgEgHold = 0x01;      // or stops at the first turn
constexpr bool SsgEgOn(std::uint8_t ssgEg) { return (ssgEg & kSsgEgOn) != 0; }
constexpr std::uint8_t SsgEgShape(std::uint8_t ssgEg) { return ssgEg & 0x07; }

// The key code of a frequency, 0-31: the block, then the F-number's bit 10, then whether the
// note lies in the upper part of its half (bit 10 with any of bits 7-9, or bits 7-9 all without
// it).
constexpr std::uint8_t KeyCode(std::uint16_t fnum, std::uint8_t block)
{
    const unsigned top = fnum >> 7 & 15; // bits 7-10
    const unsigned half = top >= 8 ? 2u : 0u;
    const unsigned upper = top >= 9 || top == 7 ? 1u : 0u;
    return static_cast<std::uint8_t>((block & 7u) << 2 | half | upper);
}
// The rate an envelope phase runs at, 0-63: a register's rate R (0-31) above 0 runs at 2R plus
// the key code scaled down by 3 - the key scaling; rate 0 never moves. A release rate's four
// bits count as the rate 2R + 1.
constexpr std::uint8_t EffectiveRate(unsigned rate, std::uint8_t keyScale, std::uint8_t keyCode)
{
    const unsigned scaling = keyCode >> (3 - (keyScale & 3));
    return static_cast<std::uint8_t>(rate == 0 ? 0 : std::min(kMaxRate, 2 * rate + scaling));
}
constexpr unsigned ReleaseAsRate(std::uint8_t release) { return 2u * release + 1u; }

// ---- Channels ----

// The block and F-number of a channel (or a special-mode operator) from its high and low byte.
constexpr std::uint8_t Block(std::uint8_t high) { return high >> 3 & 7; }
constexpr std::uint16_t FNumber(std::uint8_t high, std::uint8_t low)
{
    return static_cast<std::uint16_t>((high & 7) << 8 | low);
}
constexpr std::uint8_t Feedback(std::uint8_t fbAlg) { return fbAlg >> 3 & 7; }
constexpr std::uint8_t Algorithm(std::uint8_t fbAlg) { return fbAlg & kAlgorithmBits; }
constexpr bool LeftOn(std::uint8_t stereo) { return (stereo & kStereoLeft) != 0; }
constexpr bool RightOn(std::uint8_t stereo) { return (stereo & kStereoRight) != 0; }
constexpr std::uint8_t Ams(std::uint8_t stereo) { return stereo >> 4 & 3; }
constexpr std::uint8_t Fms(std::uint8_t stereo) { return stereo & 7; }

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

// The frequency the chip plays for an F-number and block: fnum x 2^block x clock / (144 x 2^21).
constexpr double FrequencyHz(unsigned fnum, unsigned block, double clockHz)
{
    return static_cast<double>(fnum) * static_cast<double>(1u << block) * clockHz /
           (kClocksPerSample * 2097152.0);
}

// ---- What every register does ----

enum class Role : std::uint8_t {
    None,          // no register, a test register, or slot 3 of a channel's group
    Lfo,           // 0x22
    TimerA,        // 0x24-0x25
    TimerB,        // 0x26
    ModeTimers,    // 0x27
    KeyOnOff,      // 0x28
    DacSample,     // 0x2A
    DacEnable,     // 0x2B
    Operator,      // 0x30-0x9F
    FreqLow,       // 0xA0-0xA2
    FreqHigh,      // 0xA4-0xA6
    Ch3FreqLow,    // 0xA8-0xAA, port 0
    Ch3FreqHigh,   // 0xAC-0xAE, port 0
    FeedbackAlgorithm, // 0xB0-0xB2
    Stereo,        // 0xB4-0xB6
};

struct RegisterRole {
    Role role;
    std::uint8_t channel;  // the channel code of a channel or operator register, else 0
    std::uint8_t op;       // the operator (0-3) of an operator or special-mode register, else 0
    std::uint8_t group;    // the group (0-6) of an operator register, else 0
    std::uint8_t usedBits; // the bits the chip takes of a value written
};

// The role of register `reg` of port `port`. The key register belongs to port 0, but both
// conversions take a write to it through port 1 as a key write too.
constexpr RegisterRole RoleOf(std::uint8_t port, std::uint8_t reg)
{
    const auto whole = [](Role role, std::uint8_t bits) { return RegisterRole{role, 0, 0, 0, bits}; };
    if (reg == kRegKeyOnOff) return whole(Role::KeyOnOff, kKeyOperatorBits | kKeyChannelBits);
    if (reg < kRegOperatorFirst) {
        if (port != 0) return whole(Role::None, 0);
        switch (reg) {
        case kRegLfo: return whole(Role::Lfo, kLfoOnBit | kLfoRateBits);
        case kRegTimerAHigh: return whole(Role::TimerA, 0xFF);
        case kRegTimerALow: return whole(Role::TimerA, 0x03);
        case kRegTimerB: return whole(Role::TimerB, 0xFF);
        case kRegModeTimers: return whole(Role::ModeTimers, 0xFF);
        case kRegDacSample: return whole(Role::DacSample, 0xFF);
        case kRegDacEnable: return whole(Role::DacEnable, kDacEnableBit);
        default: return whole(Role::None, 0);
        }
    }
    if (reg >= kRegChannelEnd || !NamesChannel(reg)) return whole(Role::None, 0);
    const std::uint8_t channel = ChannelOf(port, reg);
    const auto of = [channel](Role role, std::uint8_t bits) {
        return RegisterRole{role, channel, 0, 0, bits};
    };
    if (reg < kRegOperatorEnd) {
        return {Role::Operator, channel, OperatorOf(reg), GroupOf(reg), kOperatorGroupBits[GroupOf(reg)]};
    }
    if (reg < kRegFreqHigh) return of(Role::FreqLow, 0xFF);
    if (reg < kRegCh3FreqLow) return of(Role::FreqHigh, 0x3F);
    if (reg < kRegAlgorithm) {
        // Only the third channel has a special mode: its own operators' frequencies on port 0.
        if (port != 0) return whole(Role::None, 0);
        const bool high = reg >= kRegCh3FreqHigh;
        return {high ? Role::Ch3FreqHigh : Role::Ch3FreqLow, ChannelCode(0, 2), Ch3OperatorOf(reg), 0,
                static_cast<std::uint8_t>(high ? 0x3F : 0xFF)};
    }
    if (reg < kRegStereo) return of(Role::FeedbackAlgorithm, kFeedbackAlgorithmBits);
    return of(Role::Stereo, 0xF7);
}

using PortRoles = std::array<RegisterRole, 256>;

constexpr PortRoles MakeRoles(std::uint8_t port)
{
    PortRoles roles{};
    for (std::size_t reg = 0; reg < roles.size(); ++reg) {
        roles[reg] = RoleOf(port, static_cast<std::uint8_t>(reg));
    }
    return roles;
}

// Every register of both ports: the plain walk and the faithful listener take their own
// tables from it when they are compiled.
inline constexpr std::array<PortRoles, 2> kRegisterRoles = {MakeRoles(0), MakeRoles(1)};

} // namespace vorlane::ym2612
