#include "faithful/Programs.h"

#include "chips/Ym2612.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace vorlane {

namespace {

// Where the groups of operator registers lie in a patch: 4 bytes a group, operators 1-4.
constexpr std::size_t kMultipleGroup = 0;
constexpr std::size_t kLevelGroup = 1;
constexpr std::size_t kAttackGroup = 2;
constexpr std::size_t kDecayGroup = 3;
constexpr std::size_t kSustainRateGroup = 4;
constexpr std::size_t kSustainReleaseGroup = 5;
constexpr std::size_t kAlgorithmByte = 28;

std::uint8_t At(const FmChip::PatchBytes& patch, std::size_t group, std::size_t op)
{
    return patch[group * 4 + op];
}

// The envelope runs at rates 0-63; one the chip's registers give runs 96 dB in about
// 118 s / 2^(rate / 4). An attack rises about fourteen times as fast. Registers of 5 bits give
// rate 2R, the release's 4 bits 4R + 2; rate 0 never moves.
constexpr double kFullDecaySeconds = 118.0;
constexpr double kAttackSpeedUp = 14.0;
constexpr double kFullRangeDb = 96.0;
constexpr double kFadeDb = 30.0;
constexpr int kInstantAttack = 31;

double SecondsFor(double db, int rate)
{
    static const auto fullRange = [] {
        std::array<double, 64> seconds{};
        for (std::size_t r = 0; r < seconds.size(); ++r) seconds[r] = kFullDecaySeconds * std::exp2(-static_cast<double>(r) / 4.0);
        return seconds;
    }();
    if (rate <= 0) return kForever;
    return fullRange[static_cast<std::size_t>(std::min(rate, 63))] * db / kFullRangeDb;
}

double SustainDb(int sustainLevel) { return sustainLevel == 15 ? 93.0 : 3.0 * sustainLevel; }

// While held, how long the carrier takes to fall 30 dB: the first decay down to the sustain
// level, then the second decay.
double HoldSeconds(const FmChip::PatchBytes& patch, std::size_t op)
{
    const int decay = At(patch, kDecayGroup, op) & ym2612::kDecayRateBits;
    const int sustainRate = At(patch, kSustainRateGroup, op) & ym2612::kDecayRateBits;
    const double sustainDb = SustainDb(At(patch, kSustainReleaseGroup, op) >> ym2612::kSustainLevelShift);
    if (sustainDb >= kFadeDb) return SecondsFor(kFadeDb, 2 * decay);
    const double first = SecondsFor(sustainDb, 2 * decay);
    if (first >= kForever) return kForever;
    return std::min(kForever, first + SecondsFor(kFadeDb - sustainDb, 2 * sustainRate));
}

// 0.5, 1 ... 15.
double MultipleOf(const FmChip::PatchBytes& patch, std::size_t op)
{
    const int mul = At(patch, kMultipleGroup, op) & ym2612::kMultipleBits;
    return mul == 0 ? 0.5 : mul;
}

bool WholeNumber(double value) { return std::abs(value - std::round(value)) < 1e-9; }

constexpr int kLoudModulator = 0x40;
constexpr int kBellModulator = 0x30;
constexpr double kMetallicRatio = 7.0;

} // namespace

PatchSound SoundOf(const FmChip::PatchBytes& patch)
{
    PatchSound sound;
    sound.algorithm = patch[kAlgorithmByte] & ym2612::kAlgorithmBits;
    sound.feedback = patch[kAlgorithmByte] >> 3 & 7;
    const std::uint8_t carriers = ym2612::kCarriers[static_cast<std::size_t>(sound.algorithm)];
    sound.carriers = 0;
    sound.attackSeconds = kForever;
    for (std::size_t op = 0; op < 4; ++op) {
        const int attack = At(patch, kAttackGroup, op) & ym2612::kAttackRateBits;
        const int level = At(patch, kLevelGroup, op) & ym2612::kTotalLevelBits;
        if ((carriers >> op & 1) != 0) {
            // A carrier never heard shapes nothing.
            if (attack == 0 || level >= ym2612::kSilentTotalLevel) continue;
            ++sound.carriers;
            const double rise = attack >= kInstantAttack ? 0.0 : SecondsFor(kFullRangeDb, 2 * attack) / kAttackSpeedUp;
            sound.attackSeconds = std::min(sound.attackSeconds, rise);
            sound.holdSeconds = std::max(sound.holdSeconds, HoldSeconds(patch, op));
            const int release = At(patch, kSustainReleaseGroup, op) & ym2612::kReleaseBits;
            sound.releaseSeconds = std::max(sound.releaseSeconds, SecondsFor(kFadeDb, 4 * release + 2));
            continue;
        }
        if (attack == 0 || level >= kLoudModulator) continue;
        sound.brightness += static_cast<double>(kLoudModulator - level) / kLoudModulator;
        if (level >= kBellModulator) continue;
        for (std::size_t carrier = 0; carrier < 4; ++carrier) {
            if ((carriers >> carrier & 1) == 0 ||
                (At(patch, kLevelGroup, carrier) & ym2612::kTotalLevelBits) >= ym2612::kSilentTotalLevel)
                continue;
            const double ratio = MultipleOf(patch, op) / MultipleOf(patch, carrier);
            if ((!WholeNumber(ratio) && !WholeNumber(1.0 / ratio)) || ratio >= kMetallicRatio)
                sound.bell = true;
        }
    }
    sound.brightness += sound.feedback / 14.0;
    if (sound.carriers == 0) sound.attackSeconds = 0.0;
    return sound;
}

namespace {

int ProgramForSound(const PatchSound& s, double meanNote)
{
    constexpr double kPercussiveHold = 1.5;
    constexpr double kRinging = 0.5;
    constexpr double kPlucked = 0.4;
    constexpr double kBassBelow = 48;
    constexpr double kHigh = 72;
    if (s.holdSeconds < kPercussiveHold) {
        if (meanNote < kBassBelow) return s.brightness >= 1.0 ? 34 : 33;
        if (s.bell) {
            if (s.holdSeconds >= kRinging) return meanNote >= kHigh ? 9 : 11;
            return meanNote >= kHigh ? 13 : 12;
        }
        if (s.holdSeconds < kPlucked) return s.brightness >= 0.5 ? 25 : 24;
        return s.carriers >= 2 ? 4 : 0;
    }
    if (meanNote < kBassBelow) return s.brightness >= 1.0 ? 39 : 38;
    if (s.carriers >= 3 && s.attackSeconds < 0.03 && s.brightness < 0.5) return s.feedback >= 4 ? 18 : 16;
    if (s.attackSeconds >= 0.08) return s.attackSeconds >= 0.3 || s.releaseSeconds >= 1.0 ? 89 : 48;
    if (s.brightness >= 1.2) return meanNote >= 67 ? 81 : 61;
    if (s.brightness >= 0.5) return meanNote < 60 ? 66 : meanNote < kHigh ? 65 : 68;
    return meanNote >= 60 ? 82 : 16;
}

} // namespace

int ProgramForPatch(const FmChip::PatchBytes& patch, double meanNote)
{
    return ProgramForSound(SoundOf(patch), meanNote);
}

ProgramsByRange ProgramsOf(const FmChip::PatchBytes& patch)
{
    // The lowest mean note of each range: every rule's bound is one of these.
    constexpr double kRangeStarts[] = {0, 48, 60, 67, 72};
    const PatchSound sound = SoundOf(patch);
    ProgramsByRange ranges;
    for (std::size_t range = 0; range < ranges.programs.size(); ++range)
        ranges.programs[range] = static_cast<std::uint8_t>(ProgramForSound(sound, kRangeStarts[range]));
    return ranges;
}

} // namespace vorlane
