#pragma once

// The YM2612's envelope generator, one operator at a time, well enough to know how loud a
// carrier is at each frame: when a note has decayed to silence while keyed, how long a release
// rings past the key-off, and where an SSG-EG envelope keeps a note sounding.
//
// The chip counts attenuation in 10 bits, 0 (loudest) to 1023, 0.09375 dB a step. Its envelope
// steps once every three output samples (clock / 432); a rate R (0-31, the release 0-15 read as
// 2R + 1) is doubled and raised by the key's scaling, to an effective rate of 0-63. A decay at
// effective rate r adds (4 + r % 4) x 2^(r / 4 - 14) a step on average; an attack takes away a
// sixteenth of what is left times the same amount, so it falls fast and then slowly, and rates 62
// and 63 begin at full loudness.

#include "chips/Ym2612.h"

#include <algorithm>
#include <cstdint>

namespace vorlane {

// An operator's envelope registers, decoded.
struct EnvelopeRates {
    std::uint8_t attack = 31;   // 0-31
    std::uint8_t decay = 0;     // first decay, 0-31
    std::uint8_t sustain = 0;   // second decay ("sustain rate"), 0-31
    std::uint8_t release = 15;  // 0-15
    std::uint8_t level = 0;     // sustain level, 0-15 (3 dB a step; 15 is 93 dB)
    std::uint8_t keyScale = 0;  // rate scaling, 0-3
    std::uint8_t ssgEg = 0;     // register 0x90: bit 3 on, bit 2 attack, bit 1 alternate, bit 0 hold
};

// The envelope's attenuation, in the chip's steps.
constexpr double kEnvelopeSilent = 1023.0;
constexpr double kDbPerEnvelopeStep = 96.0 / 1024.0;
// Where an SSG-EG envelope turns, 48 dB down.
constexpr double kSsgTurn = 512.0;
// The chip's master clock to its envelope steps: 144 clocks an output sample, a step every three.
constexpr double kEnvelopeClockDivider = 432.0;

// The key code that rate scaling reads, and the effective rate (0-63) of a register rate: the
// chip's own arithmetic, in its header.
using ym2612::EffectiveRate;
using ym2612::KeyCode;

// How many attenuation steps a decay at effective rate `rate` adds in one envelope step, on
// average.
double DecayPerStep(std::uint8_t rate);

class OperatorEnvelope {
public:
    // Held: an SSG-EG envelope that holds at full loudness once it has turned over.
    enum class Phase : std::uint8_t { Attack, Decay, Sustain, Held, Release, Off };

    // Key-on: the attack starts from where the envelope is (a key-on while keyed is no new one:
    // the caller doesn't call this for it).
    void KeyOn(const EnvelopeRates& rates, std::uint8_t keyCode)
    {
        const bool ssg = ym2612::SsgEgOn(rates.ssgEg);
        phase_ = Phase::Attack;
        inverted_ = ssg && (rates.ssgEg & ym2612::kSsgEgAttack) != 0;
        if (EffectiveRate(rates.attack, rates.keyScale, keyCode) >= kInstantAttack) {
            level_ = 0;
            // A first decay down to a sustain level of 0 is over where it begins (an SSG-EG's
            // phases are left to count in their turns).
            phase_ = rates.level == 0 && !ssg ? Phase::Sustain : Phase::Decay;
        }
    }
    // Key-off: the release starts from where the envelope is.
    void KeyOff();
    // Lets `steps` envelope steps pass with these rates (they may change between calls).
    void Advance(const EnvelopeRates& rates, std::uint8_t keyCode, double steps)
    {
        if (!StandsStill(rates)) AdvanceMoving(rates, keyCode, steps);
    }

    // The attenuation the operator's output has, 0 (loudest) to 1023 (silent), the SSG-EG's
    // inversion applied.
    double Attenuation() const
    {
        if (phase_ == Phase::Off) return kEnvelopeSilent;
        if (!inverted_) return level_;
        return std::clamp(kSsgTurn - level_, 0.0, kEnvelopeSilent);
    }
    Phase phase() const { return phase_; }
    // Whether the envelope can make no more sound until the next key-on.
    bool Finished() const { return phase_ == Phase::Off; }
    // Whether Advance leaves the envelope as it is with these rates: off, held, or in an attack
    // or a second decay at rate 0. Most keyed notes of a song sit so until their key-off.
    bool StandsStill(const EnvelopeRates& rates) const
    {
        return phase_ == Phase::Off || phase_ == Phase::Held || (phase_ == Phase::Sustain && rates.sustain == 0) ||
               (phase_ == Phase::Attack && rates.attack == 0);
    }

private:
    static constexpr std::uint8_t kInstantAttack = 62; // rates from here start at full loudness

    void AdvanceMoving(const EnvelopeRates& rates, std::uint8_t keyCode, double steps);
    double StepPhase(const EnvelopeRates& rates, std::uint8_t keyCode, double steps);
    double Decaying(double speed, double limit, Phase next, double steps);
    void SsgTurn(const EnvelopeRates& rates);

    Phase phase_ = Phase::Off;
    double level_ = kEnvelopeSilent; // attenuation before the SSG-EG's inversion
    bool inverted_ = false;          // the SSG-EG's output is turned over
};

} // namespace vorlane
