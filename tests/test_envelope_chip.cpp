// The envelope model against a chip emulator (Game_Music_Emu) used as a black box: for each
// patch, a composed log keys one carrier, the emulator plays it, and the frames where its sound
// reaches full loudness and falls 18 and 36 dB below it (or comes back) must be where the model
// puts them.

#include "faithful/Envelope.h"

#include "support/ChipPlayback.h"

#include <gme/gme.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kSampleRate = 44100;
constexpr double kClockHz = 7670453.0;
constexpr double kStepsPerFrame = kClockHz / kEnvelopeClockDivider / 60.0;

struct Patch {
    const char* name;
    EnvelopeRates rates;
    std::uint16_t fnum;
    std::uint8_t block;
    int keyedFrames;
    int releaseFrames;
};

// Channel 1 in algorithm 7 with operator 4 alone audible, at `patch`'s envelope.
Bytes ComposeLog(const Patch& patch)
{
    Bytes log;
    const auto write = [&log](int reg, int data) {
        log.push_back(1);
        log.push_back(static_cast<std::uint8_t>(reg));
        log.push_back(static_cast<std::uint8_t>(data));
    };
    const auto frames = [&log](int count) { log.insert(log.end(), static_cast<std::size_t>(count), 0); };
    write(0x22, 0x00); // no LFO
    write(0x27, 0x00);
    write(0x2B, 0x00); // no DAC
    write(0xB0, 0x07); // algorithm 7: every operator a carrier
    write(0xB4, 0xC0); // both outputs
    const EnvelopeRates& r = patch.rates;
    constexpr std::uint8_t kOffsets[4] = {0x0, 0x8, 0x4, 0xC}; // operators 1-4
    for (int op = 0; op < 4; ++op) {
        const std::uint8_t at = kOffsets[op];
        write(0x30 + at, 0x01);
        write(0x40 + at, op == 3 ? 0x00 : 0x7F);
        write(0x50 + at, static_cast<std::uint8_t>(r.keyScale << 6 | r.attack));
        write(0x60 + at, r.decay);
        write(0x70 + at, r.sustain);
        write(0x80 + at, static_cast<std::uint8_t>(r.level << 4 | r.release));
        write(0x90 + at, r.ssgEg);
    }
    write(0xA4, static_cast<std::uint8_t>(patch.block << 3 | patch.fnum >> 8));
    write(0xA0, static_cast<std::uint8_t>(patch.fnum & 0xFF));
    frames(2);
    write(0x28, 0xF0);
    frames(patch.keyedFrames);
    write(0x28, 0x00);
    frames(patch.releaseFrames);
    return log;
}

// The emulator's loudness of each frame, in dB of its RMS.
std::vector<double> ChipLoudness(const Bytes& log, int frames)
{
    std::vector<double> loudness;
    test::PlayFrames(gme_gym_type, log, kSampleRate, frames, [&](int, std::span<const short> samples) {
        double sum = 0;
        for (const short sample : samples) sum += static_cast<double>(sample) * sample;
        loudness.push_back(10 * std::log10(sum / static_cast<double>(samples.size()) + 1e-9));
    });
    return loudness;
}

// The model's loudness of each frame, in dB from full loudness: its power over the frame, as the
// emulator's RMS is.
std::vector<double> ModelLoudness(const Patch& patch, int frames)
{
    OperatorEnvelope envelope;
    const std::uint8_t keyCode = KeyCode(patch.fnum, patch.block);
    std::vector<double> loudness;
    for (int frame = 0; frame < frames; ++frame) {
        if (frame == 2) envelope.KeyOn(patch.rates, keyCode);
        if (frame == 2 + patch.keyedFrames) envelope.KeyOff();
        constexpr int kSlices = 16;
        double power = 0;
        for (int slice = 0; slice < kSlices; ++slice) {
            envelope.Advance(patch.rates, keyCode, kStepsPerFrame / kSlices);
            power += std::pow(10.0, -envelope.Attenuation() * kDbPerEnvelopeStep / 10) / kSlices;
        }
        loudness.push_back(10 * std::log10(power + 1e-12));
    }
    return loudness;
}

// The first frame from `from` on at which `loudness` is `depth` dB or more below `peak`.
std::optional<int> FirstBelow(const std::vector<double>& loudness, double peak, double depth, int from)
{
    for (int frame = from; frame < static_cast<int>(loudness.size()); ++frame) {
        if (loudness[static_cast<std::size_t>(frame)] <= peak - depth) return frame;
    }
    return std::nullopt;
}

// The first frame at which `loudness` is `level` dB or more.
std::optional<int> FirstAbove(const std::vector<double>& loudness, double level)
{
    for (int frame = 0; frame < static_cast<int>(loudness.size()); ++frame) {
        if (loudness[static_cast<std::size_t>(frame)] >= level) return frame;
    }
    return std::nullopt;
}

// Where two frame counts agree: within a tenth, and two frames for the renders' own timing.
void ExpectNear(std::optional<int> model, std::optional<int> chip, const std::string& what)
{
    ASSERT_EQ(model.has_value(), chip.has_value()) << what;
    if (!model) return;
    const double tolerance = 2 + 0.1 * std::max(*model, *chip);
    EXPECT_NEAR(*model, *chip, tolerance) << what;
}

TEST(EnvelopeAgainstTheChip, FallsAndRingsWhereTheEmulatorsSoundDoes)
{
    // A patch at its rates: attack, first decay, second decay, release, sustain level, scaling,
    // SSG-EG.
    const Patch patches[] = {
        {"bell: decays while keyed", {31, 9, 0, 15, 15, 0, 0}, 0x28D, 4, 900, 30},
        {"two slopes: to the sustain level fast, then slowly", {31, 14, 8, 15, 6, 0, 0}, 0x28D, 4, 900, 30},
        {"held, then a slow release", {31, 0, 0, 3, 0, 0, 0}, 0x28D, 4, 60, 600},
        {"a fast release", {31, 0, 0, 9, 0, 0, 0}, 0x28D, 4, 60, 120},
        {"key scaling: a high note decays faster", {31, 4, 0, 15, 15, 3, 0}, 0x28D, 7, 300, 30},
        {"a slow attack", {13, 0, 0, 15, 0, 0, 0}, 0x28D, 4, 120, 30},
    };
    for (const Patch& patch : patches) {
        const int frames = 2 + patch.keyedFrames + patch.releaseFrames;
        const std::vector<double> chip = ChipLoudness(ComposeLog(patch), frames);
        ASSERT_EQ(static_cast<int>(chip.size()), frames) << patch.name;
        const std::vector<double> model = ModelLoudness(patch, frames);
        const double chipPeak = *std::max_element(chip.begin(), chip.end());
        // Where each comes within 3 dB of full loudness: the attack's length.
        const auto chipReach = FirstAbove(chip, chipPeak - 3);
        const auto modelReach = FirstAbove(model, -3);
        ExpectNear(modelReach, chipReach, std::string(patch.name) + ": full loudness");
        if (!chipReach || !modelReach) continue;
        // The emulator's sound of one carrier meets its own floor about 48 dB down.
        for (const double depth : {18.0, 36.0}) {
            ExpectNear(FirstBelow(model, 0, depth, *modelReach), FirstBelow(chip, chipPeak, depth, *chipReach),
                       std::string(patch.name) + ": " + std::to_string(static_cast<int>(depth)) + " dB down");
        }
    }
}

TEST(EnvelopeAgainstTheChip, AnSsgEgRepeatKeepsSoundingWhereTheFirstDecayWouldEnd)
{
    // A repeating SSG-EG sawtooth against the same rates without it: the plain envelope has
    // fallen silent by frame 150, the repeating one still sounds there on the chip and in the
    // model.
    const Patch plain{"plain", {31, 12, 12, 15, 15, 0, 0}, 0x28D, 4, 300, 10};
    const Patch repeating{"repeating", {31, 12, 12, 15, 15, 0, 0x08}, 0x28D, 4, 300, 10};
    const int frames = 2 + 300 + 10;
    const auto chipPlain = ChipLoudness(ComposeLog(plain), frames);
    const auto chipRepeating = ChipLoudness(ComposeLog(repeating), frames);
    ASSERT_EQ(static_cast<int>(chipRepeating.size()), frames);
    const double peak = *std::max_element(chipRepeating.begin(), chipRepeating.end());
    const auto modelPlain = ModelLoudness(plain, frames);
    const auto modelRepeating = ModelLoudness(repeating, frames);
    for (const int frame : {150, 200, 250}) {
        const auto at = static_cast<std::size_t>(frame);
        EXPECT_LT(chipPlain[at], peak - 40) << frame;
        EXPECT_LT(modelPlain[at], -40.0) << frame;
        // Somewhere in the ten frames from here the repeating envelope is loud.
        const auto chipLoudest = *std::max_element(chipRepeating.begin() + frame, chipRepeating.begin() + frame + 10);
        const auto modelLoudest = *std::max_element(modelRepeating.begin() + frame, modelRepeating.begin() + frame + 10);
        EXPECT_GT(chipLoudest, peak - 24) << frame;
        EXPECT_GT(modelLoudest, -24.0) << frame;
    }
}

} // namespace
} // namespace vorlane
