#include "faithful/Tempo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace vorlane {

namespace {

constexpr std::uint32_t kMinLag = 10;
constexpr std::uint32_t kMaxLag = 90;
// Fitting the fractional beat: the phase from the first beats, in steps of a quarter frame;
// onsets within a fifth of a beat of the grid are on it.
constexpr double kPhaseBeats = 4.0;
constexpr double kPhaseStep = 0.25;
constexpr double kFirstFitBeats = 4.0;
constexpr double kOnBeat = 0.2;
// The meter: 3/4 only with 24 beats or more to hear it in, where a bar of three explains at
// least 30 % of how the accents spread and twice what a bar of four does.
constexpr std::size_t kMinMeterBeats = 24;
constexpr double kMinExplained = 0.3;
constexpr double kThreeOverFour = 2.0;
constexpr double kFullVelocity = 127.0;
constexpr double kShortestBeatSeconds = 0.3;
constexpr double kLongestBeatSeconds = 1.0;
constexpr double kFallbackBeatSeconds = 0.5; // 30 frames at 60 a second: 120 bpm
constexpr double kListenedSeconds = 600.0;
constexpr std::size_t kMinOnsets = 8;
// A period stands out when its correlation is this many times the mean over the lags searched;
// evenly spread onsets stay near 1.
constexpr double kMinStrength = 2.0;
// The strongest peak is often a bar or two beats, since downbeats gather the most onsets. A
// whole fraction of it (1/2 ... 1/8) correlating at least this share of the peak is the beat.
constexpr double kBeatShareOfPeak = 0.5;
constexpr std::uint32_t kMostBeatsInPeak = 8;
constexpr std::uint16_t kLongestDivision = 0x7FFF;
// Found in the music: within 0.1 % with up to 16 ticks a frame. Set by hand: within 0.001 %,
// with as many ticks a frame as the beat's ticks allow (a whole fraction that near always
// fits: 133 bpm is 59 ticks a frame, 140 is 7).
constexpr double kFoundTolerance = 0.001;
constexpr std::uint16_t kFoundMostTicks = 16;
constexpr double kByHandTolerance = 0.00001;
constexpr std::uint16_t kByHandMostTicks = 0x7FFF;

// Onsets a frame, from the first onset on, over the first kListenedSeconds. A voice starts one
// note a frame at most, so a count stays small.
// Counts are small whole numbers, held as floats so that their products vectorise exactly.
std::vector<float> OnsetCounts(std::span<const std::uint32_t> onsets, double frameRate)
{
    const std::uint32_t first = *std::min_element(onsets.begin(), onsets.end());
    const std::uint32_t last = *std::max_element(onsets.begin(), onsets.end());
    const auto listened = static_cast<std::uint32_t>(kListenedSeconds * frameRate);
    std::vector<float> counts(std::min(last - first, listened) + 1);
    for (const std::uint32_t onset : onsets) {
        if (onset - first < counts.size()) ++counts[onset - first];
    }
    return counts;
}

// Correlation of the onset counts at each lag 0..kMaxLag + 1.
std::array<double, kMaxLag + 2> Autocorrelation(const std::vector<float>& counts)
{
    // Into a local array, so that the compiler knows it apart from the counts and vectorises.
    std::array<float, kMaxLag + 2> sums{};
    const std::size_t size = counts.size();
    for (std::size_t f = 0; f < size; ++f) {
        const float here = counts[f];
        if (here == 0) continue;
        const float* later = counts.data() + f;
        if (size - 1 - f >= kMaxLag + 1) {
            for (std::size_t lag = 1; lag <= kMaxLag + 1; ++lag) sums[lag] += here * later[lag];
        } else {
            for (std::size_t lag = 1; lag <= size - 1 - f; ++lag) sums[lag] += here * later[lag];
        }
    }
    std::array<double, kMaxLag + 2> r{};
    std::copy(sums.begin(), sums.end(), r.begin());
    return r;
}

TempoGrid Fallback(double frameRate)
{
    return GridForPeriod(static_cast<std::uint16_t>(std::lround(kFallbackBeatSeconds * frameRate)),
                         frameRate);
}

// The phase (frames after the first onset) of a grid of `beat` frames that the onsets of its
// first few beats lie nearest to.
double FitPhase(const std::vector<float>& counts, double beat)
{
    const std::size_t frames = std::min(counts.size(), static_cast<std::size_t>(kPhaseBeats * beat));
    double best = 0.0;
    double bestFit = -1.0;
    for (double phase = 0.0; phase < beat; phase += kPhaseStep) {
        double fit = 0.0;
        for (std::size_t f = 0; f < frames; ++f) {
            if (counts[f] == 0) continue;
            const double off = std::remainder(static_cast<double>(f) - phase, beat);
            fit += counts[f] * std::max(0.0, 1.0 - std::abs(off));
        }
        if (fit > bestFit) {
            best = phase;
            bestFit = fit;
        }
    }
    return best;
}

// The fractional beat near `period` that the onsets fit best. A driver places the onsets of a
// fractional beat on the nearest frames, so an onset on a beat lies within half a frame of it:
// a straight line through the onsets near the beats, by least squares, over the first 4 beats,
// then 8, 16 ..., finds the beat and its phase ever more closely (onsets between the beats,
// more than a fifth of a beat away, take no part).
BeatFit FitBeat(const std::vector<float>& counts, std::uint32_t period)
{
    double beat = period;
    double phase = FitPhase(counts, beat);
    for (double beats = kFirstFitBeats;; beats *= 2) {
        const std::size_t frames = std::min(counts.size(), static_cast<std::size_t>(phase + beats * beat));
        double n = 0, sumB = 0, sumF = 0, sumBB = 0, sumBF = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            if (counts[f] == 0) continue;
            const double b = std::round((static_cast<double>(f) - phase) / beat);
            if (std::abs(static_cast<double>(f) - phase - b * beat) > kOnBeat * beat) continue;
            const double w = counts[f];
            n += w;
            sumB += w * b;
            sumF += w * static_cast<double>(f);
            sumBB += w * b * b;
            sumBF += w * b * static_cast<double>(f);
        }
        const double spread = n * sumBB - sumB * sumB;
        if (spread > 0) {
            const double fitted = (n * sumBF - sumB * sumF) / spread;
            // A line far from the period found is no beat of it: keep what was known.
            if (std::abs(fitted - period) > 1.0) break;
            beat = fitted;
            phase = (sumF - beat * sumB) / n;
        }
        if (frames == counts.size()) break;
    }
    return {beat, phase, true};
}

} // namespace

TempoGrid GridForPeriod(std::uint16_t division, double frameRate)
{
    TempoGrid grid;
    grid.division = division;
    grid.tempo = static_cast<std::uint32_t>(std::lround(division * 1.0e6 / frameRate));
    return grid;
}

TempoGrid GridForFrames(double frames, double frameRate, double tolerance, std::uint16_t mostTicks)
{
    frames = std::clamp(frames, 1.0, static_cast<double>(kLongestDivision));
    std::uint16_t ticks = 1;
    double beatTicks = std::round(frames);
    double nearest = std::abs(beatTicks - frames);
    for (std::uint16_t k = 1; k <= mostTicks && nearest > tolerance * frames; ++k) {
        const double whole = std::round(k * frames);
        if (whole > kLongestDivision) break;
        const double off = std::abs(whole / k - frames);
        if (off < nearest) {
            ticks = k;
            beatTicks = whole;
            nearest = off;
        }
    }
    TempoGrid grid;
    grid.division = static_cast<std::uint16_t>(beatTicks);
    grid.ticksPerFrame = ticks;
    grid.tempo = static_cast<std::uint32_t>(std::lround(beatTicks * 1.0e6 / (ticks * frameRate)));
    return grid;
}

TempoGrid GridForBpm(double bpm, double frameRate)
{
    return GridForFrames(frameRate * 60.0 / bpm, frameRate, kByHandTolerance, kByHandMostTicks);
}

BeatFit FindBeat(std::span<const std::uint32_t> onsets, double frameRate)
{
    if (onsets.size() < kMinOnsets) return {};
    const std::vector<float> counts = OnsetCounts(onsets, frameRate);
    const auto r = Autocorrelation(counts);

    double mean = 0.0;
    for (std::uint32_t lag = kMinLag; lag <= kMaxLag; ++lag) mean += r[lag];
    mean /= kMaxLag - kMinLag + 1;
    if (mean <= 0.0) return {};

    std::uint32_t best = 0; // r[0] is 0: any peak beats it
    for (std::uint32_t lag = kMinLag; lag <= kMaxLag; ++lag) {
        const bool peak = r[lag] > 0.0 && r[lag] >= r[lag - 1] && r[lag] > r[lag + 1];
        if (peak && r[lag] > r[best]) best = lag;
    }
    if (best == 0 || r[best] < kMinStrength * mean) return {};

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

    BeatFit fit = FitBeat(counts, period);
    fit.phase += *std::min_element(onsets.begin(), onsets.end()); // counts begin at the first onset
    return fit;
}

std::uint32_t OnsetsListenedFrames(double frameRate)
{
    // The counts span kListenedSeconds from the first onset, and the phase lies within them
    // (a beat at most before their start); BeatsPerBar listens kListenedSeconds from the phase.
    // A third span is room to spare.
    static_assert(kMinOnsets <= kOnsetsPastListened);
    return static_cast<std::uint32_t>(std::ceil(3 * kListenedSeconds * frameRate));
}

TempoGrid GridForBeat(const BeatFit& fit, double frameRate)
{
    if (!fit.found) return Fallback(frameRate);
    // A beat of rows is kept as closely as one set by hand: a beat off by 0.1 % drifts a whole
    // row from its notes within a few minutes.
    TempoGrid grid = fit.onRows ? GridForFrames(fit.beat, frameRate, fit.tolerance, kByHandMostTicks)
                                : GridForFrames(fit.beat, frameRate, kFoundTolerance, kFoundMostTicks);
    grid.estimated = true;
    return grid;
}

TempoGrid EstimateTempo(std::span<const std::uint32_t> onsets, double frameRate)
{
    return GridForBeat(FindBeat(onsets, frameRate), frameRate);
}

int BeatsPerBar(std::span<const std::uint32_t> onsets, std::span<const float> weights,
                const BeatFit& fit, double frameRate)
{
    if (!fit.found) return 4;
    // Each beat's accent: the accents of the onsets on it.
    std::vector<double> accents;
    const double listened = fit.phase + kListenedSeconds * frameRate;
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        const double frame = onsets[i];
        if (frame < fit.phase - kOnBeat * fit.beat || frame > listened) continue;
        const double beat = std::round((frame - fit.phase) / fit.beat);
        if (std::abs(frame - fit.phase - beat * fit.beat) > kOnBeat * fit.beat) continue;
        const auto b = static_cast<std::size_t>(beat);
        if (b >= accents.size()) accents.resize(b + 1);
        accents[b] += i < weights.size() ? weights[i] : kFullVelocity;
    }
    // How much of the accents' spread a bar of `beats` explains: the spread of the mean accent
    // of each place in the bar over that of all beats (1 for accents that repeat every bar,
    // near 0 for a bar they don't repeat in).
    const auto explained = [&accents](std::size_t beats) {
        const std::size_t bars = accents.size() / beats;
        if (bars == 0) return 0.0;
        const std::size_t n = bars * beats;
        double mean = 0.0;
        for (std::size_t b = 0; b < n; ++b) mean += accents[b];
        mean /= static_cast<double>(n);
        double total = 0.0;
        for (std::size_t b = 0; b < n; ++b) total += (accents[b] - mean) * (accents[b] - mean);
        if (total <= 0.0) return 0.0;
        double between = 0.0;
        for (std::size_t place = 0; place < beats; ++place) {
            double sum = 0.0;
            for (std::size_t b = place; b < n; b += beats) sum += accents[b];
            const double placeMean = sum / static_cast<double>(bars);
            between += static_cast<double>(bars) * (placeMean - mean) * (placeMean - mean);
        }
        return between / total;
    };
    if (accents.size() < kMinMeterBeats) return 4;
    const double three = explained(3);
    const double four = explained(4);
    return three >= kMinExplained && three > kThreeOverFour * four ? 3 : 4;
}



std::string DescribeBeat(const TempoGrid& grid)
{
    if (grid.ticksPerFrame == 1) return std::to_string(grid.division) + " frames";
    char frames[32];
    std::snprintf(frames, sizeof frames, "%.2f", grid.FramesPerBeat());
    return std::string(frames) + " frames, " + std::to_string(grid.ticksPerFrame) + " ticks a frame";
}

} // namespace vorlane

namespace vorlane {

namespace {

constexpr double kShortestRow = 3.0;
constexpr double kLongestRow = 20.0;
constexpr double kRowStep = 1.0 / 64;
// The first span the rows are looked for in; each later one twice as long, the period looked
// for within a few widths of its peak there.
constexpr double kFirstRowSpan = 1200.0;
// A whole number of frames takes the place of a fractional row found where its onsets line up
// at least this share as well, and the same frame of it leads in each of the song's quarters.
constexpr double kWholeRowShare = 0.95;
constexpr std::size_t kWholeRowParts = 4;
constexpr int kRefineSteps = 8; // each way, at each of ever finer steps
constexpr int kRefineLevels = 3;
// The longest period within this share of the strongest: rows, not the half or third of them
// that every onset lines up with as well.
constexpr double kRowShareOfBest = 0.85;
// Rows stand out where the onsets' strength is beyond what chance gives over the periods tried:
// N R^2 (Rayleigh's statistic for N onsets) at least 16, and R at least a quarter.
constexpr double kMinRowStrength = 0.25;
constexpr double kMinRowStatistic = 16.0;
constexpr double kRowPhaseBins = 16.0; // a row's phase to a sixteenth of a frame
// A row moves back a frame (up to kMostFlamFrames) where, of the rows that sound on its frame, at
// least this share sound on the frame before too: a flam, not a grace note now and then.
constexpr double kFlamShare = 0.5;
constexpr int kMostFlamFrames = 2;
constexpr double kPreferredBeatSeconds = 0.45;
// A beat of 0.3-1 s is at most 20 rows of the shortest (3 frames at 60 a second): room to spare.
constexpr std::uint32_t kMostRowsABeat = 32;

struct Onset {
    double frame;
    double weight;
};

// The onsets of the first kListenedSeconds, each frame once with how many start on it: counted
// into the frames, not sorted, since a long song has millions.
std::vector<Onset> DistinctOnsets(std::span<const std::uint32_t> onsets, double frameRate)
{
    const std::uint32_t first = *std::min_element(onsets.begin(), onsets.end());
    const auto listened = static_cast<std::uint32_t>(kListenedSeconds * frameRate);
    std::vector<std::uint32_t> counts(listened + 1);
    for (const std::uint32_t onset : onsets) {
        if (onset - first <= listened) ++counts[onset - first];
    }
    std::vector<Onset> distinct;
    for (std::uint32_t f = 0; f <= listened; ++f) {
        if (counts[f] != 0) distinct.push_back({static_cast<double>(first + f), static_cast<double>(counts[f])});
    }
    return distinct;
}

// The vector strength of the onsets up to `end` at a period of `period` frames: 1 when every
// onset falls on one phase.
double Strength(const std::vector<Onset>& onsets, std::size_t end, double period)
{
    double re = 0, im = 0, total = 0;
    const double turn = 2 * 3.14159265358979323846 / period;
    for (std::size_t i = 0; i < end; ++i) {
        // The angle within a turn in double, its sine and cosine in float: a row's phase needs
        // no more, and they are most of the time the beat takes.
        const auto angle = static_cast<float>(turn * std::fmod(onsets[i].frame, period));
        re += onsets[i].weight * static_cast<double>(std::cos(angle));
        im += onsets[i].weight * static_cast<double>(std::sin(angle));
        total += onsets[i].weight;
    }
    return total > 0 ? std::hypot(re, im) / total : 0.0;
}

// The phase (0 to `period`) where a row's notes begin: the mean phase of the onsets within half a
// frame of the phase that the most lie that near to. A driver may start some voices of a row a frame or two after the others (a flam,
// a note struck again on the next frames), and the later frame may hold more notes: the row is
// where the first of them sound, which is where a listener hears it. So the row moves back a
// frame at a time, by up to kMostFlamFrames and less than half a row, while in at least
// kFlamShare of the rows that sound on the row's frame the frame before sounds too. Rows that
// are unevenly long (a driver's 7, 7, 6 frames) sound on one frame or the other, not both, and
// stay where most of their onsets are.
// Whether the onsets keep to rows of a whole `period` frames for the whole song: they line up
// nearly as well as at the fractional period found (`strength`), and in each quarter of the song
// the same frame of the row starts the most notes (a fractional row would drift from one frame
// of it to the next).
bool WholeRowsHold(const std::vector<Onset>& onsets, double period, double strength)
{
    if (Strength(onsets, onsets.size(), period) < kWholeRowShare * strength) return false;
    const double first = onsets.front().frame;
    const double quarter = (onsets.back().frame - first) / kWholeRowParts;
    const auto frames = static_cast<std::size_t>(period);
    std::vector<double> weights(kWholeRowParts * frames);
    for (const Onset& onset : onsets) {
        const auto part = std::min<std::size_t>(kWholeRowParts - 1, static_cast<std::size_t>((onset.frame - first) / std::max(1.0, quarter)));
        weights[part * frames + static_cast<std::size_t>(std::fmod(onset.frame, period))] += onset.weight;
    }
    std::size_t strongest = frames; // none yet
    for (std::size_t part = 0; part < kWholeRowParts; ++part) {
        const auto begin = weights.begin() + static_cast<std::ptrdiff_t>(part * frames);
        const auto most = static_cast<std::size_t>(std::max_element(begin, begin + static_cast<std::ptrdiff_t>(frames)) - begin);
        if (strongest != frames && most != strongest) return false;
        strongest = most;
    }
    return true;
}

struct RowStart {
    double phase;
    int flam; // the frames it moved back
};

RowStart RowPhase(const std::vector<Onset>& onsets, double period)
{
    const auto bins = static_cast<std::size_t>(std::ceil(period * kRowPhaseBins));
    std::vector<double> weight(bins);
    for (const Onset& onset : onsets) {
        const auto bin = static_cast<std::size_t>(std::fmod(onset.frame, period) * kRowPhaseBins) % bins;
        weight[bin] += onset.weight;
    }
    const auto half = static_cast<std::ptrdiff_t>(kRowPhaseBins / 2);
    const auto n = static_cast<std::ptrdiff_t>(bins);
    const auto binAt = [&weight, n](std::ptrdiff_t bin) { return weight[static_cast<std::size_t>((bin % n + n) % n)]; };
    double best = -1;
    std::ptrdiff_t bestBin = 0;
    for (std::ptrdiff_t center = 0; center < n; ++center) {
        double sum = 0;
        for (std::ptrdiff_t d = -half; d <= half; ++d) sum += binAt(center + d);
        if (sum > best) {
            best = sum;
            bestBin = center;
        }
    }
    // The onsets' mean phase within `reach` of `center` (a plateau of equal windows would else
    // pick its first), of each onset's own phase, not its bin's: a bin's centre is up to half a
    // bin off its onsets.
    const auto meanNear = [&onsets, period](double center, double reach) {
        double offsets = 0, weights = 0;
        for (const Onset& onset : onsets) {
            const double off = std::remainder(onset.frame - center, period);
            if (off < -reach || off >= reach) continue;
            offsets += onset.weight * off;
            weights += onset.weight;
        }
        return weights > 0 ? center + offsets / weights : center;
    };
    // Within the best window (its bins reach half a bin past half a frame each way).
    double phase = meanNear((static_cast<double>(bestBin) + 0.5) / kRowPhaseBins, (half + 0.5) / kRowPhaseBins);

    const auto first = static_cast<std::int64_t>(onsets.front().frame);
    const auto last = static_cast<std::int64_t>(onsets.back().frame);
    std::vector<bool> sounds(static_cast<std::size_t>(last - first + 1));
    for (const Onset& onset : onsets) sounds[static_cast<std::size_t>(static_cast<std::int64_t>(onset.frame) - first)] = true;
    const auto soundsAt = [&sounds, first, last](std::int64_t frame) {
        return frame >= first && frame <= last && sounds[static_cast<std::size_t>(frame - first)];
    };
    int back = 0;
    for (; back < kMostFlamFrames && 2.0 * (back + 1) < period; ++back) {
        double rows = 0, flams = 0;
        const auto firstRow = static_cast<std::int64_t>(std::floor((static_cast<double>(first) - phase) / period));
        const auto lastRow = static_cast<std::int64_t>(std::ceil((static_cast<double>(last) - phase) / period));
        for (std::int64_t row = firstRow; row <= lastRow; ++row) {
            const std::int64_t frame = std::llround(phase + static_cast<double>(row) * period);
            if (!soundsAt(frame)) continue;
            ++rows;
            if (soundsAt(frame - 1)) ++flams;
        }
        if (rows == 0 || flams < kFlamShare * rows) break;
        phase = meanNear(phase - 1.0, 0.5);
    }
    return {std::fmod(std::fmod(phase, period) + period, period), back};
}

} // namespace

RowFit FindRows(std::span<const std::uint32_t> onsets, double frameRate)
{
    if (onsets.size() < kMinOnsets) return {};
    const std::vector<Onset> distinct = DistinctOnsets(onsets, frameRate);
    const double first = distinct.front().frame;
    const auto endOf = [&distinct, first](double span) {
        return static_cast<std::size_t>(
            std::upper_bound(distinct.begin(), distinct.end(), first + span,
                             [](double frame, const Onset& onset) { return frame < onset.frame; }) -
            distinct.begin());
    };
    std::size_t end = endOf(kFirstRowSpan);
    if (end < kMinOnsets) end = std::min(distinct.size(), kMinOnsets);

    // Over the first span every period is tried: the onsets are counted a frame each, and each
    // frame's phase is turned on from the last by one multiplication, not found anew. Each
    // period's sum is a chain of those as long as the span: kTogether periods are summed side by
    // side, so that the processor works on one while it waits on the others.
    std::vector<double> counts(static_cast<std::size_t>(distinct[end - 1].frame - first) + 1);
    for (std::size_t i = 0; i < end; ++i) counts[static_cast<std::size_t>(distinct[i].frame - first)] = distinct[i].weight;
    double total = 0;
    for (const double count : counts) total += count;
    std::vector<double> periods;
    for (double period = kShortestRow; period < kLongestRow; period += kRowStep) periods.push_back(period);
    constexpr std::size_t kTogether = 4;
    std::vector<double> strengths(periods.size());
    for (std::size_t from = 0; from < periods.size(); from += kTogether) {
        std::array<double, kTogether> stepRe{}, stepIm{}, re{}, im{}, phaseRe{}, phaseIm{};
        for (std::size_t k = 0; k < kTogether; ++k) {
            // Past the last period the last again, its sum left unused.
            const double turn = 2 * 3.14159265358979323846 / periods[std::min(from + k, periods.size() - 1)];
            stepRe[k] = std::cos(turn);
            stepIm[k] = std::sin(turn);
            phaseRe[k] = 1;
        }
        for (const double count : counts) {
            for (std::size_t k = 0; k < kTogether; ++k) {
                re[k] += count * phaseRe[k];
                im[k] += count * phaseIm[k];
                const double nextRe = phaseRe[k] * stepRe[k] - phaseIm[k] * stepIm[k];
                phaseIm[k] = phaseRe[k] * stepIm[k] + phaseIm[k] * stepRe[k];
                phaseRe[k] = nextRe;
            }
        }
        for (std::size_t k = 0; k < kTogether && from + k < periods.size(); ++k)
            strengths[from + k] = std::hypot(re[k], im[k]) / total;
    }
    const double strongest = *std::max_element(strengths.begin(), strengths.end());
    double counted = 0;
    for (std::size_t i = 0; i < end; ++i) counted += distinct[i].weight;
    if (strongest < kMinRowStrength || counted * strongest * strongest < kMinRowStatistic) return {};
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < strengths.size(); ++i) {
        if (strengths[i] >= kRowShareOfBest * strongest) chosen = i;
    }
    double period = kShortestRow + static_cast<double>(chosen) * kRowStep;
    double strength = strengths[chosen];

    // Narrowed over spans twice as long each time: over a long span a fractional period that is
    // off by a little drifts off the onsets.
    for (double span = 2 * kFirstRowSpan;; span *= 2) {
        const std::size_t spanEnd = endOf(span);
        // Within four times the width of the peak over this span (a row's square over the
        // span), coarse to fine.
        double width = period * period / (2 * span);
        for (int level = 0; level < kRefineLevels; ++level, width /= kRefineSteps) {
            double best = period;
            double bestStrength = -1;
            for (int step = -kRefineSteps; step <= kRefineSteps; ++step) {
                const double candidate = period + width * step;
                const double s = Strength(distinct, spanEnd, candidate);
                if (s > bestStrength) {
                    best = candidate;
                    bestStrength = s;
                }
            }
            period = best;
            strength = bestStrength;
        }
        if (spanEnd == distinct.size()) break;
    }
    // Rows that keep to a whole number of frames over the whole song are that many frames: a
    // driver counting frames. A weak peak (notes on the half row cancel those on the row) may
    // lean a little off it and drift the grid off every note by the song's end.
    const double whole = std::round(period);
    if (whole != period && whole >= kShortestRow && WholeRowsHold(distinct, whole, strength)) {
        period = whole;
        strength = Strength(distinct, distinct.size(), period);
    }
    const RowStart start = RowPhase(distinct, period);
    return {period, start.phase, strength, distinct.back().frame - first, true, start.flam};
}

BeatFit FitBeatToRows(const BeatFit& fit, const RowFit& rows, std::span<const std::uint32_t> onsets,
                      std::span<const float> accents, double frameRate)
{
    if (!rows.found) return fit;
    std::uint32_t multiple = 0;
    if (fit.found) {
        // A beat is rows in halves and thirds (1, 2, 3, 4, 6, 8, 9, 12 ...): of 5 or 7, its rows
        // fall between the sixteenths and triplets a beat is written in, and the notes near a
        // beat round onto it from a row away. The nearest of those to the beat found.
        const double rowsABeat = fit.beat / rows.period;
        double nearest = 1e9;
        for (std::uint32_t m = 1; m <= kMostRowsABeat; ++m) {
            std::uint32_t rest = m;
            while (rest % 2 == 0) rest /= 2;
            while (rest % 3 == 0) rest /= 3;
            if (rest != 1) continue;
            if (std::abs(rowsABeat - m) < nearest) {
                nearest = std::abs(rowsABeat - m);
                multiple = m;
            }
        }
    } else {
        double nearest = 1e9;
        for (const std::uint32_t m : {1u, 2u, 3u, 4u, 6u, 8u}) {
            const double seconds = m * rows.period / frameRate;
            if (seconds < kShortestBeatSeconds || seconds > kLongestBeatSeconds) continue;
            if (std::abs(seconds - kPreferredBeatSeconds) < nearest) {
                nearest = std::abs(seconds - kPreferredBeatSeconds);
                multiple = m;
            }
        }
        if (multiple == 0) return fit;
    }
    const double beat = multiple * rows.period;
    // Which of the rows is the beat: the one whose onsets carry the most accent, on the frame of
    // a row that starts most notes (a flam's last).
    std::vector<double> weight(multiple);
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        const double rowsIn = (onsets[i] - rows.phase - 0.5 * rows.flam) / rows.period;
        const double row = std::round(rowsIn);
        if (std::abs(rowsIn - row) * rows.period > 0.5 + 0.5 * rows.flam) continue;
        const auto place = static_cast<std::size_t>(
            ((static_cast<long long>(row) % multiple) + multiple) % multiple);
        weight[place] += i < accents.size() ? accents[i] : kFullVelocity;
    }
    const auto place = static_cast<std::size_t>(std::max_element(weight.begin(), weight.end()) - weight.begin());
    const double phase = std::fmod(rows.phase + static_cast<double>(place) * rows.period, beat);
    // Off by a frame over the song at most, about as closely as the rows were found: a shorter
    // song pins its beat less closely, and the grid takes the simplest beat that close.
    const double tolerance = std::max(kByHandTolerance, 1.0 / std::max(rows.span, beat));
    return {beat, phase, true, true, tolerance};
}

int DownbeatPlace(std::span<const std::uint32_t> onsets, std::span<const float> accents,
                  const BeatFit& fit, int beatsPerBar)
{
    if (!fit.found || beatsPerBar < 2) return 0;
    std::vector<double> weight(static_cast<std::size_t>(beatsPerBar));
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        const double beatsIn = (onsets[i] - fit.phase) / fit.beat;
        const double beat = std::round(beatsIn);
        if (std::abs(beatsIn - beat) > kOnBeat) continue;
        const auto place = static_cast<std::size_t>(
            ((static_cast<long long>(beat) % beatsPerBar) + beatsPerBar) % beatsPerBar);
        weight[place] += i < accents.size() ? accents[i] : kFullVelocity;
    }
    return static_cast<int>(std::max_element(weight.begin(), weight.end()) - weight.begin());
}

double FirstDownbeat(std::span<const std::uint32_t> onsets, const BeatFit& fit, int beatsPerBar, int downbeat)
{
    if (!fit.found || onsets.empty()) return -1.0;
    const double first = *std::min_element(onsets.begin(), onsets.end());
    const double bar = beatsPerBar * fit.beat;
    const double place = fit.phase + downbeat * fit.beat;
    return std::max(0.0, place + std::ceil((first - 0.5 - place) / bar) * bar);
}

double ShareOfBeatsOnTime(std::span<const std::uint32_t> onsets, const TempoGrid& grid, const TickPlan& plan)
{
    if (onsets.empty()) return -1.0;
    // Each frame once, however many notes start on it, in order.
    const std::uint32_t last = *std::max_element(onsets.begin(), onsets.end());
    std::vector<bool> starts(std::size_t{last} + 1);
    for (const std::uint32_t onset : onsets) starts[onset] = true;
    const double sixteenth = grid.division / 4.0;
    const double near = grid.division / 32.0;
    double beats = 0, onTime = 0;
    long long counted = -1; // the last beat counted, in sixteenths
    for (std::uint32_t frame = 0; frame <= last; ++frame) {
        if (!starts[frame]) continue;
        const auto tick = static_cast<double>(plan.TickOf(frame));
        const long long nearest = std::llround(tick / sixteenth);
        if (nearest % 4 != 0 || nearest == counted) continue;
        counted = nearest;
        ++beats;
        if (std::abs(tick - static_cast<double>(nearest) * sixteenth) <= near) ++onTime;
    }
    return beats > 0 ? onTime / beats : -1.0;
}

TickPlan::TickPlan(const TempoGrid& grid, const BeatFit& fit, int beatsPerBar, int downbeat,
                   const RowFit& rows)
    : ticksPerFrame_(grid.ticksPerFrame)
{
    if (!fit.found) return;
    // In ticks before any lead-in: the beat's phase, and the first downbeat's place in a bar.
    const auto k = static_cast<std::int64_t>(ticksPerFrame_);
    const std::int64_t barTicks = std::int64_t{beatsPerBar} * grid.division;
    const std::int64_t phase = std::llround(fit.phase * static_cast<double>(k));
    const std::int64_t downbeatAt = ((phase + std::int64_t{downbeat} * grid.division) % barTicks + barTicks) % barTicks;
    // A downbeat within half a frame of a bar line is on it (the onsets were rounded to frames):
    // the rows move to it. Else the first downbeat goes to the next bar line behind a lead-in.
    std::int64_t rowTick = phase;
    if (downbeatAt <= k / 2) {
        rowTick -= downbeatAt;
    } else if (barTicks - downbeatAt <= k / 2) {
        rowTick += barTicks - downbeatAt;
    } else {
        leadIn_ = static_cast<std::uint32_t>(barTicks - downbeatAt);
    }
    if (rows.found) {
        // The rows as the grid keeps them: its beat is the one the ticks count.
        snap_ = true;
        rowPeriod_ = grid.FramesPerBeat() / std::max(1.0, std::round(fit.beat / rows.period));
        rowPhase_ = static_cast<double>(rowTick) / static_cast<double>(k);
    }
}


std::uint64_t TickPlan::TickOf(std::uint64_t frame) const
{
    const std::uint64_t plain = frame * ticksPerFrame_ + leadIn_;
    if (!snap_) return plain;
    const double row = std::round((static_cast<double>(frame) - rowPhase_) / rowPeriod_);
    const double rowFrame = rowPhase_ + row * rowPeriod_;
    // Only the frame a row was rounded to moves, by at most half a frame: the order stays.
    if (std::llround(rowFrame) != static_cast<long long>(frame)) return plain;
    // Half a frame early at most, and less than half a frame late, so that the frame a tick lies
    // nearest (ties to the later) is still the frame it came from.
    const auto onRow = static_cast<std::int64_t>(std::llround(rowFrame * ticksPerFrame_));
    const auto here = static_cast<std::int64_t>(frame * ticksPerFrame_);
    const std::int64_t early = ticksPerFrame_ / 2;
    const std::int64_t late = (ticksPerFrame_ - 1) / 2;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::clamp(onRow, here - early, here + late))) +
           leadIn_;
}

} // namespace vorlane
