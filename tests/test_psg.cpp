#include "faithful/DacDetector.h"
#include "faithful/DrumKit.h"
#include "faithful/PsgChip.h"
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
        PsgToneCase{"A4", 254, 0, sn76489::kNtscClockHz, true, 69 + 12 * std::log2(3579545.0 / 8128 / 440)},
        // The PAL clock plays the same period 0.159 semitone lower.
        PsgToneCase{"A4OnPal", 254, 4, sn76489::kPalClockHz, true, 69 + 12 * std::log2(3546893.0 / 8128 / 440)},
        PsgToneCase{"LowestPeriodIsLowestNote", 1023, 14, sn76489::kNtscClockHz, true,
                    69 + 12 * std::log2(3579545.0 / (32.0 * 1023) / 440)},
        PsgToneCase{"AttenuationFifteenIsOff", 254, 15, sn76489::kNtscClockHz, false, 0},
        PsgToneCase{"PeriodZeroIsSilent", 0, 0, sn76489::kNtscClockHz, false, 0},
        // N = 9 is 12.4 kHz, note 127.4; N = 8 would be note 129.5, which MIDI can't hold.
        PsgToneCase{"HighestNote", 9, 0, sn76489::kNtscClockHz, true, 69 + 12 * std::log2(3579545.0 / 288 / 440)},
        PsgToneCase{"AboveMidiIsSilent", 8, 0, sn76489::kNtscClockHz, false, 0}));

// ---- DAC bursts ----

struct DacWrite {
    std::uint32_t frame;
    std::uint8_t reg;
    std::uint8_t data;
};

struct DacCase {
    const char* name;
    std::vector<DacWrite> writes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hits; // first frame, frame after the last
};

void PrintTo(const DacCase& c, std::ostream* os) { *os << c.name; }

// Three samples a frame that move, from `first` to `last`.
std::vector<DacWrite> Samples(std::uint32_t first, std::uint32_t last)
{
    std::vector<DacWrite> writes;
    for (std::uint32_t frame = first; frame <= last; ++frame)
        for (const int sample : {0x80, 0xC0, 0x40}) writes.push_back({frame, 0x2A, static_cast<std::uint8_t>(sample)});
    return writes;
}

// A driver holding its rest level: the same sample, three a frame.
std::vector<DacWrite> Rest(std::uint32_t first, std::uint32_t last, std::uint8_t level = 0x80)
{
    std::vector<DacWrite> writes;
    for (std::uint32_t frame = first; frame <= last; ++frame)
        for (int i = 0; i < 3; ++i) writes.push_back({frame, 0x2A, level});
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
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hits;
    for (const DacHit& hit : dac.Finish()) hits.emplace_back(hit.start, hit.end);
    EXPECT_EQ(hits, GetParam().hits);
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
        DacCase{"OtherRegistersIgnored", {kOn, {0, 0x29, 0}, {1, 0x2C, 0}, {1, 0x28, 0xF6}}, {}},
        // A driver that holds its rest level between hits: two frames of it part two hits, one
        // doesn't; a rest level of its own (0x82) is rest too.
        DacCase{"RestLevelBetweenHits",
                Join({{kOn}, Rest(0, 2), Samples(3, 4), Rest(5, 6), Samples(7, 7), Rest(8, 8),
                      Samples(9, 9), Rest(10, 12, 0x82)}),
                {{3, 5}, {7, 10}}},
        // Resting at 0x80 and moving two steps or less: no hit.
        DacCase{"RestOnly", Join({{kOn}, Rest(0, 9), Rest(10, 12, 0x82), Rest(13, 14, 0x80)}), {}}));

// ---- The drum a sample sounds as ----

TEST(DrumKit, TheDrumOfASound)
{
    struct Row {
        const char* name;
        DrumSound sound; // seconds, crossings (Hz), share under 200 Hz, attacks
        std::uint8_t note;
    };
    for (const Row& row : {
             Row{"ShortThump", {0.2, 80, 0.7, 1}, 36}, Row{"LongThump", {0.5, 60, 0.8, 1}, 35},
             Row{"LowTom", {0.3, 120, 0.5, 1}, 41}, Row{"HighFloorTom", {0.3, 140, 0.5, 1}, 43},
             Row{"Tom", {0.3, 170, 0.4, 1}, 45}, Row{"LowMidTom", {0.3, 220, 0.35, 1}, 47},
             Row{"HighMidTom", {0.3, 280, 0.3, 1}, 48}, Row{"HighTom", {0.3, 350, 0.3, 1}, 50},
             Row{"Clap", {0.15, 1500, 0.05, 3}, 39}, Row{"LongSnare", {0.25, 1200, 0.2, 1}, 38},
             Row{"TightSnare", {0.12, 1200, 0.2, 1}, 40}, Row{"ClosedHat", {0.05, 2500, 0.02, 1}, 42},
             Row{"PedalHat", {0.05, 1000, 0.02, 1}, 44},
             // The synthesizer's open hi-hat rings a second: a hat ringing a quarter of one is
             // nearer its closed one.
             Row{"QuarterSecondHat", {0.25, 2500, 0.02, 1}, 42}, Row{"OpenHat", {0.6, 2500, 0.02, 1}, 46},
             Row{"Crash", {1.5, 2500, 0.02, 1}, 49},
             // A high tone isn't low enough for a tom: its noise rules decide.
             Row{"HighTone", {0.05, 600, 0.01, 1}, 44}}) {
        EXPECT_EQ(DrumNoteFor(row.sound), row.note) << row.name;
    }
}

TEST(DrumKit, ListensToWhatASampleDoes)
{
    // 0.1 s of a 100 Hz square wave at 8,000 samples a second, then silence: it rings 0.1 s,
    // crosses 200 times a second, most of its energy low.
    std::vector<std::uint8_t> samples(1600, 0x80);
    for (std::size_t i = 0; i < 800; ++i) samples[i] = (i / 40) % 2 == 0 ? 0xC0 : 0x40;
    const DrumSound square = ListenToDrum(samples, samples.size(), 8000);
    EXPECT_NEAR(square.seconds, 0.1, 0.011);
    EXPECT_NEAR(square.crossingHz, 100, 5);
    EXPECT_GT(square.lowShare, 0.3);
    EXPECT_FALSE(square.silent);
    // Only part of a longer sample heard, still ringing at its end: it rings as long as it lasts.
    EXPECT_NEAR(ListenToDrum(std::span(samples).first(400), 16000, 8000).seconds, 2.0, 1e-9);
    // A sample that never leaves its level is silent.
    EXPECT_TRUE(ListenToDrum(std::vector<std::uint8_t>(500, 0x80), 500, 8000).silent);
}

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
    std::uint16_t division;     // 0: any, as long as the beat is within 0.1 %
    std::uint16_t ticksPerFrame;
};

void PrintTo(const TempoCase& c, std::ostream* os) { *os << c.name; }

class TempoTest : public ::testing::TestWithParam<TempoCase> {};

TEST_P(TempoTest, FindsTheComposedBeat)
{
    const TempoCase& c = GetParam();
    const TempoGrid grid = EstimateTempo(Song(c.frameRate * 60.0 / c.bpm, 16, 37), c.frameRate);
    EXPECT_TRUE(grid.estimated);
    if (c.division != 0) {
        EXPECT_EQ(grid.division, c.division);
        EXPECT_EQ(grid.ticksPerFrame, c.ticksPerFrame);
    }
    EXPECT_NEAR(grid.Bpm(), c.bpm, c.bpm * 0.001);
    // Every frame is the same whole number of ticks.
    EXPECT_NEAR(grid.tempo * double(grid.ticksPerFrame) / grid.division, 1.0e6 / c.frameRate, 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Songs, TempoTest,
    ::testing::Values(TempoCase{"Bpm120", 120, kNtscFrameRate, 30, 1},
                      TempoCase{"Bpm90", 90, kNtscFrameRate, 40, 1},
                      TempoCase{"Bpm150", 150, kNtscFrameRate, 24, 1},
                      TempoCase{"Bpm100", 100, kNtscFrameRate, 36, 1},
                      TempoCase{"Bpm75", 75, kNtscFrameRate, 48, 1},
                      TempoCase{"Bpm180", 180, kNtscFrameRate, 20, 1},
                      // Seven frames a sixteenth, a common driver speed.
                      TempoCase{"SevenFramesASixteenth", 3600.0 / 28, kNtscFrameRate, 28, 1},
                      // Beats of 25.71 and 28.8 frames, placed on the nearest frames: 7 ticks a
                      // frame and 180 a beat, 5 and 144.
                      TempoCase{"Bpm140", 140, kNtscFrameRate, 180, 7},
                      TempoCase{"Bpm125", 125, kNtscFrameRate, 144, 5},
                      // 27.07 and 21.43 frames.
                      TempoCase{"Bpm133", 133, kNtscFrameRate, 0, 0},
                      TempoCase{"PalBpm140", 140, kPalFrameRate, 150, 7},
                      TempoCase{"PalBpm125", 125, kPalFrameRate, 24, 1},
                      TempoCase{"PalBpm100", 100, kPalFrameRate, 30, 1}));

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

TEST(TempoEstimate, ByHandIsTheTempoAsked)
{
    struct Row {
        double bpm;
        double frameRate;
        std::uint16_t division;
        std::uint32_t tempo;
        std::uint16_t ticksPerFrame;
    };
    for (const Row& row : {Row{120, 60, 30, 500000, 1}, Row{140, 60, 180, 428571, 7},
                           Row{125, 60, 144, 480000, 5}, Row{120, 50, 25, 500000, 1},
                           // The beat stays within one frame and 32,767.
                           Row{1.0e9, 60, 1, 16667, 1}, Row{0.01, 60, 0x7FFF, 546116667, 1}}) {
        const TempoGrid grid = GridForBpm(row.bpm, row.frameRate);
        EXPECT_EQ(grid.division, row.division) << row.bpm;
        EXPECT_EQ(grid.tempo, row.tempo) << row.bpm;
        EXPECT_EQ(grid.ticksPerFrame, row.ticksPerFrame) << row.bpm;
    }
    // Every tempo the command line takes comes within 0.002 % (the grid's 0.001 % and the tempo's
    // whole microseconds), a frame a whole number of ticks.
    for (double bpm = 10; bpm <= 1000; bpm += 0.37) {
        for (const double rate : {kNtscFrameRate, kPalFrameRate}) {
            const TempoGrid grid = GridForBpm(bpm, rate);
            ASSERT_NEAR(grid.Bpm(), bpm, bpm * 2.0e-5) << bpm << " at " << rate;
            ASSERT_NEAR(grid.tempo * double(grid.ticksPerFrame) / grid.division, 1.0e6 / rate, 0.5);
        }
    }
}

// A waltz of `bars` bars at `beat` frames a beat: a bass note on each downbeat, a two-note
// chord on beats two and three, softer, and now and then a melody note between.
void Waltz(double beat, int bars, std::vector<std::uint32_t>& onsets, std::vector<float>& velocities)
{
    const auto at = [&](double beats, float velocity) {
        onsets.push_back(static_cast<std::uint32_t>(std::lround(11 + beats * beat)));
        velocities.push_back(velocity);
    };
    for (int bar = 0; bar < bars; ++bar) {
        at(3.0 * bar, 127);
        for (int b = 1; b < 3; ++b) {
            at(3.0 * bar + b, 80);
            at(3.0 * bar + b, 80);
        }
        if (bar % 2 == 1) at(3.0 * bar + 1.5, 100);
    }
}

TEST(Meter, AWaltzIsThreeBeatsABar)
{
    struct Row {
        const char* name;
        double beat;
        int bars;
        int beatsPerBar;
    };
    for (const Row& row : {Row{"WholeFrames", 28, 16, 3}, Row{"FractionalBeat", 3600.0 / 140, 16, 3},
                           // Six bars are 18 beats, too few to tell.
                           Row{"TooShort", 28, 6, 4}}) {
        std::vector<std::uint32_t> onsets;
        std::vector<float> velocities;
        Waltz(row.beat, row.bars, onsets, velocities);
        const BeatFit fit = FindBeat(onsets, kNtscFrameRate);
        ASSERT_TRUE(fit.found) << row.name;
        EXPECT_NEAR(fit.beat, row.beat, 0.01) << row.name;
        EXPECT_EQ(BeatsPerBar(onsets, velocities, fit, kNtscFrameRate), row.beatsPerBar) << row.name;
    }
}

TEST(Meter, FourBeatsABarOtherwise)
{
    // The songs of four beats a bar, every beat alike, and onsets with no beat.
    const std::vector<std::uint32_t> song = Song(28, 16, 5);
    const std::vector<std::uint32_t> fractional = Song(3600.0 / 140, 16, 5);
    std::vector<std::uint32_t> everyBeat;
    for (std::uint32_t b = 0; b < 64; ++b) everyBeat.push_back(20 + 30 * b);
    const std::vector<std::uint32_t>& even = everyBeat;
    const std::vector<std::uint32_t> few = {0, 30, 60};
    for (const std::vector<std::uint32_t>* onsets : {&song, &fractional, &even, &few}) {
        const BeatFit fit = FindBeat(*onsets, kNtscFrameRate);
        // Without velocities every onset counts as full.
        EXPECT_EQ(BeatsPerBar(*onsets, {}, fit, kNtscFrameRate), 4);
    }
}

// A driver's song on rows of `row` frames (rounded to frames), `rows` of them from frame
// `start`: a loud note on every fourth row, from `pickup` rows before the first of them, and
// quieter ones on rows picked by a fixed sequence.
struct RowSong {
    std::vector<std::uint32_t> onsets;
    std::vector<float> accents;
};
RowSong RowsOf(double row, int rows, double start, int pickup = 0)
{
    RowSong song;
    std::uint32_t seed = 99;
    for (int r = -pickup; r < rows; ++r) {
        seed = seed * 1103515245u + 12345u;
        const bool beat = r % 4 == 0;
        const bool bar = r % 16 == 0;
        if (!beat && (seed >> 16) % 3 != 0) continue;
        song.onsets.push_back(static_cast<std::uint32_t>(std::lround(start + r * row)));
        song.accents.push_back(bar ? 127.0f : beat ? 100.0f : 60.0f);
    }
    return song;
}

TEST(Rows, AFractionalRowHoldsOverMinutes)
{
    // Rows of 7.2 frames (125 bpm in sixteenths) for three minutes, the first at frame 13.
    for (const double row : {7.2, 6.4843, 8.0, 12.0}) {
        const RowSong song = RowsOf(row, static_cast<int>(10800 / row), 13);
        const RowFit rows = FindRows(song.onsets);
        ASSERT_TRUE(rows.found) << row;
        EXPECT_NEAR(rows.period, row, 2e-4) << row;
        // Rounded to frames, a row's onset lies within half a frame of it.
        EXPECT_NEAR(std::remainder(rows.phase - 13, row), 0.0, 0.5) << row;
        const BeatFit fit = FitBeatToRows(FindBeat(song.onsets, kNtscFrameRate), rows, song.onsets,
                                          song.accents, kNtscFrameRate);
        ASSERT_TRUE(fit.found) << row;
        EXPECT_NEAR(fit.beat / rows.period, std::round(fit.beat / rows.period), 1e-9) << row;
        // The beat is the row of the louder notes.
        EXPECT_NEAR(std::remainder(fit.phase - 13, 4 * row), 0.0, 0.5) << row;
    }
    // Onsets without rows find none.
    std::vector<std::uint32_t> scattered;
    std::uint32_t seed = 12345;
    for (int i = 0; i < 400; ++i) {
        seed = seed * 1103515245u + 12345u;
        scattered.push_back((seed >> 8) % 6000);
    }
    EXPECT_FALSE(FindRows(scattered).found);
}

TEST(Rows, TheFirstDownbeatIsOnABarLineAndRoundedRowsOnTheGrid)
{
    // Rows of 7.2 frames, four a beat, the song's first downbeat after a pickup of six rows.
    const RowSong song = RowsOf(7.2, 400, 50, 6);
    const RowFit rows = FindRows(song.onsets);
    ASSERT_TRUE(rows.found);
    const BeatFit fit = FitBeatToRows(FindBeat(song.onsets, kNtscFrameRate), rows, song.onsets,
                                      song.accents, kNtscFrameRate);
    const TempoGrid grid = GridForBeat(fit, kNtscFrameRate);
    EXPECT_EQ(grid.division, 144); // 28.8 frames, 5 ticks a frame
    EXPECT_EQ(grid.ticksPerFrame, 5);
    const int downbeat = DownbeatPlace(song.onsets, song.accents, fit, 4);
    const TickPlan plan(grid, fit, 4, downbeat, rows);
    const std::uint64_t bar = 4u * grid.division;
    // The loud notes, every sixteenth row from frame 50, fall on bar lines.
    for (int r = 0; r < 400; r += 16) {
        const auto frame = static_cast<std::uint64_t>(std::lround(50 + r * 7.2));
        EXPECT_EQ(plan.TickOf(frame) % bar, 0u) << r;
    }
    // Every onset is on a sixteenth of the beat, and the frames keep their order.
    for (const std::uint32_t onset : song.onsets) EXPECT_EQ(plan.TickOf(onset) % (grid.division / 4), 0u) << onset;
    for (std::uint64_t frame = 1; frame < 3000; ++frame) ASSERT_LT(plan.TickOf(frame - 1), plan.TickOf(frame)) << frame;
    // A plan of ticks alone multiplies.
    EXPECT_EQ(TickPlan(7).TickOf(100), 700u);
    // The first downbeat is the loud note's frame, and every beat starts on time.
    EXPECT_NEAR(FirstDownbeat(song.onsets, fit, 4, downbeat), 50.0, 0.5);
    EXPECT_EQ(ShareOfBeatsOnTime(song.onsets, grid, plan), 1.0);
}

// A driver that starts some voices of a row a frame or two after the others: rows of `row`
// frames for three minutes from frame 20, a chord (louder on every fourth row) on each row's
// frame plus `chordAfter` frames, and `before` (see the cases) a single quiet note.
struct FlamCase {
    const char* name;
    double row;
    std::vector<int> chordAfter; // the frames after the row's own that its chords start on
    int quietEvery;              // a quiet note on the row's frame on all rows but every Nth
    int earlyEvery;              // 0, or a quiet note a frame before on every Nth off-beat row
    double onTime;               // the beats whose first note is on time: those with a quiet note
};

RowSong Flammed(const FlamCase& c)
{
    RowSong song;
    const auto note = [&song](std::int64_t frame, float accent) {
        song.onsets.push_back(static_cast<std::uint32_t>(frame));
        song.accents.push_back(accent);
    };
    for (int r = 0; r < static_cast<int>(10800 / c.row); ++r) {
        const std::int64_t frame = std::llround(20 + r * c.row);
        const float accent = r % 16 == 0 ? 127.0f : r % 4 == 0 ? 100.0f : 70.0f;
        if (r % c.quietEvery != c.quietEvery - 1) note(frame, 40);
        for (const int after : c.chordAfter) {
            for (int voice = 0; voice < 3; ++voice) note(frame + after, accent);
        }
        if (c.earlyEvery != 0 && r % 4 == 2 && (r / 4) % c.earlyEvery == 0) note(frame - 1, 40);
    }
    return song;
}

void PrintTo(const FlamCase& c, std::ostream* os) { *os << c.name; }

class FlamTest : public ::testing::TestWithParam<FlamCase> {};

TEST_P(FlamTest, TheRowIsWhereItsFirstNotesSound)
{
    const FlamCase& c = GetParam();
    const RowSong song = Flammed(c);
    const RowFit rows = FindRows(song.onsets);
    ASSERT_TRUE(rows.found);
    EXPECT_NEAR(rows.period, c.row, 2e-4);
    // Within half a frame of the frame the row's first notes sound on, not of the chord's.
    EXPECT_NEAR(std::remainder(rows.phase - 20, c.row), 0.0, 0.5);
    const BeatFit fit = FitBeatToRows(FindBeat(song.onsets, kNtscFrameRate), rows, song.onsets,
                                      song.accents, kNtscFrameRate);
    ASSERT_TRUE(fit.found);
    EXPECT_NEAR(fit.beat, 4 * c.row, 1e-3);
    // The beat is the row of the loud chords.
    EXPECT_NEAR(std::remainder(fit.phase - 20, 4 * c.row), 0.0, 0.5);
    const TempoGrid grid = GridForBeat(fit, kNtscFrameRate);
    const int downbeat = DownbeatPlace(song.onsets, song.accents, fit, 4);
    const TickPlan plan(grid, fit, 4, downbeat, rows);
    // A notation program finds each beat's first note on it, within 1/32 beat (a beat without
    // its quiet note starts a frame late).
    EXPECT_NEAR(ShareOfBeatsOnTime(song.onsets, grid, plan), c.onTime, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FlamTest,
    ::testing::Values(
        // Rows of 6.5 frames: a quiet note on the row's frame on four rows in five, the chords a
        // frame later and heavier.
        FlamCase{"ChordsAFrameLater", 6.5, {1}, 5, 0, 0.8},
        // Rows of 8 frames: a note on every row's frame, struck again by chords on the next two.
        FlamCase{"StruckAgainOnTheNextTwoFrames", 8.0, {1, 2}, 1000, 0, 1.0},
        // Chords on the row's frame and a grace note a frame before now and then: the row stays
        // where the chords are.
        FlamCase{"AGraceNoteNowAndThen", 6.0, {0}, 1000, 3, 1.0}));

TEST(Rows, AreWholeFramesWhereTheyKeepToThemForTheSong)
{
    // Rows of 16 frames for 400 s: an introduction of a note a row, then chords on the row and
    // the half row, which cancel each other's pull, with grace notes after the row in the first
    // half and before it in the second. The onsets' strength leans off 16, and a fractional row
    // would part from every note by more than a frame at the end.
    std::vector<std::uint32_t> onsets;
    const auto notes = [&onsets](std::uint32_t frame, int count) { onsets.insert(onsets.end(), count, frame); };
    constexpr int kRows = 1500;
    for (int r = 0; r < kRows; ++r) {
        const auto row = static_cast<std::uint32_t>(30 + 16 * r);
        notes(row, r < 80 ? 1 : 3);
        if (r < 80) continue;
        notes(row + 8, 2);
        if (r % 4 != 0) continue;
        if (r < kRows / 2) {
            notes(row + 1, 1);
            notes(row + 2, 1);
        } else {
            notes(row + 14, 2);
        }
    }
    const RowFit rows = FindRows(onsets);
    ASSERT_TRUE(rows.found);
    EXPECT_EQ(rows.period, 16.0);
    EXPECT_NEAR(std::remainder(rows.phase - 30, 16.0), 0.0, 0.25);
    // Rows that do drift off whole frames, 8.004 frames for three minutes, stay fractional.
    const RowSong drifting = RowsOf(8.004, 1350, 13);
    const RowFit fractional = FindRows(drifting.onsets);
    ASSERT_TRUE(fractional.found);
    EXPECT_NEAR(fractional.period, 8.004, 2e-4);
}

TEST(Rows, ABeatIsRowsInHalvesAndThirds)
{
    // The found beat's nearest multiple of the rows that a beat is written in: 1, 2, 3, 4, 6, 8,
    // 9, 12 ... rows; never 5 or 7, whose rows fall between the sixteenths.
    struct Row {
        double row;
        double found;
        double rowsABeat;
    };
    for (const Row& row : {Row{7.2, 28.5, 4}, Row{48.0 / 7, 47.29, 6}, Row{6.0, 29.5, 4}, Row{6.0, 30.5, 6},
                           Row{5.0, 35.1, 8}, Row{3.5, 21.0, 6}, Row{4.0, 47.0, 12}, Row{12.0, 25.0, 2}}) {
        BeatFit found;
        found.beat = row.found;
        found.found = true;
        RowFit rows;
        rows.period = row.row;
        rows.strength = 1.0;
        rows.span = 10000;
        rows.found = true;
        const BeatFit fit = FitBeatToRows(found, rows, {}, {}, kNtscFrameRate);
        ASSERT_TRUE(fit.found) << row.found;
        EXPECT_TRUE(fit.onRows) << row.found;
        EXPECT_DOUBLE_EQ(fit.beat, row.rowsABeat * row.row) << row.found;
    }
}

TEST(TempoEstimate, DescribesTheBeat)
{
    EXPECT_EQ(DescribeBeat(GridForBpm(120, 60)), "30 frames");
    EXPECT_EQ(DescribeBeat(GridForBpm(140, 60)), "25.71 frames, 7 ticks a frame");
}

} // namespace
} // namespace vorlane
