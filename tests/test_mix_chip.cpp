// The mix's chip levels (faithful/Mix.h) against a chip emulator (Game_Music_Emu) used as a
// black box: a composed VGM file sounds one voice at a known level, and its loudness against one
// FM carrier at full level must be the level the listener gives that voice.

#include "faithful/FmLoudness.h"
#include "faithful/Mix.h"
#include "support/VgmWriter.h"

#include "support/ChipPlayback.h"

#include <gme/gme.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using test::VgmWriter;

constexpr int kSampleRate = 44100;
constexpr int kHeldFrames = 60;

// Every voice silent, then a frame.
VgmWriter QuietChip()
{
    VgmWriter vgm(0x150);
    vgm.FmClock(7670453).PsgClock(3579545);
    vgm.Fm(0, 0x22, 0).Fm(0, 0x27, 0).Fm(0, 0x2B, 0);
    for (int port = 0; port < 2; ++port) {
        for (int ch = 0; ch < 3; ++ch) {
            vgm.Fm(port, static_cast<std::uint8_t>(0xB4 + ch), 0xC0);
            for (int op = 0; op < 4; ++op) vgm.Fm(port, static_cast<std::uint8_t>(0x40 + 4 * op + ch), 0x7F);
        }
    }
    for (int voice = 0; voice < 4; ++voice) vgm.Psg(static_cast<std::uint8_t>(0x9F | voice << 5));
    return vgm.WaitNtsc();
}

VgmWriter& Hold(VgmWriter& vgm)
{
    for (int frame = 0; frame < kHeldFrames; ++frame) vgm.WaitNtsc();
    return vgm;
}

// Channel 1 in algorithm 7 with operator 4 alone at total level 0: a sine at 440 Hz, on both
// outputs or on `outputs` (0xB4 bits 7, 6).
VgmWriter FullCarrier(std::uint8_t outputs = 0xC0)
{
    VgmWriter vgm = QuietChip();
    vgm.Fm(0, 0xB4, outputs);
    vgm.Fm(0, 0xB0, 0x07);
    const std::uint8_t operators[4] = {0x0, 0x8, 0x4, 0xC};
    for (const std::uint8_t at : operators) {
        vgm.Fm(0, 0x30 + at, 0x01).Fm(0, 0x40 + at, at == 0xC ? 0x00 : 0x7F).Fm(0, 0x50 + at, 0x1F);
        vgm.Fm(0, 0x60 + at, 0).Fm(0, 0x70 + at, 0).Fm(0, 0x80 + at, 0x0F).Fm(0, 0x90 + at, 0);
    }
    vgm.Fm(0, 0xA4, 4 << 3 | 1083 >> 8).Fm(0, 0xA0, 1083 & 0xFF).Fm(0, 0x28, 0xF0);
    return Hold(vgm);
}

// Channel 1 at 440 Hz in a patch of operators 1-4 held at their total levels (no envelope).
VgmWriter Played(const OperatorsPlayed& played)
{
    VgmWriter vgm = QuietChip();
    vgm.Fm(0, 0xB0, static_cast<std::uint8_t>(played.feedback << 3 | played.algorithm));
    const std::uint8_t operators[4] = {0x0, 0x8, 0x4, 0xC}; // operators 1-4
    for (std::size_t op = 0; op < 4; ++op) {
        const std::uint8_t at = operators[op];
        vgm.Fm(0, 0x30 + at, played.multiples[op]).Fm(0, 0x40 + at, played.levels[op]).Fm(0, 0x50 + at, 0x1F);
        vgm.Fm(0, 0x60 + at, 0).Fm(0, 0x70 + at, 0).Fm(0, 0x80 + at, 0x0F).Fm(0, 0x90 + at, 0);
    }
    vgm.Fm(0, 0xA4, 4 << 3 | 1083 >> 8).Fm(0, 0xA0, 1083 & 0xFF).Fm(0, 0x28, 0xF0);
    return Hold(vgm);
}

// PSG tone 1 at period 254 (440 Hz) and `attenuation`.
VgmWriter Tone(int attenuation)
{
    VgmWriter vgm = QuietChip();
    vgm.Psg(0x8E).Psg(0x0F).Psg(static_cast<std::uint8_t>(0x90 | attenuation));
    return Hold(vgm);
}

VgmWriter Noise(bool white)
{
    VgmWriter vgm = QuietChip();
    vgm.Psg(white ? 0xE4 : 0xE0).Psg(0xF0);
    return Hold(vgm);
}

// A square `amplitude` steps either side of 0x80 on the DAC, 100 samples a frame (6 kHz).
VgmWriter DacSquare(int amplitude)
{
    VgmWriter vgm = QuietChip();
    vgm.Fm(0, 0x2B, 0x80);
    int sample = 0;
    for (int frame = 0; frame < kHeldFrames; ++frame) {
        for (int i = 0; i < 100; ++i, ++sample) {
            vgm.Fm(0, 0x2A, static_cast<std::uint8_t>(0x80 + (sample / 10 % 2 == 0 ? amplitude : -amplitude)));
            vgm.Wait(static_cast<std::uint16_t>(735 * (i + 1) / 100 - 735 * i / 100));
        }
    }
    return vgm;
}

// The emulator's RMS over the held frames, past their first ten, in dB.
double ChipDb(const VgmWriter& vgm)
{
    const std::vector<std::uint8_t> file = vgm.Bytes();
    double sum = 0;
    long count = 0;
    test::PlayFrames(gme_vgm_type, file, kSampleRate, 1 + kHeldFrames - 2, [&](int frame, std::span<const short> samples) {
        if (frame < 11) return;
        for (const short sample : samples) sum += static_cast<double>(sample) * sample;
        count += static_cast<long>(samples.size());
    });
    if (count == 0) return -INFINITY;
    return 10 * std::log10(sum / static_cast<double>(count) + 1e-9);
}

TEST(MixAgainstTheChip, EachVoiceSitsWhereTheListenerPutsIt)
{
    struct Voice {
        const char* name;
        std::function<VgmWriter()> log;
        double levelDb;   // the listener's, against the full carrier
        double tolerance; // dB
    };
    const Voice voices[] = {
        {"a tone at attenuation 0", [] { return Tone(0); }, mix::kPsgToneDb, 0.5},
        // The emulator steps its attenuation a little over 2 dB (17 dB at 8).
        {"a tone at attenuation 8", [] { return Tone(8); }, mix::kPsgToneDb - 16, 1.5},
        {"white noise", [] { return Noise(true); }, mix::kWhiteNoiseDb, 0.5},
        {"periodic noise", [] { return Noise(false); }, mix::kPeriodicNoiseDb, 0.5},
        {"a DAC square of full amplitude", [] { return DacSquare(127); }, mix::kDacFullScaleDb, 0.5},
        {"a DAC square of half amplitude", [] { return DacSquare(64); }, mix::DacLevelDb(64), 0.5},
        {"the carrier on the left output only", [] { return FullCarrier(0x80); }, mix::kOneOutputDb, 0.5},
        {"the carrier on the right output only", [] { return FullCarrier(0x40); }, mix::kOneOutputDb, 0.5},
    };
    const double carrier = ChipDb(FullCarrier());
    ASSERT_GT(carrier, 60.0) << "the carrier sounds";
    for (const Voice& voice : voices) {
        EXPECT_NEAR(ChipDb(voice.log()) - carrier, voice.levelDb, voice.tolerance) << voice.name;
    }
}

// How loud the operators of a patch play together, against the emulator: where summing the
// carriers' levels goes wrong by 3-12 dB.
TEST(MixAgainstTheChip, OperatorsPlayTogetherAsLoudAsTheChipPlaysThem)
{
    struct Case {
        const char* name;
        OperatorsPlayed played;
        double summedDb; // the carriers' levels summed, for the record
        double tolerance;
    };
    constexpr std::uint8_t kOff = 127;
    const Case cases[] = {
        // In phase they would be 12 dB up; the output clips at one carrier's peak.
        {"four carriers at full level", {7, 0, {0, 0, 0, 0}, {1, 1, 1, 1}}, 12.0, 0.5},
        {"carriers at multiples 1 and 2", {7, 0, {0, kOff, kOff, 0}, {1, 1, 1, 2}}, 3.0, 0.5},
        // A sine modulator at total level 32 swings the carrier's phase 1.5 radians: the dip.
        {"a sine modulator at level 32", {4, 0, {32, 0, kOff, kOff}, {1, 1, 1, 1}}, 0.0, 0.5},
        // Operator 1 on feedback 7 at level 24, over three carriers at 12.
        {"heavy feedback", {5, 7, {24, 12, 12, 12}, {1, 1, 1, 1}}, 0.5, 1.0},
        {"a bass of two modulated carriers", {4, 0, {22, 2, 34, 6}, {1, 1, 2, 1}}, 3.1, 0.5},
    };
    const double carrier = ChipDb(FullCarrier());
    ASSERT_GT(carrier, 60.0) << "the carrier sounds";
    for (const Case& c : cases) {
        OperatorsPlayed played = c.played;
        played.samplesPerPeriod = 2097152.0 / (1083 << 4);
        const double chip = ChipDb(Played(played)) - carrier;
        EXPECT_NEAR(PlayedLoudnessDb(played), chip, c.tolerance) << c.name;
        EXPECT_GT(std::abs(c.summedDb - chip), 2.0) << c.name << ": summing the levels would do";
    }
}

} // namespace
} // namespace vorlane
