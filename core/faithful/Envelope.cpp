#include "faithful/Envelope.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vorlane {

namespace {

constexpr std::uint8_t kFastestDecay = 60;  // rates from here add eight steps a step
constexpr double kSsgSpeedUp = 4.0;         // an SSG-EG decays four times as fast
// An attack takes a sixteenth of what is left times the rate's amount; counted from a little
// below 0, so that it reaches full loudness in a finite time, as the chip's rounding does.
constexpr double kAttackShare = 16.0;
constexpr double kAttackFloor = 16.0;

using ym2612::kSsgEgAlternate;
using ym2612::kSsgEgHold;

bool Ssg(const EnvelopeRates& rates)
{
    return ym2612::SsgEgOn(rates.ssgEg);
}

// The attenuation where the first decay gives way to the second: 3 dB a step, 15 is 93 dB.
double SustainLevel(std::uint8_t level)
{
    constexpr std::uint8_t kLowest = 15;
    return static_cast<double>(level == kLowest ? 31 : level) * 32.0;
}

} // namespace

namespace {

// A table: every operator of every channel heard asks for its rate each frame.
const std::array<double, 64> kDecayPerStep = [] {
    std::array<double, 64> perStep{};
    for (int r = 2; r < 64; ++r)
        perStep[static_cast<std::size_t>(r)] = r >= kFastestDecay ? 8.0 : (4 + (r & 3)) * std::ldexp(1.0, (r >> 2) - 14);
    return perStep;
}();

} // namespace

double DecayPerStep(std::uint8_t rate)
{
    return kDecayPerStep[rate & 63];
}

void OperatorEnvelope::KeyOff()
{
    if (phase_ == Phase::Off || phase_ == Phase::Release) return;
    // What was heard is where the release starts.
    level_ = Attenuation();
    inverted_ = false;
    phase_ = level_ >= kEnvelopeSilent ? Phase::Off : Phase::Release;
}

void OperatorEnvelope::AdvanceMoving(const EnvelopeRates& rates, std::uint8_t keyCode, double steps)
{
    // Each phase takes what it needs of the steps and hands the rest to the next, until one
    // stands still.
    for (int phases = 0; steps > 0 && phases < 8 && !StandsStill(rates); ++phases) {
        steps = StepPhase(rates, keyCode, steps);
    }
}

double OperatorEnvelope::StepPhase(const EnvelopeRates& rates, std::uint8_t keyCode, double steps)
{
    const bool ssg = Ssg(rates);
    const double limit = ssg && phase_ != Phase::Release ? kSsgTurn : kEnvelopeSilent;
    const double speedUp = ssg ? kSsgSpeedUp : 1.0;
    switch (phase_) {
    case Phase::Attack: {
        const double speed = DecayPerStep(EffectiveRate(rates.attack, rates.keyScale, keyCode));
        if (speed <= 0) return 0; // an attack rate of 0 never sounds
        const double from = level_ + kAttackFloor;
        const double needed = kAttackShare / speed * std::log(from / kAttackFloor);
        if (steps < needed) {
            level_ = from * std::exp(-speed * steps / kAttackShare) - kAttackFloor;
            return 0;
        }
        level_ = 0;
        phase_ = Phase::Decay;
        return steps - needed;
    }
    case Phase::Decay: {
        const double target = std::min(SustainLevel(rates.level), limit);
        if (level_ >= target) {
            phase_ = Phase::Sustain;
            return steps;
        }
        const double speed = speedUp * DecayPerStep(EffectiveRate(rates.decay, rates.keyScale, keyCode));
        return Decaying(speed, target, Phase::Sustain, steps);
    }
    case Phase::Sustain: {
        const double speed = speedUp * DecayPerStep(EffectiveRate(rates.sustain, rates.keyScale, keyCode));
        const double rest = Decaying(speed, limit, Phase::Off, steps);
        if (phase_ == Phase::Off && ssg) SsgTurn(rates);
        return rest;
    }
    case Phase::Release: {
        const double speed =
            (ssg && level_ < kSsgTurn ? kSsgSpeedUp : 1.0) *
            DecayPerStep(EffectiveRate(ym2612::ReleaseAsRate(rates.release), rates.keyScale, keyCode));
        if (ssg && level_ >= kSsgTurn) {
            level_ = kEnvelopeSilent;
            phase_ = Phase::Off;
            return 0;
        }
        return Decaying(speed, kEnvelopeSilent, Phase::Off, steps);
    }
    case Phase::Held:
    case Phase::Off:
        return 0;
    }
    return 0;
}

// Adds `speed` a step up to `limit`; there the envelope goes on to `next` with what is left.
double OperatorEnvelope::Decaying(double speed, double limit, Phase next, double steps)
{
    if (speed <= 0) return 0; // a rate of 0 holds the level
    const double needed = (limit - level_) / speed;
    if (steps < needed) {
        level_ += speed * steps;
        return 0;
    }
    level_ = limit;
    phase_ = next;
    return steps - needed;
}

// An SSG-EG envelope that has come down to its turn while keyed: it starts again (and turns its
// output over, alternating), or holds there, heard as silence or, turned over, at full loudness.
void OperatorEnvelope::SsgTurn(const EnvelopeRates& rates)
{
    if ((rates.ssgEg & kSsgEgAlternate) != 0) inverted_ = !inverted_;
    if ((rates.ssgEg & kSsgEgHold) != 0) {
        // Held at the turn: silent, or turned over, at full loudness until the key-off.
        level_ = inverted_ ? kSsgTurn : kEnvelopeSilent;
        phase_ = inverted_ ? Phase::Held : Phase::Off;
        return;
    }
    if ((rates.ssgEg & kSsgEgAlternate) == 0) {
        // Repeats from the top: a new attack.
        level_ = kSsgTurn;
        phase_ = Phase::Attack;
        return;
    }
    // Alternates: back down the same slope, turned over.
    level_ = 0;
    phase_ = Phase::Decay;
}

} // namespace vorlane
