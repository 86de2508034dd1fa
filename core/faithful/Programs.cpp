#include "faithful/Programs.h"

#include "chips/Ym2612.h"
#include "faithful/FmMarks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace vorlane {

namespace {

using fm_marks::kAlgorithmByte;

// Operator `op`'s (0-3) register of the group at `reg` (0x30, 0x40 ... 0x90), as a patch holds
// it.
std::uint8_t At(const FmChip::PatchBytes& patch, std::uint8_t reg, std::size_t op)
{
    return patch[fm_marks::PatchByte(ym2612::GroupOf(reg), op)];
}

// The envelope runs at rates 0-63 (ym2612::EffectiveRate); one runs 96 dB in about
// 118 s / 2^(rate / 4). An attack rises about fourteen times as fast. The rates here leave out
// the key scaling.
constexpr double kFullDecaySeconds = 118.0;
constexpr double kAttackSpeedUp = 14.0;
constexpr double kFullRangeDb = 96.0;
constexpr double kFadeDb = 30.0;
constexpr int kInstantAttack = 31;

// The seconds a rate (0-63) takes to move `db`; rate 0 never moves.
double SecondsFor(double db, unsigned rate)
{
    static const auto fullRange = [] {
        std::array<double, 64> seconds{};
        for (std::size_t r = 0; r < seconds.size(); ++r) seconds[r] = kFullDecaySeconds * std::exp2(-static_cast<double>(r) / 4.0);
        return seconds;
    }();
    if (rate == 0) return kForever;
    return fullRange[std::min(rate, ym2612::kMaxRate)] * db / kFullRangeDb;
}

// The envelope rate (0-63) of a rate register's value, without the key scaling.
unsigned RateOf(unsigned registerRate) { return ym2612::EffectiveRate(registerRate, 0, 0); }

double SustainDb(int sustainLevel) { return sustainLevel == 15 ? 93.0 : 3.0 * sustainLevel; }

// While held, how long the carrier takes to fall 30 dB: the first decay down to the sustain
// level, then the second decay.
double HoldSeconds(const FmChip::PatchBytes& patch, std::size_t op)
{
    const unsigned decay = RateOf(ym2612::DecayRate(At(patch, ym2612::kRegDecayRate, op)));
    const unsigned sustainRate = RateOf(ym2612::SustainRate(At(patch, ym2612::kRegSustainRate, op)));
    const double sustainDb = SustainDb(ym2612::SustainLevel(At(patch, ym2612::kRegSustainRelease, op)));
    if (sustainDb >= kFadeDb) return SecondsFor(kFadeDb, decay);
    const double first = SecondsFor(sustainDb, decay);
    if (first >= kForever) return kForever;
    return std::min(kForever, first + SecondsFor(kFadeDb - sustainDb, sustainRate));
}

// 0.5, 1 ... 15.
double MultipleOf(const FmChip::PatchBytes& patch, std::size_t op)
{
    const int mul = ym2612::Multiple(At(patch, ym2612::kRegDetuneMultiple, op));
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
    sound.algorithm = ym2612::Algorithm(patch[kAlgorithmByte]);
    sound.feedback = ym2612::Feedback(patch[kAlgorithmByte]);
    const std::uint8_t carriers = ym2612::kCarriers[static_cast<std::size_t>(sound.algorithm)];
    sound.carriers = 0;
    sound.attackSeconds = kForever;
    for (std::size_t op = 0; op < 4; ++op) {
        const int attack = ym2612::AttackRate(At(patch, ym2612::kRegAttackRate, op));
        const int level = ym2612::TotalLevel(At(patch, ym2612::kRegTotalLevel, op));
        if ((carriers >> op & 1) != 0) {
            // A carrier never heard shapes nothing.
            if (attack == 0 || level >= ym2612::kSilentTotalLevel) continue;
            ++sound.carriers;
            const double rise = attack >= kInstantAttack
                                    ? 0.0
                                    : SecondsFor(kFullRangeDb, RateOf(static_cast<unsigned>(attack))) / kAttackSpeedUp;
            sound.attackSeconds = std::min(sound.attackSeconds, rise);
            sound.holdSeconds = std::max(sound.holdSeconds, HoldSeconds(patch, op));
            const std::uint8_t slRr = At(patch, ym2612::kRegSustainRelease, op);
            const unsigned release = ym2612::ReleaseAsRate(ym2612::ReleaseRate(slRr));
            sound.releaseSeconds = std::max(sound.releaseSeconds, SecondsFor(kFadeDb, RateOf(release)));
            continue;
        }
        if (attack == 0 || level >= kLoudModulator) continue;
        sound.brightness += static_cast<double>(kLoudModulator - level) / kLoudModulator;
        if (level >= kBellModulator) continue;
        for (std::size_t carrier = 0; carrier < 4; ++carrier) {
            if ((carriers >> carrier & 1) == 0 ||
                ym2612::TotalLevel(At(patch, ym2612::kRegTotalLevel, carrier)) >= ym2612::kSilentTotalLevel)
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

int ProgramForSound(const PatchSound& s, double meanNote, bool shortNotes, int distinctNotes, bool hits)
{
    constexpr double kPercussiveHold = 1.5;
    constexpr int kDrumFeedback = 6;
    // A kit's patch plays a kick, a snare or a few toms: a handful of pitches; one that plays
    // more is a melody's.
    constexpr int kDrumNotes = 6;
    // A driver's drum: noise from feedback, partials no multiple of the note, struck or played
    // for a few frames at a time, at a few pitches; or whatever the patch, a frame or two of
    // tone at a time. The synthesizer's synth drum starts each hit sharply, where a pitched
    // program would ring a note a drum doesn't have.
    const bool struck = s.feedback >= kDrumFeedback && s.bell && (s.holdSeconds < kPercussiveHold || shortNotes);
    if (distinctNotes <= kDrumNotes && (hits || struck)) return kSynthDrumProgram;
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

// How FluidR3_GM (the General MIDI soundfont Debian ships, which the listening benchmark plays)
// sounds the programs the rules above give, by bench/programs.py: of the notes a range plays, how
// many a harmonic sum hears at the written pitch with the written pitch class strongest, and the
// attack (to 3 dB below the note's peak). Where the family's program is heard away from the
// written pitch, or is slow for short notes, another of its family is played:
//   9 Glockenspiel    +29 semitones on notes 66-79             -> 8 Celesta      (31/31 at 66-96)
//   16 Drawbar Organ  -24 (its peak -12) on every note          -> 20 Reed Organ  (all, 50 ms)
//   18 Rock Organ     -12 on most notes (7/24 at 42-65)         -> 23 Tango Accordion (all, 65 ms)
//   61 Brass Section  +19 below 60, +12 at 54-72 (6/24, 8/19)   -> 62 Synth Brass 1 (all, 10 ms)
//   66 Tenor Sax      +12 on the low notes (14/24 at 42-65)     -> 65 Alto Sax    (22/24, 30 ms)
//   68 Oboe           +12/+19 on 69-71, 80-84, 92-96 (18/31); 345 ms -> 64 Soprano Sax (29/31, 35 ms)
// and, for short notes, a program that starts each note where it begins. A slow attack barely
// sounds before a short note ends; a sound that swells or wavers while held (the Synth Brass and
// the saxophones do) is heard starting notes between the notes, where the chip's notes start
// sharply. bench/programs.py's `onsets`, the onset F1 of a line of game-music notes (1 is every
// note heard where it starts and nothing else):
//   48 String Ensemble 1 (275 ms attack)   -> 45 Pizzicato Strings (70 ms, at pitch on every note)
//   89 Warm Pad (460 ms)                   -> 88 New Age Pad (15 ms, at pitch on every note)
//   81 Sawtooth Lead (115 ms; onsets 0.62) -> 84 Charang Lead (5 ms; 0.96, at pitch on every note)
//   61 Brass Section, as 62 Synth Brass 1 (onsets 0.84) -> 84 Charang Lead
//   65 Alto Sax (0.62), 66, 68 -> 64 Soprano Sax (0.85, at pitch on 88 % or more of each range)
// and, whatever the notes' length, for a sound heard starting notes of its own on the notes its
// family plays:
//   39 Synth Bass 2 (onsets 0.54 on a line at MIDI 28-47) -> 38 Synth Bass 1 (0.93, at pitch on
//   every note of 24-53)
// The others stay: 0, 4, 11, 12, 13, 24, 25, 33, 34, 38, 82 (and 65 for long notes) are
// heard at the written pitch on two thirds of the notes of their ranges or more, and attack
// within 30 ms. 118 Synth Drum, a drum, sounds 2-19 semitones under the note and follows it
// only in part; it attacks within 20 ms (onsets 0.95, low 0.93).
struct Substitute {
    std::uint8_t family;
    std::uint8_t played;
};
constexpr Substitute kAtWrittenPitch[] = {{9, 8}, {16, 20}, {18, 23}, {61, 62}, {66, 65}, {68, 64}, {39, 38}};
constexpr Substitute kShortNotes[] = {{48, 45}, {89, 88}, {81, 84}, {61, 84}, {65, 64}, {66, 64}, {68, 64}};

int Played(int family, bool shortNotes)
{
    if (shortNotes) {
        for (const Substitute& s : kShortNotes) {
            if (s.family == family) return s.played;
        }
    }
    for (const Substitute& s : kAtWrittenPitch) {
        if (s.family == family) return s.played;
    }
    return family;
}

} // namespace

int ProgramForPatch(const FmChip::PatchBytes& patch, double meanNote, bool shortNotes, int distinctNotes, bool hits)
{
    return Played(ProgramForSound(SoundOf(patch), meanNote, shortNotes, distinctNotes, hits), shortNotes);
}

} // namespace vorlane
