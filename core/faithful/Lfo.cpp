#include "faithful/Lfo.h"

#include <cmath>

namespace vorlane {

namespace {

constexpr double kCentsPerOctave = 1200.0;
constexpr double kSemitonesPerOctave = 12.0;
// The chip moves the F-number in halves: it adds the offset to twice the F-number.
constexpr double kFnumSteps = 2.0;

// The F-number the vibrato adds at full depth, in halves of an F-number, rounded down as the
// chip's sums of shifted bits are: a fraction of the F-number's upper bits.
double TopOffset(std::uint8_t fms, std::uint16_t fnum, int level)
{
    const double ratio = std::exp2(ym2612::kFmsCents[fms & 7] / kCentsPerOctave) - 1.0;
    const double top = static_cast<double>(fnum & ym2612::kFnumPmBits) * kFnumSteps * ratio;
    return std::floor(top * level / ym2612::kLfoPmTopLevel);
}

double SemitonesOf(double offsetHalves, std::uint16_t fnum)
{
    const double from = static_cast<double>(fnum & 0x7FF) * kFnumSteps;
    if (from <= 0 || offsetHalves == 0) return 0;
    return kSemitonesPerOctave * std::log2((from + offsetHalves) / from);
}

} // namespace

std::uint8_t LfoStep(std::uint8_t rate, std::uint64_t samples)
{
    return static_cast<std::uint8_t>(samples / ym2612::kLfoSamplesPerStep[rate & ym2612::kLfoRateBits] %
                                     ym2612::kLfoStepsPerPeriod);
}

std::uint64_t LfoSamplesAtFrame(std::uint32_t frame, double clockHz, double frameRate)
{
    const double samplesPerFrame = clockHz / ym2612::kClocksPerSample / frameRate;
    return static_cast<std::uint64_t>((frame + 0.5) * samplesPerFrame);
}

double VibratoSemitones(std::uint8_t step, std::uint8_t fms, std::uint16_t fnum)
{
    const int level = ym2612::LfoPmLevel(step);
    const double offset = TopOffset(fms, fnum, level < 0 ? -level : level);
    return SemitonesOf(level < 0 ? -offset : offset, fnum);
}

double VibratoDepth(std::uint8_t fms, std::uint16_t fnum)
{
    return SemitonesOf(TopOffset(fms, fnum, ym2612::kLfoPmTopLevel), fnum);
}

double TremoloDb(std::uint8_t step, std::uint8_t ams)
{
    return ym2612::kAmsDb[ams & 3] * ym2612::LfoAmLevel(step) / ym2612::kLfoAmTopLevel;
}

} // namespace vorlane
