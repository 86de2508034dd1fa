#include "Convert.h"
#include "Error.h"
#include "GymFixtures.h"
#include "TestUtil.h"
#include "faithful/Faithful.h"
#include "faithful/MidiTracks.h"

#include <gtest/gtest.h>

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
// Total level of operator 1-4; the chip orders the operators' registers 1, 3, 2, 4.
Log Level(int ch, int op, int tl) { return Reg(ch, 0x40 + std::vector<int>{0, 8, 4, 12}[op - 1], tl); }

// Reads a file of ours back as rows of text "TICK WHAT", one vector per track. Stops with a
// failed assertion at anything it can't read.
std::vector<Rows> ReadTracks(const Bytes& file)
{
    std::size_t pos = 0;
    const auto byte = [&]() -> std::uint8_t {
        if (pos >= file.size()) throw std::runtime_error("read past the end");
        return file[pos++];
    };
    const auto number = [&](int bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | byte();
        return value;
    };
    const auto variable = [&] {
        std::uint32_t value = 0;
        std::uint8_t b;
        do {
            b = byte();
            value = value << 7 | (b & 0x7F);
        } while (b & 0x80);
        return value;
    };
    EXPECT_EQ(number(4), 0x4D546864u); // MThd
    EXPECT_EQ(number(4), 6u);
    EXPECT_EQ(number(2), 1u);
    const std::uint32_t trackCount = number(2);
    number(2); // division, checked elsewhere
    std::vector<Rows> tracks;
    for (std::uint32_t t = 0; t < trackCount; ++t) {
        EXPECT_EQ(number(4), 0x4D54726Bu); // MTrk
        const std::uint32_t chunkLength = number(4);
        const std::size_t end = pos + chunkLength;
        Rows rows;
        std::uint32_t tick = 0;
        while (pos < end) {
            tick += variable();
            const std::string at = std::to_string(tick) + " ";
            const std::uint8_t status = byte();
            if (status == 0xFF) {
                const std::uint8_t type = byte();
                const std::uint32_t length = variable();
                std::string text;
                for (std::uint32_t i = 0; i < length; ++i) text += static_cast<char>(byte());
                if (type == 0x2F) {
                    rows.push_back(at + "end");
                } else if (type == 0x51) {
                    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
                    rows.push_back(at + "tempo " + std::to_string(b(0) << 16 | b(1) << 8 | b(2)));
                } else {
                    const char* names[] = {"?", "text", "copyright", "name", "?", "?", "marker"};
                    rows.push_back(at + (type < 7 ? names[type] : "?") + " " + text);
                }
                continue;
            }
            const int kind = status >> 4;
            const std::string ch = "ch" + std::to_string(status & 0x0F) + " ";
            if (kind == 0xC) {
                rows.push_back(at + ch + "program " + std::to_string(byte()));
                continue;
            }
            const int a = byte();
            const int b = byte();
            switch (kind) {
            case 0x8: rows.push_back(at + ch + "off " + std::to_string(a)); break;
            case 0x9: rows.push_back(at + ch + "on " + std::to_string(a) + " " + std::to_string(b)); break;
            case 0xB: rows.push_back(at + ch + "cc " + std::to_string(a) + " " + std::to_string(b)); break;
            case 0xE: rows.push_back(at + ch + "bend " + std::to_string(b << 7 | a)); break;
            default: ADD_FAILURE() << "unexpected status " << status; return tracks;
            }
        }
        EXPECT_EQ(pos, end);
        tracks.push_back(rows);
    }
    EXPECT_EQ(pos, file.size());
    return tracks;
}

Bytes Convert(const Log& log, const FaithfulOptions& options = {})
{
    return ConvertCommandsFaithful(log, nullptr, options);
}

// The rows of the voice tracks after their name and bend range, all tracks joined in order.
Rows Voices(const Log& log, const FaithfulOptions& options = {})
{
    const auto tracks = ReadTracks(Convert(log, options));
    Rows rows;
    for (std::size_t t = 1; t < tracks.size(); ++t) {
        const std::size_t prologue = options.bends ? 7 : 1;
        rows.insert(rows.end(), tracks[t].begin() + static_cast<long>(prologue), tracks[t].end());
    }
    return rows;
}

TEST(Faithful, EachVoiceTrackIsNamedAndSetsTheBendRange)
{
    const Log log = Concat({On(0), On(6), Freq(0, 4, 1083), Freq(6, 4, 1083), Frames(2)});
    const auto tracks = ReadTracks(Convert(log));
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0], (Rows{"0 tempo 500000", "2 end"}));
    const Rows rpn = {"0 cc 101 0", "0 cc 100 0", "0 cc 6 2", "0 cc 38 0", "0 cc 101 127",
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
// -0.4 cents, block 0 2047 is 32 +2.7 cents (8301), block 7 300 is 83 -21.9 cents (7295).
INSTANTIATE_TEST_SUITE_P(
    Pitch, FaithfulTable,
    ::testing::Values(
        FaithfulCase{"KeyOnAt440",
                     Concat({Freq(0, 4, 1083), On(0), Frames(30), Off(0)}),
                     {"0 marker patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "30 ch0 off 69",
                      "31 end"}},
        // A driver whose octave runs C = 644 ... B = 1215 in one block: B is heard as B.
        FaithfulCase{"DriverTableBAt1215",
                     Concat({Freq(1, 4, 1215), On(1), Frames(8), Off(1)}),
                     {"0 marker patch 0", "0 ch1 program 0", "0 ch1 on 71 127", "8 ch1 off 71",
                      "9 end"}},
        FaithfulCase{"OutOfBandFNumbers",
                     Concat({Freq(4, 0, 2047), On(4), Frames(5), Off(4), Freq(4, 7, 300), On(4),
                             Frames(5), Off(4)}),
                     {"0 marker patch 0", "0 ch4 program 0", "0 ch4 bend 8301", "0 ch4 on 32 127",
                      "5 ch4 off 32", "5 ch4 bend 7295", "5 ch4 on 83 127", "10 ch4 off 83",
                      "11 end"}},
        // Below MIDI's note 0 (2.5 Hz) and F-number 0 sound no note, so the voice has no track.
        FaithfulCase{"PitchesMidiCannotHold",
                     Concat({Freq(0, 0, 100), On(0), Frames(5), Off(0), On(1), Frames(5)}), {}},
        // Key-ons for channel codes 3 and 7 name no channel: nothing.
        FaithfulCase{"ChannelCodes3And7", Concat({Freq(0, 4, 1083), On(3), On(7), Frames(5)}), {}},
        // The high byte waits for the low one: block 5 arrives only with the low byte.
        FaithfulCase{"HighByteTakesEffectWithTheLowByte",
                     Concat({Freq(0, 4, 1083), On(0), Frames(2), Hex("01 A4 2C"), Frames(2),
                             Hex("01 A0 3B"), Frames(2), Off(0)}),
                     {"0 marker patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "4 ch0 off 69",
                      "4 ch0 on 81 127", "6 ch0 off 81", "7 end"}}));

// 1093 and 1073 are 69 +16.4 and -15.6 cents: bends of 8864 and 7554. Back at 1083 the bend
// (8212) has moved more than 1/64 semitone (64) from the last one sent, so it goes out too; the
// same value twice sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Bends, FaithfulTable,
    ::testing::Values(
        FaithfulCase{"Vibrato",
                     Concat({Freq(0, 4, 1083), On(0), Frames(1), Freq(0, 4, 1093), Frames(1),
                             Freq(0, 4, 1083), Frames(1), Freq(0, 4, 1073), Frames(1),
                             Freq(0, 4, 1073), Frames(1), Off(0)}),
                     {"0 marker patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "1 ch0 bend 8864",
                      "2 ch0 bend 8212", "3 ch0 bend 7554", "5 ch0 off 69", "6 end"}},
        // 644 is 60, 700 is 60 + 1.45 (14130), 760 leaves the range: 63 - 0.13 (7674), 800
        // bends it to 63 + 0.76 (11311), 900 leaves again: 66 - 0.2 (7375).
        FaithfulCase{"SlidePastTheRange",
                     Concat({Freq(0, 4, 644), On(0), Frames(1), Freq(0, 4, 700), Frames(1),
                             Freq(0, 4, 760), Frames(1), Freq(0, 4, 800), Frames(1),
                             Freq(0, 4, 900), Frames(1), Off(0)}),
                     {"0 marker patch 0", "0 ch0 program 0", "0 ch0 on 60 127", "1 ch0 bend 14130",
                      "2 ch0 off 60", "2 ch0 bend 7674", "2 ch0 on 63 127", "3 ch0 bend 11311",
                      "4 ch0 off 63", "4 ch0 bend 7375", "4 ch0 on 66 127", "5 ch0 off 66",
                      "6 end"}},
        // The next key-on starts from the bend the new note needs.
        FaithfulCase{"KeyOnResetsTheBend",
                     Concat({Freq(0, 4, 1083), On(0), Frames(1), Freq(0, 4, 1093), Frames(1),
                             Off(0), Frames(1), On(0), Freq(0, 4, 1083), Frames(1), Off(0)}),
                     {"0 marker patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "1 ch0 bend 8864",
                      "2 ch0 off 69", "3 ch0 bend 8212", "3 ch0 on 69 127", "4 ch0 off 69",
                      "5 end"}},
        FaithfulCase{"WithoutBendsTheKeyOnPitchStays",
                     Concat({Freq(0, 4, 644), On(0), Frames(1), Freq(0, 4, 900), Frames(1),
                             Off(0)}),
                     {"0 marker patch 0", "0 ch0 program 0", "0 ch0 on 60 127", "2 ch0 off 60",
                      "3 end"},
                     Without(&FaithfulOptions::bends)}));

// Algorithm 7: all four operators are carriers, the loudest counts. Algorithm 4: operators 2
// and 4. TL 10 is velocity 82; falling to TL 12 and 20 is Expression 116 and 82 of that.
INSTANTIATE_TEST_SUITE_P(
    Levels, FaithfulTable,
    ::testing::Values(
        FaithfulCase{"Fade",
                     Concat({Reg(0, 0xB0, 7), Level(0, 1, 40), Level(0, 2, 10), Level(0, 3, 30),
                             Level(0, 4, 50), Freq(0, 4, 1083), On(0), Frames(1), Level(0, 2, 12),
                             Frames(1), Level(0, 2, 12), Frames(1), Level(0, 2, 20), Frames(1),
                             Off(0), Frames(1), On(0), Frames(1), Off(0)}),
                     {"0 marker patch 0", "0 ch0 program 0", "0 ch0 on 69 82", "1 ch0 cc 11 116",
                      "3 ch0 cc 11 82", "4 ch0 off 69", "5 ch0 cc 11 127", "5 ch0 on 69 54",
                      "6 ch0 off 69", "7 end"}},
        // Operator 1 (a modulator in algorithm 4) is loud, but the carriers 2 and 4 decide.
        FaithfulCase{"OnlyCarriersCount",
                     Concat({Reg(0, 0xB0, 4), Level(0, 1, 0), Level(0, 2, 20), Level(0, 3, 0),
                             Level(0, 4, 30), Freq(0, 4, 1083), On(0), Frames(1), Level(0, 1, 90),
                             Frames(1), Off(0)}),
                     {"0 marker patch 0", "0 ch0 program 0", "0 ch0 on 69 54", "2 ch0 off 69",
                      "3 end"}},
        FaithfulCase{"WithoutLevelsVelocityIs127",
                     Concat({Level(0, 4, 40), Freq(0, 4, 1083), On(0), Frames(1), Level(0, 4, 60),
                             Frames(1), Off(0)}),
                     {"0 marker patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "2 ch0 off 69",
                      "3 end"},
                     Without(&FaithfulOptions::levels)}));

// Operator 1's multiplier (0x30) is timbre; the carrier's level (operator 4 in algorithm 0) is
// not.
INSTANTIATE_TEST_SUITE_P(
    Patches, FaithfulTable,
    ::testing::Values(
        FaithfulCase{"TwoPatchesNumberedByFirstUse",
                     Concat({Freq(0, 4, 1083), Freq(1, 4, 1083), On(0), Frames(1), Off(0),
                             Reg(0, 0x30, 0x01), On(0), Frames(1), Off(0), Reg(0, 0x30, 0x00),
                             Level(0, 4, 8), On(0), Frames(1), Off(0), Reg(1, 0x30, 0x01), On(1),
                             Frames(1), Off(1)}),
                     {"0 marker patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "1 ch0 off 69",
                      "1 marker patch 1", "1 ch0 program 1", "1 ch0 on 69 127", "2 ch0 off 69",
                      "2 ch0 program 0", "2 ch0 on 69 90", "3 ch0 off 69", "5 end",
                      // channel 2 takes patch 1, already known: no marker
                      "3 ch1 program 1", "3 ch1 on 69 127", "4 ch1 off 69", "5 end"}},
        FaithfulCase{"WithoutPatchesNoPrograms",
                     Concat({Freq(0, 4, 1083), On(0), Frames(1), Off(0)}),
                     {"0 ch0 on 69 127", "1 ch0 off 69", "2 end"},
                     Without(&FaithfulOptions::patches)}));

INSTANTIATE_TEST_SUITE_P(
    NoJunk, FaithfulTable,
    ::testing::Values(
        // A key-off for a silent voice sends nothing; neither does a key-on of a keyed voice.
        FaithfulCase{"KeysThatChangeNothing",
                     Concat({Freq(0, 4, 1083), Off(0), Frames(1), On(0), Frames(1), On(0),
                             Frames(1), Off(0), Frames(1), Off(0)}),
                     {"1 marker patch 0", "1 ch0 program 0", "1 ch0 on 69 127", "3 ch0 off 69",
                      "5 end"}},
        // Off and on within one frame restarts the note; on and off within one frame is a note
        // of one frame, not of none.
        FaithfulCase{"RetriggerAndBlip",
                     Concat({Freq(0, 4, 1083), On(0), Frames(2), Off(0), On(0), Frames(2), Off(0),
                             Frames(2), On(0), Off(0), Frames(3)}),
                     {"0 marker patch 0", "0 ch0 program 0", "0 ch0 on 69 127", "2 ch0 off 69",
                      "2 ch0 on 69 127", "4 ch0 off 69", "6 ch0 on 69 127", "7 ch0 off 69",
                      "9 end"}},
        // Only operator 1 keyed, a modulator in algorithm 0: silent. Operator 4 alone sounds.
        FaithfulCase{"OnlyKeyedCarriersSound",
                     Concat({Freq(0, 4, 1083), Key(0, 0x10), Frames(1), Key(0, 0x80), Frames(1),
                             Off(0)}),
                     {"1 marker patch 0", "1 ch0 program 0", "1 ch0 on 69 127", "2 ch0 off 69",
                      "3 end"}},
        // Pan as the plain conversion maps it, sent only when it changes.
        FaithfulCase{"PanOnChange",
                     Concat({Reg(0, 0xB4, 0xC0), Freq(0, 4, 1083), On(0), Frames(1),
                             Reg(0, 0xB4, 0xC0), Frames(1), Reg(0, 0xB4, 0x80), Frames(1),
                             Reg(0, 0xB4, 0x00), Frames(1), Reg(0, 0xB4, 0x40), Frames(1), Off(0)}),
                     {"0 ch0 cc 10 63", "0 marker patch 0", "0 ch0 program 0", "0 ch0 on 69 127",
                      "2 ch0 cc 10 31", "4 ch0 cc 10 95", "5 ch0 off 69", "6 end"}},
        // Writes after the last frame marker still sound for a frame.
        FaithfulCase{"WritesAfterTheLastFrame",
                     Concat({Frames(3), Freq(0, 4, 1083), On(0)}),
                     {"3 marker patch 0", "3 ch0 program 0", "3 ch0 on 69 127", "4 ch0 off 69",
                      "4 end"}}));

TEST(Faithful, FirstTrackHoldsTempoAndTheHeadersText)
{
    GymHeader header;
    header.title = "Green Hill";
    header.game = "Some Game";
    header.copyright = "(c) 1991";
    header.loopStart = 3; // after three frames
    const Bytes file =
        ConvertCommandsFaithful(Concat({Freq(0, 4, 1083), On(0), Frames(5)}), &header, {});
    ASSERT_GE(file.size(), 14u);
    EXPECT_EQ(file[12] << 8 | file[13], 30); // one tick a frame
    const auto tracks = ReadTracks(file);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0], (Rows{"0 name Green Hill", "0 text game: Some Game", "0 copyright (c) 1991",
                               "0 tempo 500000", "3 marker loop start", "5 end"}));
}

TEST(Faithful, AnEmptyHeaderAddsNothing)
{
    const GymHeader header;
    const auto tracks = ReadTracks(ConvertCommandsFaithful(Frames(4), &header, {}));
    EXPECT_EQ(tracks, (std::vector<Rows>{{"0 tempo 500000", "4 end"}}));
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
