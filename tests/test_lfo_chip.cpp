// The LFO model against a chip emulator (Game_Music_Emu) used as a black box: a composed log
// holds one sine carrier while the LFO runs, the emulator plays it, and the pitch measured in
// each frame (from its zero crossings) must swing as far and as fast as the model says; so must
// the loudness for an operator with its AM bit on.

#include "faithful/Lfo.h"

#include "support/ChipPlayback.h"

#include <gme/gme.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kSampleRate = 96000;
constexpr int kSamplesPerFrame = kSampleRate / 60;
constexpr double kClockHz = 7670453.0;
constexpr int kLeadFrames = 2; // silence before the key-on and the LFO's switch-on
constexpr int kSettleFrames = 1; // the emulator's first frame after a key-on holds its attack

struct Case {
    const char* name;
    std::uint8_t lfo;   // register 0x22
    std::uint8_t fms;
    std::uint8_t ams;
    bool amOn;          // the carrier's AM bit
    std::uint16_t fnum;
    std::uint8_t block;
};

// Channel 1 in algorithm 7 with operator 4 alone audible, a plain sine at the case's pitch; the
// LFO switched on with the key-on.
Bytes ComposeLog(const Case& c, int frames)
{
    Bytes log;
    const auto write = [&log](int reg, int data) {
        log.push_back(1);
        log.push_back(static_cast<std::uint8_t>(reg));
        log.push_back(static_cast<std::uint8_t>(data));
    };
    write(0x22, 0x00);
    write(0x27, 0x00);
    write(0x2B, 0x00);
    write(0xB0, 0x07);
    write(0xB4, 0xC0 | c.ams << 4 | c.fms);
    constexpr std::uint8_t kOffsets[4] = {0x0, 0x8, 0x4, 0xC};
    for (int op = 0; op < 4; ++op) {
        const std::uint8_t at = kOffsets[op];
        write(0x30 + at, 0x01);
        write(0x40 + at, op == 3 ? 0x00 : 0x7F);
        write(0x50 + at, 0x1F);
        write(0x60 + at, c.amOn ? 0x80 : 0x00);
        write(0x70 + at, 0x00);
        write(0x80 + at, 0x0F);
        write(0x90 + at, 0x00);
    }
    write(0xA4, c.block << 3 | c.fnum >> 8);
    write(0xA0, c.fnum & 0xFF);
    log.insert(log.end(), kLeadFrames, 0);
    write(0x28, 0xF0);
    write(0x22, c.lfo);
    log.insert(log.end(), static_cast<std::size_t>(frames), 0);
    return log;
}

struct Heard {
    std::vector<double> pitch; // MIDI notes, by frame from the switch-on
    std::vector<double> loudness; // dB
};

// The emulator's pitch and loudness in each frame from the LFO's switch-on.
Heard ChipHeard(const Case& c, int frames)
{
    const Bytes log = ComposeLog(c, frames);
    Heard heard;
    test::PlayFrames(gme_gym_type, log, kSampleRate, kLeadFrames + frames, [&](int frame, std::span<const short> samples) {
        if (frame < kLeadFrames) return;
        // Rising zero crossings of the left output, placed between the samples around them.
        std::vector<double> crossings;
        double sum = 0;
        for (int i = 1; i < kSamplesPerFrame; ++i) {
            const double before = samples[2 * static_cast<std::size_t>(i - 1)];
            const double now = samples[2 * static_cast<std::size_t>(i)];
            sum += now * now;
            if (before < 0 && now >= 0) crossings.push_back(i - 1 + -before / (now - before));
        }
        const double hz = crossings.size() > 2 ? static_cast<double>(crossings.size() - 1) * kSampleRate /
                                                     (crossings.back() - crossings.front())
                                               : 0.0;
        heard.pitch.push_back(hz > 0 ? 69 + 12 * std::log2(hz / 440) : 0.0);
        heard.loudness.push_back(10 * std::log10(sum / kSamplesPerFrame + 1e-9));
    });
    return heard;
}

// The model's pitch offset and loudness in each frame from the switch-on, each the mean over the
// frame as the emulator's measures are.
Heard ModelHeard(const Case& c, int frames)
{
    Heard heard;
    const double samplesPerFrame = kClockHz / ym2612::kClocksPerSample / 60.0;
    constexpr int kSlices = 32;
    for (int frame = 0; frame < frames; ++frame) {
        double pitch = 0;
        double power = 0;
        for (int slice = 0; slice < kSlices; ++slice) {
            const auto samples = static_cast<std::uint64_t>((frame + (slice + 0.5) / kSlices) * samplesPerFrame);
            const std::uint8_t step = ym2612::LfoOn(c.lfo) ? LfoStep(ym2612::LfoRate(c.lfo), samples) : 0;
            if (ym2612::LfoOn(c.lfo)) pitch += VibratoSemitones(step, c.fms, c.fnum) / kSlices;
            const double db = c.amOn && ym2612::LfoOn(c.lfo) ? TremoloDb(step, c.ams) : 0.0;
            power += std::pow(10.0, -db / 10) / kSlices;
        }
        heard.pitch.push_back(pitch);
        heard.loudness.push_back(10 * std::log10(power));
    }
    return heard;
}

// Half the distance from the lowest to the highest value from the settled frames on.
double HalfSwing(const std::vector<double>& values)
{
    const auto [low, high] = std::minmax_element(values.begin() + kSettleFrames, values.end());
    return (*high - *low) / 2;
}

// The period of a swing, in frames: from the first to the last time it rises through its middle,
// over the times between.
double Period(const std::vector<double>& values)
{
    const auto [low, high] = std::minmax_element(values.begin() + kSettleFrames, values.end());
    const double middle = (*low + *high) / 2;
    std::vector<double> rises;
    for (std::size_t i = kSettleFrames + 1; i < values.size(); ++i) {
        if (values[i - 1] < middle && values[i] >= middle)
            rises.push_back(static_cast<double>(i - 1) + (middle - values[i - 1]) / (values[i] - values[i - 1]));
    }
    if (rises.size() < 2) return 0;
    return (rises.back() - rises.front()) / static_cast<double>(rises.size() - 1);
}

constexpr std::uint16_t kA4 = 0x43B; // 440 Hz in block 4
constexpr std::uint16_t kC4 = 0x28D;

TEST(LfoAgainstTheChip, VibratoSwingsAsFarAndAsFastAsTheEmulatorsPitch)
{
    const Case cases[] = {
        {"FMS 6, slowest rate", 0x08, 6, 0, false, kA4, 4},
        {"FMS 7, slowest rate", 0x08, 7, 0, false, kA4, 4},
        {"FMS 6, slowest rate, a lower F-number", 0x08, 6, 0, false, kC4, 5},
        {"FMS 5, rate 1", 0x09, 5, 0, false, kA4, 4},
        {"FMS 6, rate 2", 0x0A, 6, 0, false, kA4, 4},
        {"FMS 4, rate 3", 0x0B, 4, 0, false, kA4, 4},
        {"FMS 6, rate 4", 0x0C, 6, 0, false, kA4, 4},
        {"FMS 6, the fastest rate that 60 frames a second still follow", 0x0D, 6, 0, false, kA4, 4},
    };
    constexpr int kFrames = 240;
    for (const Case& c : cases) {
        const Heard chip = ChipHeard(c, kFrames);
        ASSERT_EQ(static_cast<int>(chip.pitch.size()), kFrames) << c.name;
        const Heard model = ModelHeard(c, kFrames);
        // The depth: within 4 cents of the emulator's, both seen through a frame's mean.
        EXPECT_NEAR(HalfSwing(model.pitch), HalfSwing(chip.pitch), 0.04) << c.name;
        EXPECT_GT(HalfSwing(chip.pitch), 0.02) << c.name;
        // The rate: the model's clock against the emulator's. The emulator's periods are 1-2.3%
        // shorter than the chip's counts of samples make them (0.15 frames at every rate): within
        // 2.5%, which a count of the table 4% off fails (neighbouring rates are 6% or more apart).
        const double framesPerPeriod = 60.0 / ym2612::LfoHz(ym2612::LfoRate(c.lfo), kClockHz);
        EXPECT_NEAR(Period(model.pitch), framesPerPeriod, 0.01 * framesPerPeriod) << c.name;
        EXPECT_NEAR(Period(chip.pitch), framesPerPeriod, 0.025 * framesPerPeriod) << c.name;
    }
}

TEST(LfoAgainstTheChip, NoVibratoAtFmsZeroOrWithTheLfoOff)
{
    const Case cases[] = {
        {"FMS 0", 0x08, 0, 0, false, kA4, 4},
        {"the LFO off", 0x00, 7, 0, false, kA4, 4},
    };
    for (const Case& c : cases) {
        const Heard chip = ChipHeard(c, 60);
        ASSERT_EQ(chip.pitch.size(), 60u) << c.name;
        EXPECT_LT(HalfSwing(chip.pitch), 0.01) << c.name;
        const Heard model = ModelHeard(c, 60);
        EXPECT_EQ(HalfSwing(model.pitch), 0.0) << c.name;
    }
}

TEST(LfoAgainstTheChip, TremoloTakesTheLevelDownAsFarAsTheEmulatorsLoudness)
{
    const Case cases[] = {
        {"AMS 3", 0x08, 0, 3, true, kA4, 4},
        {"AMS 2", 0x08, 0, 2, true, kA4, 4},
        {"AMS 1", 0x08, 0, 1, true, kA4, 4},
        {"AMS 3 at rate 4", 0x0C, 0, 3, true, kA4, 4},
        {"AMS 3, the operator's AM bit off", 0x08, 0, 3, false, kA4, 4},
    };
    constexpr int kFrames = 120;
    for (const Case& c : cases) {
        const Heard chip = ChipHeard(c, kFrames);
        ASSERT_EQ(static_cast<int>(chip.loudness.size()), kFrames) << c.name;
        const Heard model = ModelHeard(c, kFrames);
        EXPECT_NEAR(2 * HalfSwing(model.loudness), 2 * HalfSwing(chip.loudness),
                    0.3 + 0.1 * 2 * HalfSwing(chip.loudness))
            << c.name;
        if (!c.amOn) continue;
        // Deepest at the switch-on: both are loudest at the same frame of the first period.
        const auto period = static_cast<long>(60.0 / ym2612::LfoHz(ym2612::LfoRate(c.lfo), kClockHz));
        const auto loudest = [period](const std::vector<double>& v) {
            return static_cast<double>(std::max_element(v.begin() + kSettleFrames, v.begin() + period) - v.begin());
        };
        EXPECT_NEAR(loudest(model.loudness), loudest(chip.loudness), 1.0)
            << c.name;
    }
}

} // namespace
} // namespace vorlane
