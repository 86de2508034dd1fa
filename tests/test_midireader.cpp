// The strict MIDI reader the tests and fuzz targets rely on must refuse what it promises to, or
// their checks would pass on broken files.

#include "support/Expect.h"
#include "support/MidiReader.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane {
namespace {

using test::Hex;

// Format 0, one track, 30 ticks (0x1E) to the quarter note: 14 bytes, so a track chunk after it
// starts at byte 14 and its events at 22.
const std::string kHeader0 = "4D 54 68 64 00 00 00 06 00 00 00 01 00 1E";

// The track length is given apart from the track and isn't checked against it, so a case can
// declare a wrong one.
std::vector<std::uint8_t> File(const std::string& header, const std::string& trackLength,
                               const std::string& track)
{
    return Hex(header + " 4D 54 72 6B " + trackLength + " " + track);
}

TEST(ReadMidiFile, ReadsEventsAtTheirTicks)
{
    // The 18 bytes (0x12) are four events: a note on, a note off, a text and the end of track. The
    // second delta, 81 00, takes two bytes: 1 * 128 + 0 = 128 ticks.
    const auto file = File(kHeader0, "00 00 00 12", "00 90 45 7F 81 00 80 45 00 00 FF 01 01 41 00 FF 2F 00");
    const test::MidiFileContents midi = test::ReadMidiFile(file);
    EXPECT_EQ(midi.format, 0);
    EXPECT_EQ(midi.division, 30);
    ASSERT_EQ(midi.tracks.size(), 1u);
    const auto& events = midi.tracks[0];
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].status, 0x90);
    EXPECT_EQ(events[0].data1, 0x45);
    EXPECT_EQ(events[1].tick, 128u);
    EXPECT_EQ(events[2].meta, "A");
    EXPECT_EQ(events[3].data1, 0x2F);
}

struct Refused {
    const char* name;
    std::vector<std::uint8_t> file;
    // Counted from the start of the file, not of the track chunk.
    std::size_t at; // where the reader finds the fault
};

class ReadMidiFileRefuses : public ::testing::TestWithParam<Refused> {};

// The offset is compared as well as the refusal, so a file turned down for some other fault
// elsewhere fails the test.
TEST_P(ReadMidiFileRefuses, NamesWhereTheFaultIs)
{
    try {
        test::ReadMidiFile(GetParam().file);
        FAIL() << "read without complaint";
    } catch (const test::MidiReadError& error) {
        EXPECT_EQ(error.at(), GetParam().at) << error.what();
    }
}

// Events start at byte 22. In RunningStatus the first event fills 22-25 and a delta 26, so the
// data byte standing where a status belongs is at 27. A fault of something absent or left over is
// placed where the data before it ends, as 26 in NoEndOfTrack and BytesAfterTracks, while
// MetaPastChunk points at the event's FF and TrackPastFile at the first track byte.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadMidiFileRefuses,
    ::testing::Values(
        Refused{"RunningStatus", File(kHeader0, "00 00 00 0B", "00 90 45 7F 00 45 00 00 FF 2F 00"), 27},
        Refused{"DataByteTooHigh", File(kHeader0, "00 00 00 08", "00 90 C5 7F 00 FF 2F 00"), 24},
        Refused{"NoEndOfTrack", File(kHeader0, "00 00 00 04", "00 90 45 7F"), 26},
        Refused{"EventsAfterEnd", File(kHeader0, "00 00 00 08", "00 FF 2F 00 00 90 45 7F"), 26},
        Refused{"SystemExclusive", File(kHeader0, "00 00 00 08", "00 F0 01 F7 00 FF 2F 00"), 23},
        Refused{"FiveByteDelta", File(kHeader0, "00 00 00 09", "81 81 81 81 00 FF 2F 00 00"), 26},
        Refused{"MetaPastChunk", File(kHeader0, "00 00 00 04", "00 FF 01 05"), 23},
        Refused{"TrackPastFile", File(kHeader0, "00 00 00 09", "00 FF 2F 00"), 22},
        Refused{"BytesAfterTracks", File(kHeader0, "00 00 00 04", "00 FF 2F 00 00"), 26},
        Refused{"Format0WithTwoTracks",
                File("4D 54 68 64 00 00 00 06 00 00 00 02 00 1E", "00 00 00 04", "00 FF 2F 00"), 8},
        Refused{"SmpteDivision",
                File("4D 54 68 64 00 00 00 06 00 00 00 01 E7 28", "00 00 00 04", "00 FF 2F 00"), 12},
        Refused{"NotAHeader", Hex("4D 54 72 6B 00 00 00 06"), 0}),
    test::CaseName());

} // namespace
} // namespace vorlane
