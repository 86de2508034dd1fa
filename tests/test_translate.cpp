#include "vorlane/Error.h"
#include "support/Expect.h"
#include "support/TestUtil.h"
#include "plain/Translate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vorlane {
namespace {

using test::Concat;
using test::Hex;
using test::Repeat;

std::vector<std::uint8_t> Translate(const std::vector<std::uint8_t>& log)
{
    ChannelTable channels{};
    std::uint8_t current = 0;
    Bytes track;
    TranslateCommands(log, channels, current, track);
    return test::ToVector(track);
}

struct TranslateCase {
    const char* name;
    std::vector<std::uint8_t> log;
    std::vector<std::uint8_t> track;
};

// Names the case instead of dumping its bytes.
void PrintTo(const TranslateCase& c, std::ostream* os) { *os << c.name; }

class TranslateTest : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateTest, GivesTheTrackBytes)
{
    EXPECT_EQ(Translate(GetParam().log), GetParam().track);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, TranslateTest,
    ::testing::Values(
        // Key-on releases the channel's initial note 0, sounds note 69; thirty frames later off.
        TranslateCase{"KeyOnThenOff",
                      Concat({Hex("01 A4 24 01 A0 3B 01 28 F0"), Repeat(0, 30), Hex("01 28 00")}),
                      Hex("00 80 00 00 00 90 45 7F 1E 80 45 00")},
        // Port 1, register 0xB5: channel index 5, both outputs on, pan 63, after 300 frames.
        TranslateCase{"PanCentreAfter300Frames", Concat({Repeat(0, 300), Hex("02 B5 C0")}),
                      Hex("82 2C B5 0A 3F")},
        TranslateCase{"PanLeft", Hex("01 B4 80"), Hex("00 B0 0A 1F")},
        TranslateCase{"PanRightPort1", Hex("02 B6 7F"), Hex("00 B6 0A 5F")},
        // Both outputs off sends nothing and keeps the frames for the next event.
        TranslateCase{"PanOffKeepsFrames",
                      Concat({Repeat(0, 10), Hex("01 B4 00"), Repeat(0, 5), Hex("01 B0 07")}),
                      Hex("0F C0 00")},
        // Any algorithm is program 0; the channel follows port and register.
        TranslateCase{"ProgramChangePort1", Hex("02 B2 05"), Hex("00 C6 00")},
        TranslateCase{"KeyOffAfter200Frames", Concat({Repeat(0, 200), Hex("01 28 01")}),
                      Hex("81 48 81 00 00")},
        // 0x03 skips its operand, 0x55 is skipped alone and counts no frame, 0xE1 is a key-off.
        TranslateCase{"PsgAndUnknownCommands", Hex("00 00 03 9F 55 00 01 28 E1"),
                      Hex("03 81 00 00")},
        TranslateCase{"UnknownCommandsCarryNoOperand", Hex("04 28 FF 00 01 28 02"),
                      Hex("01 82 00 00")},
        TranslateCase{"FramesOnly", Repeat(0, 1000), {}},
        TranslateCase{"Empty", {}, {}},
        // Register 0x28 through port 1 addresses channels by its data alone.
        TranslateCase{"KeyOnViaPort1", Hex("02 28 F1"), Hex("00 81 00 00 00 91 00 7F")},
        // Codes 3 and 7 get no frequency writes, so their note stays 0.
        TranslateCase{"KeyOnChannelCode3", Hex("01 28 F3"), Hex("00 83 00 00 00 93 00 7F")},
        TranslateCase{"KeyOnChannelCode7", Hex("01 A4 24 01 A0 3B 02 28 F7"),
                      Hex("00 87 00 00 00 97 00 7F")},
        // Port 1 frequency registers reach channel 6.
        TranslateCase{"FrequencyPort1", Hex("02 A6 24 02 A2 3B 01 28 F6"),
                      Hex("00 86 00 00 00 96 45 7F")},
        // Bit 3 and partial operator keys: 0xF8 is a key-on, 0x70 a key-off.
        TranslateCase{"KeyBits", Hex("01 A4 24 01 A0 3B 01 28 F8 01 28 70"),
                      Hex("00 80 00 00 00 90 45 7F 00 80 45 00")},
        // A frequency change while a note sounds is heard only at the next key-on.
        TranslateCase{"FrequencyWhileSounding",
                      Hex("01 A4 24 01 A0 3B 01 28 F0 00 01 A0 7D 00 01 28 00 00 01 28 F0"),
                      Hex("00 80 00 00 00 90 45 7F 02 80 45 00 01 80 45 00 00 90 46 7F")},
        // Two key-ons give the first note's off at the second; two key-offs repeat the off.
        TranslateCase{"RepeatedKeys", Hex("01 A4 24 01 A0 3B 01 28 F0 01 28 F0 01 28 00 01 28 00"),
                      Hex("00 80 00 00 00 90 45 7F 00 80 45 00 00 90 45 7F 00 80 45 00 00 80 45 00")},
        // Ignored registers send nothing and let their frames count toward the next event.
        TranslateCase{"IgnoredRegisters",
                      Hex("00 01 2A 80 00 01 30 01 00 01 9F 02 00 02 A3 03 00 01 A8 04 00 01 AE 05 "
                          "00 01 B3 06 00 01 B8 07 00 01 27 08 00 01 FF 09 01 28 00"),
                      Hex("0A 80 00 00")}),
    test::CaseName());

TEST(TranslateCommands, StoresTheFrequencyBytesPerChannel)
{
    ChannelTable channels{};
    std::uint8_t current = 0;
    Bytes track;
    TranslateCommands(Hex("01 A5 21 01 A1 99 02 A4 3C 02 A0 AE"), channels, current, track);
    EXPECT_TRUE(track.empty());
    EXPECT_EQ(channels[1].Freq.FreqHigh, 0x21);
    EXPECT_EQ(channels[1].Freq.FreqLow, 0x99);
    EXPECT_EQ(channels[4].Freq.FreqHigh, 0x3C);
    EXPECT_EQ(channels[4].Freq.FreqLow, 0xAE);
    EXPECT_EQ(current, 4);
}

struct CutCase {
    const char* name;
    std::vector<std::uint8_t> log;
    std::vector<std::uint8_t> trackBeforeCut;
    const char* message;
};

// Names the case instead of dumping its bytes.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutLogTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutLogTest, FailsAndKeepsTheEventsBeforeTheCut)
{
    const CutCase& c = GetParam();
    ChannelTable channels{};
    std::uint8_t current = 0;
    Bytes track;
    try {
        TranslateCommands(c.log, channels, current, track);
        FAIL() << "no error";
    } catch (const VorlaneError& error) {
        EXPECT_EQ(error.code(), ErrorCode::LogCutShort);
        EXPECT_EQ(error.description(), c.message);
    }
    EXPECT_EQ(test::ToVector(track), c.trackBeforeCut);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, CutLogTest,
    ::testing::Values(
        CutCase{"WriteLacksData", Hex("00 00 00 01 28"), {},
                "the log ends inside a command (0x01 at byte 3)"},
        CutCase{"WriteLacksBoth", Hex("02"), {}, "the log ends inside a command (0x02 at byte 0)"},
        CutCase{"PsgLacksOperand", Hex("00 03"), {},
                "the log ends inside a command (0x03 at byte 1)"},
        CutCase{"EventsBeforeRemain", Hex("01 28 F2 00 01 B4"), Hex("00 82 00 00 00 92 00 7F"),
                "the log ends inside a command (0x01 at byte 4)"}),
    test::CaseName());

TEST(TranslateCommands, RefusesAGapLongerThanADeltaTimeCanHold)
{
    // The longest gap a delta-time holds is accepted; one frame more is a clear error.
    std::vector<std::uint8_t> log(kMaxDeltaTime, 0);
    const auto keyOff = Hex("01 28 00");
    log.insert(log.end(), keyOff.begin(), keyOff.end());
    EXPECT_EQ(Translate(log), Hex("FF FF FF 7F 80 00 00"));

    log.insert(log.begin(), 0);
    try {
        Translate(log);
        FAIL() << "no error";
    } catch (const VorlaneError& error) {
        EXPECT_EQ(error.code(), ErrorCode::GapTooLong);
        EXPECT_EQ(error.description(),
                  "a gap of 268435456 frames before the write at byte 268435456 is longer than a "
                  "MIDI delta-time can hold (268435455)");
    }
}

TEST(TranslateCommands, FramesAfterTheLastEventReachNoEvent)
{
    std::vector<std::uint8_t> log = Hex("01 28 01");
    log.resize(log.size() + kMaxDeltaTime + 10, 0);
    EXPECT_EQ(Translate(log), Hex("00 81 00 00"));
}

std::vector<std::uint8_t> VariableLength(std::uint32_t value)
{
    Bytes bytes;
    AppendVariableLength(bytes, value);
    return test::ToVector(bytes);
}

// The error a log cut short gives, and the track it leaves.
std::pair<std::string, std::vector<std::uint8_t>> CutError(const std::vector<std::uint8_t>& log)
{
    ChannelTable channels{};
    std::uint8_t current = 0;
    Bytes track;
    try {
        TranslateCommands(log, channels, current, track);
    } catch (const VorlaneError& error) {
        EXPECT_EQ(error.code(), ErrorCode::LogCutShort);
        return {error.description(), test::ToVector(track)};
    }
    ADD_FAILURE() << "no error";
    return {};
}

TEST(TranslateCommands, CountsEveryFrameOfARunWhereverItStartsAndEnds)
{
    // Runs are counted a machine word at a time: a run of any length, ending at any byte of a
    // word, must still end exactly at the first byte that is not a frame.
    std::vector<std::size_t> runs = {127, 128, 129, 1000};
    for (std::size_t run = 0; run <= 33; ++run) runs.push_back(run);
    for (std::size_t offset = 0; offset < 3; ++offset) {
        for (const std::size_t run : runs) {
            const auto prefix = Repeat(0x55, offset); // unknown commands: no frame, no operand
            const std::string counted = "offset " + std::to_string(offset) + ", run " + std::to_string(run);
            EXPECT_EQ(Translate(Concat({prefix, Repeat(0, run), Hex("01 28 00")})),
                      Concat({VariableLength(static_cast<std::uint32_t>(run)), Hex("80 00 00")}))
                << counted;
            // A run up to a command cut short at the end of the log.
            std::string message = "the log ends inside a command (0x01 at byte ";
            message += std::to_string(offset + run) + ")";
            EXPECT_EQ(CutError(Concat({prefix, Repeat(0, run), Hex("01 28")})).first, message)
                << counted;
        }
    }
}

TEST(TranslateCommands, StepsOverRunsOfIgnoredWritesUpToTheEvent)
{
    // Writes to registers that convert to nothing, on both ports, with frames between them and a
    // PSG write whose operand looks like a register (its next byte is a frame, not write data).
    const auto ignored = Hex("01 2A 80 02 2A 7F 01 30 01 00 02 B3 06 03 30 00 01 27 08");
    for (std::size_t count = 0; count < 6; ++count) {
        std::vector<std::uint8_t> run;
        for (std::size_t i = 0; i < count; ++i) run = Concat({run, ignored});
        const auto frames = static_cast<std::uint32_t>(2 * count);
        EXPECT_EQ(Translate(Concat({run, Hex("02 28 F1")})),
                  Concat({VariableLength(frames), Hex("81 00 00 00 91 00 7F")}))
            << count;
        // An ignored write whose data byte is missing is still a command cut short, at its byte.
        for (const auto& [cut, name] : {std::pair{Hex("01 2A"), "0x01"}, std::pair{Hex("02"), "0x02"},
                                        std::pair{Hex("03"), "0x03"}}) {
            std::string message = "the log ends inside a command (";
            message += name;
            message += " at byte " + std::to_string(run.size()) + ")";
            EXPECT_EQ(CutError(Concat({run, cut})).first, message) << count;
        }
    }
}

TEST(TranslateCommands, StepsOverSampleBurstsOfEveryLength)
{
    // Bursts of DAC writes are matched four at a time; a burst of any length, ended by an event,
    // by a DAC write on the other port, or by a write cut short, ends where it did.
    for (std::size_t count = 0; count < 14; ++count) {
        std::vector<std::uint8_t> burst = Hex("00");
        for (std::size_t i = 0; i < count; ++i) {
            burst = Concat({burst, {0x01, 0x2A, static_cast<std::uint8_t>(i * 37)}});
        }
        EXPECT_EQ(Translate(Concat({burst, Hex("01 28 02")})), Hex("01 82 00 00")) << count;
        EXPECT_EQ(Translate(Concat({burst, Hex("02 2A 01 00 01 2A 00 01 28 02"), Repeat(0, 16)})),
                  Hex("02 82 00 00"))
            << count;
        // A frame byte followed by the unknown command 2A looks like a write to 2A but is not.
        // The frames after the event keep the burst matcher reading past the last write.
        EXPECT_EQ(Translate(Concat({burst, Hex("00 2A 00 01 28 02"), Repeat(0, 16)})),
                  Hex("03 82 00 00"))
            << count;
        for (const auto& cut : {Hex("01 2A"), Hex("01")}) {
            std::string message = "the log ends inside a command (0x01 at byte ";
            message += std::to_string(burst.size()) + ")";
            EXPECT_EQ(CutError(Concat({burst, cut})).first, message) << count;
        }
    }
}

TEST(TranslateCommands, AppendsLongTracksWholeAndKeepsWhatWasThere)
{
    // Far more events than the track's first room, behind bytes the track already held.
    constexpr std::size_t kKeyOffs = 5000;
    std::vector<std::uint8_t> log;
    std::vector<std::uint8_t> expected = Hex("AA BB");
    for (std::size_t i = 0; i < kKeyOffs; ++i) {
        const auto channel = static_cast<std::uint8_t>(i % 8);
        log = Concat({log, {0x00, 0x01, 0x28, channel}});
        expected = Concat({expected, {0x01, static_cast<std::uint8_t>(0x80 + channel), 0x00, 0x00}});
    }
    ChannelTable channels{};
    std::uint8_t current = 0;
    Bytes track;
    track.push_back(0xAA);
    track.push_back(0xBB);
    TranslateCommands(log, channels, current, track);
    EXPECT_EQ(test::ToVector(track), expected);

    // Cut short after all of them: the track holds exactly the events before the cut.
    log = Concat({log, Hex("01 B4")});
    const auto [message, trackBeforeCut] = CutError(log);
    EXPECT_EQ(message, "the log ends inside a command (0x01 at byte 20000)");
    EXPECT_EQ(trackBeforeCut, std::vector<std::uint8_t>(expected.begin() + 2, expected.end()));
}

TEST(AppendVariableLength, WritesSevenBitGroupsMostSignificantFirst)
{
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "00"},          {127, "7F"},          {128, "81 00"},
        {200, "81 48"},     {300, "82 2C"},       {16383, "FF 7F"},
        {16384, "81 80 00"}, {2097151, "FF FF 7F"}, {2097152, "81 80 80 00"},
        {kMaxDeltaTime, "FF FF FF 7F"},
    };
    for (const auto& [value, hex] : cases) {
        Bytes track;
        AppendVariableLength(track, value);
        EXPECT_EQ(test::ToVector(track), Hex(hex)) << value;
    }
}

// The walk written the plain way, one command at a time as the README's table reads, to check the
// fast walk against on many logs.
struct ReferenceResult {
    std::vector<std::uint8_t> track;
    ChannelTable channels{};
    std::uint8_t current = 0;
    bool cut = false;
};

ReferenceResult ReferenceWalk(const std::vector<std::uint8_t>& log)
{
    ReferenceResult r;
    std::uint64_t pending = 0;
    const auto event = [&](std::initializer_list<std::uint8_t> bytes) {
        Bytes delta;
        AppendVariableLength(delta, static_cast<std::uint32_t>(pending));
        r.track.insert(r.track.end(), delta.begin(), delta.end());
        r.track.insert(r.track.end(), bytes);
        pending = 0;
    };
    std::size_t pos = 0;
    while (pos < log.size()) {
        const std::uint8_t command = log[pos];
        if (command == 0x00) {
            ++pending;
            ++pos;
        } else if (command == 0x03) {
            if (log.size() - pos < 2) return r.cut = true, r;
            pos += 2;
        } else if (command == 0x01 || command == 0x02) {
            if (log.size() - pos < 3) return r.cut = true, r;
            const int port = command - 0x01;
            const std::uint8_t reg = log[pos + 1];
            const std::uint8_t value = log[pos + 2];
            pos += 3;
            const auto index = static_cast<std::uint8_t>(port * 4 + (reg & 0x0F) % 4);
            if (reg == 0x28) {
                const auto key = static_cast<std::uint8_t>(value & 7);
                r.current = key;
                ChannelState& ch = r.channels[key];
                const std::uint8_t released = ch.Note;
                if (value >= 0xF0) {
                    ch.Note = NoteFromFrequency(ch.Freq, released);
                    event({static_cast<std::uint8_t>(0x80 + key), released, 0x00, 0x00,
                           static_cast<std::uint8_t>(0x90 + key), ch.Note, 0x7F});
                } else {
                    event({static_cast<std::uint8_t>(0x80 + key), released, 0x00});
                }
            } else if (reg >= 0xA4 && reg <= 0xA6) {
                r.current = index;
                r.channels[index].Freq.FreqHigh = value;
            } else if (reg >= 0xA0 && reg <= 0xA2) {
                r.current = index;
                r.channels[index].Freq.FreqLow = value;
            } else if (reg >= 0xB0 && reg <= 0xB2) {
                r.current = index;
                r.channels[index].Program = 0;
                event({static_cast<std::uint8_t>(0xC0 + index), 0x00});
            } else if (reg >= 0xB4 && reg <= 0xB6) {
                r.current = index;
                const bool left = (value & 0x80) != 0;
                const bool right = (value & 0x40) != 0;
                if (left || right) {
                    event({static_cast<std::uint8_t>(0xB0 + index), 0x0A,
                           static_cast<std::uint8_t>(left && right ? 63 : left ? 31 : 95)});
                }
            }
        } else {
            ++pos;
        }
    }
    return r;
}

// Random logs that reach every path of the walk: handled registers on both ports and their
// neighbours, key values with and without all operator bits, sample bursts, runs of frames long
// enough for two-byte delta-times, groups of PSG writes, unknown command bytes, frequency writes
// high byte first (the low byte for the same channel, another one or the other port; often a key
// write after them), and a cut last command. `maxCommands` long logs with `eventShare` (0-9) of
// ten commands key writes walk through many blocks of room in the track.
std::vector<std::uint8_t> RandomLog(std::mt19937& random, int maxCommands = 300, int eventShare = 0)
{
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const std::uint8_t registers[] = {0x28, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                      0xB0, 0xB2, 0xB3, 0xB4, 0xB6, 0xB7, 0x2A, 0x27, 0x40};
    std::vector<std::uint8_t> log;
    const int commands = pick(0, maxCommands);
    for (int i = 0; i < commands; ++i) {
        if (pick(0, 9) < eventShare) {
            log.insert(log.end(), {0x01, 0x28, static_cast<std::uint8_t>(0xF0 | pick(0, 6))});
            continue;
        }
        switch (pick(0, 10)) {
        case 0: log.insert(log.end(), static_cast<std::size_t>(pick(1, 300)), 0x00); break;
        case 1: log.push_back(0x00); break;
        case 2:
            // The sound chip's writes, one to six in a row.
            for (int n = pick(1, 6); n > 0; --n) {
                log.insert(log.end(), {0x03, static_cast<std::uint8_t>(pick(0, 255))});
            }
            break;
        case 3: log.push_back(static_cast<std::uint8_t>(pick(0x04, 0xFF))); break;
        case 4:
            for (int n = pick(1, 40); n > 0; --n) {
                log.insert(log.end(), {0x01, 0x2A, static_cast<std::uint8_t>(pick(0, 255))});
            }
            break;
        case 5: {
            const auto port = static_cast<std::uint8_t>(pick(1, 2));
            const auto offset = static_cast<std::uint8_t>(pick(0, 3));
            log.insert(log.end(), {port, static_cast<std::uint8_t>(0xA4 + offset),
                                   static_cast<std::uint8_t>(pick(0, 255))});
            const bool same = pick(0, 2) != 0;
            log.insert(log.end(),
                       {same ? port : static_cast<std::uint8_t>(pick(1, 2)),
                        static_cast<std::uint8_t>(0xA0 + (same ? offset : pick(0, 3))),
                        static_cast<std::uint8_t>(pick(0, 255))});
            // Often the key-on that sounds the new frequency, on either port.
            if (pick(0, 1) != 0) {
                const auto key = static_cast<std::uint8_t>((pick(0, 1) ? 0xF0 : 0) | pick(0, 7));
                log.insert(log.end(), {static_cast<std::uint8_t>(pick(1, 2)), 0x28, key});
            }
            break;
        }
        default: {
            const auto reg = registers[pick(0, sizeof registers - 1)];
            const auto value = static_cast<std::uint8_t>(
                reg == 0x28 ? (pick(0, 1) ? 0xF0 : 0) | pick(0, 15) : pick(0, 255));
            log.insert(log.end(), {static_cast<std::uint8_t>(pick(1, 2)), reg, value});
        }
        }
    }
    switch (pick(0, 3)) {
    case 0: log.push_back(static_cast<std::uint8_t>(pick(1, 3))); break;
    case 1: log.insert(log.end(), {static_cast<std::uint8_t>(pick(1, 2)), 0x28}); break;
    default: break;
    }
    return log;
}

void ExpectSameAsReference(const ReferenceResult& want, const Bytes& track,
                           const ChannelTable& channels, std::uint8_t current, bool cut,
                           std::size_t logNumber)
{
    SCOPED_TRACE("log " + std::to_string(logNumber));
    EXPECT_EQ(test::ToVector(track), want.track);
    EXPECT_EQ(cut, want.cut);
    EXPECT_EQ(current, want.current);
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        EXPECT_EQ(channels[i].Freq.FreqHigh, want.channels[i].Freq.FreqHigh) << i;
        EXPECT_EQ(channels[i].Freq.FreqLow, want.channels[i].Freq.FreqLow) << i;
        EXPECT_EQ(channels[i].Freq.Block, want.channels[i].Freq.Block) << i;
        EXPECT_EQ(channels[i].Freq.FNumber, want.channels[i].Freq.FNumber) << i;
        EXPECT_EQ(channels[i].Note, want.channels[i].Note) << i;
        EXPECT_EQ(channels[i].Program, want.channels[i].Program) << i;
    }
}

TEST(TranslateCommands, WalksRandomLogsAsThePlainWalkDoesWholeAndInPieces)
{
    std::mt19937 random(20261222);
    for (std::size_t n = 0; n < 430; ++n) {
        // Then twenty long ones, up to nearly all key-ons, the densest events a log can hold, and
        // ten that turn dense after a sparse start, when the track has grown for sparse events.
        std::vector<std::uint8_t> log = n < 400   ? RandomLog(random)
                                        : n < 420 ? RandomLog(random, 40000, static_cast<int>(n % 10))
                                                  : RandomLog(random, 40000, 0);
        if (n >= 420) {
            const std::vector<std::uint8_t> dense = RandomLog(random, 40000, 9);
            log.insert(log.end(), dense.begin(), dense.end());
        }
        const ReferenceResult want = ReferenceWalk(log);
        {
            ChannelTable channels{};
            std::uint8_t current = 0;
            Bytes track;
            bool cut = false;
            try {
                TranslateCommands(log, channels, current, track);
            } catch (const VorlaneError& error) {
                cut = error.code() == ErrorCode::LogCutShort;
            }
            ExpectSameAsReference(want, track, channels, current, cut, n);
        }
        // In pieces of random sizes; the bytes a piece leaves go again in front of the next.
        ChannelTable channels{};
        std::uint8_t current = 0;
        Bytes track;
        bool cut = false;
        try {
            CommandTranslator translator(channels, current, track);
            std::vector<std::uint8_t> piece;
            std::size_t at = 0;
            while (at < log.size()) {
                const auto take = std::min<std::size_t>(
                    log.size() - at, std::uniform_int_distribution<std::size_t>(1, n < 400 ? 40 : 9000)(random));
                piece.insert(piece.end(), log.begin() + static_cast<std::ptrdiff_t>(at),
                             log.begin() + static_cast<std::ptrdiff_t>(at + take));
                at += take;
                const std::size_t left = translator.Feed(piece);
                piece.erase(piece.begin(), piece.end() - static_cast<std::ptrdiff_t>(left));
            }
            translator.Finish(piece);
        } catch (const VorlaneError& error) {
            cut = error.code() == ErrorCode::LogCutShort;
        }
        ExpectSameAsReference(want, track, channels, current, cut, n);
    }
}

} // namespace
} // namespace vorlane
