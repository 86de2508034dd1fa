/*
 * Pins down how the YM2612 helpers turn raw register bytes into blocks, operators, channels, rates
 * and times. Expected figures are mostly written out by hand in tables of named cases, so that the
 * helpers aren't only compared with each other. Operator registers are looked at in two ways,
 * through the decoding functions and through kRegisterRoles, indexed by port and then by register,
 * and both must agree. The tests share no mutable state and can run in any order.
 */
#include "chips/Ym2612.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace vorlane {
namespace {

using namespace ym2612;

// ---- YM2612: what the accessors make of the raw bytes ----

TEST(Ym2612, BlockAndFNumberFromTheTwoBytes)
{
    struct Case {
        const char* name;
        std::uint8_t high, low;
        std::uint8_t block;
        std::uint16_t fnum;
    };
    // The high byte holds the block in bits 3-5 and the top three F-number bits in bits 0-2. So
    // 0x22 gives block 4 and 2 * 256, and the low byte 0x69 adds 105, which makes 617.
    const Case cases[] = {
        {"Zero", 0x00, 0x00, 0, 0},
        {"A4InBlock4", 0x22, 0x69, 4, 617},
        {"EveryBitUsed", 0x3F, 0xFF, 7, 2047},
        {"BitsSixAndSevenAreNotPartOfIt", 0xC5, 0x10, 0, 0x510},
        {"BlockAloneLeavesTheHighFNumberBitsClear", 0x38, 0x80, 7, 0x080},
    };
    for (const Case& c : cases) {
        // The EXPECT checks carry on after a failure, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Block(c.high), c.block);
        EXPECT_EQ(FNumber(c.high, c.low), c.fnum);
    }
}

// The chip orders a group's operators 1, 3, 2, 4: the register's bits and the offsets the
// registers are built from must agree, for every register of every group, slot and port.
TEST(Ym2612, EveryOperatorRegisterNamesItsOperatorSlotAndGroup)
{
    for (std::uint8_t port = 0; port < 2; ++port) {
        for (std::uint8_t group = 0; group < kOperatorGroups; ++group) {
            for (std::uint8_t op = 0; op < 4; ++op) {
                for (std::uint8_t slot = 0; slot < kChannelsPerPort; ++slot) {
                    const auto base = static_cast<std::uint8_t>(kRegOperatorFirst + group * kOperatorGroupStride);
                    const std::uint8_t reg = OperatorRegister(base, op, slot);
                    SCOPED_TRACE(testing::Message() << "port " << int{port} << " register 0x" << std::hex << int{reg});
                    EXPECT_EQ(OperatorOf(reg), op);
                    EXPECT_EQ(SlotOf(reg), slot);
                    EXPECT_EQ(GroupOf(reg), group);
                    const RegisterRole& role = kRegisterRoles[port][reg];
                    EXPECT_EQ(role.role, Role::Operator);
                    EXPECT_EQ(role.op, op);
                    EXPECT_EQ(role.group, group);
                    // Channel codes leave a gap between the ports: port 1 starts at 4, so code 3
                    // names no channel.
                    EXPECT_EQ(role.channel, ChannelCode(port, slot));
                    EXPECT_EQ(PortOfChannel(role.channel), port);
                    EXPECT_EQ(SlotOfChannel(role.channel), slot);
                }
            }
        }
    }
    struct Case {
        const char* name;
        std::uint8_t reg;
        std::uint8_t op; // 0-3 for operators 1-4
    };
    // The loop above builds registers with one helper and decodes them with others, so a mistake
    // shared by both could cancel out; these literal registers rule that out. Bits 2-3 pick the
    // operator and bits 0-1 the slot: 0x9A ends in binary 1010, so its operator bits are 2, which
    // is operator 2 (index 1), in slot 2.
    const Case cases[] = {
        {"OffsetZeroIsOperator1", 0x30, 0},
        {"OffsetFourIsOperator3", 0x34, 2},
        {"OffsetEightIsOperator2", 0x38, 1},
        {"OffsetTwelveIsOperator4", 0x4D, 3},
        {"SsgEgOfOperator2InSlot2", 0x9A, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OperatorOf(c.reg), c.op);
    }
}

// In its special mode the third channel's operators take their own frequencies, in an order
// of their own; operator 4 keeps the channel's.
TEST(Ym2612, SpecialModeFrequencyRegistersOfEachOperator)
{
    struct Case {
        const char* name;
        std::uint8_t op;
        std::uint8_t low, high;
    };
    const Case cases[] = {
        {"Operator1", 0, 0xA9, 0xAD},
        {"Operator2", 1, 0xAA, 0xAE},
        {"Operator3", 2, 0xA8, 0xAC},
        {"Operator4KeepsTheChannels", 3, 0xA2, 0xA6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kCh3FreqLowOf[c.op], c.low);
        EXPECT_EQ(kCh3FreqLowOf[c.op] + kFreqHighOffset, c.high);
        const RegisterRole& low = kRegisterRoles[0][c.low];
        const RegisterRole& high = kRegisterRoles[0][c.high];
        EXPECT_EQ(low.channel, 2);
        EXPECT_EQ(high.channel, 2);
        // Operator 4 uses the channel's ordinary frequency registers, so it must leave before the
        // checks below: on port 1 the same numbers are the sixth channel's frequency, not
        // Role::None.
        if (c.op == 3) {
            EXPECT_EQ(low.role, Role::FreqLow);
            EXPECT_EQ(high.role, Role::FreqHigh);
            continue;
        }
        EXPECT_EQ(Ch3OperatorOf(c.low), c.op);
        EXPECT_EQ(Ch3OperatorOf(c.high), c.op);
        EXPECT_EQ(low.role, Role::Ch3FreqLow);
        EXPECT_EQ(high.role, Role::Ch3FreqHigh);
        EXPECT_EQ(low.op, c.op);
        EXPECT_EQ(high.op, c.op);
        // The sixth channel has no special mode.
        EXPECT_EQ(kRegisterRoles[1][c.low].role, Role::None);
        EXPECT_EQ(kRegisterRoles[1][c.high].role, Role::None);
    }
}

// Covers registers next to a gap or meaningful on one port only. Roles that belong to no channel
// are expected to report channel 0, the same code as the first channel, so the channel means
// something only together with the role.
TEST(Ym2612, RolesOfTheRegistersAroundTheEdges)
{
    struct Case {
        const char* name;
        std::uint8_t port, reg;
        Role role;
        std::uint8_t channel;
        std::uint8_t usedBits;
    };
    // The last column masks the bits the chip uses: 0xF7 leaves out bit 3, and 0x9F is the AM bit
    // plus a five-bit rate. Registers whose low two bits are 3, such as 0x53 and 0xA3, fall on a
    // slot that doesn't exist.
    const Case cases[] = {
        {"KeyOnPort0", 0, 0x28, Role::KeyOnOff, 0, 0xF7},
        {"KeyThroughPort1TakenAsKey", 1, 0x28, Role::KeyOnOff, 0, 0xF7},
        {"TestRegister", 0, 0x21, Role::None, 0, 0},
        {"Lfo", 0, 0x22, Role::Lfo, 0, 0x0F},
        {"NoLfoOnPort1", 1, 0x22, Role::None, 0, 0},
        {"TimerALowTwoBits", 0, 0x25, Role::TimerA, 0, 0x03},
        {"ModeAndTimers", 0, 0x27, Role::ModeTimers, 0, 0xFF},
        {"DacEnable", 0, 0x2B, Role::DacEnable, 0, 0x80},
        {"NoDacOnPort1", 1, 0x2A, Role::None, 0, 0},
        {"AttackRateSlot3NamesNoChannel", 0, 0x53, Role::None, 0, 0},
        {"DecayRateUsesTheAmBit", 1, 0x61, Role::Operator, 5, 0x9F},
        {"FreqLowPort1Slot0", 1, 0xA0, Role::FreqLow, 4, 0xFF},
        {"FreqLowSlot3", 0, 0xA3, Role::None, 0, 0},
        {"FreqHighPort1Slot2", 1, 0xA6, Role::FreqHigh, 6, 0x3F},
        {"Ch3FreqSlot3", 0, 0xAB, Role::None, 0, 0},
        {"FeedbackAlgorithm", 1, 0xB1, Role::FeedbackAlgorithm, 5, 0x3F},
        {"StereoWithoutBit3", 0, 0xB6, Role::Stereo, 2, 0xF7},
        {"PastTheChannelRegisters", 0, 0xB7, Role::None, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RegisterRole& role = kRegisterRoles[c.port][c.reg];
        EXPECT_EQ(role.role, c.role);
        EXPECT_EQ(role.channel, c.channel);
        EXPECT_EQ(role.usedBits, c.usedBits);
    }
}

TEST(Ym2612, EnvelopeRatesWithKeyScaling)
{
    struct KeyCase {
        const char* name;
        std::uint8_t block;
        std::uint16_t fnum;
        unsigned keyCode;
    };
    // The key code is four times the block plus two bits taken from F-number bits 7-10. Bit 10
    // gives the upper one; the lower one is set when bit 10 comes with at least one of bits 7-9,
    // or when all three are set without it. Hence 0x37F, with bit 7 clear, stays at 3 * 4 = 12,
    // while 0x380 adds 1.
    const KeyCase keys[] = {
        {"A4InBlock4", 4, 617, 16},
        {"BitsSevenToNineWithoutTen", 0, 0x380, 1},
        {"BitTenAlone", 0, 0x400, 2},
        {"BitTenAndSeven", 0, 0x480, 3},
        {"JustBelowTheFirstStep", 3, 0x37F, 12},
        {"Highest", 7, 2047, 31},
    };
    for (const KeyCase& c : keys) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyCode(c.fnum, c.block), c.keyCode);
    }
    struct RateCase {
        const char* name;
        unsigned rate; // as the register gives it, five bits
        std::uint8_t keyCode;
        std::uint8_t keyScale;
        unsigned expected;
    };
    // The expected value is twice the rate plus the key code shifted right by 3 minus the key
    // scale, capped at 63; rate 0 stays 0. For rate 5, code 13 and scale 1 that is 10 + (13 >> 2)
    // = 13. A four-bit release r counts as rate 2r + 1, so release 0 gives 2 rather than 0.
    const RateCase rates[] = {
        {"RateZeroNeverMovesWhateverTheKey", 0, 31, 3, 0},
        {"KeyScaleZeroAddsAnEighth", 10, 16, 0, 22},
        {"KeyScaleOneAddsAQuarter", 5, 13, 1, 13},
        {"KeyScaleThreeAddsTheWholeCode", 10, 16, 3, 36},
        {"AtMost63", 31, 31, 3, 63},
        {"ReleaseZeroStillFalls", ReleaseAsRate(0), 0, 0, 2},
        {"FastestRelease", ReleaseAsRate(15), 0, 0, 62},
    };
    for (const RateCase& c : rates) {
        SCOPED_TRACE(c.name);
        // The key scale goes before the key code here, the reverse of the table's columns; both
        // are small integers, so a swap would still compile.
        EXPECT_EQ(EffectiveRate(c.rate, c.keyScale, c.keyCode), c.expected);
    }
}

// The chip's own figures are given at an 8 MHz clock: the LFO's rates in hertz, a timer A step
// of 18 us and a timer B step of 288 us.
TEST(Ym2612, LfoTimersAndTheThirdChannelsMode)
{
    constexpr double kClock = 8e6;
    constexpr std::array<double, 8> kLfoHz = {3.98, 5.56, 6.02, 6.37, 6.88, 9.63, 48.1, 72.2};
    for (std::uint8_t rate = 0; rate < kLfoHz.size(); ++rate) {
        SCOPED_TRACE(int{rate});
        EXPECT_EQ(LfoRate(static_cast<std::uint8_t>(kLfoOnBit | rate)), rate);
        // The tolerance is relative, half a percent, because the listed rates are rounded to three
        // digits.
        EXPECT_NEAR(LfoHz(rate, kClock), kLfoHz[rate], kLfoHz[rate] * 0.005);
    }
    EXPECT_TRUE(LfoOn(0x0F));
    // All three rate bits are set here without the on bit, so a rate alone must not switch the LFO
    // on.
    EXPECT_FALSE(LfoOn(0x07));

    EXPECT_EQ(TimerA(0xFF, 0xFF), 1023u); // only the low two bits of 0x25
    // The first byte supplies the upper eight bits of ten: 0x80 * 4 + 1 = 513.
    EXPECT_EQ(TimerA(0x80, 0x01), 513u);
    EXPECT_EQ(TimerA(0x00, 0xFE), 2u);
    EXPECT_NEAR(TimerASeconds(1023, kClock), 18e-6, 1e-12);
    // The timers count up to overflow, so a larger value means a shorter period: 1023 lasts one
    // step and 0 lasts 1024 steps, about 18.4 ms.
    EXPECT_NEAR(TimerASeconds(0, kClock), 1024 * 18e-6, 1e-9);
    EXPECT_NEAR(TimerBSeconds(255, kClock), 288e-6, 1e-12);
    EXPECT_NEAR(TimerBSeconds(0, kClock), 256 * 288e-6, 1e-9);

    struct ModeCase {
        const char* name;
        std::uint8_t mode;
        bool ownFrequencies, csm;
    };
    // Only bits 6 and 7 decide. Either one gives the operators their own frequencies, but CSM
    // needs bit 7 without bit 6, as in 0x85.
    const ModeCase modes[] = {
        {"Normal", 0x00, false, false},
        {"TimerBitsAloneLeaveItNormal", 0x3F, false, false},
        {"Special", 0x40, true, false},
        {"Csm", 0x85, true, true},
        {"BothBitsAreSpecial", 0xC0, true, false},
    };
    for (const ModeCase& c : modes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ch3OwnFrequencies(c.mode), c.ownFrequencies);
        EXPECT_EQ(Ch3Csm(c.mode), c.csm);
    }
}

} // namespace
} // namespace vorlane
