#include "Tempo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace vorlane {

namespace {

constexpr std::uint32_t kMinLag = 10;
constexpr std::uint32_t kMaxLag = 90;
constexpr double kShortestBeatSeconds = 0.3;
constexpr double kLongestBeatSeconds = 1.0;
constexpr double kFallbackBeatSeconds = 0.5; // 30 frames at 60 a second: 120 bpm
constexpr std::size_t kMinOnsets = 8;
// A period stands out when its correlation is this many times the mean over the lags searched;
// evenly spread onsets stay near 1.
constexpr double kMinStrength = 2.0;
// The strongest peak is often a bar or two beats, since downbeats gather the most onsets. A
// whole fraction of it (1/2 ... 1/8) correlating at least this share of the peak is the beat.
constexpr double kBeatShareOfPeak = 0.5;
constexpr std::uint32_t kMostBeatsInPeak = 8;
constexpr std::uint16_t kLongestDivision = 0x7FFF;

// Correlation of the onset counts at each lag 0..kMaxLag + 1, over pairs of onset frames.
std::array<double, kMaxLag + 2> Autocorrelation(std::span<const std::uint32_t> onsets)
{
    std::vector<std::uint32_t> sorted(onsets.begin(), onsets.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<std::uint32_t, double>> counts; // frame, onsets there
    for (std::uint32_t frame : sorted) {
        if (!counts.empty() && counts.back().first == frame) {
            counts.back().second += 1.0;
        } else {
            counts.emplace_back(frame, 1.0);
        }
    }
    std::array<double, kMaxLag + 2> r{};
    for (std::size_t i = 0; i < counts.size(); ++i) {
        for (std::size_t j = i + 1; j < counts.size(); ++j) {
            const std::uint32_t lag = counts[j].first - counts[i].first;
            if (lag >= r.size()) break;
            r[lag] += counts[i].second * counts[j].second;
        }
    }
    return r;
}

TempoGrid Fallback(double frameRate)
{
    return GridForPeriod(static_cast<std::uint16_t>(std::lround(kFallbackBeatSeconds * frameRate)),
                         frameRate);
}

} // namespace

TempoGrid GridForPeriod(std::uint16_t division, double frameRate)
{
    TempoGrid grid;
    grid.division = division;
    grid.tempo = static_cast<std::uint32_t>(std::lround(division * 1.0e6 / frameRate));
    return grid;
}

TempoGrid GridForBpm(double bpm, double frameRate)
{
    const double frames = std::round(frameRate * 60.0 / bpm);
    return GridForPeriod(static_cast<std::uint16_t>(std::clamp(frames, 1.0, double(kLongestDivision))),
                         frameRate);
}

TempoGrid EstimateTempo(std::span<const std::uint32_t> onsets, double frameRate)
{
    if (onsets.size() < kMinOnsets) return Fallback(frameRate);
    const auto r = Autocorrelation(onsets);

    double mean = 0.0;
    for (std::uint32_t lag = kMinLag; lag <= kMaxLag; ++lag) mean += r[lag];
    mean /= kMaxLag - kMinLag + 1;
    if (mean <= 0.0) return Fallback(frameRate);

    std::uint32_t best = 0; // r[0] is 0: any peak beats it
    for (std::uint32_t lag = kMinLag; lag <= kMaxLag; ++lag) {
        const bool peak = r[lag] > 0.0 && r[lag] >= r[lag - 1] && r[lag] > r[lag + 1];
        if (peak && r[lag] > r[best]) best = lag;
    }
    if (best == 0 || r[best] < kMinStrength * mean) return Fallback(frameRate);

    // The shortest whole fraction of the peak that still correlates strongly.
    std::uint32_t beat = best;
    for (std::uint32_t parts = 2; parts <= kMostBeatsInPeak; ++parts) {
        const std::uint32_t low = best / parts;
        if (low < kMinLag) break;
        const std::uint32_t lag = best % parts == 0 || r[low] >= r[low + 1] ? low : low + 1;
        if (r[lag] >= kBeatShareOfPeak * r[best]) beat = lag;
    }

    // Fold into a beat of 0.3-1 s. Halving an odd lag takes whichever neighbour correlates more.
    std::uint32_t period = beat;
    while (period > kLongestBeatSeconds * frameRate) {
        const std::uint32_t low = period / 2;
        period = period % 2 == 0 || r[low] >= r[low + 1] ? low : low + 1;
    }
    while (period < kShortestBeatSeconds * frameRate) period *= 2;

    TempoGrid grid = GridForPeriod(static_cast<std::uint16_t>(period), frameRate);
    grid.estimated = true;
    return grid;
}

} // namespace vorlane
