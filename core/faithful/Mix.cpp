#include "faithful/Mix.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vorlane::mix {

namespace {

constexpr std::uint8_t kFirstDrum = 35;

// The drums DrumNoteFor gives a DAC sample and the PSG's noise plays, over their first 200 ms;
// a cymbal or a hi-hat of the kit sounds far quieter than its drums.
constexpr std::array<double, 16> kDrums = {
    -0.3, // 35 Acoustic Bass Drum
    -0.5, // 36 Bass Drum 1
    0.0,  // 37 (not played)
    0.6,  // 38 Acoustic Snare
    -0.7, // 39 Hand Clap
    -1.7, // 40 Electric Snare
    3.5,  // 41 Low Floor Tom
    -13.7, // 42 Closed Hi-Hat
    4.7,  // 43 High Floor Tom
    -12.5, // 44 Pedal Hi-Hat
    -0.2, // 45 Low Tom
    -12.5, // 46 Open Hi-Hat
    0.2,  // 47 Low-Mid Tom
    0.0,  // 48 Hi-Mid Tom
    -1.6, // 49 Crash Cymbal 1
    -1.3, // 50 High Tom
};

struct Program {
    int program;
    double db;
};
// The synthesizer's own loudness of each, from a quiet Xylophone to a loud Synth Bass 2.
// (The programs a soundfont's pitch or attack put in others' place, 8 to 88, were measured
// later: the median of the whole set is 0.3 dB under the first set's, which these keep.)
constexpr Program kPrograms[] = {
    {0, -3.7},  {4, 3.9},  {8, -2.1},  {9, -4.6},  {11, -4.4}, {12, -2.5}, {13, -14.4}, {16, 2.6},
    {18, 1.5},  {20, 2.1}, {23, -2.3}, {24, -3.7}, {25, -1.1}, {33, 1.4},  {34, 0.7},   {38, -1.3},
    {39, 7.4},  {45, -4.1}, {48, -0.7}, {61, 2.6}, {62, 0.2},  {64, 3.2},  {65, 3.2},   {66, 5.3},
    {68, 5.6},  {81, 1.2}, {82, -2.0}, {84, 1.6}, {88, -2.4}, {89, -1.4},
    // The Synth Drum plays an FM drum's hits of a few frames: as a drum is, over its first
    // 200 ms (held for a second it is 5.6 dB quieter, as it dies away).
    {118, 6.4},
};

// Quieter than this, a sample is as good as silent: its hit plays at the least velocity.
constexpr double kQuietestDb = -96.0;

} // namespace

double DacLevelDb(double rmsSteps)
{
    if (!(rmsSteps > 0)) return kQuietestDb;
    return std::fmax(kQuietestDb, kDacFullScaleDb + 20.0 * std::log10(rmsSteps / kDacFullScaleSteps));
}

double ProgramDb(int program)
{
    for (const Program& p : kPrograms) {
        if (p.program == program) return p.db;
    }
    return 0.0;
}

std::uint8_t VolumeFor(double synthDb)
{
    const long volume = std::lround(kStartVolume * std::pow(10.0, -synthDb / 40.0));
    return static_cast<std::uint8_t>(std::clamp(volume, 1L, 127L));
}

double DrumDb(std::uint8_t note)
{
    if (note < kFirstDrum || note >= kFirstDrum + kDrums.size()) return 0.0;
    return kDrums[note - kFirstDrum];
}

} // namespace vorlane::mix
