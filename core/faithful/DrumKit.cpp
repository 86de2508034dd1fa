#include "faithful/DrumKit.h"

#include "faithful/Mix.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace vorlane {

namespace {

constexpr double kWindowSeconds = 0.01; // the level is followed in windows of 10 ms
constexpr double kRingingShare = 0.1;   // 20 dB under the peak level
constexpr double kHysteresisShare = 0.05;
constexpr double kLowCutoffHz = 200.0;
constexpr double kAttackSeconds = 0.1;
constexpr double kAttackJump = 1.5;     // a window this many times as loud as the one before
constexpr double kAttackShare = 0.3;    // ... and at least this share of the peak
constexpr double kStillLevel = 1.0;     // a peak level under one step is no sound

} // namespace

DrumSound ListenToDrum(std::span<const std::uint8_t> samples, std::size_t totalSamples, double rateHz)
{
    DrumSound sound;
    if (samples.empty() || !(rateHz > 0)) {
        sound.silent = true;
        return sound;
    }
    double mean = 0.0;
    for (const std::uint8_t s : samples) mean += s;
    mean /= static_cast<double>(samples.size());
    std::vector<double> x(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) x[i] = samples[i] - mean;

    // The level, window by window.
    const auto window = static_cast<std::size_t>(std::max(1.0, std::round(rateHz * kWindowSeconds)));
    std::vector<double> levels;
    for (std::size_t start = 0; start < x.size(); start += window) {
        const std::size_t end = std::min(x.size(), start + window);
        double energy = 0.0;
        for (std::size_t i = start; i < end; ++i) energy += x[i] * x[i];
        levels.push_back(std::sqrt(energy / static_cast<double>(end - start)));
    }
    // The energy of its first 200 ms, over those 200 ms whatever its length.
    const double hitSamples = rateHz * mix::kHitSeconds;
    const auto heard = std::min(x.size(), static_cast<std::size_t>(hitSamples));
    double hitEnergy = 0.0;
    for (std::size_t i = 0; i < heard; ++i) hitEnergy += x[i] * x[i];
    sound.hitRms = std::sqrt(hitEnergy / std::max(hitSamples, 1.0));

    const double peak = *std::max_element(levels.begin(), levels.end());
    if (peak < kStillLevel) {
        sound.silent = true;
        return sound;
    }
    std::size_t ringing = 0; // windows until the level stays under a tenth of its peak
    for (std::size_t w = 0; w < levels.size(); ++w) {
        if (levels[w] >= kRingingShare * peak) ringing = w + 1;
    }
    const std::size_t body = std::min(x.size(), ringing * window);
    // A sample longer than what was listened to that still rings at its end rings to its end.
    const bool cut = totalSamples > samples.size() && ringing == levels.size();
    sound.seconds = static_cast<double>(cut ? totalSamples : body) / rateHz;

    // Zero crossings, with a little hysteresis so that noise around the rest level isn't a tone.
    const double hysteresis = kHysteresisShare * peak;
    int side = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 0; i < body; ++i) {
        const int now = x[i] > hysteresis ? 1 : x[i] < -hysteresis ? -1 : 0;
        if (now != 0 && now != side) {
            if (side != 0) ++crossings;
            side = now;
        }
    }
    sound.crossingHz = static_cast<double>(crossings) / 2.0 / (static_cast<double>(body) / rateHz);

    // Energy under 200 Hz: two one-pole low-passes in a row.
    const double alpha = 1.0 - std::exp(-2.0 * std::numbers::pi * kLowCutoffHz / rateHz);
    double first = 0.0;
    double second = 0.0;
    double low = 0.0;
    double all = 0.0;
    for (std::size_t i = 0; i < body; ++i) {
        first += alpha * (x[i] - first);
        second += alpha * (first - second);
        low += second * second;
        all += x[i] * x[i];
    }
    sound.lowShare = all > 0.0 ? low / all : 0.0;

    const auto attackWindows = static_cast<std::size_t>(std::ceil(kAttackSeconds / kWindowSeconds));
    for (std::size_t w = 0; w < std::min(levels.size(), attackWindows); ++w) {
        const double before = w == 0 ? 0.0 : levels[w - 1];
        if (levels[w] >= kAttackShare * peak && levels[w] > kAttackJump * before) ++sound.attacks;
    }
    return sound;
}

std::uint8_t DrumNoteFor(const DrumSound& sound)
{
    constexpr double kLowToneHz = 400.0;
    constexpr double kToneLowShare = 0.3;
    constexpr double kBassDrumHz = 110.0;
    constexpr double kLongBassDrum = 0.35;
    constexpr double kBodyLowShare = 0.1;
    constexpr double kLongSnare = 0.2;
    constexpr double kShortHat = 0.35; // about sqrt(0.12 x 1.05), between the closed and open hats
    constexpr double kDarkHatHz = 1500.0;
    constexpr double kOpenHat = 1.3;   // about sqrt(1.05 x 1.6), between the open hat and the crash
    constexpr int kClapAttacks = 3;
    if (sound.crossingHz < kLowToneHz && sound.lowShare >= kToneLowShare) {
        if (sound.crossingHz < kBassDrumHz) return sound.seconds >= kLongBassDrum ? 35 : 36;
        struct Tom {
            double fromHz;
            std::uint8_t note;
        };
        static constexpr Tom kToms[] = {{320, 50}, {250, 48}, {200, 47}, {160, 45}, {130, 43}, {0, 41}};
        for (const Tom& tom : kToms) {
            if (sound.crossingHz >= tom.fromHz) return tom.note;
        }
    }
    if (sound.attacks >= kClapAttacks) return 39;
    if (sound.lowShare >= kBodyLowShare) return sound.seconds >= kLongSnare ? 38 : 40;
    if (sound.seconds < kShortHat) return sound.crossingHz >= kDarkHatHz ? 42 : 44;
    return sound.seconds < kOpenHat ? 46 : 49;
}

} // namespace vorlane
