#include "support/MidiReader.h"
#include "support/TestUtil.h"
#include "faithful/Faithful.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// The third channel's special mode in the faithful conversion: each operator at its own
// frequency, keyed alone, heard as a voice of its own.

namespace vorlane {
namespace {

using test::Concat;
using Log = std::vector<std::uint8_t>;
using Rows = std::vector<std::string>;

std::uint8_t Byte(int value) { return static_cast<std::uint8_t>(value); }

// Log pieces for the third channel (port 0, slot 2).
Log Mode(int bits) { return {1, 0x27, Byte(bits)}; }
Log Key(int operatorBits) { return {1, 0x28, Byte(operatorBits | 2)}; }
Log Frames(std::size_t n) { return test::Repeat(0, n); }
// The channel's own frequency (operator 4's in special mode): high byte, then low.
Log Freq(int block, int fnum) { return {1, 0xA6, Byte(block << 3 | fnum >> 8), 1, 0xA2, Byte(fnum & 0xFF)}; }
// Operator 1-3's frequency in special mode: 0xAD/0xA9, 0xAE/0xAA, 0xAC/0xA8.
std::uint8_t OpLow(int op) { return std::vector<std::uint8_t>{0xA9, 0xAA, 0xA8}[static_cast<std::size_t>(op - 1)]; }
Log OpHigh(int op, int block, int fnum) { return {1, Byte(OpLow(op) + 4), Byte(block << 3 | fnum >> 8)}; }
Log OpLowByte(int op, int fnum) { return {1, OpLow(op), Byte(fnum & 0xFF)}; }
Log OpFreq(int op, int block, int fnum) { return Concat({OpHigh(op, block, fnum), OpLowByte(op, fnum)}); }
Log Algorithm(int algorithm) { return {1, 0xB2, Byte(algorithm)}; }
// Operator 1-4's register of a group; the chip orders them 1, 3, 2, 4.
Log OpReg(int group, int op, int data)
{
    return {1, Byte(group + 2 + std::vector<int>{0, 8, 4, 12}[static_cast<std::size_t>(op - 1)]), Byte(data)};
}
Log Mul(int op, int mul) { return OpReg(0x30, op, mul); }

// C4 E4 G4 on operators 1-3 and C5 on operator 4, all four carriers (algorithm 7).
const Log kChord = Concat({Algorithm(7), OpFreq(1, 4, 644), OpFreq(2, 4, 811), OpFreq(3, 4, 965), Freq(5, 644)});

// Each voice track that sounds as "NAME chN: TICK on NOTE, TICK off NOTE, ...", read back with
// the strict reader.
Rows Notes(const Log& log)
{
    Rows rows;
    test::MidiFileContents midi;
    try {
        midi = test::ReadMidiFile(ConvertCommandsFaithful(log, nullptr, {}));
    } catch (const test::MidiReadError& error) {
        ADD_FAILURE() << error.what();
        return rows;
    }
    for (std::size_t t = 1; t < midi.tracks.size(); ++t) {
        std::string name;
        std::string notes;
        int channel = -1;
        for (const test::MidiEvent& event : midi.tracks[t]) {
            if (event.IsMeta()) {
                if (event.data1 == 0x03) name = event.meta;
                continue;
            }
            channel = event.Channel();
            if (event.Kind() != 0x80 && event.Kind() != 0x90) continue;
            const bool on = event.Kind() == 0x90 && event.data2 > 0;
            notes += (notes.empty() ? "" : ", ") + std::to_string(event.tick) + (on ? " on " : " off ") +
                     std::to_string(event.data1);
        }
        rows.push_back(name + " ch" + std::to_string(channel) + ": " + notes);
    }
    return rows;
}

struct SpecialCase {
    const char* name;
    Log log;
    Rows notes;
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class SpecialModeTable : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialModeTable, GivesEachOperatorsNotes)
{
    EXPECT_EQ(Notes(GetParam().log), GetParam().notes);
}

INSTANTIATE_TEST_SUITE_P(
    Faithful, SpecialModeTable,
    ::testing::Values(
        SpecialCase{"AChordOfFourCarriersIsFourNotes",
                    Concat({Mode(0x40), kChord, Key(0xF0), Frames(30), Key(0x00), Frames(1)}),
                    {"FM 3 op 1 ch3: 0 on 60, 30 off 60", "FM 3 op 2 ch7: 0 on 64, 30 off 64",
                     "FM 3 op 3 ch8: 0 on 67, 30 off 67", "FM 3 op 4 ch13: 0 on 72, 30 off 72"}},
        // Mode 11 is the special mode too, and so is CSM (10), whose operators the log keys.
        SpecialCase{"ModeBits11AndCsmAlike",
                    Concat({Mode(0xC0), kChord, Key(0xF0), Frames(5), Key(0x00), Mode(0x85), Key(0xF0),
                            Frames(5), Key(0x00), Frames(1)}),
                    {"FM 3 op 1 ch3: 0 on 60, 5 off 60, 5 on 60, 10 off 60",
                     "FM 3 op 2 ch7: 0 on 64, 5 off 64, 5 on 64, 10 off 64",
                     "FM 3 op 3 ch8: 0 on 67, 5 off 67, 5 on 67, 10 off 67",
                     "FM 3 op 4 ch13: 0 on 72, 5 off 72, 5 on 72, 10 off 72"}},
        SpecialCase{"TwoKeyedOperatorsAreTwoNotes",
                    Concat({Mode(0x40), kChord, Key(0x30), Frames(30), Key(0x00), Frames(1)}),
                    {"FM 3 op 1 ch3: 0 on 60, 30 off 60", "FM 3 op 2 ch7: 0 on 64, 30 off 64"}},
        // The same registers in the normal mode: one note, at the channel's own frequency.
        SpecialCase{"TheNormalModeIsOneNote",
                    Concat({Mode(0x05), kChord, Key(0xF0), Frames(30), Key(0x00), Frames(1)}),
                    {"FM 3 ch2: 0 on 72, 30 off 72"}},
        // Operators keyed one after another, then operator 1 again while the others hold: a
        // new note on its own track only.
        SpecialCase{"EachOperatorKeyedAlone",
                    Concat({Mode(0x40), kChord, Key(0x10), Frames(1), Key(0x30), Frames(1), Key(0x70), Frames(1),
                            Key(0xF0), Frames(5), Key(0xE0), Key(0xF0), Frames(5), Key(0x00), Frames(1)}),
                    {"FM 3 op 1 ch3: 0 on 60, 8 off 60, 8 on 60, 13 off 60", "FM 3 op 2 ch7: 1 on 64, 13 off 64",
                     "FM 3 op 3 ch8: 2 on 67, 13 off 67", "FM 3 op 4 ch13: 3 on 72, 13 off 72"}},
        // Each operator's note follows its own envelope: operator 1's release rate 8 (3.5 dB a
        // frame, as a channel's) outlasts its key-off by 13 frames, operator 2's quickest ends there.
        SpecialCase{"EachOperatorRingsByItsOwnRelease",
                    Concat({Mode(0x40), kChord, OpReg(0x80, 1, 0x08), Key(0x30), Frames(10), Key(0x00), Frames(60)}),
                    {"FM 3 op 1 ch3: 0 on 60, 23 off 60", "FM 3 op 2 ch7: 0 on 64, 10 off 64"}},
        // Leaving the mode while keyed: the operators stop, the channel sounds at its own pitch.
        SpecialCase{"BackToTheNormalMode",
                    Concat({Mode(0x40), kChord, Key(0x90), Frames(10), Mode(0x00), Frames(10), Key(0x00),
                            Frames(1)}),
                    {"FM 3 ch2: 10 on 72, 20 off 72", "FM 3 op 1 ch3: 0 on 60, 10 off 60",
                     "FM 3 op 4 ch13: 0 on 72, 10 off 72"}},
        // Algorithm 4 (1 > 2, 3 > 4), carriers at MUL 2: operator 1 at its carrier's frequency
        // counts to the pitch (greatest common divisor 1), operator 3 at another frequency
        // doesn't, so operator 4 sounds an octave above its F-number.
        SpecialCase{"AModulatorCountsOnlyAtItsCarriersFrequency",
                    Concat({Mode(0x40), Algorithm(4), Mul(2, 2), Mul(4, 2), OpFreq(1, 4, 644), OpFreq(2, 4, 644),
                            OpFreq(3, 4, 811), Freq(4, 644), Key(0xF0), Frames(30), Key(0x00), Frames(1)}),
                    {"FM 3 op 2 ch7: 0 on 60, 30 off 60", "FM 3 op 4 ch13: 0 on 72, 30 off 72"}},
        // 0xAD waits for 0xA9 in a latch of its own: the channel's frequency written between
        // neither takes it nor gives it its own high byte.
        SpecialCase{"TheOperatorsHighBytesHaveALatchOfTheirOwn",
                    Concat({Mode(0x40), Algorithm(7), OpHigh(1, 5, 644), Freq(4, 811), OpLowByte(1, 644), Key(0x90),
                            Frames(30), Key(0x00), Frames(1)}),
                    {"FM 3 op 1 ch3: 0 on 72, 30 off 72", "FM 3 op 4 ch13: 0 on 64, 30 off 64"}},
        // The operators' frequencies change nothing while the mode is off.
        SpecialCase{"OperatorFrequenciesUnheardInTheNormalMode",
                    Concat({kChord, Key(0xF0), Frames(10), OpFreq(1, 3, 644), OpFreq(2, 6, 700), Frames(10),
                            Key(0x00), Frames(1)}),
                    {"FM 3 ch2: 0 on 72, 20 off 72"}}));

// Random special-mode logs: the mode switched, the operators' frequencies, keys, algorithms,
// levels and multiples of the third channel, frame runs.
Log RandomSpecialLog(std::mt19937& random, std::size_t commands)
{
    const auto pick = [&random](unsigned below) { return static_cast<int>(random() % below); };
    Log log;
    const auto append = [&log](const Log& more) { log.insert(log.end(), more.begin(), more.end()); };
    for (std::size_t i = 0; i < commands; ++i) {
        switch (pick(9)) {
        case 0: append(Mode(pick(4) << 6)); break;
        case 1: append(OpFreq(1 + pick(3), pick(8), 400 + pick(800))); break;
        case 2: append(Freq(pick(8), 400 + pick(800))); break;
        case 3: append(Algorithm(pick(8))); break;
        case 4: append(OpReg(0x40, 1 + pick(4), pick(4) == 0 ? 127 : pick(80))); break;
        case 5: append(Mul(1 + pick(4), pick(16))); break;
        case 6: append(Frames(1 + static_cast<std::size_t>(pick(4)))); break;
        default: append(Key(pick(16) << 4)); break;
        }
    }
    return log;
}

TEST(FaithfulSpecialMode, ASecondThreadHearsWhatOneDoes)
{
    std::mt19937 random(20261226);
    for (int i = 0; i < 4; ++i) {
        const Log log = RandomSpecialLog(random, 30'000);
        const auto convert = [&log](bool ownThread) {
            FaithfulListener listener(ResolveOptions({}), {}, ownThread);
            listener.Finish(log);
            return AssembleFaithfulFile(listener, {}, {});
        };
        const Bytes one = convert(false);
        ASSERT_EQ(convert(true), one) << "log " << i;
        // The operators were heard: their tracks are in the file.
        int operatorTracks = 0;
        for (const auto& track : test::ReadMidiFile(one).tracks) {
            for (const test::MidiEvent& event : track)
                operatorTracks += event.IsMeta() && event.data1 == 0x03 && event.meta.starts_with("FM 3 op ");
        }
        EXPECT_GE(operatorTracks, 2) << "log " << i;
    }
}

} // namespace
} // namespace vorlane
