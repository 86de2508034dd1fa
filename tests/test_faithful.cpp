#include "vorlane/Convert.h"
#include "vorlane/Error.h"
#include "support/GymFixtures.h"
#include "support/MidiReader.h"
#include "support/TestUtil.h"
#include "Pipeline.h"
#include "faithful/Faithful.h"
#include "faithful/HandOver.h"
#include "faithful/PatchBook.h"
#include "faithful/Programs.h"
#include "faithful/Tempo.h"
#include "faithful/VoiceTrack.h"
#include "faithful/TrackRewrite.h"
#include "midi/MidiWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using test::Concat;
using test::Hex;
using test::Repeat;
using Log = std::vector<std::uint8_t>;
using Rows = std::vector<std::string>;

// Log pieces for channel index `ch` (0-2 port 0, 4-6 port 1).
std::uint8_t Port(int ch) { return static_cast<std::uint8_t>(1 + (ch >> 2)); }
std::uint8_t Slot(int ch) { return static_cast<std::uint8_t>(ch & 3); }
Log Freq(int ch, int block, int fnum)
{
    return {Port(ch), static_cast<std::uint8_t>(0xA4 + Slot(ch)),
            static_cast<std::uint8_t>(block << 3 | fnum >> 8), Port(ch),
            static_cast<std::uint8_t>(0xA0 + Slot(ch)), static_cast<std::uint8_t>(fnum & 0xFF)};
}
Log Key(int ch, std::uint8_t bits) { return {1, 0x28, static_cast<std::uint8_t>(bits | ch)}; }
Log On(int ch) { return Key(ch, 0xF0); }
Log Off(int ch) { return Key(ch, 0x00); }
Log Frames(std::size_t n) { return Repeat(0, n); }
Log Reg(int ch, int group, int data)
{
    return {Port(ch), static_cast<std::uint8_t>(group + Slot(ch)), static_cast<std::uint8_t>(data)};
}
// Operator 1-4's register of a group; the chip orders the operators' registers 1, 3, 2, 4.
Log OpReg(int ch, int group, int op, int data) { return Reg(ch, group + std::vector<int>{0, 8, 4, 12}[op - 1], data); }
Log Level(int ch, int op, int tl) { return OpReg(ch, 0x40, op, tl); }
Log Mul(int ch, int op, int mul) { return OpReg(ch, 0x30, op, mul); }
Log Attack(int ch, int op, int ar) { return OpReg(ch, 0x50, op, ar); }
Log Algorithm(int ch, int algorithm) { return Reg(ch, 0xB0, algorithm); }
Log Stereo(int ch, int bits) { return Reg(ch, 0xB4, bits); }
// Algorithm 0 (1 > 2 > 3 > 4) with the modulators 1-3 silent: operator 4 alone is heard.
Log CarrierAlone(int ch) { return Concat({Algorithm(ch, 0), Level(ch, 1, 127), Level(ch, 2, 127), Level(ch, 3, 127)}); }

// Reads a file of ours back as rows of text "TICK WHAT", one vector per track, through the strict
// reader: anything it refuses fails the test.
std::vector<Rows> ReadTracks(const Bytes& file)
{
    std::vector<Rows> tracks;
    test::MidiFileContents midi;
    try {
        midi = test::ReadMidiFile(file);
    } catch (const test::MidiReadError& error) {
        ADD_FAILURE() << error.what();
        return tracks;
    }
    EXPECT_EQ(midi.format, 1);
    for (const auto& events : midi.tracks) {
        Rows rows;
        for (const test::MidiEvent& event : events) {
            const std::string at = std::to_string(event.tick) + " ";
            if (event.IsMeta()) {
                const std::string& text = event.meta;
                const auto b = [&](std::size_t i) { return static_cast<unsigned>(static_cast<std::uint8_t>(text[i])); };
                if (event.data1 == 0x2F) {
                    rows.push_back(at + "end");
                } else if (event.data1 == 0x58) {
                    EXPECT_EQ(text.size(), 4u);
                    rows.push_back(at + "meter " + std::to_string(b(0)) + "/" + std::to_string(1u << b(1)) +
                                   " " + std::to_string(b(2)) + " " + std::to_string(b(3)));
                } else if (event.data1 == 0x51) {
                    rows.push_back(at + "tempo " + std::to_string(b(0) << 16 | b(1) << 8 | b(2)));
                } else {
                    const char* names[] = {"?", "text", "copyright", "name", "?", "?", "marker"};
                    rows.push_back(at + (event.data1 < 7 ? names[event.data1] : "?") + " " + text);
                }
                continue;
            }
            const std::string ch = "ch" + std::to_string(event.Channel()) + " ";
            const int a = event.data1;
            const int c = event.data2;
            switch (event.Kind()) {
            case 0x80: rows.push_back(at + ch + "off " + std::to_string(a)); break;
            case 0x90: rows.push_back(at + ch + "on " + std::to_string(a) + " " + std::to_string(c)); break;
            case 0xB0: rows.push_back(at + ch + "cc " + std::to_string(a) + " " + std::to_string(c)); break;
            case 0xC0: rows.push_back(at + ch + "program " + std::to_string(a)); break;
            case 0xE0: rows.push_back(at + ch + "bend " + std::to_string(c << 7 | a)); break;
            default: ADD_FAILURE() << "unexpected status " << int(event.status); return tracks;
            }
        }
        tracks.push_back(rows);
    }
    return tracks;
}

Bytes Convert(const Log& log, const FaithfulOptions& options = {})
{
    return ConvertCommandsFaithful(log, nullptr, options);
}

// The rows of the voice tracks after their name and bend range, all tracks joined in order. Each
// patch's program is set by hand to its number, so that the rows show where each patch goes
// (the programs a patch's sound suggests have tables of their own).
Rows Voices(const Log& log, FaithfulOptions options = {})
{
    for (int patch = 0; patch < 128; ++patch) options.programs.try_emplace(patch, patch);
    const auto tracks = ReadTracks(Convert(log, options));
    Rows rows;
    for (std::size_t t = 1; t < tracks.size(); ++t) {
        // The name and the bend range; and the Volume for the track's programs, which the
        // balance's tables show.
        std::size_t prologue = options.bends ? 7 : 1;
        if (prologue < tracks[t].size() && tracks[t][prologue].find(" cc 7 ") != std::string::npos) ++prologue;
        rows.insert(rows.end(), tracks[t].begin() + static_cast<long>(prologue), tracks[t].end());
    }
    return rows;
}

TEST(Faithful, EachVoiceTrackIsNamedAndSetsTheBendRange)
{
    const Log log = Concat({On(0), On(6), Freq(0, 4, 1083), Freq(6, 4, 1083), Frames(2)});
    const auto tracks = ReadTracks(Convert(log));
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0], (Rows{"0 tempo 500000", "0 meter 4/4 24 8", "2 end"}));
    const Rows rpn = {"0 cc 101 0", "0 cc 100 0", "0 cc 6 12", "0 cc 38 0", "0 cc 101 127",
                      "0 cc 100 127"};
    for (const auto& [track, name, ch] : {std::tuple{1, "FM 1", "ch0 "}, {2, "FM 6", "ch6 "}}) {
        ASSERT_GE(tracks[static_cast<std::size_t>(track)].size(), 7u);
        const Rows& rows = tracks[static_cast<std::size_t>(track)];
        EXPECT_EQ(rows[0], std::string("0 name ") + name);
        for (std::size_t i = 0; i < rpn.size(); ++i)
            EXPECT_EQ(rows[i + 1], rpn[i].substr(0, 2) + ch + rpn[i].substr(2));
    }
}

struct FaithfulCase {
    const char* name;
    Log log;
    Rows voices;
    FaithfulOptions options = {};
};

void PrintTo(const FaithfulCase& c, std::ostream* os) { *os << c.name; }

class FaithfulTable : public ::testing::TestWithParam<FaithfulCase> {};

TEST_P(FaithfulTable, GivesTheVoiceEvents)
{
    EXPECT_EQ(Voices(GetParam().log, GetParam().options), GetParam().voices);
}

FaithfulOptions Without(bool FaithfulOptions::*part)
{
    FaithfulOptions options;
    options.*part = false;
    return options;
}

// Pitches: block 4 F-number 1083 is 69 +0.5 cents (bend 8212, too small to send), 1215 is 71
// -0.4 cents, block 0 2047 is 32 +2.7 cents (8210), block 7 300 is 83 -21.9 cents (8042).
INSTANTIATE_TEST_SUITE_P(
    Pitch, FaithfulTable,
    ::testing::Values(
        FaithfulCase{"KeyOnAt440",
                     Concat({Freq(0, 4, 1083), On(0), Frames(30), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "30 ch0 off 69",
                      "31 end"}},
        // A driver whose octave runs C = 644 ... B = 1215 in one block: B is heard as B.
        FaithfulCase{"DriverTableBAt1215",
                     Concat({Freq(1, 4, 1215), On(1), Frames(8), Off(1)}),
                     {"0 text patch 0", "0 ch1 program 0", "0 ch1 on 71 127", "8 ch1 off 71",
                      "9 end"}},
        FaithfulCase{"OutOfBandFNumbers",
                     Concat({Freq(4, 0, 2047), On(4), Frames(5), Off(4), Freq(4, 7, 300), On(4),
                             Frames(5), Off(4)}),
                     {"0 text patch 0", "0 ch4 program 0", "0 ch4 bend 8210", "0 ch4 on 32 127",
                      "5 ch4 off 32", "5 ch4 bend 8042", "5 ch4 on 83 127", "10 ch4 off 83",
                      "11 end"}},
        // Below C1 a note goes up the octaves to it: block 0 F-number 1083 is 21 (27.5 Hz),
        // played at 33; 1083 down a further octave (9, 13.75 Hz) as well.
        FaithfulCase{"BelowC1OctavesUp",
                     Concat({Freq(0, 0, 1083), On(0), Frames(5), Off(0), Freq(0, 0, 1083 / 2), On(0), Frames(5), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 33 127", "5 ch0 off 33", "5 ch0 on 33 127",
                      "10 ch0 off 33", "11 end"}},
        // Below MIDI's note 0 (2.5 Hz) and F-number 0 sound no note, so the voice has no track.
        FaithfulCase{"PitchesMidiCannotHold",
                     Concat({Freq(0, 0, 100), On(0), Frames(5), Off(0), On(1), Frames(5)}), {}},
        // Key-ons for channel codes 3 and 7 name no channel: nothing.
        FaithfulCase{"ChannelCodes3And7", Concat({Freq(0, 4, 1083), On(3), On(7), Frames(5)}), {}},
        // The high byte waits for the low one: block 5 arrives only with the low byte.
        FaithfulCase{"HighByteTakesEffectWithTheLowByte",
                     Concat({Freq(0, 4, 1083), On(0), Frames(2), Hex("01 A4 2C"), Frames(2),
                             Hex("01 A0 3B"), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "4 ch0 off 69",
                      "4 ch0 on 81 127", "6 ch0 off 81", "7 end"}}));

// The pitch heard: the F-number's times the gcd of the multiples of what sounds (MUL 0 is a
// half). Block 4 F-number 1083 is 69 +0.5 cents: x2 is 81, x1/2 57, x3 88 +2.4 cents (8209).
INSTANTIATE_TEST_SUITE_P(
    Multiples, FaithfulTable,
    ::testing::Values(
        FaithfulCase{"CarrierAtMul2Alone",
                     Concat({CarrierAlone(0), Mul(0, 4, 2), Freq(0, 4, 1083), On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 81 127", "2 ch0 off 81", "3 end"}},
        FaithfulCase{"CarrierAtMul0Alone",
                     Concat({CarrierAlone(0), Mul(0, 4, 0), Freq(0, 4, 1083), On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 57 127", "2 ch0 off 57", "3 end"}},
        FaithfulCase{"CarrierAtMul3Alone",
                     Concat({CarrierAlone(0), Mul(0, 4, 3), Freq(0, 4, 1083), On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 bend 8209", "0 ch0 on 88 127",
                      "2 ch0 off 88", "3 end"}},
        // A carrier at MUL 1 alone: the F-number's own pitch.
        FaithfulCase{"CarrierAtMul1Alone",
                     Concat({CarrierAlone(0), Mul(0, 4, 1), Freq(0, 4, 1083), On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "2 ch0 off 69", "3 end"}},
        // Operator 3 modulates operator 4: loud at MUL 1, its sidebands put the fundamental back.
        FaithfulCase{"LoudModulatorAtMul1UnderMul2",
                     Concat({CarrierAlone(0), Level(0, 3, 0x3F), Mul(0, 4, 2), Freq(0, 4, 1083),
                             On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "2 ch0 off 69", "3 end"}},
        // At level 0x40 it is too quiet to count.
        FaithfulCase{"QuietModulatorDoesNotCount",
                     Concat({CarrierAlone(0), Level(0, 3, 0x40), Mul(0, 4, 2), Freq(0, 4, 1083),
                             On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 81 127", "2 ch0 off 81", "3 end"}},
        // Loud but with attack rate 0 it never sounds.
        FaithfulCase{"ModulatorWithoutAttackDoesNotCount",
                     Concat({CarrierAlone(0), Level(0, 3, 0), Attack(0, 3, 0), Mul(0, 4, 2),
                             Freq(0, 4, 1083), On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 81 127", "2 ch0 off 81", "3 end"}},
        // Operator 2 is loud, but it modulates the silent operator 3: nothing of it is heard.
        FaithfulCase{"ModulatorOfASilentOperatorDoesNotCount",
                     Concat({CarrierAlone(0), Level(0, 2, 0), Mul(0, 4, 2), Freq(0, 4, 1083),
                             On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 81 127", "2 ch0 off 81", "3 end"}},
        // MUL 3 under MUL 2: gcd 1. MUL 0 (a half) over MUL 1: gcd a half, an octave down.
        FaithfulCase{"Mul2ModulatorOverMul3",
                     Concat({CarrierAlone(0), Level(0, 3, 0x20), Mul(0, 3, 2), Mul(0, 4, 3),
                             Freq(0, 4, 1083), On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "2 ch0 off 69", "3 end"}},
        // (The modulator at level 32 also takes the carrier 0.7 dB down.)
        FaithfulCase{"Mul0ModulatorOverMul1",
                     Concat({CarrierAlone(0), Level(0, 3, 0x20), Mul(0, 3, 0), Freq(0, 4, 1083),
                             On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 57 122", "2 ch0 off 57", "3 end"}},
        // Only keyed operators sound: operator 4 alone is keyed, the loud operator 3 is not.
        FaithfulCase{"UnkeyedModulatorDoesNotCount",
                     Concat({CarrierAlone(0), Level(0, 3, 0), Mul(0, 4, 2), Freq(0, 4, 1083),
                             Key(0, 0x80), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 81 127", "2 ch0 off 81", "3 end"}},
        // Algorithm 7: all four are carriers; MUL 2 and 3 give the F-number's own pitch.
        FaithfulCase{"CarriersAtMul2And3",
                     Concat({Algorithm(0, 7), Level(0, 1, 127), Level(0, 2, 127), Mul(0, 3, 2),
                             Mul(0, 4, 3), Freq(0, 4, 1083), On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "2 ch0 off 69", "3 end"}},
        // A multiple written while the note sounds moves its pitch: an octave is past the bend
        // range, so the next note.
        FaithfulCase{"MultipleChangedWhileSounding",
                     Concat({CarrierAlone(0), Freq(0, 4, 1083), On(0), Frames(2), Mul(0, 4, 2),
                             Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "2 ch0 off 69",
                      "2 ch0 on 81 127", "4 ch0 off 81", "5 end"}}));

// Silence where the chip is silent: both outputs off, no carrier that sounds.
INSTANTIATE_TEST_SUITE_P(
    Silence, FaithfulTable,
    ::testing::Values(
        // Muted mid-note the note ends; the outputs back while keyed start it again.
        FaithfulCase{"StereoOffAndBackOnMidNote",
                     Concat({Freq(0, 4, 1083), On(0), Frames(3), Stereo(0, 0x00), Frames(2),
                             Stereo(0, 0xC0), Frames(3), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "3 ch0 off 69",
                      "5 ch0 cc 10 63", "5 ch0 on 69 127", "8 ch0 off 69", "9 end"}},
        // Keyed while muted: the note starts only with the outputs, and the patch's marker with it.
        FaithfulCase{"KeyedWhileMuted",
                     Concat({Stereo(0, 0x00), Freq(0, 4, 1083), On(0), Frames(3), Stereo(0, 0x40),
                             Frames(3), Off(0), Frames(1), Stereo(0, 0x00), On(0), Off(0), Frames(2)}),
                     {"3 ch0 cc 10 95", "3 text patch 0", "3 ch0 program 0", "3 ch0 on 69 107",
                      "6 ch0 off 69", "9 end"}},
        // A carrier with attack rate 0 never sounds; with 31 again the next key-on does, a
        // patch of its own.
        FaithfulCase{"CarrierWithoutAttack",
                     Concat({CarrierAlone(0), Attack(0, 4, 0), Freq(0, 4, 1083), On(0), Frames(3),
                             Off(0), Attack(0, 4, 31), Frames(1), On(0), Frames(2), Off(0)}),
                     {"4 text patch 1", "4 ch0 program 1", "4 ch0 on 69 127", "6 ch0 off 69",
                      "7 end"}},
        FaithfulCase{"CarrierAtLevel127",
                     Concat({CarrierAlone(0), Level(0, 4, 127), Freq(0, 4, 1083), On(0), Frames(3),
                             Level(0, 4, 20), Frames(2), Off(0)}),
                     {"3 text patch 0", "3 ch0 program 0", "3 ch0 on 69 54", "5 ch0 off 69", "6 end"}},
        // Algorithm 7: operator 1 is the loudest carrier but has no attack; operators 2 and 3
        // (levels 20 and 30, 15 and 22.5 dB, in phase) add up to 11.9 dB: velocity 64.
        FaithfulCase{"VelocityFromTheCarriersThatSound",
                     Concat({Algorithm(0, 7), Level(0, 1, 10), Attack(0, 1, 0), Level(0, 2, 20),
                             Level(0, 3, 30), Level(0, 4, 127), Freq(0, 4, 1083), On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 64", "2 ch0 off 69", "3 end"}}));

// 1093 and 1073 are 69 +16.4 and -15.6 cents: bends of 8304 and 8086 at a range of 12
// semitones. Back at 1083 the bend (8195) has moved more than 1/64 semitone (11) from the last
// one sent, so it goes out too; the same value twice sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Bends, FaithfulTable,
    ::testing::Values(
        FaithfulCase{"Vibrato",
                     Concat({Freq(0, 4, 1083), On(0), Frames(1), Freq(0, 4, 1093), Frames(1),
                             Freq(0, 4, 1083), Frames(1), Freq(0, 4, 1073), Frames(1),
                             Freq(0, 4, 1073), Frames(1), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "1 ch0 bend 8304",
                      "2 ch0 bend 8195", "3 ch0 bend 8086", "5 ch0 off 69", "6 end"}},
        // A slide within the range stays one note: 644 is 60, 700 60 + 1.45 (9182), 760
        // 60 + 2.87 (10154), 800 60 + 3.76 (10760); 900 a frame later is 2 semitones on in one
        // frame, a jump: the next note, 66 - 0.2 (8056).
        FaithfulCase{"SlideWithinTheRange",
                     Concat({Freq(0, 4, 644), On(0), Frames(1), Freq(0, 4, 700), Frames(1),
                             Freq(0, 4, 760), Frames(1), Freq(0, 4, 800), Frames(1),
                             Freq(0, 4, 900), Frames(1), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 60 127", "1 ch0 bend 9182",
                      "2 ch0 bend 10154", "3 ch0 bend 10760", "4 ch0 off 60", "4 ch0 bend 8056",
                      "4 ch0 on 66 127", "5 ch0 off 66", "6 end"}},
        // A jump past the range is a new note: 644 in block 4 is 60, 700 in block 5 is 73.45.
        FaithfulCase{"JumpPastTheRange",
                     Concat({Freq(0, 4, 644), On(0), Frames(1), Freq(0, 5, 700), Frames(1), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 60 127", "1 ch0 off 60",
                      "1 ch0 bend 8499", "1 ch0 on 73 127", "2 ch0 off 73", "3 end"}},
        // The next key-on starts from the bend the new note needs.
        FaithfulCase{"KeyOnResetsTheBend",
                     Concat({Freq(0, 4, 1083), On(0), Frames(1), Freq(0, 4, 1093), Frames(1),
                             Off(0), Frames(1), On(0), Freq(0, 4, 1083), Frames(1), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "1 ch0 bend 8304",
                      "2 ch0 off 69", "3 ch0 bend 8195", "3 ch0 on 69 127", "4 ch0 off 69",
                      "5 end"}},
        FaithfulCase{"WithoutBendsTheKeyOnPitchStays",
                     Concat({Freq(0, 4, 644), On(0), Frames(1), Freq(0, 4, 900), Frames(1),
                             Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 60 127", "2 ch0 off 60",
                      "3 end"},
                     Without(&FaithfulOptions::bends)}));

// Algorithm 7: all four operators are carriers, their amplitudes add up. At TL 40, 10, 30 and
// 50 that is 5.3 dB, velocity 93; operator 2 falling to TL 12 and 20 is Expression 119 and 94
// of that, and a note at TL 20 is velocity 69. Algorithm 4: operators 2 and 4 (TL 20 and 30).
INSTANTIATE_TEST_SUITE_P(
    Levels, FaithfulTable,
    ::testing::Values(
        FaithfulCase{"Fade",
                     Concat({Reg(0, 0xB0, 7), Level(0, 1, 40), Level(0, 2, 10), Level(0, 3, 30),
                             Level(0, 4, 50), Freq(0, 4, 1083), On(0), Frames(1), Level(0, 2, 12),
                             Frames(1), Level(0, 2, 12), Frames(1), Level(0, 2, 20), Frames(1),
                             Off(0), Frames(1), On(0), Frames(1), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 93", "1 ch0 cc 11 119",
                      "3 ch0 cc 11 94", "4 ch0 off 69", "5 ch0 cc 11 127", "5 ch0 on 69 69",
                      "6 ch0 off 69", "7 end"}},
        // Operator 1 (a modulator in algorithm 4) is loud, but the carriers 2 and 4 set the
        // level: taking it down moves the level only by what its modulation did (2 dB).
        FaithfulCase{"OnlyCarriersCount",
                     Concat({Reg(0, 0xB0, 4), Level(0, 1, 0), Level(0, 2, 20), Level(0, 3, 0),
                             Level(0, 4, 30), Freq(0, 4, 1083), On(0), Frames(1), Level(0, 1, 90),
                             Frames(1), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 65", "1 ch0 cc 11 113",
                      "2 ch0 off 69", "3 end"}},
        // Operator 1 on feedback 7 over three carriers in phase: the feedback sweeps their phase
        // unevenly and they sound 7 dB down, though their levels sum to full.
        FaithfulCase{"HeavyFeedbackIsQuieter",
                     Concat({Reg(0, 0xB0, 7 << 3 | 5), Level(0, 1, 24), Level(0, 2, 12), Level(0, 3, 12),
                             Level(0, 4, 12), Freq(0, 4, 1083), On(0), Frames(2), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 87", "2 ch0 off 69", "3 end"}},
        FaithfulCase{"WithoutLevelsVelocityIs127",
                     Concat({Level(0, 4, 40), Freq(0, 4, 1083), On(0), Frames(1), Level(0, 4, 60),
                             Frames(1), Off(0)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "2 ch0 off 69",
                      "3 end"},
                     Without(&FaithfulOptions::levels)}));

// Operator 4's envelope registers, the rest of a patch as CarrierAlone leaves it.
Log Envelope(int ch, int decay, int sustainRate, int sustainLevel, int release, int ssgEg = 0)
{
    return Concat({OpReg(ch, 0x60, 4, decay), OpReg(ch, 0x70, 4, sustainRate),
                   OpReg(ch, 0x80, 4, sustainLevel << 4 | release), OpReg(ch, 0x90, 4, ssgEg)});
}

// The notes alone of a log's voices: "TICK on|off NOTE".
Rows Notes(const Log& log)
{
    Rows notes;
    for (const std::string& row : Voices(log)) {
        if (row.find(" on ") != std::string::npos || row.find(" off ") != std::string::npos) notes.push_back(row);
    }
    return notes;
}

// A note sounds as long as the chip's envelope keeps it within 48 dB of its level. At the NTSC
// clock an envelope takes 296 steps a frame; a decay at effective rate r adds (4 + r % 4) x
// 2^(r / 4 - 14) of 1024 steps of 0.094 dB each a step. The effective rate is twice the
// register's (the release rate R counting as 2R + 1) plus the key's scaling, 2 for A4.
TEST(FaithfulEnvelopes, ANoteEndsWhereTheChipsSoundEnds)
{
    const Log tone = Concat({CarrierAlone(0), Freq(0, 4, 1083)});
    const struct {
        const char* what;
        Log log;
        Rows notes;
    } cases[] = {
        // First decay rate 16 (effective 34) towards sustain level 15: 2.6 dB a frame, past
        // 48 dB in the 19th frame, long before the key-off.
        {"decays to silence while keyed",
         Concat({tone, Envelope(0, 16, 0, 15, 15), On(0), Frames(100), Off(0), Frames(10)}),
         {"0 ch0 on 69 127", "18 ch0 off 69"}},
        // Release rate 8 (effective 36): 3.5 dB a frame from the key-off at frame 10.
        {"a slow release outlasts its key-off",
         Concat({tone, Envelope(0, 0, 0, 0, 8), On(0), Frames(10), Off(0), Frames(60)}),
         {"0 ch0 on 69 127", "23 ch0 off 69"}},
        // The quickest release ends the note at its key-off.
        {"the quickest release ends at the key-off",
         Concat({tone, Envelope(0, 0, 0, 0, 15), On(0), Frames(10), Off(0), Frames(60)}),
         {"0 ch0 on 69 127", "10 ch0 off 69"}},
        // The same decay with SSG-EG repeating: 48 dB down, it starts again, all the time keyed.
        {"an SSG-EG envelope that repeats keeps sounding",
         Concat({tone, Envelope(0, 16, 0, 15, 15, 0x08), On(0), Frames(100), Off(0), Frames(10)}),
         {"0 ch0 on 69 127", "100 ch0 off 69"}},
        // Attack rate 8 (effective 18): the sound comes up from silence slowly (a tenth of what
        // is left a frame), and the note starts where it is within 48 dB, in the 7th frame.
        {"a slow attack starts where it is heard",
         Concat({tone, Attack(0, 4, 8), Envelope(0, 0, 0, 0, 15), On(0), Frames(40), Off(0), Frames(2)}),
         {"6 ch0 on 69 127", "40 ch0 off 69"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Notes(c.log), c.notes) << c.what;
}

TEST(FaithfulEnvelopes, AFadingNoteFollowsItsEnvelopeWithExpression)
{
    const Log log = Concat({CarrierAlone(0), Freq(0, 4, 1083), Envelope(0, 16, 0, 15, 15), On(0),
                            Frames(100), Off(0)});
    std::vector<int> expression;
    for (const std::string& row : Voices(log)) {
        if (row.find(" cc 11 ") != std::string::npos) expression.push_back(std::stoi(row.substr(row.rfind(' '))));
    }
    // Falling 2.6 dB a frame: Expression steps down on every frame, to 48 dB below (8).
    ASSERT_GE(expression.size(), 17u);
    EXPECT_TRUE(std::is_sorted(expression.rbegin(), expression.rend()));
    EXPECT_LE(expression.back(), 12);
}

// Four carriers at level 20 (15 dB) add up to 12 dB more than one: velocity 107 against 54.
TEST(FaithfulEnvelopes, FourCarriersAreLouderThanOne)
{
    const auto velocity = [](int carriers) {
        Log log = Concat({Algorithm(0, 7), Freq(0, 4, 1083)});
        for (int op = 1; op <= 4; ++op) log = Concat({log, Level(0, op, op <= carriers ? 20 : 127)});
        const Rows notes = Notes(Concat({log, On(0), Frames(2), Off(0)}));
        return notes.empty() ? std::string() : notes.front();
    };
    EXPECT_EQ(velocity(1), "0 ch0 on 69 54");
    EXPECT_EQ(velocity(4), "0 ch0 on 69 107");
}

// Operator 1's multiplier (0x30) is timbre; the carrier's level (operator 4 in algorithm 0) is
// not. A multiple never written is 1, so writing 1 keeps the patch; 2 on a modulator over a
// carrier at 1 keeps the pitch.
INSTANTIATE_TEST_SUITE_P(
    Patches, FaithfulTable,
    ::testing::Values(
        FaithfulCase{"TwoPatchesNumberedByFirstUse",
                     Concat({Freq(0, 4, 1083), Freq(1, 4, 1083), On(0), Frames(1), Off(0),
                             Reg(0, 0x30, 0x02), On(0), Frames(1), Off(0), Reg(0, 0x30, 0x01),
                             Level(0, 4, 8), On(0), Frames(1), Off(0), Reg(1, 0x30, 0x02), On(1),
                             Frames(1), Off(1)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "1 ch0 off 69",
                      "1 text patch 1", "1 ch0 program 1", "1 ch0 on 69 127", "2 ch0 off 69",
                      "2 ch0 program 0", "2 ch0 on 69 90", "3 ch0 off 69", "5 end",
                      // channel 2 takes patch 1, already known: no marker
                      "3 ch1 program 1", "3 ch1 on 69 127", "4 ch1 off 69", "5 end"}},
        FaithfulCase{"WithoutPatchesNoPrograms",
                     Concat({Freq(0, 4, 1083), On(0), Frames(1), Off(0)}),
                     {"0 ch0 on 69 127", "1 ch0 off 69", "2 end"},
                     Without(&FaithfulOptions::patches)}));

// ---- The General MIDI program a patch's sound suggests ----

struct Operator {
    int mul = 1;
    int tl = 127; // silent unless given
    int ar = 31;
    int d1r = 0;
    int d2r = 0;
    int sl = 0;
    int rr = 0;
};

struct ProgramCase {
    const char* name;
    int algorithm;
    int feedback;
    std::array<Operator, 4> ops;
    int block; // notes of F-number 1083 (A) in this block: block 4 is note 69
    int program;
    int frames = 30; // each note's, at 60 frames a second: 0.5 s
    int notes = 0;   // else four notes of one pitch: this many, each a semitone above the last
    int toneFrames = 0; // else each note's F-number goes to 0 after this many of its frames
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

// The patch's registers on channel 1, then four notes of it.
Log PatchNotes(const ProgramCase& c)
{
    Log log = Algorithm(0, c.feedback << 3 | c.algorithm);
    for (int op = 1; op <= 4; ++op) {
        const Operator& o = c.ops[static_cast<std::size_t>(op - 1)];
        log = Concat({log, Mul(0, op, o.mul), Level(0, op, o.tl), Attack(0, op, o.ar),
                      OpReg(0, 0x60, op, o.d1r), OpReg(0, 0x70, op, o.d2r),
                      OpReg(0, 0x80, op, o.sl << 4 | o.rr)});
    }
    const int count = c.notes > 0 ? c.notes : 4;
    for (int n = 0; n < count; ++n) {
        const double semitones = c.notes > 0 ? n : 0;
        const auto fnum = static_cast<int>(std::lround(1083 * std::exp2(semitones / 12)));
        // A driver's hit: the tone a frame or two, then the F-number at 0 until the key-off.
        const Log keyed = c.toneFrames > 0 ? Concat({Frames(static_cast<std::size_t>(c.toneFrames)), Freq(0, c.block, 0),
                                                     Frames(static_cast<std::size_t>(c.frames - c.toneFrames))})
                                           : Frames(static_cast<std::size_t>(c.frames));
        log = Concat({log, Freq(0, c.block, fnum), On(0), keyed, Off(0), Frames(1)});
    }
    return log;
}

// The programs of a file's Program Changes, in order.
std::vector<int> ProgramsOf(const Bytes& file)
{
    std::vector<int> programs;
    for (const Rows& track : ReadTracks(file)) {
        for (const std::string& row : track) {
            const auto at = row.find(" program ");
            if (at != std::string::npos) programs.push_back(std::stoi(row.substr(at + 9)));
        }
    }
    return programs;
}

class ProgramTable : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramTable, GivesTheProgram)
{
    EXPECT_EQ(ProgramsOf(Convert(PatchNotes(GetParam()))), std::vector<int>{GetParam().program});
}

// A carrier that falls 30 dB in 0.29 s (first decay 14 to sustain level 15), in 1.15 s (10),
// 0.14 s (16), never (0). Attack 12 rises in 0.13 s, 8 in 0.53 s; release 8 falls 30 dB in
// 0.1 s, 2 in 6.5 s. Loud modulators make it bright: 1 each at level 0.
constexpr Operator kPlucked{1, 0, 31, 14, 0, 15, 8};
constexpr Operator kStruck{1, 0, 31, 10, 0, 15, 8};
constexpr Operator kTapped{1, 0, 31, 16, 0, 15, 8};
constexpr Operator kHeld{1, 0, 31, 0, 0, 0, 8};
constexpr Operator kBowed{1, 0, 12, 0, 0, 0, 8};
constexpr Operator kSwelling{1, 0, 8, 0, 0, 0, 2};
constexpr Operator kSilent{};
constexpr Operator Modulator(int tl, int mul = 1) { return {mul, tl, 31, 0, 0, 0, 0}; }

// The program of each family as the soundfont plays it at the written pitch (Programs.cpp):
// where the family's own program sounds an octave or more away, another of the family; where its
// attack is slow and the notes short (5 frames), a quick one.
INSTANTIATE_TEST_SUITE_P(
    Families, ProgramTable,
    ::testing::Values(
        // Algorithm 0 with operator 3 modulating the carrier 4; block 2 plays note 45.
        ProgramCase{"PluckedBass", 0, 0, {kSilent, kSilent, Modulator(0x30), kPlucked}, 2, 33},
        ProgramCase{"PickedBass", 0, 3, {kSilent, kSilent, Modulator(0), kPlucked}, 2, 34},
        ProgramCase{"SynthBass", 0, 0, {kSilent, kSilent, Modulator(0x30), kHeld}, 2, 38},
        // Synth Bass 2 swells on its low notes, heard as notes of their own: Synth Bass 1.
        ProgramCase{"BrightSynthBassIsSynthBass1", 0, 0, {kSilent, kSilent, Modulator(0), kHeld}, 2, 38},
        ProgramCase{"Piano", 0, 0, {kSilent, kSilent, Modulator(0x20), kStruck}, 4, 0},
        // Algorithm 4: 1 > 2 and 3 > 4, two carriers.
        ProgramCase{"ElectricPiano", 4, 0, {Modulator(0x20), kStruck, Modulator(0x38), kStruck}, 4, 4},
        // A modulator at 7 over a carrier at 2: 3.5 times, a bell. Up high a Celesta: the
        // Glockenspiel sounds two octaves and more above the note.
        ProgramCase{"BellUpHighIsCelesta", 4, 0, {Modulator(0x20, 7), {2, 0, 31, 10, 0, 15, 8}, kSilent, kSilent}, 5, 8},
        ProgramCase{"Vibraphone", 4, 0, {Modulator(0x20, 7), {2, 0, 31, 10, 0, 15, 8}, kSilent, kSilent}, 4, 11},
        ProgramCase{"Marimba", 4, 0, {Modulator(0x20, 3), {2, 0, 31, 16, 0, 15, 8}, kSilent, kSilent}, 4, 12},
        ProgramCase{"Xylophone", 4, 0, {Modulator(0x10, 14), kTapped, kSilent, kSilent}, 5, 13},
        ProgramCase{"NylonGuitar", 0, 0, {kSilent, kSilent, Modulator(0x30), kPlucked}, 4, 24},
        ProgramCase{"SteelGuitar", 0, 2, {kSilent, kSilent, Modulator(0x10), kPlucked}, 4, 25},
        // Algorithm 7: four carriers. The Drawbar Organ sounds two octaves low, the Rock Organ
        // one.
        ProgramCase{"OrganIsReedOrgan", 7, 0, {kHeld, kHeld, kHeld, kHeld}, 4, 20},
        ProgramCase{"RockOrganIsTangoAccordion", 7, 5, {kHeld, kHeld, kHeld, kHeld}, 4, 23},
        ProgramCase{"Strings", 0, 0, {kSilent, kSilent, Modulator(0x20), kBowed}, 4, 48},
        ProgramCase{"ShortStringsArePizzicato", 0, 0, {kSilent, kSilent, Modulator(0x20), kBowed}, 4, 45, 5},
        ProgramCase{"Pad", 0, 0, {kSilent, kSilent, Modulator(0x20), kSwelling}, 4, 89},
        ProgramCase{"ShortPadIsNewAge", 0, 0, {kSilent, kSilent, Modulator(0x20), kSwelling}, 4, 88, 5},
        // All three modulators of algorithm 0 loud: brass (Synth Brass: the Brass Section sounds
        // a twelfth up), and a lead up high.
        ProgramCase{"BrassIsSynthBrass", 0, 0, {Modulator(0x10), Modulator(0x20), Modulator(0x18), kHeld}, 3, 62},
        // Short notes: the Synth Brass swells and wavers while held, heard as notes of its own.
        ProgramCase{"ShortBrassIsCharang", 0, 0, {Modulator(0x10), Modulator(0x20), Modulator(0x18), kHeld}, 3, 84, 5},
        ProgramCase{"SawtoothLead", 0, 0, {Modulator(0x10), Modulator(0x20), Modulator(0x18), kHeld}, 5, 81},
        ProgramCase{"ShortLeadIsCharang", 0, 0, {Modulator(0x10), Modulator(0x20), Modulator(0x18), kHeld}, 5, 84, 5},
        // Keyed for half a second, but at F-number 0 after three frames: its notes are short;
        // after one, each is a hit, a drum's.
        ProgramCase{"LeadCutByFnumZeroIsCharang", 0, 0, {Modulator(0x10), Modulator(0x20), Modulator(0x18), kHeld}, 5, 84, 30, 0, 3},
        ProgramCase{"LeadOfOneFrameHitsIsSynthDrum", 0, 0, {Modulator(0x10), Modulator(0x20), Modulator(0x18), kHeld}, 5, 118, 30, 0, 1},
        // Reeds: the Tenor Sax sounds an octave up on low notes, the Oboe off and slow up high.
        ProgramCase{"LowReedIsAltoSax", 0, 0, {kSilent, kSilent, Modulator(0x08), kHeld}, 3, 65},
        ProgramCase{"AltoSax", 0, 0, {kSilent, kSilent, Modulator(0x08), kHeld}, 4, 65},
        ProgramCase{"HighReedIsSopranoSax", 0, 0, {kSilent, kSilent, Modulator(0x08), kHeld}, 5, 64},
        ProgramCase{"ShortReedIsSopranoSax", 0, 0, {kSilent, kSilent, Modulator(0x08), kHeld}, 4, 64, 5},
        ProgramCase{"CalliopeLead", 0, 0, {kSilent, kSilent, Modulator(0x30), kHeld}, 5, 82},
        // Feedback 7 and a modulator at 7 over a carrier at 2 that dies away: a driver's drum.
        ProgramCase{"FmDrumIsSynthDrum", 4, 7, {Modulator(0x20, 7), {2, 0, 31, 14, 0, 15, 8}, kSilent, kSilent}, 3, 118},
        // Held, but struck for a few frames at a time: a drum too; with little feedback, a bell.
        ProgramCase{"ShortHeldFmDrumIsSynthDrum", 4, 6, {Modulator(0x20, 7), {2, 0, 31, 0, 0, 0, 8}, kSilent, kSilent}, 5, 118, 5},
        // A kick and toms of one patch are a handful of pitches; a melody of it is no drum.
        ProgramCase{"FmDrumOfSixPitchesIsSynthDrum", 4, 7, {Modulator(0x20, 7), {2, 0, 31, 14, 0, 15, 8}, kSilent, kSilent}, 3, 118, 30, 6},
        ProgramCase{"FmDrumPlayingAMelodyIsNoDrum", 4, 7, {Modulator(0x20, 7), {2, 0, 31, 14, 0, 15, 8}, kSilent, kSilent}, 3, 12, 30, 7},
        ProgramCase{"BellWithoutFeedbackIsNoDrum", 4, 3, {Modulator(0x20, 7), {2, 0, 31, 14, 0, 15, 8}, kSilent, kSilent}, 3, 12},
        ProgramCase{"SoftLowOrganIsReedOrgan", 0, 0, {kSilent, kSilent, Modulator(0x30), kHeld}, 3, 20}));

TEST(Programs, NeverPercussionOrSoundEffectsForAnFmPatch)
{
    // Random patches, in every range: no program from 112 on but the Synth Drum (118), for a
    // drum (feedback 6 or more, a bell, struck or its notes short); none the soundfont plays an octave
    // or more from the written pitch (9, 16-18, 61, 66, 68; bench/programs.py) or that swells on
    // every low note (39), and for short notes none whose attack takes 100 ms or more (48, 81,
    // 89) or whose held sound is heard starting notes of its own (62, 65).
    constexpr int kOffPitch[] = {9, 16, 17, 18, 39, 61, 66, 68};
    constexpr int kSlow[] = {48, 81, 89, 62, 65};
    std::mt19937 random(17);
    for (int i = 0; i < 5000; ++i) {
        FmChip::PatchBytes patch{};
        for (std::uint8_t& byte : patch) byte = static_cast<std::uint8_t>(random());
        const bool shortNotes = i % 2 == 0;
        const int program = ProgramForPatch(patch, static_cast<double>(random() % 128), shortNotes);
        ASSERT_GE(program, 0);
        if (program == kSynthDrumProgram) {
            const PatchSound sound = SoundOf(patch);
            ASSERT_GE(sound.feedback, 6);
            ASSERT_TRUE(sound.bell);
            continue;
        }
        ASSERT_LT(program, 112);
        ASSERT_EQ(std::count(std::begin(kOffPitch), std::end(kOffPitch), program), 0) << program;
        if (shortNotes) {
            ASSERT_EQ(std::count(std::begin(kSlow), std::end(kSlow), program), 0) << program;
        }
    }
}

TEST(Programs, ByHandOnePatchTheOthersByTheirSound)
{
    // Patch 0 is the plucked bass (33), patch 1 the organ (20); by hand patch 1 is 40 (Violin).
    const Log log = Concat({PatchNotes({"", 0, 0, {kSilent, kSilent, Modulator(0x30), kPlucked}, 2, 0}),
                            PatchNotes({"", 7, 0, {kHeld, kHeld, kHeld, kHeld}, 4, 0})});
    EXPECT_EQ(ProgramsOf(Convert(log)), (std::vector<int>{33, 20}));
    FaithfulOptions byHand;
    byHand.programs[1] = 40;
    EXPECT_EQ(ProgramsOf(Convert(log, byHand)), (std::vector<int>{33, 40}));
    // Patch 0 set to 16 too: one program for both, so one Program Change; the markers stay.
    byHand.programs[0] = 16;
    byHand.programs[1] = 16;
    const Bytes file = Convert(log, byHand);
    EXPECT_EQ(ProgramsOf(file), (std::vector<int>{16}));
    const auto tracks = ReadTracks(file);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(std::count_if(tracks[1].begin(), tracks[1].end(),
                            [](const std::string& row) { return row.find("text patch") != std::string::npos; }),
              2);
    // At 7 ticks a frame as well, every event still on a frame.
    byHand.bpm = 140;
    const Bytes fractional = Convert(log, byHand);
    EXPECT_EQ(ProgramsOf(fractional), (std::vector<int>{16}));
    for (const Rows& track : ReadTracks(fractional)) {
        for (const std::string& row : track) EXPECT_EQ(std::stoul(row) % 7, 0u) << row;
    }
    EXPECT_EQ(ReadTracks(fractional)[1].size(), tracks[1].size());
}

TEST(Programs, PsgSquareWavesAreSquareLead)
{
    // PSG tone 1 at full level, two notes: one Program Change, 80, before the first.
    const Log log = Hex("03 8E 03 0F 03 90 00 00 03 9F 00 03 90 00 00 03 9F 00");
    const auto tracks = ReadTracks(Convert(log));
    ASSERT_EQ(tracks.size(), 2u);
    ASSERT_GE(tracks[1].size(), 8u);
    EXPECT_EQ(tracks[1][0], "0 name PSG 1");
    EXPECT_EQ(ProgramsOf(Convert(log)), std::vector<int>{80});
    EXPECT_EQ(ProgramsOf(Convert(log, Without(&FaithfulOptions::patches))), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    NoJunk, FaithfulTable,
    ::testing::Values(
        // A key-off for a silent voice sends nothing; neither does a key-on of a keyed voice.
        FaithfulCase{"KeysThatChangeNothing",
                     Concat({Freq(0, 4, 1083), Off(0), Frames(1), On(0), Frames(1), On(0),
                             Frames(1), Off(0), Frames(1), Off(0)}),
                     {"1 text patch 0", "1 ch0 program 0", "1 ch0 on 69 127", "3 ch0 off 69",
                      "5 end"}},
        // Off and on within one frame restarts the note; on and off within one frame is a note
        // of one frame, not of none.
        FaithfulCase{"RetriggerAndBlip",
                     Concat({Freq(0, 4, 1083), On(0), Frames(2), Off(0), On(0), Frames(2), Off(0),
                             Frames(2), On(0), Off(0), Frames(3)}),
                     {"0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "2 ch0 off 69",
                      "2 ch0 on 69 127", "4 ch0 off 69", "6 ch0 on 69 127", "7 ch0 off 69",
                      "9 end"}},
        // Only operator 1 keyed, a modulator in algorithm 0: silent. Operator 4 alone sounds.
        FaithfulCase{"OnlyKeyedCarriersSound",
                     Concat({Freq(0, 4, 1083), Key(0, 0x10), Frames(1), Key(0, 0x80), Frames(1),
                             Off(0)}),
                     {"1 text patch 0", "1 ch0 program 0", "1 ch0 on 69 127", "2 ch0 off 69",
                      "3 end"}},
        // Pan as the plain conversion maps it, sent only when it changes. On one output the
        // channel gives half the power it gives on both: 3 dB down, Expression 107 of the note
        // and the next note's velocity 107.
        FaithfulCase{"PanOnChange",
                     Concat({Reg(0, 0xB4, 0xC0), Freq(0, 4, 1083), On(0), Frames(1),
                             Reg(0, 0xB4, 0xC0), Frames(1), Reg(0, 0xB4, 0x80), Frames(1),
                             Reg(0, 0xB4, 0x00), Frames(1), Reg(0, 0xB4, 0x40), Frames(1), Off(0)}),
                     {"0 ch0 cc 10 63", "0 text patch 0", "0 ch0 program 0", "0 ch0 on 69 127",
                      // stereo 0x00 mutes the channel; the right output brings it back
                      "2 ch0 cc 10 31", "2 ch0 cc 11 107", "3 ch0 off 69", "4 ch0 cc 10 95",
                      "4 ch0 cc 11 127", "4 ch0 on 69 107", "5 ch0 off 69", "6 end"}},
        // Writes after the last frame marker still sound for a frame.
        FaithfulCase{"WritesAfterTheLastFrame",
                     Concat({Frames(3), Freq(0, 4, 1083), On(0)}),
                     {"3 text patch 0", "3 ch0 program 0", "3 ch0 on 69 127", "4 ch0 off 69",
                      "4 end"}}));

TEST(Faithful, FirstTrackHoldsTempoAndTheHeadersText)
{
    SongInfo song;
    song.title = "Green Hill";
    song.game = "Some Game";
    song.copyright = "(c) 1991";
    song.loopFrame = 3; // after three frames
    const Bytes file =
        ConvertCommandsFaithful(Concat({Freq(0, 4, 1083), On(0), Frames(5)}), &song, {});
    ASSERT_GE(file.size(), 14u);
    EXPECT_EQ(file[12] << 8 | file[13], 30); // one tick a frame
    const auto tracks = ReadTracks(file);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0], (Rows{"0 name Green Hill", "0 text game: Some Game", "0 copyright (c) 1991",
                               "0 tempo 500000", "0 meter 4/4 24 8", "3 marker loop start", "5 end"}));
}

TEST(Faithful, ALoopStartMarkedOnlyWithinTheSong)
{
    // Five frames: a loop at frame 4 lies within, one at 5 or later past the end.
    for (const auto& [loop, marked] : {std::pair{4u, true}, {5u, false}, {100u, false}}) {
        SongInfo song;
        song.loopFrame = loop;
        const auto tracks =
            ReadTracks(ConvertCommandsFaithful(Concat({Freq(0, 4, 1083), On(0), Frames(5)}), &song, {}));
        ASSERT_FALSE(tracks.empty());
        const Rows expected = marked ? Rows{"0 tempo 500000", "0 meter 4/4 24 8", "4 marker loop start", "5 end"}
                                     : Rows{"0 tempo 500000", "0 meter 4/4 24 8", "5 end"};
        EXPECT_EQ(tracks[0], expected) << loop;
    }
}

// Zeros handed to a listener a megabyte at a time, so the log is never in memory.
void FeedSilence(FaithfulListener& listener, std::uint64_t frames)
{
    const Log zeros(1 << 20, 0);
    for (; frames >= zeros.size(); frames -= zeros.size()) EXPECT_EQ(listener.Feed(zeros), 0u);
    listener.Feed(ByteView(zeros).first(static_cast<std::size_t>(frames)));
}

TEST(Faithful, ASilenceLongerThanADeltaTimeEndsTheTracksAtTheLongestDelta)
{
    // 300 MB of frame bytes after the last note, with a loop start in the silence; then a note
    // held through a silence as long.
    constexpr std::uint64_t kSilence = 300'000'000;
    constexpr std::uint32_t kLongest = 0x0FFFFFFF;
    {
        FaithfulListener listener(ResolveOptions({}));
        listener.Feed(Concat({Freq(0, 4, 1083), On(0), Frames(2), Off(0), Frames(1)}));
        FeedSilence(listener, kSilence);
        listener.Finish({});
        SongInfo song;
        song.loopFrame = 10;
        const auto tracks = ReadTracks(AssembleFaithfulFile(listener, song, {}));
        ASSERT_EQ(tracks.size(), 2u);
        EXPECT_EQ(tracks[0], (Rows{"0 tempo 500000", "0 meter 4/4 24 8", "10 marker loop start",
                                   std::to_string(10 + kLongest) + " end"}));
        ASSERT_GE(tracks[1].size(), 3u);
        EXPECT_EQ(tracks[1].end()[-2], "2 ch0 off 69");
        EXPECT_EQ(tracks[1].back(), std::to_string(2 + kLongest) + " end");
    }
    {
        FaithfulListener listener(ResolveOptions({}));
        listener.Feed(Concat({Freq(0, 4, 1083), On(0), Frames(1)}));
        FeedSilence(listener, kSilence);
        listener.Finish({});
        const auto tracks = ReadTracks(AssembleFaithfulFile(listener, {}, {}));
        ASSERT_EQ(tracks.size(), 2u);
        EXPECT_EQ(tracks[0], (Rows{"0 tempo 500000", "0 meter 4/4 24 8", std::to_string(kLongest) + " end"}));
        // The held note ends where a delta-time runs out; the track goes on to the song's end.
        EXPECT_EQ(tracks[1].end()[-2], std::to_string(kLongest) + " ch0 off 69");
        EXPECT_EQ(tracks[1].back(), std::to_string(kSilence + 1) + " end");
    }
}

TEST(Faithful, AGapLongerThanADeltaTimeBeforeANoteFailsAsPlainDoes)
{
    FaithfulListener listener(ResolveOptions({}));
    listener.Feed(Concat({Freq(0, 4, 1083), On(0), Frames(1), Off(0)}));
    FeedSilence(listener, 300'000'000);
    try {
        listener.Finish(Concat({On(0), Frames(1)}));
        ADD_FAILURE() << "no error";
    } catch (const VorlaneError& error) {
        EXPECT_EQ(error.code(), ErrorCode::GapTooLong);
    }
}

// Notes on channel 1 at the frames nearest to each beat of `beat` frames, `beats` of them, a
// chord on every fourth; then `tail` frames.
Log NotesOnTheBeat(double beat, int beats, std::size_t tail = 1)
{
    Log log = Concat({Freq(0, 4, 1083), Freq(1, 4, 910), Freq(2, 4, 1147)});
    std::size_t frame = 0;
    for (int b = 0; b <= beats; ++b) {
        const auto at = static_cast<std::size_t>(std::lround(b * beat));
        log = Concat({log, Frames(at - frame), b % 4 == 0 ? Concat({On(1), On(2)}) : Log{}, On(0),
                      Frames(2), Off(0), Off(1), Off(2)});
        frame = at + 2;
    }
    return Concat({log, Frames(tail)});
}

TEST(Faithful, AFractionalBeatIsSeveralTicksAFrameAndItsNotesOnTheBeat)
{
    // 140 bpm, 25.71 frames a beat: 7 ticks a frame and 180 a beat. The driver rounded each beat
    // to its nearest frame; its notes go back on the beat, the rest stays on frames.
    TempoGrid grid;
    const Bytes file = ConvertCommandsFaithful(NotesOnTheBeat(3600.0 / 140, 64), nullptr, {}, {}, &grid);
    EXPECT_EQ(grid.division, 180);
    EXPECT_EQ(grid.ticksPerFrame, 7);
    EXPECT_TRUE(grid.estimated);
    ASSERT_GE(file.size(), 14u);
    EXPECT_EQ(file[12] << 8 | file[13], 180);
    const auto tracks = ReadTracks(file);
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks[0][0], "0 tempo 428571");
    // The fifth beat is at frame 103 (102.86): on the grid at 4 x 180; its note off two frames
    // later stays on its frame.
    const Rows& fm1 = tracks[1];
    EXPECT_NE(std::find(fm1.begin(), fm1.end(), std::to_string(4 * 180) + " ch0 on 69 127"), fm1.end());
    EXPECT_NE(std::find(fm1.begin(), fm1.end(), std::to_string(105 * 7) + " ch0 off 69"), fm1.end());
    for (const Rows& track : tracks) {
        for (const std::string& row : track) {
            if (row.find(" on ") != std::string::npos) {
                EXPECT_EQ(std::stoul(row) % 180, 0u) << row;
            } else if (row.find(" off ") != std::string::npos) {
                EXPECT_EQ(std::stoul(row) % 7, 0u) << row;
            }
        }
    }
}

TEST(Faithful, AWaltzIsInThreeFour)
{
    // 16 bars of oom-pah-pah at 28 frames a beat: a bass note on one, a softer chord on two and
    // three.
    Log log = Concat({Freq(0, 2, 1083), Freq(1, 4, 910), Freq(2, 4, 1147), Level(1, 4, 20), Level(2, 4, 20)});
    for (int bar = 0; bar < 16; ++bar) {
        log = Concat({log, On(0), Frames(20), Off(0), Frames(8)});
        for (int b = 0; b < 2; ++b) log = Concat({log, On(1), On(2), Frames(10), Off(1), Off(2), Frames(18)});
    }
    TempoGrid grid;
    const auto tracks = ReadTracks(ConvertCommandsFaithful(log, nullptr, {}, {}, &grid));
    EXPECT_EQ(grid.division, 28);
    ASSERT_FALSE(tracks.empty());
    ASSERT_GE(tracks[0].size(), 2u);
    EXPECT_EQ(tracks[0][0], "0 tempo 466667");
    EXPECT_EQ(tracks[0][1], "0 meter 3/4 24 8");
    // The same song in 4/4: a chord on two, three and four.
    Log four = Concat({Freq(0, 2, 1083), Freq(1, 4, 910), Freq(2, 4, 1147), Level(1, 4, 20), Level(2, 4, 20)});
    for (int bar = 0; bar < 12; ++bar) {
        four = Concat({four, On(0), Frames(20), Off(0), Frames(8)});
        for (int b = 0; b < 3; ++b) four = Concat({four, On(1), On(2), Frames(10), Off(1), Off(2), Frames(18)});
    }
    const auto fourTracks = ReadTracks(ConvertCommandsFaithful(four, nullptr, {}));
    ASSERT_FALSE(fourTracks.empty());
    ASSERT_GE(fourTracks[0].size(), 2u);
    EXPECT_EQ(fourTracks[0][1], "0 meter 4/4 24 8");
}

TEST(Faithful, ASlideOfSevenSemitonesInTenFramesIsOneNote)
{
    // From 60 to 67 in ten frames, without a key-off: one note, bent to where it arrives. Seven
    // semitones in one frame are a jump: a second note.
    for (const int steps : {10, 1}) {
        Log log = Concat({Freq(0, 4, 644), On(0), Frames(1)});
        for (int step = 1; step <= steps; ++step) {
            const double pitch = 7.0 * step / steps;
            log = Concat({log, Freq(0, 4, static_cast<int>(std::lround(644 * std::exp2(pitch / 12)))), Frames(1)});
        }
        log = Concat({log, Off(0), Frames(1)});
        FaithfulOptions atFrames;
        atFrames.bpm = 120;
        const auto tracks = ReadTracks(Convert(log, atFrames));
        ASSERT_EQ(tracks.size(), 2u);
        std::vector<int> notes;
        int lastBend = 8192;
        for (const std::string& row : tracks[1]) {
            if (const auto on = row.find(" on "); on != std::string::npos) notes.push_back(std::stoi(row.substr(on + 4)));
            if (const auto bend = row.find(" bend "); bend != std::string::npos) lastBend = std::stoi(row.substr(bend + 6));
        }
        if (steps == 10) {
            EXPECT_EQ(notes, std::vector<int>{60});
            EXPECT_NEAR(60 + (lastBend - 8192) / 8192.0 * 12, 67.0, 0.05);
        } else {
            EXPECT_EQ(notes, (std::vector<int>{60, 67}));
        }
    }
}

TEST(Faithful, AWaltzKeepsItsTempoAndMeter)
{
    // 24 bars of a waltz rounded to frames: a loud bass on one, softer chords on two and three,
    // a melody in eighths now and then. 3/4 at its tempo (or half or twice it), not 4/4 at two
    // thirds of it.
    for (const double bpm : {120.0, 125.0, 150.0}) {
        const double beat = 3600.0 / bpm;
        Log log = Concat({Freq(0, 2, 1083), Freq(1, 4, 910), Freq(2, 4, 1147), Freq(4, 5, 1083),
                          Level(1, 4, 20), Level(2, 4, 20), Level(4, 4, 12)});
        std::size_t frame = 0;
        const auto at = [&](double beats, const Log& what) {
            const auto when = static_cast<std::size_t>(std::lround(beats * beat));
            log = Concat({log, Frames(when - frame), what});
            frame = when;
        };
        for (int bar = 0; bar < 24; ++bar) {
            at(3.0 * bar, Concat({Off(4), On(0)}));
            at(3.0 * bar + 0.5, Off(0));
            for (int b = 1; b < 3; ++b) {
                at(3.0 * bar + b, Concat({On(1), On(2)}));
                if (bar % 2 == 1) at(3.0 * bar + b + 0.5, Concat({Off(1), Off(2), On(4)}));
                else at(3.0 * bar + b + 0.5, Concat({Off(1), Off(2)}));
            }
        }
        log = Concat({log, Frames(30)});
        TempoGrid grid;
        const auto tracks = ReadTracks(ConvertCommandsFaithful(log, nullptr, {}, {}, &grid));
        ASSERT_FALSE(tracks.empty());
        EXPECT_NE(std::find(tracks[0].begin(), tracks[0].end(), "0 meter 3/4 24 8"), tracks[0].end()) << bpm;
        const double ratio = grid.Bpm() / bpm;
        EXPECT_TRUE(std::abs(ratio - 1) < 0.002 || std::abs(ratio - 0.5) < 0.001 || std::abs(ratio - 2) < 0.004)
            << bpm << " came out at " << grid.Bpm();
    }
}

TEST(Faithful, AGapTooLongForSeveralTicksAFrameKeepsOneTickAFrame)
{
    // 50,000,000 frames of silence between two notes fit a delta-time, but not 7 times over.
    FaithfulListener listener(ResolveOptions({}));
    listener.Feed(NotesOnTheBeat(3600.0 / 140, 64));
    FeedSilence(listener, 50'000'000);
    listener.Finish(Concat({On(0), Frames(1)}));
    TempoGrid grid;
    const auto tracks = ReadTracks(AssembleFaithfulFile(listener, {}, {}, &grid));
    EXPECT_EQ(grid.ticksPerFrame, 1);
    EXPECT_EQ(grid.division, 26);
    EXPECT_TRUE(grid.estimated);
    ASSERT_FALSE(tracks.empty());
    EXPECT_EQ(tracks[0][0], "0 tempo 433333");
}

TEST(Faithful, AnEmptyHeaderAddsNothing)
{
    const SongInfo song;
    const auto tracks = ReadTracks(ConvertCommandsFaithful(Frames(4), &song, {}));
    EXPECT_EQ(tracks, (std::vector<Rows>{{"0 tempo 500000", "0 meter 4/4 24 8", "4 end"}}));
}

// The message of the error a conversion throws, or "" when it succeeds.
template <typename Convert>
std::string FailureOf(Convert&& convert)
{
    try {
        convert();
    } catch (const VorlaneError& error) {
        EXPECT_EQ(error.code(), ErrorCode::LogCutShort);
        return error.description();
    }
    return "";
}

TEST(Faithful, ALogCutShortFailsAsTheDefaultConversionDoes)
{
    const auto cut = Hex("00 00 00 01 28");
    for (const auto& file : {cut, Hex("00 03"), test::PlainHeadered(cut),
                             test::PackedHeadered(test::ZlibPack(cut), 5)}) {
        const std::string plain = FailureOf([&] { ConvertLog(file); });
        EXPECT_NE(plain, "");
        EXPECT_EQ(FailureOf([&] { ConvertLogFaithful(file, {}); }), plain);
    }
}

// ---- A drum kit from the DAC's samples ----

// Drum samples at `rate` samples a second, 8-bit unsigned around 0x80.
using Sample = std::vector<std::uint8_t>;

Sample ToSample(const std::vector<double>& wave)
{
    Sample sample;
    for (const double v : wave) sample.push_back(static_cast<std::uint8_t>(std::clamp(std::lround(128 + v), 0L, 255L)));
    return sample;
}

// A bass drum: a sine falling from 150 to 50 Hz, fading over 0.2 s.
Sample FallingSine(double rate, double seconds = 0.2)
{
    std::vector<double> wave;
    double phase = 0.0;
    for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
        const double t = i / rate;
        phase += 2 * M_PI * (50 + 100 * std::exp(-t / 0.04)) / rate;
        wave.push_back(110 * std::exp(-t / 0.08) * std::sin(phase));
    }
    return ToSample(wave);
}

// Noise from a fixed seed, -1 to 1.
struct Noise {
    std::uint32_t seed = 1;
    double operator()()
    {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / (1 << 23) - 1.0;
    }
};

// A snare: a 185 Hz tone under noise, 0.2 s.
Sample NoiseOverATone(double rate, double seconds = 0.2)
{
    std::vector<double> wave;
    Noise noise{7};
    for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
        const double t = i / rate;
        wave.push_back(55 * std::exp(-t / 0.06) * std::sin(2 * M_PI * 185 * t) +
                       60 * std::exp(-t / 0.05) * noise());
    }
    return ToSample(wave);
}

// A closed hi-hat: high noise (white noise, differenced), 0.05 s.
Sample ShortHighNoise(double rate, double seconds = 0.05)
{
    std::vector<double> wave;
    Noise noise{99};
    double before = 0.0;
    for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
        const double now = noise();
        wave.push_back(45 * std::exp(-i / rate / 0.015) * (now - before));
        before = now;
    }
    return ToSample(wave);
}

// Writes samples to the DAC, `perFrame` a frame, from frame `start`; a frame may hold the end
// of one and the start of the next only where they follow each other.
class DacLog {
public:
    explicit DacLog(std::size_t perFrame, bool rest) : perFrame_(perFrame), rest_(rest) {}

    // `sample` from frame `frame`, `offset` samples into it.
    void Play(std::size_t frame, const Sample& sample, std::size_t offset = 0)
    {
        plays_.push_back({frame * perFrame_ + offset, &sample});
    }

    Log Render(std::size_t frames) const
    {
        Log log = Hex("01 2B 80");
        std::vector<int> level(frames * perFrame_, rest_ ? 0x80 : -1);
        for (const auto& [first, sample] : plays_) {
            for (std::size_t i = 0; i < sample->size() && first + i < level.size(); ++i)
                level[first + i] = (*sample)[i];
        }
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t i = f * perFrame_; i < (f + 1) * perFrame_; ++i) {
                if (level[i] >= 0) log.insert(log.end(), {0x01, 0x2A, static_cast<std::uint8_t>(level[i])});
            }
            log.push_back(0x00);
        }
        return log;
    }

private:
    std::size_t perFrame_;
    bool rest_;
    std::vector<std::pair<std::size_t, const Sample*>> plays_;
};

// The DAC track's notes as "START-END NOTE", in frames: at a tempo set by hand the ticks are the
// frames, without a lead-in.
Rows DrumNotes(const Log& log)
{
    FaithfulOptions atFrames;
    atFrames.bpm = 120;
    const auto tracks = ReadTracks(Convert(log, atFrames));
    Rows notes;
    for (const Rows& track : tracks) {
        if (track.empty() || track[0] != "0 name DAC") continue;
        std::string start;
        for (const std::string& row : track) {
            const auto on = row.find(" ch9 on ");
            if (on != std::string::npos) start = row.substr(0, on) + "-";
            const auto off = row.find(" ch9 off ");
            if (off != std::string::npos) notes.push_back(start + row.substr(0, off) + " " + row.substr(off + 9));
        }
    }
    return notes;
}

TEST(DrumKit, ThreeSamplesInAGroove)
{
    // Two bars at 30 frames a beat, 133 or 266 samples a frame (7,980 or 15,960 a second): a
    // bass drum on one and three, a snare on two and four, a hi-hat on every eighth between.
    // Played with silence between the samples, and by a driver that holds its rest level.
    for (const bool rest : {false, true}) {
        for (const std::size_t perFrame : {133u, 266u}) {
            SCOPED_TRACE(std::string(rest ? "rest level" : "silence") + ", " + std::to_string(perFrame));
            const double rate = static_cast<double>(perFrame) * 60.0;
            const Sample kick = FallingSine(rate), snare = NoiseOverATone(rate), hat = ShortHighNoise(rate);
            DacLog dac(perFrame, rest);
            Rows expected;
            for (int beat = 0; beat < 8; ++beat) {
                // In the second bar every sample begins a third of the way into its frame.
                const std::size_t at = 2 + 30 * static_cast<std::size_t>(beat);
                const std::size_t offset = beat < 4 ? 0 : perFrame / 3;
                dac.Play(at, beat % 2 == 0 ? kick : snare, offset);
                dac.Play(at + 15, hat, offset);
                // 0.2 s is 12 frames (13 when it begins late), 0.05 s 3 (4).
                const std::size_t late = offset == 0 ? 0 : 1;
                expected.push_back(std::to_string(at) + "-" + std::to_string(at + 12 + late) +
                                   (beat % 2 == 0 ? " 36" : " 40"));
                expected.push_back(std::to_string(at + 15) + "-" + std::to_string(at + 18 + late) + " 42");
            }
            EXPECT_EQ(DrumNotes(dac.Render(250)), expected);
        }
    }
}

// Many drivers play one sample straight after the other, with no pause to part them: each is
// a hit of its own all the same, found by how much louder it starts than the last one rings, or,
// where it cuts a loud one, by its start, heard before. A sample that swells, or one that
// repeats itself, is one hit.
TEST(DrumKit, SamplesBackToBackAreAHitEach)
{
    for (const std::size_t perFrame : {133u, 266u}) {
        for (const std::size_t offset : {std::size_t{0}, perFrame / 3}) {
            SCOPED_TRACE(std::to_string(perFrame) + " a frame, " + std::to_string(offset) + " samples in");
            const double rate = static_cast<double>(perFrame) * 60.0;
            const Sample kick = FallingSine(rate), snare = NoiseOverATone(rate);
            // Six frames of a sine that grows by half each frame; a tone of one cycle played over
            // and over, its cycle a little longer than the samples that find a start again.
            Sample swell, buzz;
            for (int i = 0; i < 6 * static_cast<int>(perFrame); ++i)
                swell.push_back(static_cast<std::uint8_t>(
                    std::lround(128 + 8 * std::pow(1.5, i / (rate / 60.0)) * std::sin(i * 0.7))));
            for (int i = 0; i < 12 * static_cast<int>(perFrame); ++i)
                buzz.push_back(static_cast<std::uint8_t>(128 + std::lround(100 * std::sin(2 * M_PI * (i % 40) / 40))));
            struct Play {
                std::size_t frame;
                const Sample& sample;
            };
            struct Case {
                const char* name;
                std::vector<Play> plays;
                Rows hits; // START-END
            };
            const Case cases[] = {
                // A roll: each snare cut by the next after four frames; the last rings out.
                {"a snare every four frames",
                 {{2, snare}, {6, snare}, {10, snare}, {14, snare}},
                 {"2-6", "6-10", "10-14", "14-26"}},
                // A kick cut two frames in by a snare heard before: no louder than the kick is.
                {"a kick cut by a snare heard before",
                 {{2, snare}, {30, kick}, {32, snare}},
                 {"2-14", "30-32", "32-44"}},
                {"a sample that swells", {{2, swell}}, {"2-8"}},
                {"a sample that repeats itself", {{2, buzz}}, {"2-14"}},
            };
            for (const Case& c : cases) {
                DacLog dac(perFrame, false);
                for (const Play& play : c.plays) dac.Play(play.frame, play.sample, offset);
                Rows hits;
                for (const std::string& note : DrumNotes(dac.Render(60))) {
                    std::size_t start = 0, end = 0;
                    ASSERT_EQ(std::sscanf(note.c_str(), "%zu-%zu", &start, &end), 2) << note;
                    hits.push_back(std::to_string(start) + "-" + std::to_string(end));
                }
                // A sample that begins a third of the way into its frame ends in the frame
                // after, unless the next one cuts it.
                Rows expected = c.hits;
                for (std::size_t i = 0; i < expected.size() && offset != 0; ++i) {
                    std::size_t start = 0, end = 0, next = 0;
                    std::sscanf(expected[i].c_str(), "%zu-%zu", &start, &end);
                    if (i + 1 < expected.size()) std::sscanf(expected[i + 1].c_str(), "%zu", &next);
                    if (end != next) expected[i] = std::to_string(start) + "-" + std::to_string(end + 1);
                }
                EXPECT_EQ(hits, expected) << c.name;
            }
        }
    }
}

// ---- The balance of the voices ----

// A voice's velocity is how far below a full FM carrier the console mixes it, less how much
// louder than the FM programs the synthesizer plays what stands for it. On the chip a PSG tone
// at attenuation 0 is 6.7 dB under the carrier, white noise 7.2 and periodic noise 13.6; the
// synthesizer plays Square Lead 2.6 dB over the FM programs, the snare 0.6 and the low floor
// tom 3.5, and the drum channel 4.1 dB louder at Volume 127. So against an FM note at 127, a
// tone at attenuation 8 is 16 + 6.7 + 2.6 = 25.3 dB down (velocity 30).

// A track's notes and controllers as "on NOTE VELOCITY" and "cc N VALUE", bends and the bend
// range left out; each track by its name.
std::map<std::string, Rows> Levels(const Log& log, const FaithfulOptions& options)
{
    std::map<std::string, Rows> levels;
    for (const Rows& track : ReadTracks(Convert(log, options))) {
        if (track.empty() || track[0].rfind("0 name ", 0) != 0 || track[0] == "0 name ") continue;
        Rows& rows = levels[track[0].substr(7)];
        for (const std::string& row : track) {
            const auto at = row.find(" ch");
            if (at == std::string::npos) continue;
            const std::string what = row.substr(row.find(' ', at + 1) + 1);
            const bool rpn = what.rfind("cc 6 ", 0) == 0 || what.rfind("cc 38 ", 0) == 0 ||
                             what.rfind("cc 100 ", 0) == 0 || what.rfind("cc 101 ", 0) == 0;
            if (what.rfind("on ", 0) == 0 || (what.rfind("cc ", 0) == 0 && !rpn)) rows.push_back(what);
        }
    }
    return levels;
}

struct BalanceCase {
    const char* name;
    Log log;
    std::map<std::string, Rows> levels;
    FaithfulOptions options = {};
};

void PrintTo(const BalanceCase& c, std::ostream* os) { *os << c.name; }

class BalanceTable : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(BalanceTable, GivesEachVoiceTheChipsLevel)
{
    EXPECT_EQ(Levels(GetParam().log, GetParam().options), GetParam().levels);
}

// An FM note at full level (a carrier alone at total level 0, 69) beside a PSG byte sequence.
Log BesideAFullCarrier(const Log& psg)
{
    return Concat({CarrierAlone(0), Level(0, 4, 0), Freq(0, 4, 1083), On(0), psg, Frames(4), Off(0),
                   Hex("03 9F 03 BF 03 DF 03 FF"), Frames(1)});
}
// PSG tone 1 at period 254 (note 69) and `attenuation`.
Log Tone(int attenuation) { return {3, 0x8E, 3, 0x0F, 3, static_cast<std::uint8_t>(0x90 | attenuation)}; }
// Noise, white or periodic at rate 0, at `attenuation`.
Log NoiseAt(bool white, int attenuation)
{
    return {3, static_cast<std::uint8_t>(white ? 0xE4 : 0xE0), 3, static_cast<std::uint8_t>(0xF0 | attenuation)};
}

INSTANTIATE_TEST_SUITE_P(
    Voices, BalanceTable,
    ::testing::Values(
        BalanceCase{"ToneAtAttenuation0", BesideAFullCarrier(Tone(0)),
                    {{"FM 1", {"cc 7 112", "on 69 127"}}, {"PSG 1", {"on 69 74"}}}},
        BalanceCase{"ToneAtAttenuation8", BesideAFullCarrier(Tone(8)),
                    {{"FM 1", {"cc 7 112", "on 69 127"}}, {"PSG 1", {"on 69 30"}}}},
        // Without programs both play the synthesizer's first: the chip's 6.7 dB alone.
        BalanceCase{"ToneWithoutPrograms", BesideAFullCarrier(Tone(0)),
                    {{"FM 1", {"on 69 127"}}, {"PSG 1", {"on 69 86"}}},
                    Without(&FaithfulOptions::patches)},
        // Held through the 12 frames a hit is heard over: 7.2 + 4.1 + 0.6 dB; 8 + 13.6 + 4.1 +
        // 3.5 dB. The drum channel's Volume comes first.
        BalanceCase{"WhiteNoiseAtAttenuation0", BesideAFullCarrier(Concat({NoiseAt(true, 0), Frames(12)})),
                    {{"FM 1", {"cc 7 112", "on 69 127"}}, {"Noise", {"cc 7 127", "on 38 64"}}}},
        BalanceCase{"PeriodicNoiseAtAttenuation4", BesideAFullCarrier(Concat({NoiseAt(false, 4), Frames(12)})),
                    {{"FM 1", {"cc 7 112", "on 69 127"}}, {"Noise", {"cc 7 127", "on 41 24"}}}},
        // A driver's hit: attenuation 2, 4, 6, 8, 10, a frame each, then silence. Over 12 frames
        // that is 12.6 dB under the noise held at 0 (24.5 dB in all), where its start alone is 4.
        BalanceCase{"NoiseFadingOutIsItsEnergy",
                    BesideAFullCarrier(Concat({NoiseAt(true, 2), Frames(1), Hex("03 F4"), Frames(1), Hex("03 F6"),
                                               Frames(1), Hex("03 F8"), Frames(1), Hex("03 FA"), Frames(1),
                                               Hex("03 FF"), Frames(8)})),
                    {{"FM 1", {"cc 7 112", "on 69 127"}}, {"Noise", {"cc 7 127", "on 38 31"}}}},
        // Restarted every 6 frames: each hit is heard until the next, half the time, 3 dB down.
        BalanceCase{"NoiseHitsCloseTogetherAreEachTheirOwn",
                    BesideAFullCarrier(Concat({NoiseAt(true, 0), Frames(6), NoiseAt(true, 0), Frames(6),
                                               NoiseAt(true, 0), Frames(12)})),
                    {{"FM 1", {"cc 7 112", "on 69 127"}},
                     {"Noise", {"cc 7 127", "on 38 54", "on 38 54", "on 38 64"}}}},
        // A fade is Expression against the note's own start, whatever its voice's offset.
        BalanceCase{"ToneFadingIsExpressionAsBefore",
                    BesideAFullCarrier(Concat({Tone(0), Frames(1), Hex("03 92"), Frames(1), Hex("03 94")})),
                    {{"FM 1", {"cc 7 112", "on 69 127"}}, {"PSG 1", {"on 69 74", "cc 11 101", "cc 11 80"}}}},
        BalanceCase{"WithoutLevelsEveryVoiceAt127", BesideAFullCarrier(Concat({Tone(8), NoiseAt(true, 4)})),
                    {{"FM 1", {"on 69 127"}}, {"Noise", {"on 38 127"}}, {"PSG 1", {"on 69 127"}}},
                    Without(&FaithfulOptions::levels)}));

// An FM track's Volume plays its programs at the FM programs' loudness: Synth Bass 2 (39) is
// 7.4 dB louder, 100 x 10^(-7.4 / 40) = 65; the Acoustic Grand (0) 3.7 dB quieter, 124; the
// Xylophone (13) 14.4 dB quieter, as loud as Volume goes, 127. A track of both 39 and 0 has the
// mean power of the two, 4.7 dB over: 76. Those of a patch set by hand too; a program the table
// doesn't hold is taken as loud as the FM programs.
TEST(Balance, AnFmTracksVolumeTakesItsProgramsLoudnessOff)
{
    const Log twoPatches = Concat({Freq(0, 4, 1083), On(0), Frames(1), Off(0), Reg(0, 0x30, 0x02), On(0),
                                   Frames(1), Off(0), Frames(1)});
    const Log onePatch = Concat({Freq(0, 4, 1083), On(0), Frames(1), Off(0), Frames(1)});
    struct Case {
        const char* name;
        const Log& log;
        std::map<int, int> programs;
        Rows fm;
    };
    const Case cases[] = {
        {"Synth Bass 2", onePatch, {{0, 39}}, {"cc 7 65", "on 69 127"}},
        {"Acoustic Grand", onePatch, {{0, 0}}, {"cc 7 124", "on 69 127"}},
        {"Xylophone", onePatch, {{0, 13}}, {"cc 7 127", "on 69 127"}},
        // A hit's loudness, 6.4 dB over the FM programs: 100 x 10^(-6.4 / 40) = 69.
        {"Synth Drum", onePatch, {{0, 118}}, {"cc 7 69", "on 69 127"}},
        {"a program of no table", onePatch, {{0, 50}}, {"cc 7 100", "on 69 127"}},
        {"two programs", twoPatches, {{0, 39}, {1, 0}}, {"cc 7 76", "on 69 127", "on 69 127"}},
    };
    // At one tick a frame the track is rewritten where it is; at 125 bpm, 7.2 frames a beat, it
    // is rewritten with its ticks five to a frame.
    for (const double bpm : {0.0, 125.0}) {
        for (const Case& c : cases) {
            FaithfulOptions options;
            options.programs = c.programs;
            options.bpm = bpm;
            EXPECT_EQ(Levels(c.log, options).at("FM 1"), c.fm) << c.name << " at " << bpm << " bpm";
        }
    }
    // Without programs, no Volume.
    EXPECT_EQ(Levels(onePatch, Without(&FaithfulOptions::patches)).at("FM 1"), Rows{"on 69 127"});
}

// The DAC's velocity: a sample's RMS over its first 200 ms against the DAC's full scale, which
// is 5.2 dB over a full carrier; the drum it plays as, and the drum channel's Volume, off it.
TEST(Balance, ADacSampleAtHalfItsAmplitudeIsSixDecibelsQuieter)
{
    constexpr std::size_t kPerFrame = 133;
    const double rate = kPerFrame * 60.0;
    const Sample full = NoiseOverATone(rate);
    Sample half;
    for (const std::uint8_t s : full) half.push_back(static_cast<std::uint8_t>(128 + (s - 128) / 2));
    DacLog dac(kPerFrame, false);
    dac.Play(2, full);
    dac.Play(32, half);
    dac.Play(62, full);
    const auto levels = Levels(dac.Render(90), {});
    ASSERT_EQ(levels.count("DAC"), 1u);
    const Rows& rows = levels.at("DAC");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "cc 7 127");
    int velocities[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        int note = 0;
        ASSERT_EQ(std::sscanf(rows[i + 1].c_str(), "on %d %d", &note, &velocities[i]), 2) << rows[i + 1];
        EXPECT_EQ(note, 40) << "a snare whatever its level";
    }
    EXPECT_EQ(velocities[2], velocities[0]) << "the same sample, the same level";
    // Half the amplitude is 6 dB under, 40 log10 of the velocities, within a velocity's rounding.
    const double gap = 40 * std::log10(static_cast<double>(velocities[1]) / velocities[0]);
    EXPECT_NEAR(gap, -6.0, 40 * std::log10(1 + 1.0 / velocities[1]));
}

// A snare cut by the next after four frames is heard for those four: its level is theirs over
// the 200 ms the ear adds a hit up over, below the snare that rings out its whole.
TEST(Balance, ASampleCutByTheNextIsAsLoudAsWhatOfItPlays)
{
    constexpr std::size_t kPerFrame = 133;
    const double rate = kPerFrame * 60.0;
    const Sample snare = NoiseOverATone(rate);
    DacLog dac(kPerFrame, false);
    for (const std::size_t frame : {2u, 6u, 10u}) dac.Play(frame, snare);
    const auto levels = Levels(dac.Render(40), {});
    ASSERT_EQ(levels.count("DAC"), 1u);
    const Rows& rows = levels.at("DAC");
    ASSERT_EQ(rows.size(), 4u);
    int velocities[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        int note = 0;
        ASSERT_EQ(std::sscanf(rows[i + 1].c_str(), "on %d %d", &note, &velocities[i]), 2) << rows[i + 1];
    }
    EXPECT_EQ(velocities[1], velocities[0]) << "the same four frames, the same level";
    double cut = 0.0, whole = 0.0;
    for (std::size_t i = 0; i < snare.size(); ++i) {
        const double x = snare[i] - 128.0;
        whole += x * x;
        if (i < 4 * kPerFrame) cut += x * x;
    }
    const double gap = 40 * std::log10(static_cast<double>(velocities[0]) / velocities[2]);
    EXPECT_NEAR(gap, 10 * std::log10(cut / whole), 40 * std::log10(1 + 1.0 / velocities[0]));
}

// ---- The listener, fed in pieces ----

// Random command streams from a fixed seed with everything the listener hears: keys (blips and
// retriggers among them), frequencies, levels, multiples, attack rates, algorithms and stereo on
// both ports, the DAC switched on and off and its sample bursts, PSG bytes, frame runs and
// unknown command bytes.
Log RandomListenerLog(std::mt19937& random, std::size_t commands)
{
    const auto pick = [&random](unsigned below) { return static_cast<std::uint8_t>(random() % below); };
    static constexpr std::uint8_t kGroups[] = {0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0xB0, 0xB4};
    Log log;
    const auto append = [&log](const Log& more) { log.insert(log.end(), more.begin(), more.end()); };
    for (std::size_t i = 0; i < commands; ++i) {
        const int ch = std::vector<int>{0, 1, 2, 4, 5, 6}[pick(6)];
        switch (pick(10)) {
        case 0: log.insert(log.end(), pick(4) == 0 ? 100u + pick(200) : 1u + pick(6), 0x00); break;
        case 1:
            for (int n = pick(40); n > 0; --n) log.insert(log.end(), {0x01, 0x2A, pick(255)});
            break;
        case 2:
            // The DAC on or off, or the LFO at any rate.
            if (pick(2) == 0) {
                log.insert(log.end(), {0x01, 0x2B, static_cast<std::uint8_t>(pick(2) << 7)});
            } else {
                log.insert(log.end(), {0x01, 0x22, pick(16)});
            }
            break;
        case 3: append(Key(ch, static_cast<std::uint8_t>(pick(16) << 4))); break;
        case 4:
            append(Freq(ch, pick(8), 400 + pick(200) * 4));
            break;
        case 5: {
            const std::uint8_t group = kGroups[pick(sizeof kGroups)];
            const int op = group < 0xB0 ? 4 * pick(4) : 0;
            append(Reg(ch, group + op, pick(255)));
            break;
        }
        case 6: log.insert(log.end(), {0x03, pick(255)}); break;
        case 7: log.push_back(static_cast<std::uint8_t>(4 + pick(250))); break;
        default: append(Concat({On(ch), Frames(1 + pick(3)), Off(ch)})); break;
        }
    }
    return log;
}

// A conversion's bytes, or its error.
struct Outcome {
    Bytes file;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

template <typename Convert>
Outcome OutcomeOf(Convert&& convert)
{
    try {
        return {convert(), ""};
    } catch (const VorlaneError& error) {
        return {{}, std::to_string(error.number()) + " " + error.description()};
    }
}

// `stream` handed to a listener `size` bytes at a time, each piece behind the carry of the one
// before, then assembled.
Outcome InPieces(ByteView stream, std::size_t size, StreamPlace place = {}, bool ownThread = false,
                 std::size_t trackMemory = kTrackMemoryBytes)
{
    return OutcomeOf([&] {
        FaithfulListener listener(ResolveOptions({}), place, ownThread, trackMemory);
        Log pending;
        std::size_t pos = 0;
        while (stream.size() - pos > size) {
            pending.insert(pending.end(), stream.begin() + static_cast<long>(pos),
                           stream.begin() + static_cast<long>(pos + size));
            pos += size;
            const std::size_t carry = listener.Feed(pending);
            EXPECT_LE(carry, 2u);
            pending.erase(pending.begin(), pending.end() - static_cast<long>(carry));
        }
        pending.insert(pending.end(), stream.begin() + static_cast<long>(pos), stream.end());
        listener.Finish(pending);
        return AssembleFaithfulFile(listener, {}, {});
    });
}

TEST(FaithfulListener, EveryPieceSizeHearsWhatTheWholeStreamDoes)
{
    std::vector<Log> streams;
    for (const auto& entry : std::filesystem::directory_iterator(VORLANE_EXAMPLES_DIR)) {
        if (entry.path().extension() != ".gym") continue;
        const auto file = test::ReadFile(entry.path());
        const GymLog log = OpenGymLog(file);
        const ByteView commands = log.Commands(file);
        streams.emplace_back(commands.begin(), commands.end());
    }
    ASSERT_GE(streams.size(), 7u);
    std::mt19937 random(20261223);
    for (int i = 0; i < 30; ++i) {
        Log log = RandomListenerLog(random, 50 + random() % 400);
        if (i % 3 == 1) log.resize(log.size() - 1 - random() % 2); // likely inside a command
        streams.push_back(std::move(log));
    }
    int errors = 0;
    const StreamPlace place{428, " of the file"};
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const Outcome whole =
            OutcomeOf([&] { return ConvertCommandsFaithful(streams[i], nullptr, {}, place); });
        errors += !whole.error.empty();
        for (std::size_t size = 1; size <= 17; ++size)
            ASSERT_EQ(InPieces(streams[i], size, place), whole) << "stream " << i << ", pieces of " << size;
    }
    // Both endings are covered: streams that convert and streams cut inside a command.
    EXPECT_GE(errors, 4);
    EXPECT_LE(errors, static_cast<int>(streams.size()) - 20);
}

TEST(FaithfulListener, ASecondThreadHearsWhatOneDoes)
{
    // Long random logs, so that the frames heard fill many blocks and go round the hand-over's
    // ring, some cut inside a command at the end.
    std::mt19937 random(20261224);
    int errors = 0;
    for (int i = 0; i < 6; ++i) {
        Log log = RandomListenerLog(random, 40'000);
        if (i % 2 == 1) log.resize(log.size() - 1 - random() % 2);
        const Outcome one = InPieces(log, 4096);
        errors += !one.error.empty();
        ASSERT_EQ(InPieces(log, 4096, {}, true), one) << "log " << i;
        ASSERT_EQ(InPieces(log, 333, {}, true), one) << "log " << i;
    }
    EXPECT_GE(errors, 1);
    EXPECT_LE(errors, 5);
}

TEST(FaithfulListener, TracksPastTheirMemoryInTemporaryFilesWriteTheSameFile)
{
    // Tracks that go to their files after a byte, a few events or many, on either thread: with
    // Program Changes that repeat a program and go (random patches), and with several ticks a
    // frame (a fractional beat), so that both ways a track is rewritten as it is read are taken.
    std::mt19937 random(20261226);
    std::vector<Log> logs;
    for (int i = 0; i < 4; ++i) logs.push_back(RandomListenerLog(random, 20'000));
    logs.push_back(NotesOnTheBeat(3600.0 / 140, 400));
    // The same beat, with a patch at each note of FM 1 from a few, whose programs differ.
    Log patches;
    for (std::size_t at = 0; at < logs.back().size(); ++at) {
        const Log on = On(0);
        if (std::equal(on.begin(), on.end(), logs.back().begin() + static_cast<long>(at))) {
            const Log patch = Concat({Reg(0, 0xB0, static_cast<std::uint8_t>(random() % 8)),
                                      Reg(0, 0x30, static_cast<std::uint8_t>(random() % 3))});
            patches.insert(patches.end(), patch.begin(), patch.end());
        }
        patches.push_back(logs.back()[at]);
    }
    logs.push_back(std::move(patches));
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const Outcome kept = InPieces(logs[i], 4096);
        ASSERT_TRUE(kept.error.empty()) << kept.error;
        for (const std::size_t memory : {std::size_t{1}, std::size_t{100}, std::size_t{5000}}) {
            ASSERT_EQ(InPieces(logs[i], 4096, {}, false, memory), kept) << "log " << i << ", " << memory;
            ASSERT_EQ(InPieces(logs[i], 4096, {}, true, memory), kept) << "log " << i << ", " << memory;
        }
    }
    // Where files can't be made without a name, they are named and lose it at once: the same
    // file, and nothing stays behind in $TMPDIR.
    std::string folder = (std::filesystem::temp_directory_path() / "vorlane-scratch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const char* const oldTmp = std::getenv("TMPDIR");
    const std::string keptTmp = oldTmp != nullptr ? oldTmp : "";
    ::setenv("TMPDIR", folder.c_str(), 1);
    SetUnnamedTemporaryFiles(false);
    const Outcome named = InPieces(logs.back(), 4096, {}, true, 100);
    SetUnnamedTemporaryFiles(true);
    if (oldTmp != nullptr) {
        ::setenv("TMPDIR", keptTmp.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(named, InPieces(logs.back(), 4096));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove(folder);
}

TEST(Tempo, OnsetsLongAfterTheFirstAreNotNeededToFindTheBeatAndMeter)
{
    // Songs over two hours long, of three voices starting apart, whose beat and meter change after the
    // first minutes: the onsets the voices keep find what all of them do.
    std::mt19937 random(20261227);
    constexpr double kRate = 60.0;
    for (int song = 0; song < 8; ++song) {
        std::vector<VoiceTrackBuilder> kept;
        std::vector<VoiceTrackBuilder> all;
        for (std::uint8_t ch = 0; ch < 3; ++ch) {
            VoiceConfig config{"FM", ch, false, true};
            all.emplace_back(config);
            config.onsetFrames = OnsetsListenedFrames(kRate);
            kept.emplace_back(config);
        }
        std::vector<std::uint32_t> next(3);
        for (std::uint32_t& start : next) start = static_cast<std::uint32_t>(random() % 20'000);
        const std::uint32_t firstBeat = 15 + static_cast<std::uint32_t>(random() % 30);
        const std::uint32_t laterBeat = 15 + static_cast<std::uint32_t>(random() % 30);
        const int firstBar = 3 + static_cast<int>(random() % 2);
        std::vector<int> beatOf(3);
        for (std::uint32_t frame = 0; frame < 500'000; ++frame) {
            for (std::size_t v = 0; v < 3; ++v) {
                if (frame != next[v]) continue;
                const bool early = frame < 30'000;
                const int bar = early ? firstBar : 7 - firstBar;
                VoiceFrame note;
                note.sounding = note.restarted = true;
                note.pitch = 48 + 12.0 * static_cast<double>(v);
                note.attenuationDb = beatOf[v]++ % bar == 0 ? 0 : 12;
                VoiceFrame off;
                for (auto* voices : {&kept, &all}) {
                    (*voices)[v].Frame(frame, note);
                    (*voices)[v].Frame(frame + 1, off);
                }
                // Now and then a frame or two late, as a driver's fractional beat is.
                const std::uint32_t late = random() % 3 == 0 ? static_cast<std::uint32_t>(random() % 3) : 0;
                next[v] = frame + (early ? firstBeat : laterBeat) + late;
            }
        }
        const auto heard = [](std::vector<VoiceTrackBuilder>& voices) {
            std::vector<std::uint32_t> onsets;
            std::vector<float> accents;
            for (VoiceTrackBuilder& voice : voices) {
                const VoiceTrack track = voice.Finish(500'001);
                onsets.insert(onsets.end(), track.onsets.begin(), track.onsets.end());
                accents.insert(accents.end(), track.onsetAccents.begin(), track.onsetAccents.end());
            }
            return std::pair(onsets, accents);
        };
        const auto [keptOnsets, keptAccents] = heard(kept);
        const auto [allOnsets, allAccents] = heard(all);
        ASSERT_LT(keptOnsets.size() * 3, allOnsets.size()) << "song " << song;
        const BeatFit fromKept = FindBeat(keptOnsets, kRate);
        const BeatFit fromAll = FindBeat(allOnsets, kRate);
        ASSERT_TRUE(fromAll.found) << "song " << song;
        EXPECT_EQ(fromKept.beat, fromAll.beat) << "song " << song;
        EXPECT_EQ(fromKept.phase, fromAll.phase) << "song " << song;
        EXPECT_EQ(BeatsPerBar(keptOnsets, keptAccents, fromKept, kRate),
                  BeatsPerBar(allOnsets, allAccents, fromAll, kRate))
            << "song " << song;
    }
}

TEST(PatchBook, PatchesPastThoseInMemoryAreNumberedAndRangedAsInMemory)
{
    // Tens of thousands of patches, most new, some heard again long after (from the tables in
    // files, past the patches held in memory, or waiting to go there), on six voices: a book
    // that holds a hundred in memory and indexes a thousand at a time tells what one that holds
    // them all does, frame by frame and in the mean notes.
    std::mt19937 random(20261228);
    PatchBook small(100, 1000);
    PatchBook whole;
    std::vector<FmChip::PatchBytes> heard;
    for (int call = 0; call < 120'000; ++call) {
        FmChip::PatchBytes patch{};
        const bool again = !heard.empty() && random() % 3 == 0;
        if (again) {
            patch = heard[random() % heard.size()];
        } else {
            for (std::uint8_t& byte : patch) byte = static_cast<std::uint8_t>(random() % 4);
            heard.push_back(patch);
        }
        const std::size_t voice = random() % 6;
        VoiceFrame state;
        state.restarted = random() % 2 == 0;
        state.sounding = state.restarted || random() % 4 != 0;
        state.pitch = 30.0 + static_cast<double>(random() % 6000) / 97.0;
        VoiceFrame same = state;
        const bool changed = random() % 4 != 0;
        const auto frame = static_cast<std::uint32_t>(call / 3);
        small.Number(voice, frame, changed ? &patch : nullptr, state);
        whole.Number(voice, frame, changed ? &patch : nullptr, same);
        ASSERT_EQ(state.program, same.program) << "call " << call;
        ASSERT_EQ(state.patchMarker, same.patchMarker) << "call " << call;
    }
    ASSERT_EQ(small.size(), whole.size());
    ASSERT_GT(small.size(), 20'000u);
    EXPECT_EQ(small.Played(7).meanNote, whole.Played(7).meanNote);
    EXPECT_EQ(small.Played(7).meanFrames, whole.Played(7).meanFrames);
    EXPECT_EQ(small.Played(small.size() - 1).meanNote, whole.Played(whole.size() - 1).meanNote);
    std::vector<NotesPlayed> played;
    const std::uint32_t end = 120'000 / 3;
    small.EndNotes(end);
    small.ForEachPatch(0, small.size(), [&played](std::size_t patch, const FmChip::PatchBytes&, const NotesPlayed& notes) {
        EXPECT_EQ(patch, played.size());
        played.push_back(notes);
    });
    std::size_t differ = 0;
    std::size_t lengths = 0; // patches whose notes lasted
    whole.EndNotes(end);
    whole.ForEachPatch(0, whole.size(), [&](std::size_t patch, const FmChip::PatchBytes&, const NotesPlayed& notes) {
        differ += played.at(patch).meanNote != notes.meanNote || played.at(patch).meanFrames != notes.meanFrames ||
                  played.at(patch).distinctNotes != notes.distinctNotes;
        lengths += notes.meanFrames > 0;
    });
    EXPECT_EQ(played.size(), whole.size());
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(lengths, 1000u);
}

TEST(TrackRewrite, ProgramsPastThoseInMemoryAreReadFromTheirFile)
{
    // A track whose Program Changes name patches far past the programs held in memory.
    SpillArray<std::uint8_t> programs(1000);
    for (std::size_t patch = 0; patch < 200'000; ++patch) programs.push_back(static_cast<std::uint8_t>(patch % 97));
    TrackWriter writer;
    std::vector<int> patches;
    std::vector<std::uint8_t> expected;
    std::uint32_t tick = 0;
    for (const int patch : {5, 150'000, 1'500, 199'999, 70'000, 70'097, 3}) {
        writer.Channel2(++tick, 0xC0, 0);
        patches.push_back(patch);
        writer.Channel3(tick, 0x90, 60, 100);
        expected.push_back(static_cast<std::uint8_t>(patch % 97));
    }
    const Bytes track = writer.Finish(tick + 1);
    const Bytes rewritten = RewriteTrack(track, TrackRewrite{1, patches, programs.memory(), {}, &programs});
    std::vector<std::uint8_t> sent;
    for (std::size_t i = 0; i + 1 < rewritten.size(); ++i) {
        if (rewritten[i] == 0xC0) sent.push_back(rewritten[i + 1]);
    }
    // 70,000 and 70,097 have the same program: the second goes.
    expected.erase(expected.begin() + 5);
    EXPECT_EQ(sent, expected);
}

TEST(HandOver, TakesEveryItemInOrderAndStopsAtTheTakersError)
{
    for (const bool ownThread : {false, true}) {
        // Many small blocks, round the ring many times: every item once, in order.
        std::vector<int> taken;
        {
            HandOver<int> handOver([&taken](std::span<int> items) { taken.insert(taken.end(), items.begin(), items.end()); },
                                   ownThread, 7);
            for (int i = 0; i < 1000; ++i) handOver.Next() = i;
            handOver.Finish();
        }
        ASSERT_EQ(taken.size(), 1000u) << ownThread;
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(taken[static_cast<std::size_t>(i)], i) << ownThread;

        // The taker fails at item 50: it takes nothing more, the maker is told, and Finish throws
        // that error, every time it is asked.
        int last = -1;
        HandOver<int> failing(
            [&last](std::span<int> items) {
                for (const int item : items) {
                    if (item == 50) throw VorlaneError(ErrorCode::GapTooLong, "at 50");
                    last = item;
                }
            },
            ownThread, 7);
        for (int i = 0; i < 1000; ++i) failing.Next() = i;
        EXPECT_THROW(failing.Finish(), VorlaneError) << ownThread;
        EXPECT_THROW(failing.Finish(), VorlaneError) << ownThread;
        EXPECT_TRUE(failing.Failed()) << ownThread;
        EXPECT_EQ(last, 49) << ownThread;
    }
}

TEST(FaithfulListener, AGapTooLongComesBeforeALaterCutCommandOnEitherThread)
{
    // A note, a silence longer than a delta-time, a second note, and a command cut at the end:
    // the second note is the first fault in the stream.
    for (const bool ownThread : {false, true}) {
        const Outcome outcome = OutcomeOf([&] {
            FaithfulListener listener(ResolveOptions({}), {}, ownThread);
            listener.Feed(Concat({Freq(0, 4, 1083), On(0), Frames(1), Off(0), Frames(1)}));
            FeedSilence(listener, 0x10000000);
            listener.Finish(Concat({On(0), Frames(1), Hex("01 28")}));
            return AssembleFaithfulFile(listener, {}, {});
        });
        EXPECT_EQ(outcome.error.substr(0, 4), "202 ") << ownThread << ": " << outcome.error;
    }
}

TEST(FaithfulListener, OfTwoVoicesTooLongSilentTheEarlierFaultIsReportedOnEitherThread)
{
    // FM 1 plays at frames 0-1 and PSG 1 at frames 4-5, then both fall silent for longer than a
    // delta-time. The FM and the PSG voices' tracks are made apart: the fault reported is still
    // the first in the stream, FM before PSG within a frame.
    const Log psgOn = Hex("03 8E 03 0F 03 90");
    const Log psgOff = Hex("03 9F");
    const Log before = Concat({Freq(0, 4, 1083), On(0), Frames(1), Off(0), Frames(3), psgOn, Frames(1),
                               psgOff, Frames(1)});
    constexpr std::uint64_t kSilence = 0x10000000;
    const std::uint64_t again = 6 + kSilence; // the frame both play again at
    const std::string fmGap = "a gap of " + std::to_string(again - 1) + " frames before frame ";
    const std::string psgGap = "a gap of " + std::to_string(again - 5) + " frames before frame ";
    struct Case {
        Log after;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {Concat({psgOn, On(0), Frames(1)}), fmGap + std::to_string(again)},
        {Concat({psgOn, Frames(1), On(0), Frames(1)}), psgGap + std::to_string(again)},
        {Concat({On(0), Frames(1), psgOn, Frames(1)}), fmGap + std::to_string(again)},
    };
    for (const bool ownThread : {false, true}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Outcome outcome = OutcomeOf([&] {
                FaithfulListener listener(ResolveOptions({}), {}, ownThread);
                listener.Feed(before);
                FeedSilence(listener, kSilence);
                listener.Finish(cases[i].after);
                return AssembleFaithfulFile(listener, {}, {});
            });
            EXPECT_EQ(outcome.error.substr(0, 4), "202 ") << ownThread << " " << i << ": " << outcome.error;
            EXPECT_NE(outcome.error.find(cases[i].fault), std::string::npos)
                << ownThread << " " << i << ": " << outcome.error;
        }
    }
}

TEST(FaithfulListener, ACutCommandNamesItsPlaceInTheWholeStream)
{
    // The cut 0x01 is at byte 7 of the stream: pieces of 3 put it behind a carry.
    const Log stream = Hex("00 00 03 9F 00 00 00 01 2A");
    for (std::size_t size : {1u, 2u, 3u, 4u, 8u, 9u}) {
        EXPECT_EQ(InPieces(stream, size, {100, " of the unpacked commands"}).error,
                  "201 the log ends inside a command (0x01 at byte 107 of the unpacked commands)")
            << size;
    }
}

TEST(FaithfulListener, IsAskedWhatItHeardOnlyAfterFinish)
{
    FaithfulListener listener(ResolveOptions({}));
    EXPECT_EQ(listener.Feed(Concat({Freq(0, 4, 1083), On(0), Frames(3), Hex("01 28")})), 2u);
    EXPECT_THROW(AssembleFaithfulFile(listener, {}, {}), std::logic_error);
}

TEST(TrackRewrite, InPlaceIsTheCopyAtOneTickAFrame)
{
    // Random tracks as a voice writes them: notes, each now and then after a Program Change of a
    // patch whose program may repeat the one before; gaps of every length a delta-time takes, so
    // that a merged delta-time grows a byte. The copy is the plain reading of the rule.
    std::mt19937 random(41);
    const std::vector<std::uint8_t> programOfPatch = {5, 5, 7, 5, 7, 7, 9};
    const std::uint32_t gaps[] = {0, 1, 64, 127, 128, 16383, 16384, 2097151, 2097152};
    for (int round = 0; round < 200; ++round) {
        TrackWriter writer;
        std::vector<int> patches;
        std::vector<std::size_t> at;
        std::uint32_t tick = 0;
        for (int note = 0; note < 40; ++note) {
            tick += gaps[random() % std::size(gaps)];
            if (random() % 2 == 0) {
                const int patch = static_cast<int>(random() % (programOfPatch.size() + 1)) - 1;
                at.push_back(writer.size());
                writer.Channel2(tick, 0xC0, 99);
                patches.push_back(patch);
            }
            writer.Channel3(tick, 0x90, 60, 100);
            tick += gaps[random() % std::size(gaps)];
            writer.Channel3(tick, 0x80, 60, 0);
        }
        const Bytes track = writer.Finish(tick + 1);
        const TrackRewrite how{1, patches, programOfPatch, at};
        const Bytes copied = RewriteTrack(track, how);
        Bytes inPlace = track;
        RewriteTrackInPlace(inPlace, how);
        ASSERT_EQ(inPlace, copied) << "round " << round;
        Bytes found = track; // the Program Changes found by reading
        RewriteTrackInPlace(found, TrackRewrite{1, patches, programOfPatch, {}});
        ASSERT_EQ(found, copied) << "round " << round;
    }
}

// ---- The LFO ----

// A note of channel 1 at 69 (block 4, F-number 1083) held `frames` frames, with the LFO switched
// on (register 0x22 = `lfo`) at its key-on, the channel's FMS and AMS, and its carrier's AM bit
// and first decay rate.
Log LfoNote(int lfo, int fms, int ams, bool amOn, std::size_t frames, const Log& during = {}, int decay = 0)
{
    return Concat({CarrierAlone(0), Stereo(0, 0xC0 | ams << 4 | fms), OpReg(0, 0x60, 4, (amOn ? 0x80 : 0) | decay),
                   Freq(0, 4, 1083), Frames(1), On(0), {1, 0x22, static_cast<std::uint8_t>(lfo)},
                   Frames(frames / 2), during, Frames(frames - frames / 2), Off(0), Frames(2)});
}

// The last value a controller ("cc N") or the bend ("bend") of a voice track had at each frame,
// from its rows, over `frames` frames from the first; `before` until it is first sent.
std::vector<int> ValueByFrame(const Rows& rows, const std::string& what, std::size_t frames, int before)
{
    std::vector<int> values(frames, before);
    for (const std::string& row : rows) {
        const std::size_t at = row.find(" " + what + " ");
        if (at == std::string::npos) continue;
        const auto tick = static_cast<std::size_t>(std::stoul(row));
        const int value = std::stoi(row.substr(at + what.size() + 2));
        for (std::size_t f = tick; f < frames; ++f) values[f] = value;
    }
    return values;
}

// How far a wave swings either way, and its period in frames (from its rises through its
// middle; 0 without two), over frames [from, to).
struct Swing {
    double half = 0;
    double period = 0;
};
Swing SwingOf(const std::vector<int>& values, std::size_t from, std::size_t to)
{
    const auto [low, high] = std::minmax_element(values.begin() + static_cast<long>(from),
                                                 values.begin() + static_cast<long>(to));
    const double middle = (*low + *high) / 2.0;
    std::vector<double> rises;
    for (std::size_t f = from + 1; f < to; ++f) {
        if (values[f - 1] < middle && values[f] >= middle)
            rises.push_back(static_cast<double>(f - 1) + (middle - values[f - 1]) / (values[f] - values[f - 1]));
    }
    const double period =
        rises.size() < 2 ? 0.0 : (rises.back() - rises.front()) / static_cast<double>(rises.size() - 1);
    return {(*high - *low) / 2.0, period};
}

FaithfulOptions AtOneTickAFrame()
{
    FaithfulOptions options;
    options.bpm = 120; // 30 frames a beat: a tick a frame
    return options;
}

constexpr double kSemitonesPerBendStep = 12.0 / 8192;
// The chip's LFO periods at the NTSC clock: 128 steps of 109 (rate 0) or 45 (rate 5) samples of
// 144 clocks, in frames of 1/60 s.
constexpr double kSlowestPeriod = 128.0 * 109 * 144 / 7670453.0 * 60;
constexpr double kRate5Period = 128.0 * 45 * 144 / 7670453.0 * 60;

TEST(Lfo, AVibratoIsBendsBothWaysOnOneNoteAtTheChipsDepthAndRate)
{
    struct Case {
        const char* name;
        int lfo;
        int fms;
        double semitones; // the chip's depth either way (a little less for an F-number's low bits)
        double period;
    };
    const Case cases[] = {
        {"FMS 6 at the slowest rate: 40 cents", 0x08, 6, 0.40, kSlowestPeriod},
        {"FMS 7 at rate 5: 80 cents", 0x0D, 7, 0.80, kRate5Period},
        {"FMS 3 at the slowest rate: 10 cents", 0x08, 3, 0.10, kSlowestPeriod},
    };
    constexpr std::size_t kFrames = 120;
    for (const Case& c : cases) {
        const Rows rows = Voices(LfoNote(c.lfo, c.fms, 0, false, kFrames), AtOneTickAFrame());
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.find(" on ") != r.npos; }), 1)
            << c.name;
        const std::vector<int> bends = ValueByFrame(rows, "bend", kFrames, 8192);
        const Swing swing = SwingOf(bends, 1, kFrames);
        EXPECT_NEAR(swing.half * kSemitonesPerBendStep, c.semitones, 0.025) << c.name;
        EXPECT_NEAR(swing.period, c.period, 0.02 * c.period) << c.name;
        // Both ways from the note's own pitch (69 +0.5 cents, bend 8195).
        EXPECT_GT(*std::max_element(bends.begin() + 1, bends.end()), 8195 + 0.8 * swing.half) << c.name;
        EXPECT_LT(*std::min_element(bends.begin() + 1, bends.end()), 8195 - 0.8 * swing.half) << c.name;
    }
}

TEST(Lfo, NoVibratoWithoutADepthTheLfoOrBendsOrWhereTheFramesCantFollowIt)
{
    struct Case {
        const char* name;
        Log log;
        FaithfulOptions options;
    };
    FaithfulOptions noBends = AtOneTickAFrame();
    noBends.bends = false;
    const Case cases[] = {
        {"FMS 0", LfoNote(0x08, 0, 0, false, 120), AtOneTickAFrame()},
        {"the LFO off", LfoNote(0x00, 6, 0, false, 120), AtOneTickAFrame()},
        {"rate 7, 72 Hz: faster than the frames", LfoNote(0x0F, 7, 0, false, 120), AtOneTickAFrame()},
        {"--no-bends", LfoNote(0x08, 6, 0, false, 120), noBends},
    };
    for (const Case& c : cases) {
        const Rows rows = Voices(c.log, c.options);
        // At most the note's own bend, before it starts.
        const auto moves = std::count_if(rows.begin(), rows.end(), [](const std::string& r) {
            return r.find(" bend ") != r.npos || r.find(" cc 1 ") != r.npos;
        });
        EXPECT_LE(moves, 1) << c.name;
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.find(" on ") != r.npos; }), 1)
            << c.name;
    }
}

TEST(Lfo, SwitchedOffMidNoteTheBendGoesBackAndStays)
{
    const Log log = LfoNote(0x08, 6, 0, false, 120, {1, 0x22, 0x00});
    const std::vector<int> bends = ValueByFrame(Voices(log, AtOneTickAFrame()), "bend", 120, 8192);
    EXPECT_GT(SwingOf(bends, 2, 60).half, 100);
    // The note's own pitch (69 +0.5 cents) from the frame the LFO went off in, 60 after the key-on.
    for (std::size_t f = 61; f < 120; ++f) ASSERT_EQ(bends[f], 8195) << f;
}

TEST(Lfo, ModulationInPlaceOfTheVibratosBends)
{
    FaithfulOptions options = AtOneTickAFrame();
    options.vibratoAsModulation = true;
    // FMS 6 (40 cents) is CC 1 102 of the 50 cents CC 1 127 sweeps; it goes back to 0 when the
    // note ends.
    const Rows rows = Voices(LfoNote(0x08, 6, 0, false, 120), options);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.find(" bend ") != r.npos; }), 0);
    const std::vector<int> modulation = ValueByFrame(rows, "cc 1", 130, 0);
    EXPECT_EQ(modulation[1], 102); // from the key-on in frame 1
    EXPECT_EQ(modulation[120], 102);
    EXPECT_EQ(modulation[121], 0); // the key-off
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.find(" cc 1 ") != r.npos; }), 2);
    // No CC 1 without the LFO, nor without bends.
    const Rows off = Voices(LfoNote(0x00, 6, 0, false, 120), options);
    options.bends = false;
    const Rows noBends = Voices(LfoNote(0x08, 6, 0, false, 120), options);
    for (const Rows* r : {&off, &noBends})
        EXPECT_EQ(std::count_if(r->begin(), r->end(), [](const std::string& row) { return row.find(" cc 1 ") != row.npos; }), 0);
}

TEST(Lfo, ATremoloIsExpressionOverTheNotesVelocity)
{
    // AMS 3 takes an operator with its AM bit on 11.8 dB down at the deepest, Expression 65 of
    // 127; the LFO starts there and comes up to full loudness halfway through its period.
    const Rows rows = Voices(LfoNote(0x08, 0, 3, true, 120), AtOneTickAFrame());
    EXPECT_NE(std::find(rows.begin(), rows.end(), "1 ch0 on 69 127"), rows.end());
    const std::vector<int> expression = ValueByFrame(rows, "cc 11", 122, 127);
    const auto [low, high] = std::minmax_element(expression.begin() + 1, expression.begin() + 121);
    EXPECT_NEAR(*low, 65, 1);
    EXPECT_EQ(*high, 127);
    EXPECT_LT(expression[1], 70);
    EXPECT_NEAR(SwingOf(expression, 1, 121).period, kSlowestPeriod, 0.02 * kSlowestPeriod);
    // A note that decays away while keyed (first decay 8 to sustain level 15: 48 dB in about 440
    // frames), its tremolo swinging it across the fade: one note, which ends once.
    const Log decaying = Concat({OpReg(0, 0x80, 4, 0xF0), LfoNote(0x08, 0, 3, true, 600, {}, 8)});
    const Rows fading = Voices(decaying, AtOneTickAFrame());
    EXPECT_EQ(std::count_if(fading.begin(), fading.end(), [](const std::string& r) { return r.find(" on ") != r.npos; }), 1);
    EXPECT_EQ(std::count_if(fading.begin(), fading.end(), [](const std::string& r) { return r.find(" off ") != r.npos; }), 1);
    // Its AM bit off, or AMS 0: no tremolo.
    for (const Log& log : {LfoNote(0x08, 0, 3, false, 120), LfoNote(0x08, 0, 0, true, 120)}) {
        const Rows plain = Voices(log, AtOneTickAFrame());
        EXPECT_EQ(std::count_if(plain.begin(), plain.end(), [](const std::string& r) { return r.find(" cc 11 ") != r.npos; }), 0);
    }
}

TEST(TrackWriter, EventsKeepTheirBytesAsTheTrackGrowsPastALargeBuffer)
{
    // Past a large buffer, a writer told the most it holds grows to that at once; either way
    // every event written before each growth is still there, in order.
    const auto write = [](std::size_t mostHeld) {
        TrackWriter track;
        if (mostHeld > 0) track.SetMostHeld(mostHeld);
        for (std::uint32_t tick = 0; track.size() < (std::size_t{5} << 19); ++tick)
            track.Channel3(tick, 0x90, static_cast<std::uint8_t>(tick % 128), static_cast<std::uint8_t>(tick / 128 % 128));
        return track.Finish(track.lastTick());
    };
    const Bytes grown = write(0);
    const Bytes heldAtOnce = write(std::size_t{3} << 20);
    ASSERT_EQ(grown.size(), heldAtOnce.size());
    EXPECT_TRUE(grown == heldAtOnce);
    // Each note as written: its delta (1 after the first), note and velocity from its tick.
    for (const std::uint32_t tick : {0u, 1u, 70'000u, 300'000u, 655'000u}) {
        const std::size_t at = tick * 4;
        ASSERT_LT(at + 3, grown.size());
        EXPECT_EQ(grown[at], tick == 0 ? 0 : 1);
        EXPECT_EQ(grown[at + 2], tick % 128);
        EXPECT_EQ(grown[at + 3], tick / 128 % 128);
    }
}

TEST(SpillArray, RecordsPastALargeBufferAndPastMemoryAreEachWhereTheyWereAdded)
{
    // The records in memory take their whole room at once past a large buffer; those past it
    // go to the file.
    constexpr std::size_t kInMemory = std::size_t{1} << 18; // 2 MiB of records
    SpillArray<std::uint64_t> records(kInMemory);
    constexpr std::size_t kAdded = kInMemory + 70'000;
    for (std::uint64_t i = 0; i < kAdded; ++i) records.push_back(i * 0x9E3779B97F4A7C15u);
    EXPECT_EQ(records.size(), kAdded);
    EXPECT_EQ(records.memory().size(), kInMemory);
    for (const std::size_t i : {std::size_t{0}, std::size_t{131'071}, std::size_t{131'072}, kInMemory - 1, kInMemory,
                                kAdded - 1})
        EXPECT_EQ(records.Get(i), i * 0x9E3779B97F4A7C15u) << i;
}

TEST(TrackWriter, AGapLongerThanADeltaTimeIsAnError)
{
    TrackWriter track;
    track.Channel3(0x0FFFFFFF, 0x90, 60, 100); // the longest delta-time still fits
    try {
        track.Channel3(0x0FFFFFFF + 0x10000000u, 0x80, 60, 0);
        ADD_FAILURE() << "no error";
    } catch (const VorlaneError& error) {
        EXPECT_EQ(error.code(), ErrorCode::GapTooLong);
    }
}

} // namespace
} // namespace vorlane
