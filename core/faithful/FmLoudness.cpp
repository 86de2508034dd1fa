#include "faithful/FmLoudness.h"

#include "chips/Ym2612.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vorlane {

namespace {

// A sine, in steps of a period: the operator's own is a table too.
constexpr std::size_t kSineSteps = 4096;
const std::array<double, kSineSteps>& Sines()
{
    static const auto table = [] {
        std::array<double, kSineSteps> sines{};
        for (std::size_t i = 0; i < kSineSteps; ++i)
            sines[i] = std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / kSineSteps);
        return sines;
    }();
    return table;
}

double SineOfCycles(double cycles)
{
    const auto at = static_cast<std::int64_t>(std::floor(cycles * kSineSteps));
    return Sines()[static_cast<std::size_t>(at & static_cast<std::int64_t>(kSineSteps - 1))];
}

// A modulator at full level moves its carrier's phase 4 periods either way; feedback 1-7 moves
// operator 1's own phase by π/16 … 4π (1/32 … 2 periods) at full level, from the mean of its
// last two outputs. (Both checked against the emulator.)
constexpr double kModulationCycles = 4.0;
double FeedbackCycles(std::uint8_t feedback) { return feedback == 0 ? 0.0 : std::ldexp(1.0, feedback - 1) / 32.0; }

// Without feedback the operators repeat each period of the note (two, with a half multiple),
// played in this many samples. Feedback goes with the chip's own samples, which a note has
// between these many (a higher note's heard the same), played over a period of settling and a
// few to measure.
constexpr double kSamplesPerPeriod = 64;
constexpr double kFewestSamplesPerPeriod = 32;
constexpr double kMostSamplesPerPeriod = 512;
constexpr std::size_t kFeedbackPeriods = 2;

// The amplitude of each total level (127: not heard), from a table: every frame heard asks.
const std::array<double, 128> kLevelAmplitudes = [] {
    std::array<double, 128> amplitudes{};
    for (std::size_t level = 0; level + 1 < amplitudes.size(); ++level)
        amplitudes[level] = std::pow(10.0, -ym2612::kDbPerTotalLevel * static_cast<double>(level) / 20.0);
    return amplitudes;
}();
static_assert(ym2612::kSilentTotalLevel == 127);

double AmplitudeOfLevel(std::uint8_t level) { return kLevelAmplitudes[level & 0x7F]; }

double MultipleOf(std::uint8_t multiple) { return multiple == 0 ? 0.5 : static_cast<double>(multiple & 15); }

bool FeedbackCounts(const OperatorsPlayed& played) { return played.feedback != 0 && played.levels[0] < ym2612::kSilentTotalLevel; }

bool Modulated(const OperatorsPlayed& played)
{
    const std::uint8_t carriers = ym2612::kCarriers[played.algorithm & 7];
    if (FeedbackCounts(played)) return true;
    for (std::size_t op = 0; op < 4; ++op) {
        if ((carriers >> op & 1) == 0 && played.levels[op] < ym2612::kSilentTotalLevel) return true;
    }
    return false;
}

// Plays the operators at `amplitude` over the samples measured, after those of settling,
// handing `each` every measured sample's outputs; returns how many were measured.
template <typename Each>
std::size_t Play(const OperatorsPlayed& played, const std::array<double, 4>& amplitude, Each&& each)
{
    const std::uint8_t alg = played.algorithm & 7;
    const std::array<std::uint8_t, 4>& modulates = ym2612::kModulates[alg];
    std::array<double, 4> multiple{};
    bool half = false;
    for (std::size_t op = 0; op < 4; ++op) {
        multiple[op] = MultipleOf(played.multiples[op]);
        half |= played.multiples[op] == 0;
    }
    const bool feedback = FeedbackCounts(played);
    const double perPeriod =
        feedback ? std::clamp(played.samplesPerPeriod, kFewestSamplesPerPeriod, kMostSamplesPerPeriod) : kSamplesPerPeriod;
    const double periods = feedback ? kFeedbackPeriods : half ? 2.0 : 1.0;
    const auto settling = static_cast<std::size_t>(feedback ? perPeriod : 0.0);
    const auto measured = static_cast<std::size_t>(periods * perPeriod);
    const double feedbackCycles = FeedbackCycles(played.feedback);
    double last = 0, beforeLast = 0; // operator 1's last two outputs
    for (std::size_t i = 0; i < settling + measured; ++i) {
        const double cycle = static_cast<double>(i) / perPeriod;
        std::array<double, 4> out{};
        std::array<double, 4> input{};
        for (std::size_t op = 0; op < 4; ++op) {
            const double phase = multiple[op] * cycle + (op == 0 ? feedbackCycles * (last + beforeLast) / 2.0
                                                                 : kModulationCycles * input[op]);
            out[op] = amplitude[op] * SineOfCycles(phase);
            for (std::size_t to = op + 1; to < 4; ++to) {
                if ((modulates[op] >> to & 1) != 0) input[to] += out[op];
            }
        }
        beforeLast = last;
        last = out[0];
        if (i >= settling) each(out);
    }
    return measured;
}

std::array<double, 4> Amplitudes(const OperatorsPlayed& played)
{
    std::array<double, 4> amplitude{};
    for (std::size_t op = 0; op < 4; ++op) amplitude[op] = AmplitudeOfLevel(played.levels[op]);
    return amplitude;
}

double CarriersSum(const OperatorsPlayed& played)
{
    const std::uint8_t carriers = ym2612::kCarriers[played.algorithm & 7];
    double sum = 0;
    for (std::size_t op = 0; op < 4; ++op) {
        if ((carriers >> op & 1) != 0) sum += AmplitudeOfLevel(played.levels[op]);
    }
    return sum;
}

// The patch played whole and its sum clipped, as the chip's output is: for carriers that can sum
// past the clip.
double ClippedPower(const OperatorsPlayed& played)
{
    const std::uint8_t carriers = ym2612::kCarriers[played.algorithm & 7];
    double power = 0;
    const std::size_t measured = Play(played, Amplitudes(played), [&](const std::array<double, 4>& out) {
        double sum = 0;
        for (std::size_t op = 0; op < 4; ++op) {
            if ((carriers >> op & 1) != 0) sum += out[op];
        }
        sum = std::clamp(sum, -1.0, 1.0);
        power += sum * sum;
    });
    // Against a full-level sine, whose mean square is a half.
    return 2.0 * power / static_cast<double>(measured);
}

// The likeness of a modulated patch's carriers (their own levels don't count).
CarrierLikeness LikenessOf(const OperatorsPlayed& played)
{
    const std::uint8_t carriers = ym2612::kCarriers[played.algorithm & 7];
    const bool feedback = FeedbackCounts(played);
    // A carrier plays at full level, its own level scaling it afterwards; but operator 1 with
    // feedback keeps its level, for the feedback goes with it.
    std::array<double, 4> amplitude = Amplitudes(played);
    for (std::size_t op = 0; op < 4; ++op) {
        if ((carriers >> op & 1) != 0 && !(op == 0 && feedback)) amplitude[op] = 1.0;
    }
    CarrierLikeness sums{};
    const std::size_t measured = Play(played, amplitude, [&](const std::array<double, 4>& out) {
        for (std::size_t a = 0; a < 4; ++a) {
            if ((carriers >> a & 1) == 0) continue;
            for (std::size_t b = a; b < 4; ++b) {
                if ((carriers >> b & 1) != 0) sums[4 * a + b] += out[a] * out[b];
            }
        }
    });
    CarrierLikeness likeness{};
    const double scale = 2.0 / static_cast<double>(measured);
    const double first = (carriers & 1) != 0 && amplitude[0] > 0 ? 1.0 / amplitude[0] : 1.0;
    for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = a; b < 4; ++b) {
            const double unscale = (a == 0 ? first : 1.0) * (b == 0 ? first : 1.0);
            likeness[4 * a + b] = likeness[4 * b + a] = sums[4 * a + b] * scale * unscale;
        }
    }
    return likeness;
}

double PlayedPower(const OperatorsPlayed& played, const CarrierLikeness& likeness)
{
    const std::uint8_t carriers = ym2612::kCarriers[played.algorithm & 7];
    std::array<double, 4> amplitude{};
    for (std::size_t op = 0; op < 4; ++op) {
        if ((carriers >> op & 1) != 0) amplitude[op] = AmplitudeOfLevel(played.levels[op]);
    }
    double power = 0;
    for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = 0; b < 4; ++b) power += amplitude[a] * amplitude[b] * likeness[4 * a + b];
    }
    return std::max(power, 0.0);
}

// Unmodulated carriers below the clip: in phase at each multiple, so adding their amplitudes
// there, and their power across multiples.
double UnmodulatedPower(const OperatorsPlayed& played)
{
    const std::uint8_t carriers = ym2612::kCarriers[played.algorithm & 7];
    std::array<double, 4> atMultiple{};
    std::array<std::uint8_t, 4> multiples{};
    std::size_t groups = 0;
    for (std::size_t op = 0; op < 4; ++op) {
        if ((carriers >> op & 1) == 0) continue;
        const std::uint8_t multiple = played.multiples[op] & 15;
        std::size_t g = 0;
        while (g < groups && multiples[g] != multiple) ++g;
        if (g == groups) multiples[groups++] = multiple;
        atMultiple[g] += AmplitudeOfLevel(played.levels[op]);
    }
    double power = 0;
    for (std::size_t g = 0; g < groups; ++g) power += atMultiple[g] * atMultiple[g];
    return power;
}

double Db(double power) { return power > 0 ? 10.0 * std::log10(power) : -std::numeric_limits<double>::infinity(); }

// The key's fields: algorithm, feedback, the four levels and multiples, and the pitch in quarter
// octaves of samples a period (with feedback only), then a bit that is always set.
constexpr unsigned kLevelsAt = 6;
constexpr unsigned kMultiplesAt = 34;
constexpr unsigned kPitchAt = 50;
constexpr std::uint64_t kKeyed = std::uint64_t{1} << 62;
constexpr std::uint64_t kLevelMask(std::size_t op) { return std::uint64_t{0x7F} << (kLevelsAt + 7 * op); }

OperatorsPlayed Unpack(std::uint64_t key)
{
    OperatorsPlayed played;
    played.algorithm = static_cast<std::uint8_t>(key & 7);
    played.feedback = static_cast<std::uint8_t>(key >> 3 & 7);
    for (std::size_t op = 0; op < 4; ++op) {
        played.levels[op] = static_cast<std::uint8_t>(key >> (kLevelsAt + 7 * op) & 0x7F);
        played.multiples[op] = static_cast<std::uint8_t>(key >> (kMultiplesAt + 4 * op) & 15);
    }
    return played;
}

std::uint64_t TimbreOf(std::uint64_t key)
{
    // A carrier's level is not its likeness's, unless it is operator 1's, whose feedback goes
    // with it.
    const std::uint8_t carriers = ym2612::kCarriers[key & 7];
    const bool feedback = (key >> 3 & 7) != 0 && (key >> kLevelsAt & 0x7F) < ym2612::kSilentTotalLevel;
    std::uint64_t timbre = key;
    for (std::size_t op = 0; op < 4; ++op) {
        if ((carriers >> op & 1) != 0 && !(op == 0 && feedback)) timbre &= ~kLevelMask(op);
    }
    return timbre;
}

} // namespace

double PlayedLoudnessDb(const OperatorsPlayed& played)
{
    if (CarriersSum(played) > 1.0) return Db(ClippedPower(played));
    return Db(Modulated(played) ? PlayedPower(played, LikenessOf(played)) : UnmodulatedPower(played));
}

std::uint64_t LoudnessMemo::KeyOf(const OperatorsPlayed& played, double log2SamplesPerPeriod)
{
    std::uint64_t key = kKeyed | static_cast<std::uint64_t>(played.algorithm & 7) | static_cast<std::uint64_t>(played.feedback & 7) << 3;
    for (std::size_t op = 0; op < 4; ++op) {
        key |= static_cast<std::uint64_t>(played.levels[op] & 0x7F) << (kLevelsAt + 7 * op);
        key |= static_cast<std::uint64_t>(played.multiples[op] & 15) << (kMultiplesAt + 4 * op);
    }
    if (FeedbackCounts(played)) {
        static const double kFewest = std::log2(kFewestSamplesPerPeriod);
        static const double kMost = std::log2(kMostSamplesPerPeriod);
        // Quarter octaves from 20 to 36: halves round up, as std::lround would, without its call.
        const double quarters = 4.0 * std::clamp(log2SamplesPerPeriod, kFewest, kMost);
        key |= static_cast<std::uint64_t>(quarters + 0.5) << kPitchAt;
    }
    return key;
}

double LoudnessMemo::GainDb(std::uint64_t key)
{
    OperatorsPlayed played = Unpack(key);
    const double sum = CarriersSum(played);
    if (sum <= 0 || (sum <= 1.0 && !Modulated(played))) return 0.0;
    const auto pitched = [&] {
        played.samplesPerPeriod = std::exp2(static_cast<double>(key >> kPitchAt & 0xFF) / 4.0);
        return played;
    };
    const auto gain = [&](double power) { return 10.0 * std::log10(power / UnmodulatedPower(played)); };
    // Carriers that can reach the clip: the patch whole.
    if (sum > 1.0) {
        if (const double* known = clipped_.Find(key)) return *known;
        if (clipped_.Full()) return 0.0;
        return clipped_.Add(key, gain(ClippedPower(pitched())));
    }
    // Those that can't: their likeness, which their own levels leave alone.
    const std::uint64_t timbre = TimbreOf(key);
    if (const CarrierLikeness* known = timbres_.Find(timbre)) return gain(PlayedPower(played, *known));
    if (timbres_.Full()) return 0.0;
    return gain(PlayedPower(played, timbres_.Add(timbre, LikenessOf(pitched()))));
}

} // namespace vorlane
