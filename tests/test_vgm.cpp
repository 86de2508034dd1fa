// VGM files as a source of chip writes: the header by version, every way of waiting, the PCM
// bank and DAC streams, other chips, the GD3 tag, lying offsets, cut and damaged files, and the
// equivalence with the bare log of the same writes, whole and in pieces.

#include "LogInfo.h"
#include "Pipeline.h"
#include "plain/Translate.h"
#include "formats/vgm/PcmBank.h"
#include "formats/vgm/VgmFile.h"
#include "formats/vgm/VgmSource.h"
#include "support/Expect.h"
#include "support/GymFixtures.h"
#include "support/MidiReader.h"
#include "support/PoisonedPieces.h"
#include "support/TestUtil.h"
#include "support/VgmWriter.h"
#include "vorlane/Convert.h"
#include "vorlane/Error.h"
#include "vorlane/FaithfulOptions.h"
#include "vorlane/Limits.h"
#include "vorlane/basVorlane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(__unix__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vorlane {
namespace {

using test::ByteList;
using test::Concat;
using test::Gd3Texts;
using test::Hex;
using test::Repeat;
using test::VgmWriter;

// A VGM handed over in pieces; past them the buffer holds 0x52, a YM2612 write command.
class MemoryPieces : public test::PoisonedPieces {
public:
    MemoryPieces(const ByteList& file, std::size_t piece)
        : PoisonedPieces(file, piece, kMaxCarry, 0x52)
    {
    }
};

struct Options {
    std::size_t piece = 0;  // 0: the whole file in one piece
    bool sizeKnown = true;  // else the source is told 0, as for a pipe
    double frameRate = 60;
    VgmSamples samples = VgmSamples::Kept;
};

// What the source handed over, or the error it gave, and what it found out on the way.
struct Outcome {
    ByteList writes;
    int code = 0;
    std::string description;
    SongInfo song;
    VgmInfo info;
};

Outcome Read(const ByteList& file, Options options = {})
{
    MemoryPieces pieces(file, options.piece == 0 ? file.size() + 1 : options.piece);
    VgmSource source([&pieces](ByteView carry) { return pieces.Next(carry); },
                     options.sizeKnown ? file.size() : 0, options.frameRate, " of the file",
                     options.samples);
    Outcome outcome;
    try {
        for (;;) {
            const ByteView piece = source.Next({});
            if (piece.empty()) break;
            outcome.writes.insert(outcome.writes.end(), piece.begin(), piece.end());
        }
    } catch (const VorlaneError& error) {
        outcome.code = error.number();
        outcome.description = error.description();
    }
    outcome.song = source.Song();
    outcome.info = source.Info();
    return outcome;
}

ByteList Writes(const ByteList& file, Options options = {})
{
    const Outcome outcome = Read(file, options);
    EXPECT_EQ(outcome.code, 0) << outcome.description;
    return outcome.writes;
}

// The four bytes of a little-endian 32-bit value, for hand-written commands.
ByteList Le32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// The log without its DAC sample writes (port 0, register 0x2A).
ByteList WithoutSamples(const ByteList& log)
{
    ByteList rest;
    for (std::size_t i = 0; i < log.size();) {
        const std::size_t length = log[i] == 0x00 ? 1 : log[i] == 0x03 ? 2 : 3;
        if (!(log[i] == 0x01 && log[i + 1] == 0x2A)) {
            rest.insert(rest.end(), log.begin() + static_cast<std::ptrdiff_t>(i),
                        log.begin() + static_cast<std::ptrdiff_t>(i + length));
        }
        i += length;
    }
    return rest;
}

// ---------------------------------------------------------------------------------------------
// The header by version

TEST(VgmHeader, FieldsAreReadByTheVersionThatBroughtThemIn)
{
    struct Row {
        const char* name;
        VgmWriter vgm;
        std::uint32_t fmClock;
        std::uint32_t psgClock;
        std::uint32_t rate;
        std::uint64_t dataStart;
        std::vector<std::string> otherChips;
        double frameRate; // taken from the header's rate
    };
    const std::vector<Row> rows = {
        // Before 1.01 there is no rate, so the 50 at 0x24 is data; the FM clock is at 0x10.
        {"1.00", VgmWriter(0x100).FmClock(7600489).Field(0x24, 50), 7600489, 3579545, 0, 0x40, {}, 60},
        {"1.01 has a rate", VgmWriter(0x101).Rate(50), 7670453, 3579545, 50, 0x40, {}, 50},
        // From 1.10 the YM2612 has its own clock at 0x2C and 0x10 is the YM2413's.
        {"1.10", VgmWriter(0x110).Field(0x10, 3579545), 7670453, 3579545, 60, 0x40, {"YM2413"}, 60},
        // 1.50 has a data offset; clocks of 1.51 chips in its longer header are not read.
        {"1.50 with a longer header", VgmWriter(0x150).HeaderSize(0x80).Field(0x44, 3000000),
         7670453, 3579545, 60, 0x80, {}, 60},
        {"1.51", VgmWriter(0x151).Field(0x44, 3000000).Field(0x30, 3579545), 7670453, 3579545, 60,
         0x100, {"YM2151", "YM2203"}, 60},
        // The dual-chip bit (30) and a variant bit (31) are no part of the clocks.
        {"1.71 with flag bits", VgmWriter(0x171).FmClock(0x40000000 | 7670453).PsgClock(0x80000000 | 3579545)
                                    .Field(0x4C, 0x80000000 | 8000000),
         7670453, 3579545, 60, 0x100, {"YM2610"}, 60},
        // A data offset of 0 means the data starts at 0x40: its first bytes are no RF5C68 clock.
        {"1.71, data offset 0", VgmWriter(0x171).HeaderSize(0x40).Field(0x34, 0), 7670453, 3579545,
         60, 0x40, {}, 60},
        // Data at 0x80: its first bytes are no Game Boy clock.
        {"1.71, data at 0x80", VgmWriter(0x171).HeaderSize(0x80), 7670453, 3579545, 60, 0x80, {}, 60},
        {"1.71, only a PSG", VgmWriter(0x171).FmClock(0), 0, 3579545, 60, 0x100, {}, 60},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VgmWriter vgm = row.vgm;
        vgm.Fm(0, 0x28, 0xF0).WaitNtsc();
        const ByteList file = vgm.Bytes();
        const VgmHeader header = ReadVgmHeader(file, " of the file");
        EXPECT_EQ(header.fmClockHz, row.fmClock);
        EXPECT_EQ(header.psgClockHz, row.psgClock);
        EXPECT_EQ(header.rate, row.rate);
        EXPECT_EQ(header.dataStart, row.dataStart);
        std::vector<std::string> chips;
        for (const VgmChip& chip : header.otherChips) chips.push_back(chip.name);
        EXPECT_EQ(chips, row.otherChips);

        // The source finds the commands where the header says, and takes the clocks and, when
        // asked, the frame rate from it.
        const Outcome outcome = Read(file, {.frameRate = 0});
        EXPECT_EQ(outcome.code, 0) << outcome.description;
        const bool pal = row.frameRate == 50;
        EXPECT_EQ(outcome.writes, pal ? Hex("01 28 F0") : Hex("01 28 F0 00"));
        EXPECT_EQ(outcome.song.fmClockHz, row.fmClock);
        EXPECT_EQ(outcome.song.psgClockHz, row.psgClock);
        EXPECT_EQ(outcome.song.frameRate, row.frameRate);
    }
}

TEST(VgmHeader, DualChipBitsAndVersionText)
{
    const ByteList file = VgmWriter(0x171).FmClock(0x40000000 | 7670453).PsgClock(3579545).Bytes();
    const VgmHeader header = ReadVgmHeader(file, "");
    EXPECT_TRUE(header.fmDual);
    EXPECT_FALSE(header.psgDual);
    EXPECT_EQ(header.version, 0x171u);

    EXPECT_EQ(VgmVersionText(0x171), "1.71");
    EXPECT_EQ(VgmVersionText(0x100), "1.00");
    EXPECT_EQ(VgmVersionText(0x1005), "10.05");
    EXPECT_EQ(VgmVersionText(0), "0.00");
    EXPECT_EQ(VgmVersionText(0x1A0), "0x1A0"); // not BCD
}

TEST(VgmHeader, ChipsNeitherOursAreRefusedByName)
{
    struct Row {
        const char* name;
        VgmWriter vgm;
        const char* description;
    };
    const Row rows[] = {
        {"an arcade board", VgmWriter(0x171).FmClock(0).PsgClock(0).Field(0x30, 3579545).Field(0x38, 4000000),
         "the VGM has neither a YM2612 nor an SN76489 clock; its chips: YM2151, Sega PCM"},
        {"no clock at all", VgmWriter(0x171).FmClock(0).PsgClock(0),
         "the VGM has neither a YM2612 nor an SN76489 clock, nor any other chip's"},
        // Only the flag bits set: no clock.
        {"flag bits alone", VgmWriter(0x171).FmClock(0x40000000).PsgClock(0).Field(0x10, 3579545),
         "the VGM has neither a YM2612 nor an SN76489 clock; its chips: YM2413"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = Read(row.vgm.Bytes());
        EXPECT_EQ(outcome.code, 505);
        EXPECT_EQ(outcome.description, row.description);
        EXPECT_TRUE(outcome.writes.empty());
        EXPECT_TRUE(outcome.info.headerRead); // for --info to show what it has
    }
}

// ---------------------------------------------------------------------------------------------
// Time

TEST(VgmWaits, EveryEncodingCountsSamplesIntoFrames)
{
    const ByteList key = Hex("01 28 F0");
    struct Row {
        const char* name;
        VgmWriter vgm;
        ByteList writes;
    };
    auto base = [] { return VgmWriter(0x171); };
    const std::vector<Row> rows = {
        {"0x62 is one frame", base().Fm(0, 0x28, 0xF0).WaitNtsc().Fm(0, 0x28, 0xF0),
         Hex("01 28 F0 00 01 28 F0")},
        {"0x63 ends the frame and runs 147 samples into the next",
         base().Fm(0, 0x28, 0xF0).WaitPal().Fm(0, 0x28, 0xF0).Wait(587).Fm(0, 0x28, 0xF0).Wait(1),
         Hex("01 28 F0 00 01 28 F0 01 28 F0 00")},
        {"0x61 pieces adding up to a frame", base().Wait(700).Fm(1, 0xB4, 0xC0).Wait(35).Psg(0x9F),
         Hex("02 B4 C0 00 03 9F")},
        {"0x61 of 0 waits nothing", base().Fm(0, 0x28, 0xF0).Wait(0).Fm(0, 0x28, 0x00),
         Hex("01 28 F0 01 28 00")},
        {"0x61 of two frames", base().Wait(1470).Psg(0x90), Hex("00 00 03 90")},
        {"0x61 of the largest wait", base().Wait(65535).Psg(0x90), Concat({Repeat(0, 89), Hex("03 90")})},
        {"0x7n: 45 of 0x7F are 720 samples, one 0x7E more ends the frame",
         [&] {
             VgmWriter vgm = base();
             for (int i = 0; i < 45; ++i) vgm.ShortWait(16);
             return vgm.Psg(0x01).ShortWait(15).Psg(0x02);
         }(),
         Hex("03 01 00 03 02")},
        {"0x70 waits one sample: 735 of them are a frame",
         [&] {
             VgmWriter vgm = base();
             for (int i = 0; i < 734; ++i) vgm.ShortWait(1);
             return vgm.Psg(0x01).ShortWait(1).Psg(0x02);
         }(),
         Hex("03 01 00 03 02")},
        {"0x8n waits inside a frame",
         base().Block(0x00, Hex("11 22 33")).Dac(15).Dac(15).Dac(0).Fm(0, 0x28, 0xF0).Wait(705),
         Hex("01 2A 11 01 2A 22 01 2A 33 01 28 F0 00")},
        {"0x8n's wait crosses the frame", base().Block(0x00, Hex("11 22")).Wait(730).Dac(5).Dac(0),
         Hex("01 2A 11 00 01 2A 22")},
        {"the silence after the last write gives its frames", base().Fm(0, 0x28, 0xF0).Wait(2205),
         Hex("01 28 F0 00 00 00")},
        {"a wait of less than a frame at the end gives none", base().Fm(0, 0x28, 0xF0).Wait(734),
         key},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ByteList file = row.vgm.Bytes();
        EXPECT_EQ(Writes(file), row.writes);
        EXPECT_EQ(row.vgm.BareLog(), row.writes); // the writer's bare log agrees
        for (std::size_t piece = 1; piece <= 17; ++piece) {
            ASSERT_EQ(Writes(file, {.piece = piece}), row.writes) << "pieces of " << piece;
        }
    }
}

TEST(VgmWaits, TheFrameRateSetsTheFrame)
{
    VgmWriter vgm(0x171);
    vgm.Rate(50).Psg(0x01).WaitNtsc().Psg(0x02).Wait(147).Psg(0x03).WaitPal().Psg(0x04);
    const ByteList file = vgm.Bytes();
    // 60 a second: frames of 735 samples.
    EXPECT_EQ(Writes(file, {.frameRate = 60}), Hex("03 01 00 03 02 03 03 00 03 04"));
    // The header's rate of 50: frames of 882.
    EXPECT_EQ(Writes(file, {.frameRate = 0}), Hex("03 01 03 02 00 03 03 00 03 04"));
    EXPECT_EQ(Writes(file, {.frameRate = 50}), Hex("03 01 03 02 00 03 03 00 03 04"));
    // A rate that isn't a whole number of samples: 29.97 frames are 1471.47 samples each; the
    // second frame starts at sample 1472 and the third at 2943.
    VgmWriter odd(0x171);
    odd.Wait(1471).Psg(0x01).Wait(1).Psg(0x02).Wait(1470).Psg(0x03).Wait(1).Psg(0x04);
    EXPECT_EQ(Writes(odd.Bytes(), {.frameRate = 29.97}), Hex("03 01 00 03 02 03 03 00 03 04"));
}

// ---------------------------------------------------------------------------------------------
// The PCM bank and DAC streams

TEST(VgmDac, TheBankGrowsBlockByBlockAndSeeksMoveInIt)
{
    VgmWriter vgm(0x171);
    vgm.Block(0x00, Hex("10 11 12 13"))
        .Block(0x01, Hex("EE EE EE")) // another chip's PCM: not in the bank
        .Block(0x00, Hex("14 15"))    // appended after the first
        .Dac(0).Dac(0)
        .Seek(3).Dac(0).Dac(0).Dac(0)
        .Seek(5).Dac(0).Dac(0) // the bank's last byte, then past its end: no write
        .Seek(1).Dac(1).WaitNtsc();
    const Outcome outcome = Read(vgm.Bytes());
    EXPECT_EQ(outcome.code, 0) << outcome.description;
    EXPECT_EQ(outcome.writes, Hex("01 2A 10 01 2A 11 01 2A 13 01 2A 14 01 2A 15 01 2A 15 01 2A 11 00"));
    EXPECT_EQ(outcome.writes, vgm.BareLog());
    EXPECT_EQ(outcome.info.pcmBankBytes, 6u);
    EXPECT_EQ(outcome.info.blocksSkipped, 1u);
    EXPECT_EQ(outcome.info.dacPastBank, 1u);
}

TEST(VgmDac, StreamsWriteTheBankAtTheirFrequency)
{
    const ByteList bank = Hex("10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F");
    const auto setup = [](std::uint8_t id, std::uint32_t frequency) {
        return Concat({Hex("90"), {id}, Hex("02 00 2A 91"), {id}, Hex("00 01 00 92"), {id},
                       Le32(frequency)});
    };
    const auto start = [](std::uint8_t id, std::uint32_t offset, std::uint8_t mode,
                          std::uint32_t length) {
        return Concat({Hex("93"), {id}, Le32(offset), {mode}, Le32(length)});
    };
    const auto dac = [](const std::string& bytes) {
        ByteList writes;
        for (const std::uint8_t byte : Hex(bytes)) writes.insert(writes.end(), {0x01, 0x2A, byte});
        return writes;
    };
    struct Row {
        const char* name;
        ByteList commands;
        std::uint16_t wait; // after the commands, then the end
        ByteList writes;
    };
    const std::vector<Row> rows = {
        {"four writes at 7350 Hz, one every 6 samples",
         Concat({setup(0, 7350), start(0, 0, 0x01, 4)}), 735, Concat({dac("10 11 12 13"), Hex("00")})},
        {"a frame boundary between writes: every 20 samples from sample 700",
         Concat({setup(0, 2205), Hex("61 BC 02"), start(0, 0, 0x01, 4)}), 735,
         Concat({dac("10 11"), Hex("00"), dac("12 13")})},
        {"to the end of the data, two bytes a step from a base of 1",
         Concat({setup(0, 44100), Hex("91 00 00 02 01"), start(0, 4, 0x03, 0)}), 735,
         Concat({dac("15 17 19 1B 1D 1F"), Hex("00")})},
        {"backwards", Concat({setup(0, 44100), start(0, 0, 0x11, 3)}), 735,
         Concat({dac("12 11 10"), Hex("00")})},
        {"a loop, until stopped",
         Concat({setup(0, 44100), start(0, 6, 0x81, 2), Hex("61 05 00 94 00")}), 735,
         Concat({dac("16 17 16 17 16"), Hex("00")})},
        {"a length in milliseconds: 2 ms at 4410 Hz are 8 writes",
         Concat({setup(0, 4410), start(0, 0, 0x02, 2)}), 735,
         Concat({dac("10 11 12 13 14 15 16 17"), Hex("00")})},
        {"the fast start plays a block: here the second, looped",
         Concat({Hex("67 66 00"), Le32(3), Hex("A0 A1 A2"), setup(0, 44100), Hex("95 00 01 00 01"),
                 Hex("61 07 00 94 FF")}),
         735, Concat({dac("A0 A1 A2 A0 A1 A2 A0"), Hex("00")})},
        {"two streams interleave, and 0x94 FF stops both",
         Concat({setup(0, 44100), setup(1, 44100), start(0, 0, 0x03, 0), start(1, 8, 0x03, 0),
                 Hex("61 02 00 94 FF")}),
         735, Concat({dac("10 18 11 19"), Hex("00")})},
        {"a start of length mode 0 only moves the place; the next start goes from there",
         Concat({setup(0, 44100), start(0, 9, 0x00, 0), Hex("61 05 00"),
                 start(0, 0xFFFFFFFF, 0x01, 2)}),
         735, Concat({dac("19 1A"), Hex("00")})},
        {"a new frequency retimes the stream from now: from sample 1, every 441 samples",
         Concat({setup(0, 44100), start(0, 0, 0x01, 6), Hex("70"), Hex("92 00"), Le32(100)}), 2000,
         Concat({dac("10 11 12"), Hex("00"), dac("13 14"), Hex("00"), dac("15")})},
        {"the stream ends at the bank's end", Concat({setup(0, 44100), start(0, 14, 0x01, 10)}), 735,
         Concat({dac("1E 1F"), Hex("00")})},
        {"a stream to another chip writes nothing",
         Concat({Hex("90 00 03 00 2A 91 00 00 01 00 92 00"), Le32(44100), start(0, 0, 0x01, 4)}), 735,
         Hex("00")},
        {"a stream to the second YM2612 writes nothing",
         Concat({Hex("90 00 82 00 2A 91 00 00 01 00 92 00"), Le32(44100), start(0, 0, 0x01, 4)}), 735,
         Hex("00")},
        {"a stream to port 0, register 0x2B writes nothing",
         Concat({Hex("90 00 02 00 2B 91 00 00 01 00 92 00"), Le32(44100), start(0, 0, 0x01, 4)}), 735,
         Hex("00")},
        {"a stream from another data bank writes nothing",
         Concat({Hex("90 00 02 00 2A 91 00 01 01 00 92 00"), Le32(44100), start(0, 0, 0x01, 4)}), 735,
         Hex("00")},
        {"a stream without a frequency writes nothing", Concat({setup(0, 0), start(0, 0, 0x01, 4)}),
         735, Hex("00")},
        {"a fast start of a block that isn't there", Concat({setup(0, 44100), Hex("95 00 05 00 00")}),
         735, Hex("00")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VgmWriter vgm(0x171);
        vgm.Block(0x00, bank).Raw(row.commands).Wait(row.wait);
        const ByteList file = vgm.Bytes();
        EXPECT_EQ(Writes(file), row.writes);
        for (std::size_t piece = 1; piece <= 17; piece += 4) {
            ASSERT_EQ(Writes(file, {.piece = piece}), row.writes) << "pieces of " << piece;
        }
        EXPECT_EQ(Writes(file, {.samples = VgmSamples::Dropped}), WithoutSamples(row.writes));
    }
}

TEST(VgmDac, AStreamBeyondOnePieceOfOutputGoesOnInTheNext)
{
    // A whole bank of 100,000 samples streamed at 44,100 Hz, looped twice over: far more
    // writes than one piece of output holds, each frame's with its frame byte.
    ByteList bank(100000);
    for (std::size_t i = 0; i < bank.size(); ++i) bank[i] = static_cast<std::uint8_t>(i * 7);
    VgmWriter vgm(0x171);
    vgm.Block(0x00, bank)
        .Raw(Concat({Hex("90 00 02 00 2A 91 00 00 01 00 92 00"), Le32(44100), Hex("95 00 00 00 01")}));
    for (int i = 0; i < 4; ++i) vgm.Wait(50000);
    ByteList expected;
    for (std::uint64_t sample = 0; sample < 200000; ++sample) {
        if (sample > 0 && sample % 735 == 0) expected.push_back(0x00);
        expected.insert(expected.end(), {0x01, 0x2A, bank[sample % bank.size()]});
    }
    const ByteList file = vgm.Bytes();
    EXPECT_EQ(Writes(file), expected);
    EXPECT_EQ(Writes(file, {.piece = 4096}), expected);
}

// Many streams at once, started in an order of their own, some at one frequency, some beyond the
// sample rate, some stopped or started again half-way: their writes are those of each stream
// stepped alone, merged by sample and, at one sample, in the order the streams started.
TEST(VgmDac, ManyStreamsWriteAsEachSteppedAloneMergedByTime)
{
    ByteList bank(256);
    for (std::size_t i = 0; i < bank.size(); ++i) bank[i] = static_cast<std::uint8_t>(i * 7 + 3);
    struct Play {
        std::uint8_t id;
        std::uint32_t frequency;
        std::uint32_t offset;
        std::uint32_t length; // looped
        std::uint64_t begin;
        std::uint64_t end;
    };
    constexpr std::uint64_t kChange = 1000; // some stop, some start again
    constexpr std::uint64_t kSong = 3000;
    constexpr std::uint32_t kFrequencies[] = {44100, 0xFFFFFFFF, 22050, 22050, 11025, 8000, 30000, 44099};
    std::mt19937 random(21);
    std::vector<std::uint8_t> ids(60);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint8_t>(i * 4);
    std::shuffle(ids.begin(), ids.end(), random);
    std::vector<Play> plays; // in the order they start
    ByteList first;
    ByteList change;
    const auto start = [&](ByteList& commands, std::uint8_t id, std::uint32_t frequency,
                           std::uint64_t begin) {
        const auto offset = static_cast<std::uint32_t>(random() % 156);
        const auto length = static_cast<std::uint32_t>(1 + random() % 100);
        commands = Concat({commands, Hex("93"), {id}, Le32(offset), Hex("81"), Le32(length)});
        plays.push_back({id, frequency, offset, length, begin, kSong});
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint8_t id = ids[i];
        const std::uint32_t frequency = kFrequencies[i % std::size(kFrequencies)];
        first = Concat({first, Hex("90"), {id}, Hex("02 00 2A 91"), {id}, Hex("00 01 00 92"), {id},
                        Le32(frequency)});
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        start(first, ids[i], kFrequencies[i % std::size(kFrequencies)], 0);
    }
    for (std::size_t i = 0; i < ids.size(); i += 5) {
        plays[i].end = kChange;
        if (i % 2 == 0) {
            change = Concat({change, Hex("94"), {plays[i].id}});
        } else {
            start(change, plays[i].id, plays[i].frequency, kChange);
        }
    }

    struct Write {
        std::uint64_t sample;
        std::size_t started;
        std::uint8_t byte;
    };
    std::vector<Write> writes;
    for (std::size_t p = 0; p < plays.size(); ++p) {
        const Play& play = plays[p];
        const std::uint64_t rate = std::min<std::uint64_t>(play.frequency, 44100);
        for (std::uint64_t k = 0;; ++k) {
            const std::uint64_t sample = play.begin + k * 44100 / rate;
            if (sample >= play.end) break;
            writes.push_back({sample, p, bank[play.offset + k % play.length]});
        }
    }
    // A stream writes at most once a sample: sample and start order tell every write apart.
    std::sort(writes.begin(), writes.end(), [](const Write& a, const Write& b) {
        return a.sample != b.sample ? a.sample < b.sample : a.started < b.started;
    });
    ByteList expected;
    std::uint64_t frames = 0;
    for (const Write& write : writes) {
        for (; (frames + 1) * 735 <= write.sample; ++frames) expected.push_back(0x00);
        expected.insert(expected.end(), {0x01, 0x2A, write.byte});
    }
    for (; (frames + 1) * 735 <= kSong; ++frames) expected.push_back(0x00);

    VgmWriter vgm(0x171);
    vgm.Block(0x00, bank).Raw(first).Wait(kChange).Raw(change).Wait(kSong - kChange);
    const ByteList file = vgm.Bytes();
    EXPECT_EQ(Writes(file), expected);
    for (const std::size_t piece : {1, 7, 4096}) {
        ASSERT_EQ(Writes(file, {.piece = piece}), expected) << "pieces of " << piece;
    }
    EXPECT_EQ(Writes(file, {.samples = VgmSamples::Dropped}), WithoutSamples(expected));
}

// A bank larger than the part kept in memory in one piece: past it, a page of varied bytes goes
// to disk, a page of one value is kept as that value, and the page still filling is read as it
// is. The 0x8n commands across each edge and two streams far apart read the blocks' bytes.
TEST(VgmDac, ABankPastItsFrontReadsBackTheBytesOfItsBlocks)
{
    constexpr std::size_t kFront = vgm::PcmBank::kFrontBytes;
    constexpr std::size_t kPage = vgm::PcmBank::kPageBytes;
    std::mt19937 random(25);
    const auto varied = [&random](std::size_t count) {
        ByteList bytes(count);
        for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
        return bytes;
    };
    const ByteList first = varied(kFront + kPage);
    const ByteList same = Repeat(0x5A, kPage);
    const ByteList last = varied(300000);
    ByteList bank = Concat({first, same, last});

    // Two streams of 20 writes each, from the disk's page, interleaved in the first frame.
    const std::uint32_t a = kFront + 10;
    const std::uint32_t b = kFront + kPage / 2;
    ByteList streamed;
    for (std::uint32_t k = 0; k < 20; ++k) {
        streamed.insert(streamed.end(), {0x01, 0x2A, bank[a + k], 0x01, 0x2A, bank[b + k]});
    }
    ByteList streams;
    for (const auto& [id, from] : {std::pair<std::uint8_t, std::uint32_t>{0, a}, {1, b}}) {
        streams = Concat({streams, Hex("90"), {id}, Hex("02 00 2A 91"), {id}, Hex("00 01 00 92"), {id},
                          Le32(44100), Hex("93"), {id}, Le32(from), Hex("01"), Le32(20)});
    }

    VgmWriter vgm(0x171);
    vgm.Block(0x00, first).Block(0x00, same).Block(0x00, last).Raw(streams, streamed).Wait(20);
    for (const std::size_t at : {std::size_t{0}, kFront - 3, kFront + kPage - 2, kFront + 2 * kPage - 2,
                                 bank.size() - 2, std::size_t{12345}}) {
        vgm.Seek(static_cast<std::uint32_t>(at));
        for (int k = 0; k < 40; ++k) vgm.Dac(static_cast<unsigned>(k % 3));
    }
    vgm.WaitNtsc();
    const ByteList file = vgm.Bytes();
    const Outcome outcome = Read(file);
    EXPECT_EQ(outcome.code, 0) << outcome.description;
    EXPECT_EQ(outcome.writes, vgm.BareLog());
    EXPECT_EQ(outcome.info.dacPastBank, 38u);
    EXPECT_EQ(Writes(file, {.piece = kReadChunkBytes, .sizeKnown = false}), vgm.BareLog());
}

#if defined(__unix__)
// Sanitizers count their shadow memory in the peak, and walk the gigabytes many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kNoPeakHere = "under a sanitizer the peak memory isn't the program's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr const char* kNoPeakHere = "under a sanitizer the peak memory isn't the program's";
#else
constexpr const char* kNoPeakHere = nullptr;
#endif
#else
constexpr const char* kNoPeakHere = nullptr;
#endif

// The bomb of a packed file: one data block of 1.9 GiB of zeros (a gzip of it is under 2 MB).
// Read with its samples, as the faithful conversion reads it, in a child whose peak memory is
// measured: within 256 MiB, and its sample writes read the block's zeros from far inside it.
TEST(VgmDac, AGigabyteBlockOfOneValueIsReadInLittleMemory)
{
    if (kNoPeakHere != nullptr) GTEST_SKIP() << kNoPeakHere;
    constexpr std::uint32_t kBlock = 2040109465; // 1.9 GiB
    constexpr std::size_t kPeakLimitKiB = 256 * 1024;
    VgmWriter vgm(0x171);
    vgm.Raw(Concat({Hex("67 66 00"), Le32(kBlock)}));
    const std::size_t blockAt = vgm.DataStart() + 7;
    for (const std::uint32_t at : {0u, kBlock / 2, kBlock - 3}) {
        vgm.Raw(Concat({Hex("E0"), Le32(at), Hex("80 80 80")}));
    }
    vgm.Raw(Hex("E0 FF FF FF FF 80")).WaitNtsc();
    // The file with the block's bytes in place; its end-of-file offset counts them.
    ByteList ends = vgm.Bytes();
    const std::uint64_t fileSize = ends.size() + std::uint64_t{kBlock};
    const auto endOffset = static_cast<std::uint32_t>(fileSize - 4);
    std::copy_n(Le32(endOffset).begin(), 4, ends.begin() + 4);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Pieces of the file made as they are asked for: the head, the zeros, the commands.
        Bytes buffer(kReadChunkBytes + kMaxCarry);
        std::uint64_t read = 0;
        VgmSource source(
            [&](ByteView carry) {
                std::copy(carry.begin(), carry.end(), buffer.begin());
                std::uint8_t* const into = buffer.data() + carry.size();
                const auto count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunkBytes, fileSize - read));
                for (std::size_t i = 0; i < count;) {
                    const std::uint64_t at = read + i;
                    if (at >= blockAt && at < blockAt + kBlock) {
                        const auto zeros = static_cast<std::size_t>(
                            std::min<std::uint64_t>(count - i, blockAt + kBlock - at));
                        std::memset(into + i, 0, zeros);
                        i += zeros;
                    } else {
                        into[i++] = ends[at < blockAt ? at : at - kBlock];
                    }
                }
                read += count;
                return ByteView(buffer.data(), carry.size() + count);
            },
            fileSize, 60, " of the file", VgmSamples::Kept);
        ByteList writes;
        for (ByteView piece = source.Next({}); !piece.empty(); piece = source.Next({})) {
            writes.insert(writes.end(), piece.begin(), piece.end());
        }
        ByteList expected;
        for (int k = 0; k < 9; ++k) expected.insert(expected.end(), {0x01, 0x2A, 0x00});
        expected.push_back(0x00);
        ::_exit(writes == expected && source.Info().dacPastBank == 1 ? 0 : 3);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child read other writes";
    EXPECT_LT(static_cast<std::size_t>(usage.ru_maxrss), kPeakLimitKiB) << "KiB at the peak";
}
#endif

// ---------------------------------------------------------------------------------------------
// Other chips

TEST(VgmOtherChips, WritesToOtherChipsAreSkippedAndCounted)
{
    VgmWriter vgm(0x171);
    vgm.Fm(0, 0x28, 0xF0)
        .Raw(Hex("54 08 00 54 08 01"))  // YM2151, twice
        .Raw(Hex("A2 28 F0 A3 B4 C0"))  // the second YM2612, both ports
        .Raw(Hex("30 9F"))              // the second PSG
        .Raw(Hex("4F FF 3F FF"))        // Game Gear stereo, both chips
        .Raw(Hex("51 10 20 A1 10 20"))  // YM2413, both chips
        .Raw(Hex("B4 00 30 C0 00 10 7F D0 00 01 02")) // NES APU, Sega PCM, YMF278B
        .Raw(Hex("68 66 01 00 00 00 00 00 00 10 00 00")) // PCM RAM write
        .Raw(Hex("31 00 40 00 00 C6 00 00 00 E1 00 00 00 00 64 62 00 00")) // reserved ones
        .Psg(0x9F)
        .WaitNtsc();
    const Outcome outcome = Read(vgm.Bytes());
    EXPECT_EQ(outcome.code, 0) << outcome.description;
    EXPECT_EQ(outcome.writes, Hex("01 28 F0 03 9F 00"));
    std::vector<std::pair<std::string, std::uint64_t>> chips;
    for (const VgmSkipped& skipped : SkippedByChip(outcome.info)) chips.emplace_back(skipped.chip, skipped.commands);
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"SN76489 (second chip)", 1}, {"reserved commands", 4}, {"Game Gear stereo (second chip)", 1},
        {"Game Gear stereo", 1}, {"YM2413", 1}, {"YM2151", 2}, {"wait length overrides", 1},
        {"PCM RAM", 1}, {"YM2413 (second chip)", 1}, {"YM2612 (second chip)", 2},
        {"NES APU", 1}, {"Sega PCM", 1}, {"YMF278B", 1}};
    EXPECT_EQ(chips, expected);
}

TEST(VgmOtherChips, EveryCommandIsSkippedByItsLength)
{
    // The operands are zeros, which are no command: a command read as shorter than it is
    // fails on them, one read as longer swallows the frame that follows.
    struct Range {
        unsigned first, last, length;
    };
    const Range ranges[] = {
        {0x30, 0x3F, 2}, {0x40, 0x4E, 3}, {0x4F, 0x4F, 2}, {0x51, 0x51, 3}, {0x54, 0x5F, 3},
        {0x64, 0x64, 4}, {0x68, 0x68, 12}, {0xA0, 0xBF, 3}, {0xC0, 0xDF, 4}, {0xE1, 0xFF, 5},
    };
    for (const Range& range : ranges) {
        for (unsigned command = range.first; command <= range.last; ++command) {
            SCOPED_TRACE(command);
            ByteList bytes = Concat({{static_cast<std::uint8_t>(command)}, Repeat(0, range.length - 1)});
            VgmWriter vgm(0x171);
            vgm.Raw(bytes).WaitNtsc();
            EXPECT_EQ(Writes(vgm.Bytes()), Hex("00"));
        }
    }
}

TEST(VgmOtherChips, ByteWithNoCommandIsAnErrorNamingItsPlace)
{
    for (const unsigned value : {0x00u, 0x01u, 0x2Fu, 0x60u, 0x65u, 0x69u, 0x6Fu, 0x96u, 0x9Fu}) {
        const auto command = static_cast<std::uint8_t>(value);
        SCOPED_TRACE(command);
        VgmWriter vgm(0x171);
        vgm.Psg(0x9F).WaitNtsc().Raw({command, 0x62, 0x62});
        const Outcome outcome = Read(vgm.Bytes());
        EXPECT_EQ(outcome.code, 506);
        static constexpr char kHex[] = "0123456789ABCDEF";
        const std::string name = std::string("0x") + kHex[command >> 4] + kHex[command & 0x0F];
        EXPECT_EQ(outcome.description,
                  "the VGM has an unknown command " + name + " at byte 259 of the file");
    }
}

// ---------------------------------------------------------------------------------------------
// The GD3 tag

Gd3Texts SampleTexts()
{
    return {"Green Hill Zone", "グリーンヒルゾーン", "Sonic the Hedgehog", "ソニック・ザ・ヘッジホッグ",
            "Sega Mega Drive / Genesis", "セガメガドライブ", "Masato Nakamura", "中村正人",
            "1991/06/23", "Vorlane tests", "Line one\nline two 𝄞"};
}

TEST(VgmTag, TextsAreDecodedFromUtf16IntoTheSong)
{
    VgmWriter vgm(0x171);
    vgm.Tag(SampleTexts()).Psg(0x9F).WaitNtsc();
    for (const VgmWriter& file : {vgm, VgmWriter(vgm).TagBeforeData()}) {
        for (const std::size_t piece : {0u, 1u, 5u, 13u}) {
            SCOPED_TRACE(piece);
            const Outcome outcome = Read(file.Bytes(), {.piece = piece});
            EXPECT_EQ(outcome.code, 0) << outcome.description;
            EXPECT_EQ(outcome.writes, Hex("03 9F 00"));
            ASSERT_TRUE(outcome.info.tag.has_value()) << outcome.info.tagNote;
            EXPECT_EQ(outcome.info.tag->texts, SampleTexts());
            EXPECT_EQ(outcome.info.tag->version, 0x100u);
            EXPECT_EQ(outcome.info.tagNote, "");
            EXPECT_EQ(outcome.song.title, "Green Hill Zone");
            EXPECT_EQ(outcome.song.game, "Sonic the Hedgehog");
            EXPECT_EQ(outcome.song.system, "Sega Mega Drive / Genesis");
            EXPECT_EQ(outcome.song.author, "Masato Nakamura");
            EXPECT_EQ(outcome.song.date, "1991/06/23");
            EXPECT_EQ(outcome.song.dumper, "Vorlane tests");
            EXPECT_EQ(outcome.song.comment, "Line one\nline two 𝄞");
        }
    }
}

TEST(VgmTag, EnglishTextsFallBackOnTheOriginalOnes)
{
    Gd3Texts texts{};
    texts[1] = "グリーンヒル";
    texts[3] = "ソニック";
    texts[6] = "Masato Nakamura";
    texts[7] = "中村正人";
    VgmWriter vgm(0x171);
    vgm.Tag(texts).WaitNtsc();
    const Outcome outcome = Read(vgm.Bytes());
    EXPECT_EQ(outcome.song.title, "グリーンヒル");
    EXPECT_EQ(outcome.song.game, "ソニック");
    EXPECT_EQ(outcome.song.author, "Masato Nakamura");
}

TEST(VgmTag, Utf16Decoding)
{
    struct Row {
        const char* name;
        ByteList bytes;
        std::string text;
    };
    const Row rows[] = {
        {"ASCII", Hex("41 00 62 00"), "Ab"},
        {"two bytes in UTF-8", Hex("E9 00"), "é"},
        {"three bytes", Hex("E5 65 2C 67"), "日本"},
        {"a surrogate pair", Hex("34 D8 1E DD"), "𝄞"},
        {"a high surrogate alone", Hex("34 D8 41 00"), "\xEF\xBF\xBD" "A"},
        {"a low surrogate alone", Hex("1E DD"), "\xEF\xBF\xBD"},
        {"a high surrogate at the end", Hex("41 00 34 D8"), "A\xEF\xBF\xBD"},
        {"an odd byte at the end is dropped", Hex("41 00 42"), "A"},
    };
    for (const Row& row : rows) EXPECT_EQ(DecodeUtf16Le(row.bytes), row.text) << row.name;
}

TEST(VgmTag, BadTagsAreRefusedSoftly)
{
    const ByteList good = test::Gd3Bytes(SampleTexts());
    struct Row {
        const char* name;
        VgmWriter vgm;
        bool tag;          // the texts still read
        std::string note;
    };
    auto base = [] { return VgmWriter(0x171); };
    ByteList longer = good;
    longer[8] = 0xFF; // a length past the file's end
    longer[9] = 0xFF;
    ByteList huge = good;
    huge[11] = 0x10; // 256 MiB more text
    ByteList short5 = test::Gd3Bytes({"a", "b", "c", "d", "e"});
    short5.resize(12 + 2 * 5 * 2); // five texts, then the length ends
    const std::uint32_t shortLength = 20;
    std::memcpy(short5.data() + 8, &shortLength, 4);
    const std::vector<Row> rows = {
        {"no mark", base().RawTag(Concat({Hex("47 44 33 20"), ByteList(good.begin() + 4, good.end())})),
         false, "there is no GD3 tag where the header says (no \"Gd3 \" there)"},
        {"a length past the file's end", base().RawTag(longer), false,
         "the GD3 tag declares 65535 bytes of text, but the file holds only " +
             std::to_string(good.size() - 12) + " after its header"},
        {"a huge length", base().RawTag(huge), false,
         "the GD3 tag declares " + std::to_string(0x10000000 + good.size() - 12) +
             " bytes of text, too many to be read"},
        {"fewer texts than eleven", base().RawTag(short5), true, "the GD3 tag ends after 5 of its 11 texts"},
        {"cut inside its header", base().RawTag(Hex("47 64 33 20 00 01")), false,
         "the GD3 tag is cut short: the file ends 6 bytes after its start, inside its 12-byte header"},
        {"an offset past the file's end", base().Tag(SampleTexts()).Field(0x14, 0x10000), false,
         "the GD3 offset points to byte 65556 of the file, past its end"},
        {"an offset inside the commands", base().Psg(0x01).Psg(0x02).Field(0x14, 0xED), false,
         "the GD3 offset points to byte 257 of the file, inside the data"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VgmWriter vgm = row.vgm;
        vgm.Psg(0x9F).WaitNtsc();
        const ByteList file = vgm.Bytes();
        const Outcome outcome = Read(file);
        EXPECT_EQ(outcome.code, 0) << outcome.description;
        EXPECT_EQ(outcome.writes, vgm.BareLog()); // the writes are whole either way
        EXPECT_EQ(outcome.info.tag.has_value(), row.tag);
        EXPECT_EQ(outcome.info.tagNote, row.note);
        EXPECT_EQ(Read(file, {.piece = 7}).info.tagNote, row.note);
    }
}

// ---------------------------------------------------------------------------------------------
// Offsets that lie, files cut short

TEST(VgmOffsets, EndOfFileOffsetsThatCantBeAreNoted)
{
    struct Row {
        const char* name;
        VgmWriter vgm;
        std::string note;
    };
    auto base = [] {
        VgmWriter vgm(0x171);
        vgm.Psg(0x01).WaitNtsc().NoEnd();
        return vgm;
    };
    const std::vector<Row> rows = {
        {"past the end", base().Field(0x04, 0x10000), "the end-of-file offset says the file ends at byte 65540, past its end (259 bytes): the data is read to the file's end"},
        {"zero", base().Field(0x04, 0), "the end-of-file offset is 0: the data is read to the file's end"},
        {"before the data", base().Field(0x04, 0x20), "the end-of-file offset says the file ends at byte 36, before its data: the data is read to the file's end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = Read(row.vgm.Bytes());
        EXPECT_EQ(outcome.code, 0) << outcome.description;
        EXPECT_EQ(outcome.writes, Hex("03 01 00"));
        EXPECT_EQ(outcome.info.endNote, row.note);
        EXPECT_FALSE(outcome.info.endCommand);
    }
    // Not told the size, the source finds out at the end.
    const Outcome piped = Read(rows[0].vgm.Bytes(), {.piece = 9, .sizeKnown = false});
    EXPECT_EQ(piped.writes, Hex("03 01 00"));
    EXPECT_EQ(piped.info.endNote, rows[0].note);
}

TEST(VgmOffsets, TheDataEndsWhereTheFileSaysItDoes)
{
    // Bytes after the declared end are not the song's, not even an unknown command.
    VgmWriter vgm(0x171);
    vgm.Psg(0x01).WaitNtsc().NoEnd().Trailing(Hex("00 01 02 50 02"));
    const Outcome outcome = Read(vgm.Bytes());
    EXPECT_EQ(outcome.code, 0) << outcome.description;
    EXPECT_EQ(outcome.writes, Hex("03 01 00"));
    EXPECT_EQ(outcome.info.endNote, "");
    // Without its end command the data stops at the tag.
    VgmWriter tagged(0x171);
    tagged.Psg(0x01).WaitNtsc().NoEnd().Tag(SampleTexts());
    const Outcome atTag = Read(tagged.Bytes());
    EXPECT_EQ(atTag.code, 0) << atTag.description;
    EXPECT_EQ(atTag.writes, Hex("03 01 00"));
    EXPECT_TRUE(atTag.info.tag.has_value());
}

TEST(VgmOffsets, DataOutsideTheFileIsAnError)
{
    struct Row {
        const char* name;
        VgmWriter vgm;
        std::string description;
    };
    const std::vector<Row> rows = {
        {"past the end", VgmWriter(0x171).Field(0x34, 0x1000),
         "the VGM data offset points to byte 4148 of the file, past its end (257 bytes)"},
        {"inside the header", VgmWriter(0x171).Field(0x34, 0x04),
         "the VGM data offset points to byte 56 of the file, inside the 64-byte header"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const bool sizeKnown : {true, false}) {
            const Outcome outcome = Read(row.vgm.Bytes(), {.piece = 50, .sizeKnown = sizeKnown});
            EXPECT_EQ(outcome.code, 502);
            EXPECT_EQ(outcome.description, row.description);
        }
    }
}

TEST(VgmOffsets, TheLoopFrameIsWhereTheWalkReachesTheLoopOffset)
{
    VgmWriter vgm(0x171);
    vgm.Psg(0x01).Wait(2000).Psg(0x02).LoopHere().Psg(0x03).Wait(1000);
    ASSERT_EQ(vgm.LoopFrame(), 2u);
    for (const std::size_t piece : {0u, 1u, 3u, 8u}) {
        const Outcome outcome = Read(vgm.Bytes(), {.piece = piece});
        EXPECT_EQ(outcome.song.loopFrame, std::optional<std::uint32_t>(2));
        EXPECT_EQ(outcome.info.loopNote, "");
    }
    const Outcome pal = Read(vgm.Bytes(), {.frameRate = 50});
    EXPECT_EQ(pal.song.loopFrame, std::optional<std::uint32_t>(2)); // 2000 samples: 2 of 882

    // An offset into the middle of a command: the loop starts at the next one.
    VgmWriter inside(0x171);
    inside.Wait(800).Psg(0x01).Wait(1000).Psg(0x02).Field(0x1C, 0x100 + 6 - 0x1C);
    EXPECT_EQ(Read(inside.Bytes()).song.loopFrame, std::optional<std::uint32_t>(2));

    // Found by the fuzzer: an offset at the very end of the data, where the file ends without
    // its end command, gave a loop only when the size wasn't known.
    VgmWriter atEnd(0x171);
    atEnd.Psg(0x01).WaitNtsc().NoEnd().Field(0x1C, 0x100 + 3 - 0x1C).Field(0x04, 0x10000);
    for (const bool sizeKnown : {true, false}) {
        EXPECT_FALSE(Read(atEnd.Bytes(), {.piece = 7, .sizeKnown = sizeKnown}).song.loopFrame.has_value());
    }

    VgmWriter outside(0x171);
    outside.Psg(0x01).WaitNtsc().Field(0x1C, 0x10);
    const Outcome none = Read(outside.Bytes());
    EXPECT_FALSE(none.song.loopFrame.has_value());
    EXPECT_EQ(none.info.loopNote, "the loop offset points to byte 44 of the file, outside the data");
}

// A small VGM with some of everything: a bank, writes, waits of each kind, a stream, a tag.
ByteList SmallVgm()
{
    VgmWriter vgm(0x171);
    vgm.Block(0x00, Hex("80 90 A0 B0"))
        .Fm(0, 0x28, 0xF0)
        .Dac(3)
        .Psg(0x9F)
        .Raw(Concat({Hex("90 00 02 00 2A 91 00 00 01 00 92 00"), Le32(44100), Hex("95 00 00 00 00")}))
        .WaitNtsc()
        .Fm(1, 0xB4, 0xC0)
        .ShortWait(4)
        .Raw(Hex("54 08 00"))
        .Wait(1000)
        .Tag({"Title", "", "Game"});
    return vgm.Bytes();
}

TEST(VgmCut, EveryCutGivesAClearErrorOrTheWritesBeforeIt)
{
    const ByteList file = SmallVgm();
    const ByteList whole = Writes(file);
    ASSERT_GT(whole.size(), 20u);
    for (std::size_t size = 0; size < file.size(); ++size) {
        SCOPED_TRACE(size);
        const ByteList cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
        for (const Options options : {Options{}, Options{.piece = 3, .sizeKnown = false}}) {
            const Outcome outcome = Read(cut, options);
            // What was handed over is always what the whole file begins with.
            ASSERT_LE(outcome.writes.size(), whole.size());
            EXPECT_TRUE(std::equal(outcome.writes.begin(), outcome.writes.end(), whole.begin()));
            if (size < 64) {
                EXPECT_EQ(outcome.code, 501);
            } else if (size < 0x100) {
                EXPECT_EQ(outcome.code, 502);
            } else if (outcome.code != 0) {
                EXPECT_TRUE(outcome.code == 503 || outcome.code == 504) << outcome.description;
            }
        }
    }
    // A few of them, word for word.
    const auto cutAt = [&file](std::size_t size) {
        return Read(ByteList(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size)));
    };
    EXPECT_EQ(cutAt(0).description, "the file doesn't begin with a VGM header (\"Vgm \")");
    EXPECT_EQ(cutAt(40).description,
              "the VGM header is cut short: the file is 40 bytes long, the header alone takes 64");
    EXPECT_EQ(cutAt(0x102).code, 504);
    EXPECT_EQ(cutAt(0x102).description, "the VGM ends inside a command (0x67 at byte 256 of the file)");
    EXPECT_EQ(cutAt(0x109).description,
              "the data block at byte 256 of the file holds 4 bytes, but the file ends 9 bytes after its start");
    EXPECT_EQ(cutAt(0x10C).description, "the VGM ends inside a command (0x52 at byte 267 of the file)");
}

TEST(VgmCut, ABlockCutWithoutAKnownSizeIsABlockError)
{
    const ByteList file = SmallVgm();
    const ByteList cut(file.begin(), file.begin() + 0x109);
    const Outcome outcome = Read(cut, {.piece = 2, .sizeKnown = false});
    EXPECT_EQ(outcome.code, 503);
    EXPECT_EQ(outcome.description,
              "the data block at byte 256 of the file holds 4 bytes, but the file ends 9 bytes after its start");
}

TEST(VgmCut, HostileFilesGiveAnErrorOrWritesNeverACrash)
{
    // Random bytes behind a real header, and the small file with random bytes changed.
    std::mt19937 random(20261223);
    const ByteList small = SmallVgm();
    int errors = 0;
    for (int i = 0; i < 400; ++i) {
        ByteList file = small;
        if (i % 2 == 0) {
            file.resize(0x100 + random() % 200);
            for (std::size_t k = 0x100; k < file.size(); ++k) file[k] = static_cast<std::uint8_t>(random());
        } else {
            for (int k = 0; k < 4; ++k) file[random() % file.size()] = static_cast<std::uint8_t>(random());
        }
        const Outcome outcome = Read(file, {.piece = 1 + random() % 40, .sizeKnown = random() % 2 == 0});
        errors += outcome.code != 0;
        if (outcome.code != 0) {
            EXPECT_GE(outcome.code, 501);
            EXPECT_LE(outcome.code, 506);
        }
    }
    EXPECT_GT(errors, 50);
}

// ---------------------------------------------------------------------------------------------
// The same writes as a bare log

// Random bare logs of whole commands our sources hand over: frames (runs of many too), DAC
// bursts, notes, pans, PSG writes.
ByteList RandomLog(std::mt19937& random, std::size_t commands)
{
    const auto pick = [&random](unsigned below) { return static_cast<std::uint8_t>(random() % below); };
    static constexpr std::uint8_t kRegisters[] = {0x28, 0xA0, 0xA1, 0xA4, 0xA5, 0xB0, 0xB4, 0xB5, 0x2B, 0x40};
    ByteList log;
    for (std::size_t i = 0; i < commands; ++i) {
        switch (pick(6)) {
        case 0: log.insert(log.end(), pick(5) == 0 ? 90u + pick(200) : 1u + pick(4), 0x00); break;
        case 1:
            for (int n = 1 + pick(40); n > 0; --n) log.insert(log.end(), {0x01, 0x2A, pick(255)});
            break;
        case 2:
        case 3:
            log.insert(log.end(), {static_cast<std::uint8_t>(1 + pick(2)),
                                   kRegisters[pick(sizeof kRegisters)], pick(255)});
            break;
        case 4: log.insert(log.end(), {0x03, pick(255)}); break;
        default: log.insert(log.end(), {0x01, 0x28, static_cast<std::uint8_t>(0xF0 | pick(8))}); break;
        }
    }
    return log;
}

Bytes TrackOfLog(const ByteList& log)
{
    ChannelTable channels{};
    std::uint8_t current = 0;
    Bytes track;
    TranslateCommands(log, channels, current, track);
    return track;
}

// The plain translation fed by the source piece by piece, as a conversion does.
Bytes TrackOfVgm(const ByteList& file, std::size_t piece, VgmSamples samples = VgmSamples::Kept)
{
    MemoryPieces pieces(file, piece);
    VgmSource source([&pieces](ByteView carry) { return pieces.Next(carry); }, file.size(), 60,
                     " of the file", samples);
    ChannelTable channels{};
    std::uint8_t current = 0;
    Bytes track;
    TranslatePlain(source, channels, current, track);
    return track;
}

TEST(VgmEquivalence, FrameAlignedVgmsHandOverTheBareLogsBytes)
{
    std::mt19937 random(20261224);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        const ByteList log = RandomLog(random, 5 + random() % 200);
        const bool dacFromBank = i % 2 == 1;
        const std::uint32_t versions[] = {0x100, 0x110, 0x150, 0x171};
        const ByteList file = test::VgmFromLog(log, random, dacFromBank, versions[i % 4]).Bytes();
        ASSERT_EQ(Writes(file), log);
        for (std::size_t piece = 1; piece <= 17; ++piece) {
            ASSERT_EQ(Writes(file, {.piece = piece, .sizeKnown = piece % 2 == 0}), log) << "pieces of " << piece;
        }
        const Bytes track = TrackOfLog(log);
        EXPECT_EQ(TrackOfVgm(file, file.size()), track);
        EXPECT_EQ(TrackOfVgm(file, 1 + random() % 17), track);
        // Without the samples, which the plain translation hears nothing of: the same track.
        const std::size_t piece = 1 + random() % 17;
        EXPECT_EQ(Writes(file, {.piece = piece, .samples = VgmSamples::Dropped}), WithoutSamples(log));
        EXPECT_EQ(TrackOfVgm(file, piece, VgmSamples::Dropped), track);
    }
}

TEST(VgmEquivalence, LongLogsAcrossManyPiecesOfInputAndOutput)
{
    // Long enough for many pieces of output and a bank larger than a piece of input.
    std::mt19937 random(20261225);
    const ByteList log = RandomLog(random, 40000);
    const ByteList file = test::VgmFromLog(log, random, true).Bytes();
    ASSERT_GT(file.size(), 3 * kReadChunkBytes);
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{4096}, kReadChunkBytes}) {
        EXPECT_EQ(Writes(file, {.piece = piece}), log) << "pieces of " << piece;
    }
    EXPECT_EQ(TrackOfVgm(file, kReadChunkBytes), TrackOfLog(log));
    EXPECT_EQ(Writes(file, {.piece = kReadChunkBytes, .samples = VgmSamples::Dropped}),
              WithoutSamples(log));
}

TEST(VgmSource, ACarryGoesInFrontOfTheNextPiece)
{
    VgmWriter vgm(0x171);
    vgm.Psg(0x01).WaitNtsc();
    const ByteList file = vgm.Bytes();
    MemoryPieces pieces(file, file.size());
    VgmSource source([&pieces](ByteView carry) { return pieces.Next(carry); }, file.size(), 60);
    const ByteList carry = Hex("01 28");
    const ByteView first = source.Next(carry);
    EXPECT_EQ(ByteList(first.begin(), first.end()), Hex("01 28 03 01 00"));
    const ByteView last = source.Next(first.last(2));
    EXPECT_EQ(ByteList(last.begin(), last.end()), Hex("01 00"));
}

TEST(VgmSource, TheRestOfTheFileIsReadAfterTheSong)
{
    // As a whole file would be: a read error or damaged packing after the song still counts.
    VgmWriter vgm(0x171);
    vgm.Psg(0x01).WaitNtsc().Tag(SampleTexts()).Trailing(Repeat(0x00, 5000));
    const ByteList file = vgm.Bytes();
    MemoryPieces pieces(file, 64);
    std::size_t handed = 0;
    VgmSource source(
        [&](ByteView carry) {
            const ByteView piece = pieces.Next(carry);
            handed += piece.size() - carry.size();
            return piece;
        },
        file.size(), 60);
    while (!source.Next({}).empty()) {
    }
    EXPECT_EQ(handed, file.size());

    ByteList vgz = test::GzipPack(file);
    vgz[vgz.size() - 6] ^= 0xFF; // the check value of the gzip stream
    const auto failure = test::ErrorOf([&] { ConvertBytes(vgz); });
    ASSERT_TRUE(failure.has_value());
    const LogInfo info = AnalyseLog(vgz);
    ASSERT_TRUE(info.problem.has_value());
    EXPECT_EQ(failure->code(), info.problem->code());
}

TEST(VgmSource, AFileFailsTheSameWayWhateverIsKnownOfItsSize)
{
    // Found by the fuzzer: no chip of ours and data past the end gave 502 with the size known
    // and 505 gzipped; the chips are checked first either way.
    const ByteList file = VgmWriter(0x171).FmClock(0).PsgClock(0).Field(0x34, 0x1000).Bytes();
    for (const bool sizeKnown : {true, false}) {
        EXPECT_EQ(Read(file, {.piece = 300, .sizeKnown = sizeKnown}).code, 505);
    }
    EXPECT_EQ(test::ErrorOf([&] { ConvertBytes(test::GzipPack(file)); })->code(), ErrorCode::VgmNoChips);

    // Found by the fuzzer: a gzip stream cut after an unknown command failed as the command
    // (506) where --info, which unpacks first, failed as the stream (304). Read whole, the
    // file's own fault comes first.
    VgmWriter vgm(0x171);
    vgm.Psg(0x01).Raw(Hex("2F")).Trailing(Repeat(0x11, 20000));
    ByteList packed = test::GzipPack(vgm.Bytes());
    packed.resize(packed.size() - 30);
    const auto failure = test::ErrorOf([&] { ConvertBytes(packed); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), ErrorCode::PackedEndsEarly);
    EXPECT_EQ(AnalyseLog(packed).problem->code(), ErrorCode::PackedEndsEarly);
}

TEST(VgmSource, InfoCountsWhatTheWalkSaw)
{
    VgmWriter vgm(0x161);
    vgm.Rate(60).Block(0x00, Hex("01 02 03")).Dac(0).Wait(44100).Raw(Hex("54 00 00")).WaitNtsc();
    const Outcome outcome = Read(vgm.Bytes());
    EXPECT_TRUE(outcome.info.headerRead);
    EXPECT_EQ(outcome.info.header.version, 0x161u);
    EXPECT_EQ(outcome.info.header.totalSamples, 44835u);
    EXPECT_EQ(outcome.info.samples, 44835u);
    EXPECT_EQ(outcome.info.frames, 61u);
    EXPECT_EQ(outcome.info.frameRate, 60.0);
    EXPECT_TRUE(outcome.info.endCommand);
    // Block, 0x80, 0x61, 0x54, 0x62, then past the end command.
    EXPECT_EQ(outcome.info.dataEnd, 0x100u + 10 + 1 + 3 + 3 + 1 + 1);
    EXPECT_EQ(outcome.info.pcmBankBytes, 3u);
}

// ---------------------------------------------------------------------------------------------
// Through the one conversion path

ConversionOptions Faithful(FaithfulOptions faithful = {}, std::size_t chunkBytes = kReadChunkBytes)
{
    ConversionOptions options;
    options.faithful = true;
    options.faithfulOptions = faithful;
    options.chunkBytes = chunkBytes;
    return options;
}

ConversionOptions Plain(std::size_t chunkBytes)
{
    ConversionOptions options;
    options.chunkBytes = chunkBytes;
    return options;
}

ByteList Converted(const ByteList& file, const ConversionOptions& options = {})
{
    return test::ToVector(ConvertBytes(file, options));
}

TEST(VgmConversion, VgmsAndVgzsConvertAsTheirBareLogsPlainAndFaithful)
{
    // Without a tag, at the console's clocks and 60 frames a second, a VGM tells nothing the bare
    // log doesn't: both conversions are the same bytes, also gzipped and read in small pieces.
    std::mt19937 random(20261226);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const ByteList log = RandomLog(random, 20 + random() % 300);
        const ByteList vgm = test::VgmFromLog(log, random, i % 2 == 0).Bytes();
        const ByteList vgz = test::GzipPack(vgm);
        const std::size_t piece = 1 + random() % 40;
        const ByteList plain = Converted(log);
        const ByteList faithful = Converted(log, Faithful());
        ASSERT_EQ(test::ReadMidiFile(faithful).format, 1); // a faithful file, not the plain one
        for (const ByteList* file : {&vgm, &vgz}) {
            EXPECT_EQ(Converted(*file), plain);
            EXPECT_EQ(Converted(*file, Plain(piece)), plain);
            EXPECT_EQ(Converted(*file, Faithful()), faithful);
            EXPECT_EQ(Converted(*file, Faithful({}, piece)), faithful);
        }
    }
}

TEST(VgmConversion, TheFaithfulFileTakesTheRipsClocksRateTagAndLoop)
{
    // A PAL rip: frames of 882 samples at the PAL clocks. Read faithfully, it is the bare log
    // read as --pal reads it; the tag and the loop go into the first track.
    std::mt19937 random(20261227);
    const ByteList log = RandomLog(random, 300);
    std::size_t frames = 0;
    const auto palRip = [&log, &frames](bool loop) {
        VgmWriter vgm(0x171);
        vgm.Rate(50).FmClock(7600489).PsgClock(3546893);
        frames = 0;
        for (std::size_t i = 0; i < log.size();) {
            const std::uint8_t command = log[i];
            if (command == 0x00) {
                vgm.WaitPal();
                if (++frames == 10 && loop) vgm.LoopHere();
                ++i;
            } else if (command == 0x03) {
                vgm.Psg(log[i + 1]);
                i += 2;
            } else {
                vgm.Fm(command - 1, log[i + 1], log[i + 2]);
                i += 3;
            }
        }
        return vgm;
    };
    const ByteList untagged = palRip(false).Bytes();
    VgmWriter vgm = palRip(true);
    ASSERT_GT(frames, 10u);
    const ByteList bare = Converted(log, Faithful(PalOptions()));
    EXPECT_EQ(Converted(untagged, Faithful()), bare) << "the rip's clocks and rate";
    Gd3Texts texts{};
    texts[0] = "Title";
    texts[2] = "Game";
    texts[6] = "Composer";
    vgm.Tag(texts);
    // At a tempo set by hand the ticks are the frames, without a lead-in.
    FaithfulOptions atFrames;
    atFrames.bpm = 120;
    const test::MidiFileContents file = test::ReadMidiFile(Converted(vgm.Bytes(), Faithful(atFrames)));
    std::vector<std::pair<std::uint32_t, std::string>> metas;
    for (const test::MidiEvent& event : file.tracks.at(0)) {
        // The texts: track name (3), text (1) and marker (6).
        if (event.IsMeta() && (event.data1 == 0x01 || event.data1 == 0x03 || event.data1 == 0x06)) {
            metas.emplace_back(event.tick, event.meta);
        }
    }
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {0, "Title"}, {0, "game: Game"}, {0, "composer: Composer"}, {10, "loop start"}};
    EXPECT_EQ(metas, expected);
    // The other tracks are those of the bare log.
    const test::MidiFileContents plainLog = test::ReadMidiFile(bare);
    ASSERT_EQ(file.tracks.size(), plainLog.tracks.size());
    for (std::size_t t = 1; t < file.tracks.size(); ++t) {
        ASSERT_EQ(file.tracks[t].size(), plainLog.tracks[t].size()) << "track " << t;
    }
    // --pal, or a frame rate and clocks by hand, go before the header's.
    VgmWriter ntsc(0x171);
    ntsc.Psg(0x9F);
    for (int k = 0; k < 20; ++k) ntsc.Fm(0, 0x28, 0xF0).WaitPal().Fm(0, 0x28, 0x00).WaitPal();
    EXPECT_NE(Converted(ntsc.Bytes(), Faithful(PalOptions())), Converted(ntsc.Bytes(), Faithful()));
}

TEST(VgmConversion, AFailedConversionNamesTheFileAndLeavesTheOutput)
{
    test::TempDir dir;
    const ByteList good = SmallVgm();
    struct Row {
        const char* name;
        ByteList file;
        int code;
        std::string description;
    };
    const std::vector<Row> rows = {
        {"cut", ByteList(good.begin(), good.begin() + 0x10C), 504,
         "the VGM ends inside a command (0x52 at byte 267 of the file)"},
        {"gzipped and cut", test::GzipPack(ByteList(good.begin(), good.begin() + 0x10C)), 504,
         "the VGM ends inside a command (0x52 at byte 267 of the unpacked file)"},
        {"an unknown command", Concat({ByteList(good.begin(), good.begin() + 0x10B), Hex("2F 00")}), 506,
         "the VGM has an unknown command 0x2F at byte 267 of the file"},
        {"no chip of ours", VgmWriter(0x171).FmClock(0).PsgClock(0).Field(0x30, 3579545).Bytes(), 505,
         "the VGM has neither a YM2612 nor an SN76489 clock; its chips: YM2151"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::WriteFile(dir / "in.vgm", row.file);
        test::WriteFile(dir / "out.mid", Hex("4D 54 68 64"));
        for (const bool faithful : {false, true}) {
            const VorlaneError error = test::ExpectError(static_cast<ErrorCode>(row.code), [&] {
                ConvertFile(dir / "in.vgm", dir / "out.mid", faithful ? Faithful() : ConversionOptions{});
            });
            EXPECT_EQ(error.description(), row.description);
            EXPECT_EQ(error.file(), dir / "in.vgm");
            EXPECT_EQ(test::ReadFile(dir / "out.mid"), Hex("4D 54 68 64"));
            EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.vgm", "out.mid"}));
        }
    }
}

TEST(VgmConversion, TheWindowsTwoCallsConvertAVgzAsTheCommandLineDoes)
{
    std::mt19937 random(20261228);
    const ByteList log = RandomLog(random, 200);
    test::TempDir dir;
    test::WriteFile(dir / "song.vgz", test::GzipPack(test::VgmFromLog(log, random, true).Bytes()));
    TranslateGym(dir / "song.vgz");
    WriteMidiFile(dir / "window.mid");
    ConvertFile(dir / "song.vgz", dir / "cli.mid");
    EXPECT_EQ(test::ReadFile(dir / "window.mid"), Converted(log));
    EXPECT_EQ(test::ReadFile(dir / "cli.mid"), Converted(log));
}

TEST(VgmInfo, TellsTheHeaderTheTagTheSkippedChipsAndTheNotes)
{
    Gd3Texts texts{};
    texts[0] = "Tab\there";
    texts[1] = "日本語";
    texts[2] = "Game";
    texts[10] = "line\nbreak \"quoted\"";
    VgmWriter vgm(0x161);
    vgm.Field(0x30, 0x40000000 | 3579545)
        .Tag(texts)
        .Block(0x00, Hex("01 02 03"))
        .Fm(0, 0xA4, 0x22)
        .Fm(0, 0xA0, 0x69)
        .Fm(0, 0x28, 0xF0)
        .Dac(0)
        .Raw(Hex("54 08 00 A2 28 F0"))
        .Wait(44100)
        .LoopHere()
        .Fm(0, 0x28, 0x00)
        .Wait(22050)
        .NoEnd()
        .Field(0x04, 0x100000);
    const ByteList file = vgm.Bytes();
    const std::vector<std::string> expected = {
        "header: VGM 1.61, data at byte 256, 35 bytes of commands",
        "chips: YM2612 at 7670453 Hz, SN76489 at 3579545 Hz",
        "other chips: YM2151 at 3579545 Hz, two of them (not converted)",
        "rate: 60 frames a second",
        "title: \"Tab\\there\"",
        "title (original): \"日本語\"",
        "game: \"Game\"",
        "system: \"\"",
        "author: \"\"",
        "date: \"\"",
        "ripper: \"\"",
        "notes: \"line\\nbreak \\\"quoted\\\"\"",
        "duration: 66150 samples (0:01.50)",
        "loop: from frame 60 (0:01.00), 22050 samples long (0:00.50)",
        "skipped: YM2151: 1, YM2612 (second chip): 1",
        "frames: 90 (0:01.50 at 60 frames a second)",
        "key-ons: 1 (channel 1: 1)",
        "events: 3 (1 Note On, 2 Note Off, 0 Program Change, 0 Pan)",
        "note: the end-of-file offset says the file ends at byte 1048580, past its end (" +
            std::to_string(file.size()) + " bytes): the data is read to the file's end",
        "note: the data has no end command (0x66)",
    };
    const LogInfo info = AnalyseLog(file);
    EXPECT_FALSE(info.problem.has_value());
    EXPECT_EQ(DescribeLog(info), expected);

    // Gzipped: the same, behind the packing's line, and the problem's place names the unpacked file.
    const ByteList cut(file.begin(), file.begin() + 0x10E);
    const LogInfo packed = AnalyseLog(test::GzipPack(cut));
    ASSERT_TRUE(packed.problem.has_value());
    EXPECT_EQ(packed.problem->description(),
              "the VGM ends inside a command (0x52 at byte 269 of the unpacked file)");
    const std::vector<std::string> lines = DescribeLog(packed);
    EXPECT_EQ(lines.front().rfind("file: packed with gzip, ", 0), 0u);
    EXPECT_EQ(lines.back(), "problem: " + FormatError(*packed.problem));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "chips: YM2612 at 7670453 Hz, SN76489 at 3579545 Hz"),
              lines.end());

    // Refused for its chips, the file still shows them.
    const LogInfo refused = AnalyseLog(VgmWriter(0x171).FmClock(0).PsgClock(0).Field(0x30, 3579545).Bytes());
    const std::vector<std::string> refusedLines = DescribeLog(refused);
    EXPECT_NE(std::find(refusedLines.begin(), refusedLines.end(),
                        "other chips: YM2151 at 3579545 Hz (not converted)"),
              refusedLines.end());
    EXPECT_EQ(refusedLines.back().rfind("problem: ", 0), 0u);
}

} // namespace
} // namespace vorlane
