#include "faithful/Dac.h"
#include "faithful/Psg.h"
#include "faithful/Tempo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace vorlane {
namespace {

// ---- SN76489 register writes ----

struct PsgWriteCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    PsgState expected;
    int noiseWrites; // bytes that wrote the noise register
};

void PrintTo(const PsgWriteCase& c, std::ostream* os) { *os << c.name; }

PsgState With(std::array<std::uint16_t, 3> tone, std::array<std::uint8_t, 4> attenuation,
              std::uint8_t noise, std::uint8_t voice, bool volume)
{
    PsgState state;
    state.tone = tone;
    state.attenuation = attenuation;
    state.noise = noise;
    state.latchedVoice = voice;
    state.latchedVolume = volume;
    return state;
}

class PsgWriteTest : public ::testing::TestWithParam<PsgWriteCase> {};

TEST_P(PsgWriteTest, LeavesTheRegisters)
{
    PsgState state;
    int noiseWrites = 0;
    for (std::uint8_t byte : GetParam().bytes) noiseWrites += WritePsg(state, byte) ? 1 : 0;
    const PsgState& want = GetParam().expected;
    EXPECT_EQ(state.tone, want.tone);
    EXPECT_EQ(state.attenuation, want.attenuation);
    EXPECT_EQ(state.noise, want.noise);
    EXPECT_EQ(state.latchedVoice, want.latchedVoice);
    EXPECT_EQ(state.latchedVolume, want.latchedVolume);
    EXPECT_EQ(noiseWrites, GetParam().noiseWrites);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, PsgWriteTest,
    ::testing::Values(
        // Latch voice 0 tone with low bits E, data byte gives the high six bits 0F: N = 0x0FE.
        PsgWriteCase{"LatchThenDataIsTenBitPeriod", {0x8E, 0x0F},
                     With({0x0FE, 0, 0}, {15, 15, 15, 15}, 0, 0, false), 0},
        // A latch byte alone changes only the low four bits; the high six stay.
        PsgWriteCase{"LatchKeepsHighBits", {0xA0, 0x3F, 0xA5},
                     With({0, 0x3F5, 0}, {15, 15, 15, 15}, 0, 1, false), 0},
        // Data bytes go on writing the latched tone register until the next latch.
        PsgWriteCase{"LatchStaysForLaterData", {0xC1, 0x02, 0x05, 0x3F},
                     With({0, 0, 0x3F1}, {15, 15, 15, 15}, 0, 2, false), 0},
        PsgWriteCase{"VolumeLatch", {0x90, 0xB5, 0xDF, 0xF3},
                     With({0, 0, 0}, {0, 5, 15, 3}, 0, 3, true), 0},
        // With a volume latched, a data byte writes the attenuation's four bits.
        PsgWriteCase{"DataAfterVolumeLatch", {0xB5, 0x03}, With({0, 0, 0}, {15, 3, 15, 15}, 0, 1, true),
                     0},
        PsgWriteCase{"WhiteNoise", {0xE4}, With({0, 0, 0}, {15, 15, 15, 15}, 4, 3, false), 1},
        // A data byte to the latched noise register writes it again: two generator restarts.
        PsgWriteCase{"DataAfterNoiseLatch", {0xE4, 0x01},
                     With({0, 0, 0}, {15, 15, 15, 15}, 1, 3, false), 2},
        // A volume byte for the noise voice is not a noise register write.
        PsgWriteCase{"NoiseVolumeIsNotARestart", {0xE7, 0xF2, 0x00},
                     With({0, 0, 0}, {15, 15, 15, 0}, 7, 3, true), 1}));

// ---- Tone voices ----

struct PsgToneCase {
    const char* name;
    std::uint16_t period;
    std::uint8_t attenuation;
    double clock;
    bool sounding;
    double pitch;
};

void PrintTo(const PsgToneCase& c, std::ostream* os) { *os << c.name; }

class PsgToneTest : public ::testing::TestWithParam<PsgToneCase> {};

TEST_P(PsgToneTest, SoundsAtThePitch)
{
    const PsgToneCase& c = GetParam();
    PsgState state;
    state.tone[1] = c.period;
    state.attenuation[1] = c.attenuation;
    const PsgTone tone = PsgToneOf(state, 1, c.clock);
    EXPECT_EQ(tone.sounding, c.sounding);
    if (c.sounding) {
        EXPECT_NEAR(tone.pitch, c.pitch, 0.001);
        EXPECT_DOUBLE_EQ(tone.attenuationDb, 2.0 * c.attenuation);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Periods, PsgToneTest,
    ::testing::Values(
        // 3,579,545 / (32 x 254) = 440.4 Hz, a hair above A4.
        PsgToneCase{"A4", 254, 0, kNtscPsgClockHz, true, 69 + 12 * std::log2(3579545.0 / 8128 / 440)},
        // The PAL clock plays the same period 0.159 semitone lower.
        PsgToneCase{"A4OnPal", 254, 4, kPalPsgClockHz, true, 69 + 12 * std::log2(3546893.0 / 8128 / 440)},
        PsgToneCase{"LowestPeriodIsLowestNote", 1023, 14, kNtscPsgClockHz, true,
                    69 + 12 * std::log2(3579545.0 / (32.0 * 1023) / 440)},
        PsgToneCase{"AttenuationFifteenIsOff", 254, 15, kNtscPsgClockHz, false, 0},
        PsgToneCase{"PeriodZeroIsSilent", 0, 0, kNtscPsgClockHz, false, 0},
        // N = 9 is 12.4 kHz, note 127.4; N = 8 would be note 129.5, which MIDI can't hold.
        PsgToneCase{"HighestNote", 9, 0, kNtscPsgClockHz, true, 69 + 12 * std::log2(3579545.0 / 288 / 440)},
        PsgToneCase{"AboveMidiIsSilent", 8, 0, kNtscPsgClockHz, false, 0}));

// ---- DAC bursts ----

struct DacWrite {
    std::uint32_t frame;
    std::uint8_t reg;
    std::uint8_t data;
};

struct DacCase {
    const char* name;
    std::vector<DacWrite> writes;
    std::vector<DacHit> hits;
};

void PrintTo(const DacCase& c, std::ostream* os) { *os << c.name; }

std::vector<DacWrite> Samples(std::uint32_t first, std::uint32_t last)
{
    std::vector<DacWrite> writes;
    for (std::uint32_t frame = first; frame <= last; ++frame)
        for (int i = 0; i < 3; ++i) writes.push_back({frame, 0x2A, 0x80});
    return writes;
}

std::vector<DacWrite> Join(std::initializer_list<std::vector<DacWrite>> parts)
{
    std::vector<DacWrite> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const DacWrite kOn{0, 0x2B, 0x80};

class DacTest : public ::testing::TestWithParam<DacCase> {};

TEST_P(DacTest, FindsTheHits)
{
    DacDetector dac;
    for (const DacWrite& w : GetParam().writes) dac.Write(w.frame, w.reg, w.data);
    EXPECT_EQ(dac.Finish(), GetParam().hits);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, DacTest,
    ::testing::Values(
        DacCase{"OffIsNotHeard", Samples(0, 5), {}},
        DacCase{"OneBurst", Join({{kOn}, Samples(3, 6)}), {{3, 7}}},
        // A single frame without samples is a driver's hiccup, not a new hit.
        DacCase{"OneFrameGapKeepsTheHit", Join({{kOn}, Samples(0, 1), Samples(3, 4)}), {{0, 5}}},
        DacCase{"TwoFrameGapIsANewHit", Join({{kOn}, Samples(0, 1), Samples(4, 4)}), {{0, 2}, {4, 5}}},
        // Switched off for four frames while the driver keeps writing, then on again.
        DacCase{"SwitchedOffAndOn",
                Join({{kOn}, Samples(0, 2), {{3, 0x2B, 0x00}}, Samples(3, 6), {{7, 0x2B, 0x80}},
                      Samples(7, 8)}),
                {{0, 3}, {7, 9}}},
        // Bit 7 alone enables; the other bits of 0x2B don't.
        DacCase{"EnableIsBitSeven", Join({{{0, 0x2B, 0x7F}}, Samples(0, 2), {{5, 0x2B, 0x80}}, Samples(5, 5)}),
                {{5, 6}}},
        DacCase{"OtherRegistersIgnored", {kOn, {0, 0x29, 0}, {1, 0x2C, 0}, {1, 0x28, 0xF6}}, {}}));

// ---- Tempo ----

// A song of `bars` bars of four beats, each beat `beat` frames long (fractional beats land on
// the nearest frame, as a driver counting in frames would place them): a three-note chord on
// each downbeat, a bass note on every beat and a melody whose rhythm changes from bar to bar.
std::vector<std::uint32_t> Song(double beat, int bars, std::uint32_t start = 0)
{
    const std::vector<std::vector<double>> rhythms = {
        {1, 1, 1, 1}, {0.5, 0.5, 1, 2}, {1.5, 0.5, 1, 1}, {2, 1, 0.5, 0.5}, {0.75, 0.25, 1, 1, 1}};
    std::vector<std::uint32_t> onsets;
    auto at = [&](double beats) {
        onsets.push_back(start + static_cast<std::uint32_t>(std::lround(beats * beat)));
    };
    for (int bar = 0; bar < bars; ++bar) {
        const double barStart = 4.0 * bar;
        for (int i = 0; i < 2; ++i) at(barStart);
        for (int b = 0; b < 4; ++b) at(barStart + b);
        double t = barStart;
        for (double length : rhythms[static_cast<std::size_t>(bar) % rhythms.size()]) {
            at(t);
            t += length;
        }
    }
    return onsets;
}

struct TempoCase {
    const char* name;
    double bpm;
    double frameRate;
    std::uint16_t division;
};

void PrintTo(const TempoCase& c, std::ostream* os) { *os << c.name; }

class TempoTest : public ::testing::TestWithParam<TempoCase> {};

TEST_P(TempoTest, FindsTheComposedBeat)
{
    const TempoCase& c = GetParam();
    const TempoGrid grid = EstimateTempo(Song(c.frameRate * 60.0 / c.bpm, 16, 37), c.frameRate);
    EXPECT_TRUE(grid.estimated);
    EXPECT_EQ(grid.division, c.division);
    EXPECT_NEAR(grid.Bpm(), c.bpm, c.bpm * 0.01);
    // One tick stays one frame.
    EXPECT_NEAR(grid.tempo / double(grid.division), 1.0e6 / c.frameRate, 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Songs, TempoTest,
    ::testing::Values(TempoCase{"Bpm120", 120, kNtscFrameRate, 30},
                      TempoCase{"Bpm90", 90, kNtscFrameRate, 40},
                      TempoCase{"Bpm150", 150, kNtscFrameRate, 24},
                      TempoCase{"Bpm100", 100, kNtscFrameRate, 36},
                      TempoCase{"Bpm75", 75, kNtscFrameRate, 48},
                      TempoCase{"Bpm180", 180, kNtscFrameRate, 20},
                      // Seven frames a sixteenth, a common driver speed.
                      TempoCase{"SevenFramesASixteenth", 3600.0 / 28, kNtscFrameRate, 28},
                      // 28.8 frames a beat, placed on whole frames: the nearest grid is 29.
                      TempoCase{"FractionalBeat", 125, kNtscFrameRate, 29},
                      TempoCase{"PalBpm125", 125, kPalFrameRate, 24},
                      TempoCase{"PalBpm100", 100, kPalFrameRate, 30}));

TEST(TempoEstimate, FallsBackWhereNoPeriodStandsOut)
{
    // Too few onsets to say anything.
    const std::vector<std::uint32_t> few = {0, 30, 60, 90};
    // Onsets from a pseudo-random sequence: no period explains them.
    std::vector<std::uint32_t> scatteredOnsets;
    std::uint32_t seed = 12345;
    for (int i = 0; i < 400; ++i) {
        seed = seed * 1103515245u + 12345u;
        scatteredOnsets.push_back((seed >> 8) % 6000);
    }
    const std::vector<std::uint32_t>& scattered = scatteredOnsets;
    for (const std::vector<std::uint32_t>* onsets : {&few, &scattered}) {
        const TempoGrid grid = EstimateTempo(*onsets, kNtscFrameRate);
        EXPECT_FALSE(grid.estimated);
        EXPECT_EQ(grid.division, 30);
        EXPECT_EQ(grid.tempo, 500000u);
    }
    // At 50 frames a second the fallback keeps one tick a frame: 25 frames of 20 ms.
    const TempoGrid pal = EstimateTempo(few, kPalFrameRate);
    EXPECT_EQ(pal.division, 25);
    EXPECT_EQ(pal.tempo, 500000u);
}

TEST(TempoEstimate, ByHandKeepsOneTickAFrame)
{
    struct Row {
        double bpm;
        double frameRate;
        std::uint16_t division;
        std::uint32_t tempo;
    };
    for (const Row& row : {Row{120, 60, 30, 500000}, Row{140, 60, 26, 433333},
                           Row{120, 50, 25, 500000}, Row{1.0e9, 60, 1, 16667},
                           Row{0.01, 60, 0x7FFF, 546116667}}) {
        const TempoGrid grid = GridForBpm(row.bpm, row.frameRate);
        EXPECT_EQ(grid.division, row.division) << row.bpm;
        EXPECT_EQ(grid.tempo, row.tempo) << row.bpm;
    }
}

} // namespace
} // namespace vorlane
