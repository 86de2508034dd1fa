// The pitch the faithful conversion hears in a patch against a chip emulator (Game_Music_Emu)
// used as a black box: each patch is keyed on channel 1 at the chip's A4 (F-number 1083, block 4)
// in a composed log, the emulator plays it, and the note a listener takes its sound for (the
// strongest pitch class, at the octave of its strong partials) must be the note HearOperators
// gives. tests/support/hear_patches.py plays these patches and more and prints the same.

#include "faithful/FmChip.h"

#include "support/ChipPlayback.h"

#include <gme/gme.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kSampleRate = 44100;
constexpr int kSamplesPerFrame = kSampleRate / 60;
constexpr std::uint16_t kFnum = 1083;
constexpr std::uint8_t kBlock = 4;
constexpr int kA4 = 69; // the note of multiple 1 at that F-number
constexpr int kKeyedFrames = 40;

struct Op {
    int mul = 1;
    int tl = 127; // silent unless given
};

struct PitchCase {
    const char* name;
    int algorithm;
    std::array<Op, 4> ops; // operators 1-4
    int note;              // heard
    bool octave = true;    // the emulator's sound is heard at that octave too, not only its class
};

// The writes of the patch on channel 1, each as register and value (port 0).
std::vector<std::pair<std::uint8_t, std::uint8_t>> PatchWrites(const PitchCase& c)
{
    std::vector<std::pair<std::uint8_t, std::uint8_t>> writes = {
        {0x22, 0x00}, {0x27, 0x00}, {0x2B, 0x00}, {0xB0, static_cast<std::uint8_t>(c.algorithm)}, {0xB4, 0xC0}};
    constexpr std::uint8_t kOffsets[4] = {0x0, 0x8, 0x4, 0xC}; // operators 1-4
    for (std::size_t op = 0; op < 4; ++op) {
        const std::uint8_t at = kOffsets[op];
        writes.insert(writes.end(), {{static_cast<std::uint8_t>(0x30 + at), static_cast<std::uint8_t>(c.ops[op].mul)},
                                     {static_cast<std::uint8_t>(0x40 + at), static_cast<std::uint8_t>(c.ops[op].tl)},
                                     {static_cast<std::uint8_t>(0x50 + at), 31},
                                     {static_cast<std::uint8_t>(0x60 + at), 0},
                                     {static_cast<std::uint8_t>(0x70 + at), 0},
                                     {static_cast<std::uint8_t>(0x80 + at), 0x0F},
                                     {static_cast<std::uint8_t>(0x90 + at), 0}});
    }
    writes.insert(writes.end(), {{0xA4, static_cast<std::uint8_t>(kBlock << 3 | kFnum >> 8)},
                                 {0xA0, static_cast<std::uint8_t>(kFnum & 0xFF)}});
    return writes;
}

// A bare .gym log: the patch, two frames, the key-on, kKeyedFrames frames, the key-off.
Bytes ComposeLog(const PitchCase& c)
{
    Bytes log;
    for (const auto& [reg, data] : PatchWrites(c)) log.insert(log.end(), {1, reg, data});
    log.insert(log.end(), {0, 0, 1, 0x28, 0xF0});
    log.insert(log.end(), static_cast<std::size_t>(kKeyedFrames), 0);
    log.insert(log.end(), {1, 0x28, 0x00, 0, 0, 0, 0, 0});
    return log;
}

// The note the conversion hears: HearOperators over the registers as the chip model holds them.
double NoteHeard(const PitchCase& c)
{
    FmChip chip{FaithfulOptions{}};
    for (const auto& [reg, data] : PatchWrites(c)) chip.Write(0, reg, data);
    FmChip::ChannelFrame frame;
    chip.TakeChannel(0, frame);
    const FmHearing heard = HearOperators(frame.live, frame.stereo, 0xF0);
    EXPECT_TRUE(heard.audible) << c.name;
    return kA4 + 12.0 * std::log2(heard.multiple);
}

// The emulator's sound of the held note, frames 12-31, mono.
std::vector<double> ChipSound(const Bytes& log)
{
    std::vector<double> sound;
    test::PlayFrames(gme_gym_type, log, kSampleRate, 32, [&](int frame, std::span<const short> samples) {
        if (frame < 12) return;
        for (std::size_t i = 0; i < samples.size(); i += 2) sound.push_back((samples[i] + samples[i + 1]) / 2.0);
    });
    return sound;
}

// Magnitudes of the spectrum of `sound` under a Hann window, zero-padded to `size` (a power of 2).
std::vector<double> Spectrum(const std::vector<double>& sound, std::size_t size)
{
    std::vector<std::complex<double>> x(size);
    for (std::size_t i = 0; i < sound.size() && i < size; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(sound.size() - 1));
        x[i] = sound[i] * w;
    }
    for (std::size_t i = 1, j = 0; i < size; ++i) {
        std::size_t bit = size >> 1;
        for (; (j & bit) != 0; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= size; len <<= 1) {
        const std::complex<double> turn = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
        for (std::size_t i = 0; i < size; i += len) {
            std::complex<double> w = 1.0;
            for (std::size_t k = 0; k < len / 2; ++k, w *= turn) {
                const std::complex<double> a = x[i + k];
                const std::complex<double> b = x[i + k + len / 2] * w;
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
            }
        }
    }
    std::vector<double> magnitudes(size / 2 + 1);
    for (std::size_t i = 0; i < magnitudes.size(); ++i) magnitudes[i] = std::abs(x[i]);
    return magnitudes;
}

struct Judged {
    int pitchClass = -1;
    int note = -1;
};

// What a listener takes the sound for, as the listening benchmark's chroma hears it: the pitch
// class with the most (magnitudes from 55 Hz to 10 kHz summed into the twelve), at the lowest
// octave whose partial is within 6 dB of that class's strongest.
Judged Judge(const std::vector<double>& sound)
{
    constexpr std::size_t kSize = 1 << 15;
    const std::vector<double> spectrum = Spectrum(sound, kSize);
    const double binHz = static_cast<double>(kSampleRate) / kSize;
    const auto noteOf = [](double hz) { return 69.0 + 12.0 * std::log2(hz / 440.0); };
    std::array<double, 12> chroma{};
    for (std::size_t bin = 1; bin < spectrum.size(); ++bin) {
        const double hz = static_cast<double>(bin) * binHz;
        if (hz < 55 || hz > 10000) continue;
        chroma[static_cast<std::size_t>(std::lround(noteOf(hz)) % 12)] += spectrum[bin];
    }
    Judged judged;
    judged.pitchClass = static_cast<int>(std::max_element(chroma.begin(), chroma.end()) - chroma.begin());
    std::map<int, double> levels;
    for (int note = judged.pitchClass; note < 128; note += 12) {
        const double hz = 440.0 * std::exp2((note - 69) / 12.0);
        if (hz < 20 || hz >= 10000) continue;
        const auto low = static_cast<std::size_t>(std::ceil(hz * std::exp2(-1.0 / 36) / binHz));
        const auto high = static_cast<std::size_t>(std::floor(hz * std::exp2(1.0 / 36) / binHz));
        double level = 0;
        for (std::size_t bin = low; bin <= high && bin < spectrum.size(); ++bin) level = std::max(level, spectrum[bin]);
        levels[note] = level;
    }
    double strongest = 0;
    for (const auto& [note, level] : levels) strongest = std::max(strongest, level);
    for (const auto& [note, level] : levels) {
        if (level >= strongest / 2) {
            judged.note = note;
            break;
        }
    }
    return judged;
}

constexpr Op kOff{};
constexpr Op Carrier(int mul, int tl = 0) { return {mul, tl}; }
constexpr Op Modulator(int mul, int tl = 0x18) { return {mul, tl}; }

class PitchAgainstTheChip : public ::testing::TestWithParam<PitchCase> {};

TEST_P(PitchAgainstTheChip, IsTheNoteTheEmulatorsSoundIsHeardAt)
{
    const PitchCase& c = GetParam();
    EXPECT_NEAR(NoteHeard(c), c.note, 0.5);
    const std::vector<double> sound = ChipSound(ComposeLog(c));
    ASSERT_EQ(sound.size(), static_cast<std::size_t>(20 * kSamplesPerFrame));
    const Judged judged = Judge(sound);
    EXPECT_EQ(judged.pitchClass, c.note % 12);
    if (c.octave) {
        EXPECT_EQ(judged.note, c.note);
    }
}

void PrintTo(const PitchCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Harmonic, PitchAgainstTheChip,
    ::testing::Values(
        // Algorithm 7: every operator a carrier; algorithm 4: 3 modulates 4 (and 1 modulates 2).
        PitchCase{"CarrierAt1", 7, {kOff, kOff, kOff, Carrier(1)}, 69},
        PitchCase{"CarrierAt2", 7, {kOff, kOff, kOff, Carrier(2)}, 81},
        PitchCase{"CarrierAt7", 7, {kOff, kOff, kOff, Carrier(7)}, 103},
        PitchCase{"CarrierAt1SoftModulatorAt2", 4, {kOff, kOff, Modulator(2, 0x30), Carrier(1)}, 69},
        PitchCase{"CarrierAt1ModulatorAt3", 4, {kOff, kOff, Modulator(3), Carrier(1)}, 69},
        PitchCase{"CarrierAt3ModulatorAt1", 4, {kOff, kOff, Modulator(1), Carrier(3)}, 69},
        PitchCase{"CarrierAt4ModulatorAt1", 4, {kOff, kOff, Modulator(1), Carrier(4)}, 69},
        PitchCase{"CarrierAt1ModulatorAt7", 4, {kOff, kOff, Modulator(7), Carrier(1)}, 69},
        PitchCase{"CarrierAt2ModulatorAt3", 4, {kOff, kOff, Modulator(3), Carrier(2)}, 69},
        PitchCase{"CarrierAt3ModulatorAt2", 4, {kOff, kOff, Modulator(2), Carrier(3)}, 69},
        PitchCase{"CarriersAt1And7", 7, {kOff, kOff, Carrier(1), Carrier(7)}, 69},
        // The fundamental the partials share at 2 and 3 times it: the emulator's strongest partial
        // is an octave up, of the same class.
        PitchCase{"CarrierAt2ModulatorAt1", 4, {kOff, kOff, Modulator(1), Carrier(2)}, 69, false},
        PitchCase{"CarriersAt2And3", 7, {kOff, kOff, Carrier(2), Carrier(3)}, 69, false},
        // Multiple 0 is a half: as loud as a carrier at 1, the octave under it is heard; 21
        // levels (16 dB) under it, a faint undertone of the carrier at 1, heard at 1. So is a
        // carrier at 3 over a faint one at 1.
        PitchCase{"CarriersAtAHalfAnd1", 7, {kOff, kOff, Carrier(0), Carrier(1)}, 57},
        PitchCase{"CarrierAt1OverAFaintHalf", 7, {kOff, kOff, Carrier(0, 21), Carrier(1)}, 69},
        PitchCase{"CarrierAt3OverAFaint1", 7, {kOff, kOff, Carrier(1, 21), Carrier(3)}, 88}));

INSTANTIATE_TEST_SUITE_P(
    Inharmonic, PitchAgainstTheChip,
    ::testing::Values(
        // Two carriers far up the fundamental's harmonics: the lower of the two, when as loud.
        PitchCase{"CarriersAt7And11", 7, {kOff, kOff, Carrier(7), Carrier(11)}, 103},
        PitchCase{"CarriersAt7And11TheHigherSofter", 7, {kOff, kOff, Carrier(7), Carrier(11, 8)}, 103},
        PitchCase{"CarriersAt3And5", 7, {kOff, kOff, Carrier(3), Carrier(5)}, 88},
        PitchCase{"CarriersAt4And5", 7, {kOff, kOff, Carrier(4), Carrier(5)}, 93},
        PitchCase{"CarriersAt5And7", 7, {kOff, kOff, Carrier(5), Carrier(7)}, 97},
        // A carrier at 5 under a modulator at 7: soft, the carrier itself; louder, its sidebands
        // (twice the fundamental, 5 - 7, and 12, 5 + 7) outweigh it.
        PitchCase{"CarrierAt5SoftModulatorAt7", 4, {kOff, kOff, Modulator(7, 0x30), Carrier(5)}, 97},
        PitchCase{"CarrierAt5ModulatorAt7", 4, {kOff, kOff, Modulator(7), Carrier(5)}, 81},
        // Louder still (0x08), a spread of partials left at the fundamental: the emulator's
        // strongest class is its too, an octave up.
        PitchCase{"CarrierAt5LoudModulatorAt7", 4, {kOff, kOff, Modulator(7, 0x08), Carrier(5)}, 69, false},
        PitchCase{"CarrierAt7ModulatorAt5", 4, {kOff, kOff, Modulator(5), Carrier(7)}, 88},
        PitchCase{"CarrierAt3ModulatorAt5", 4, {kOff, kOff, Modulator(5), Carrier(3)}, 88},
        PitchCase{"CarrierAt4ModulatorAt7", 4, {kOff, kOff, Modulator(7), Carrier(4)}, 109},
        // A sideband at the fundamental (6 - 5): heard there.
        PitchCase{"CarrierAt6ModulatorAt5", 4, {kOff, kOff, Modulator(5), Carrier(6)}, 69}));

} // namespace
} // namespace vorlane
