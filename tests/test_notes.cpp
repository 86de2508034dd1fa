#include "support/Expect.h"
#include "vorlane/Channel.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vorlane {
namespace {

constexpr int kUnchanged = -1; // the note passed in comes back

struct NoteCase {
    const char* name;
    std::uint8_t freqHigh;
    std::uint8_t freqLow;
    int expected; // a note number, or kUnchanged
};

// Names the case instead of dumping its bytes.
void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.name; }

class NoteFromFrequencyTest : public ::testing::TestWithParam<NoteCase> {};

TEST_P(NoteFromFrequencyTest, MapsBandsAndKeepsTheNoteOutsideThem)
{
    const NoteCase& c = GetParam();
    constexpr std::uint8_t kCurrent = 42;
    FrequencyRegs freq;
    freq.FreqHigh = c.freqHigh;
    freq.FreqLow = c.freqLow;
    const int expected = c.expected == kUnchanged ? kCurrent : c.expected;
    EXPECT_EQ(NoteFromFrequency(freq, kCurrent), expected);
    // Block and F-number are refreshed whether or not a band matched.
    EXPECT_EQ(freq.Block, (c.freqHigh >> 3) & 7);
    EXPECT_EQ(freq.FNumber, (c.freqHigh & 7) * 256 + c.freqLow);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, NoteFromFrequencyTest,
    ::testing::Values(
        // Block 4, F-number 1083: band 11, A above middle C.
        NoteCase{"A440", 0x24, 0x3B, 69},
        // Bits 6 and 7 of the high byte play no part.
        NoteCase{"HighBitsIgnored", 0xE4, 0x3B, 69},
        // Band 1's seams in block 4: 581 and 635/636 belong to no band.
        NoteCase{"Below581", 0x22, 0x45, kUnchanged}, NoteCase{"Band1Low582", 0x22, 0x46, 59},
        NoteCase{"Band1High634", 0x22, 0x7A, 59}, NoteCase{"Seam635", 0x22, 0x7B, kUnchanged},
        NoteCase{"Seam636", 0x22, 0x7C, kUnchanged}, NoteCase{"Band2Low637", 0x22, 0x7D, 60},
        // The other seams: both values at each belong to no band.
        NoteCase{"Seam672", 0x22, 0xA0, kUnchanged}, NoteCase{"Seam673", 0x22, 0xA1, kUnchanged},
        NoteCase{"Seam1010", 0x23, 0xF2, kUnchanged}, NoteCase{"Seam1011", 0x23, 0xF3, kUnchanged},
        NoteCase{"Band10Low1012", 0x23, 0xF4, 68}, NoteCase{"Seam1131", 0x24, 0x6B, kUnchanged},
        NoteCase{"Seam1132", 0x24, 0x6C, kUnchanged},
        // The lowest and highest band results, and the first F-number above the table.
        NoteCase{"Lowest", 0x02, 0x46, 11}, NoteCase{"Highest", 0x3C, 0xAE, 106},
        NoteCase{"Above1198", 0x3C, 0xAF, kUnchanged},
        NoteCase{"Max2047", 0x07, 0xFF, kUnchanged},
        // An all-zero record, as every channel starts.
        NoteCase{"Zero", 0x00, 0x00, kUnchanged}),
    test::CaseName());

TEST(NoteFromFrequency, EveryBandRisesOneSemitoneAndEveryBlockAnOctave)
{
    // One F-number inside each band, lowest band first.
    constexpr int kInside[] = {600, 650, 690, 730, 780, 820, 870, 920, 980, 1040, 1100, 1160};
    for (int block = 0; block < 8; ++block) {
        for (int band = 0; band < 12; ++band) {
            FrequencyRegs freq;
            freq.FreqHigh = static_cast<std::uint8_t>(block << 3 | kInside[band] >> 8);
            freq.FreqLow = static_cast<std::uint8_t>(kInside[band] & 0xFF);
            EXPECT_EQ(NoteFromFrequency(freq, 0), 12 * block + 11 + band)
                << "block " << block << " band " << band + 1;
        }
    }
}

} // namespace
} // namespace vorlane
