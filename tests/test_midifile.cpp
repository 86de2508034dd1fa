/*
 * Checks the bytes of a finished MIDI file, from the big-endian number helpers up to whole files
 * compared with hex text. FileFor takes the steps in the order they need, appending the end of
 * track before the headers are made, so that the length field counts it. The header functions are
 * also called directly, which lets a length of 4 GiB be tried without a track that big.
 */
#include "vorlane/Error.h"
#include "vorlane/MidiFile.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

using test::Hex;

// Pass the events without an end of track: its 4 bytes are added here, so the length field reads
// trackData.size() + 4.
std::vector<std::uint8_t> FileFor(std::vector<std::uint8_t> trackData)
{
    Bytes track(trackData.begin(), trackData.end());
    AppendEndOfTrack(track);
    return test::ToVector(MidiFileBytes(track));
}

TEST(SwapBytes, GivesBigEndianGroups)
{
    EXPECT_EQ(SwapBytes16(0), (std::array<std::uint8_t, 2>{0x00, 0x00}));
    EXPECT_EQ(SwapBytes16(30), (std::array<std::uint8_t, 2>{0x00, 0x1E}));
    EXPECT_EQ(SwapBytes16(0x1234), (std::array<std::uint8_t, 2>{0x12, 0x34}));
    EXPECT_EQ(SwapBytes32(6), (std::array<std::uint8_t, 4>{0x00, 0x00, 0x00, 0x06}));
    EXPECT_EQ(SwapBytes32(65536), (std::array<std::uint8_t, 4>{0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(SwapBytes32(70000), (std::array<std::uint8_t, 4>{0x00, 0x01, 0x11, 0x70}));
    EXPECT_EQ(SwapBytes32(0xFFFFFFFF), (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(MidiFileBytes, EmptyTrackGivesTheTwentySixByteFile)
{
    EXPECT_EQ(FileFor({}), Hex("4D 54 68 64 00 00 00 06 00 00 00 01 00 1E "
                               "4D 54 72 6B 00 00 00 04 00 FF 2F 00"));
}

TEST(MidiFileBytes, TrackFollowsTheHeaderAndItsLengthCountsEndOfTrack)
{
    // 12 event bytes and the 4 of end of track make the length 0x10.
    EXPECT_EQ(FileFor(Hex("00 80 00 00 00 90 45 7F 1E 80 45 00")),
              Hex("4D 54 68 64 00 00 00 06 00 00 00 01 00 1E 4D 54 72 6B 00 00 00 10 "
                  "00 80 00 00 00 90 45 7F 1E 80 45 00 00 FF 2F 00"));
}

TEST(MidiFileBytes, LongTracksAreWrittenWholeWithAllFourLengthBytes)
{
    for (const std::size_t length : {std::size_t{65536}, std::size_t{70000}}) {
        // Four bytes short, so that the end of track brings the length to exactly 65536 or 70000.
        const auto file = FileFor(std::vector<std::uint8_t>(length - 4, 0x00));
        ASSERT_EQ(file.size(), kHeaderSize + length);
        const auto expected = SwapBytes32(static_cast<std::uint32_t>(length));
        // The length field is at 18, after 14 bytes of file header and the 4 of the MTrk tag.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + 18)) << length;
        EXPECT_TRUE(std::equal(kEndOfTrack.begin(), kEndOfTrack.end(), file.end() - 4));
    }
}

TEST(MakeTrackHeader, RefusesATrackLongerThanTheLengthFieldHolds)
{
    // The largest value 32 bits hold still passes; one more must throw.
    EXPECT_NO_THROW(MakeTrackHeader(0xFFFFFFFFu));
    try {
        MakeTrackHeader(std::size_t{0x100000000});
        FAIL() << "no error";
    } catch (const VorlaneError& error) {
        EXPECT_EQ(error.code(), ErrorCode::TrackTooLong);
    }
}

TEST(HeaderBytes, LaysTheFileHeaderOverTheTrackHeadersSpace)
{
    const auto bytes = HeaderBytes(MakeFileHeader(), MakeTrackHeader(4));
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
              Hex("4D 54 68 64 00 00 00 06 00 00 00 01 00 1E 4D 54 72 6B 00 00 00 04"));
}

} // namespace
} // namespace vorlane
