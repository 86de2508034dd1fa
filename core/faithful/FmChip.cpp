#include "faithful/FmChip.h"

#include "chips/Ym2612.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace vorlane {

namespace {

using ym2612::kCarriers;
using ym2612::kOperatorKey;
using ym2612::kRegAlgorithm;
using ym2612::kRegStereo;

using fm_marks::kAlgorithmByte;
using fm_marks::PatchByte;
using fm_marks::Special;
using ym2612::kTotalLevelBits;
// A modulator quieter than this adds too little to the spectrum to move the pitch heard.
constexpr int kLoudModulatorLevel = 0x40;
// A carrier more than this many levels (12 dB) under the channel's loudest adds too little to
// move the pitch heard.
constexpr int kFaintCarrierLevels = 16;

// Where each group of a patch's bytes begins: 4 bytes a group, one for each operator.
constexpr std::size_t kMultiples = PatchByte(ym2612::GroupOf(ym2612::kRegDetuneMultiple), 0);
constexpr std::size_t kLevels = PatchByte(ym2612::GroupOf(ym2612::kRegTotalLevel), 0);
constexpr std::size_t kAttackRates = PatchByte(ym2612::GroupOf(ym2612::kRegAttackRate), 0);

unsigned HalvesOf(const FmChip::PatchBytes& live, std::size_t op)
{
    const unsigned mul = ym2612::Multiple(live[kMultiples + op]);
    return mul == 0 ? 1u : 2u * mul;
}

// An operator's output modulates the phase of the next by up to four turns at full level (total
// level 0): a modulation index of 8 pi, 0.75 dB less a level. A carrier at frequency c modulated
// at m sounds partials c + k m at the Bessel amplitudes J_k of that index; the first twelve on
// either side hold all but a little of it from level 0x10 on, and the modulators that count are
// quieter than 0x40.
constexpr int kSidebands = 12;
constexpr int kClearModulatorLevel = 0x10;
constexpr double kFullModulationIndex = 8.0 * 3.141592653589793;

double Amplitude(int totalLevel) { return std::pow(10.0, -ym2612::kDbPerTotalLevel * totalLevel / 20.0); }

const std::array<std::array<double, kSidebands + 1>, kLoudModulatorLevel>& SidebandAmplitudes()
{
    static const auto table = [] {
        std::array<std::array<double, kSidebands + 1>, kLoudModulatorLevel> amplitudes{};
        for (int level = 0; level < kLoudModulatorLevel; ++level) {
            const double index = kFullModulationIndex * Amplitude(level);
            for (int k = 0; k <= kSidebands; ++k)
                amplitudes[static_cast<std::size_t>(level)][static_cast<std::size_t>(k)] = std::cyl_bessel_j(k, index);
        }
        return amplitudes;
    }();
    return table;
}

// A partial of a channel's sound: its frequency, a whole multiple of the operators' common
// fundamental, and its signed amplitude (partials that meet add up; one folded below 0 Hz turns
// over).
struct Partial {
    unsigned harmonic = 0;
    double amplitude = 0.0;
};

// The note a listener takes a channel for whose operators (`counted`, at multiples in halves)
// sound no partial at their common fundamental (`halves`): the partials of each carrier and its
// loudest modulator, and of those no more than 20 dB below the strongest, the pitch class that
// holds the most (the lower partial's where two hold as much), at its lowest partial at least
// half as strong as that class's strongest. Returns that partial's harmonic of the fundamental.
unsigned HeardHarmonic(const FmChip::PatchBytes& live, std::uint8_t counted, std::uint8_t carriers,
                       const std::array<std::uint8_t, 4>& modulates, unsigned halves)
{
    constexpr double kStrong = 0.1;      // -20 dB
    constexpr double kAsStrong = 0.5;    // -6 dB
    constexpr double kSameLevel = 0.999;
    std::array<Partial, 4 * (2 * kSidebands + 1)> partials{};
    std::size_t count = 0;
    const auto add = [&](long harmonic, double amplitude) {
        if (harmonic < 0) {
            harmonic = -harmonic;
            amplitude = -amplitude;
        }
        if (harmonic == 0) return;
        const auto h = static_cast<unsigned>(harmonic);
        for (std::size_t i = 0; i < count; ++i) {
            if (partials[i].harmonic == h) {
                partials[i].amplitude += amplitude;
                return;
            }
        }
        partials[count++] = {h, amplitude};
    };
    for (std::size_t carrier = 0; carrier < 4; ++carrier) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << carrier);
        if ((counted & carriers & bit) == 0) continue;
        const double amplitude = Amplitude(ym2612::TotalLevel(live[kLevels + carrier]));
        const long harmonic = static_cast<long>(HalvesOf(live, carrier) / halves);
        int modulator = -1;
        for (std::size_t op = 0; op < 4; ++op) {
            if ((counted >> op & 1) == 0 || (carriers >> op & 1) != 0 || (modulates[op] & bit) == 0) continue;
            if (modulator < 0 || ym2612::TotalLevel(live[kLevels + op]) <
                                     ym2612::TotalLevel(live[kLevels + static_cast<std::size_t>(modulator)]))
                modulator = static_cast<int>(op);
        }
        if (modulator < 0) {
            add(harmonic, amplitude);
            continue;
        }
        const std::size_t m = static_cast<std::size_t>(modulator);
        const auto& sidebands = SidebandAmplitudes()[ym2612::TotalLevel(live[kLevels + m])];
        const long spacing = static_cast<long>(HalvesOf(live, m) / halves);
        for (int k = -kSidebands; k <= kSidebands; ++k) {
            // J_-k is J_k, turned over for odd k.
            const double j = sidebands[static_cast<std::size_t>(std::abs(k))] * (k < 0 && k % 2 != 0 ? -1.0 : 1.0);
            add(harmonic + k * spacing, amplitude * j);
        }
    }
    double strongest = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        partials[i].amplitude = std::abs(partials[i].amplitude);
        strongest = std::max(strongest, partials[i].amplitude);
    }
    // Pitch classes relative to the note of multiple 1.
    const auto classOf = [halves](unsigned harmonic) {
        const long note = std::lround(12.0 * std::log2(harmonic * halves / 2.0));
        return static_cast<std::size_t>(((note % 12) + 12) % 12);
    };
    std::array<double, 12> chroma{};
    std::array<unsigned, 12> lowest{};
    for (std::size_t i = 0; i < count; ++i) {
        const Partial& p = partials[i];
        if (p.amplitude < kStrong * strongest) continue;
        const std::size_t pitchClass = classOf(p.harmonic);
        chroma[pitchClass] += p.amplitude;
        if (lowest[pitchClass] == 0 || p.harmonic < lowest[pitchClass]) lowest[pitchClass] = p.harmonic;
    }
    const double most = *std::max_element(chroma.begin(), chroma.end());
    std::size_t heardClass = 12;
    for (std::size_t c = 0; c < 12; ++c) {
        if (chroma[c] >= kSameLevel * most && (heardClass == 12 || lowest[c] < lowest[heardClass])) heardClass = c;
    }
    double classStrongest = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        if (partials[i].amplitude >= kStrong * strongest && classOf(partials[i].harmonic) == heardClass)
            classStrongest = std::max(classStrongest, partials[i].amplitude);
    }
    unsigned heard = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Partial& p = partials[i];
        if (p.amplitude >= kStrong * strongest && p.amplitude >= kAsStrong * classStrongest &&
            classOf(p.harmonic) == heardClass && (heard == 0 || p.harmonic < heard))
            heard = p.harmonic;
    }
    return heard == 0 ? 1 : heard;
}

} // namespace

FmHearing HearOperators(const FmChip::PatchBytes& live, std::uint8_t stereo, std::uint8_t keys)
{
    FmHearing heard;
    if ((stereo & ym2612::kStereoBoth) == 0) return heard;
    const std::uint8_t algorithm = ym2612::Algorithm(live[kAlgorithmByte]);
    const std::uint8_t carriers = kCarriers[algorithm];
    const auto& modulates = ym2612::kModulates[algorithm];
    // The operators that sound, a bit each (bit n: operator n + 1): keyed, and at an attack
    // rate above 0, for at 0 an operator never leaves silence.
    std::uint8_t sounding = 0;
    for (std::size_t op = 0; op < 4; ++op) {
        if ((keys & kOperatorKey[op]) != 0 && ym2612::AttackRate(live[kAttackRates + op]) != 0)
            sounding = static_cast<std::uint8_t>(sounding | 1u << op);
    }
    int loudest = kTotalLevelBits + 1;
    for (std::size_t op = 0; op < 4; ++op) {
        if ((carriers & sounding) >> op & 1)
            loudest = std::min<int>(loudest, ym2612::TotalLevel(live[kLevels + op]));
    }
    if (loudest >= ym2612::kSilentTotalLevel) return heard;
    std::uint8_t counted = 0; // operators whose multiple the pitch heard depends on
    // Highest operator first: a modulator counts only if what it modulates does.
    for (std::size_t op = 4; op-- > 0;) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << op);
        if ((sounding & bit) == 0) continue;
        const int level = ym2612::TotalLevel(live[kLevels + op]);
        if ((carriers & bit) != 0) {
            // A carrier far under the loudest is a faint undertone or overtone of its sound:
            // the pitch heard is the loud one's.
            if (level >= ym2612::kSilentTotalLevel || level - loudest > kFaintCarrierLevels) continue;
            counted |= bit;
        } else if (level < kLoudModulatorLevel && (modulates[op] & counted) != 0) {
            counted |= bit;
        }
    }
    // Multiples in halves, so that MUL 0 (a half) is a whole number too.
    unsigned halves = 0;
    unsigned lowest = ~0u;
    int quietest = kTotalLevelBits; // the level of the loudest modulator that counts
    for (std::size_t op = 0; op < 4; ++op) {
        if ((counted >> op & 1) == 0) continue;
        const unsigned own = HalvesOf(live, op);
        halves = own == halves ? halves : std::gcd(halves, own); // most operators share one multiple
        lowest = std::min(lowest, own);
        if ((carriers >> op & 1) == 0) quietest = std::min<int>(quietest, ym2612::TotalLevel(live[kLevels + op]));
    }
    heard.audible = true;
    heard.multiple = halves / 2.0;
    // Every operator at three times the common fundamental or more (carriers at 7 and 11, a
    // carrier at 5 under a modulator at 7): the partials are its high multiples, far apart, and
    // the ear takes the strong ones for the pitch, not a fundamental octaves below that nothing
    // sounds. (At 2 and 3 times it, the ear still hears the fundamental they share.)
    // A modulator louder than kClearModulatorLevel spreads its carrier over more partials than
    // the sidebands worked out: a noise more than a pitch, left at the fundamental.
    constexpr unsigned kHighMultiple = 3;
    if (lowest >= kHighMultiple * halves && quietest >= kClearModulatorLevel)
        heard.multiple *= HeardHarmonic(live, counted, carriers, modulates, halves);
    heard.loudestLevel = loudest;
    return heard;
}

FmChip::FmChip(const FaithfulOptions& options) : patches_(options.patches)
{
    for (auto& regs : regs_) {
        for (std::uint8_t slot = 0; slot < ym2612::kChannelsPerPort; ++slot) {
            regs[kRegStereo + slot] = ym2612::kStereoBoth;
            for (std::size_t op = 0; op < 4; ++op) {
                regs[ym2612::OperatorRegister(ym2612::kRegDetuneMultiple, op, slot)] = 1;
                regs[ym2612::OperatorRegister(ym2612::kRegAttackRate, op, slot)] = ym2612::kAttackRateBits;
                // The quickest release: a note keyed off ends soon after, as it does once a
                // driver has set its patch.
                regs[ym2612::OperatorRegister(ym2612::kRegSustainRelease, op, slot)] = 0x0F;
            }
        }
    }
    // The patches as those registers make them: each register written once more, as a log would.
    for (std::uint8_t port = 0; port < 2; ++port) {
        for (std::size_t reg = 0; reg < 256; ++reg) {
            const fm_marks::RegisterMarks& marks = fm_marks::kMarks[port][reg];
            live_[marks.liveAt] = regs_[port][reg] & marks.liveBits;
        }
    }
}

bool FmChip::Keyed(std::uint8_t channel) const
{
    // Operator n's key is bit n + 4 of the key register, its carrier bit n of kCarriers.
    static_assert(kOperatorKey[0] == 0x10 && kOperatorKey[3] == 0x80);
    const std::uint8_t algorithm =
        regs_[ym2612::PortOfChannel(channel)][kRegAlgorithm + ym2612::SlotOfChannel(channel)];
    const std::uint8_t carriers = kCarriers[ym2612::Algorithm(algorithm)];
    return ((channels_[channel].keyBits >> 4) & carriers) != 0;
}

void FmChip::WriteKey(std::uint8_t data)
{
    const std::uint8_t channel = ym2612::KeyChannel(data);
    if (!ym2612::NamesChannel(channel)) return; // codes 3 and 7: the chip ignores them
    const bool before = Keyed(channel);
    Channel& state = At(channel);
    const std::uint8_t keysBefore = state.keyBits;
    state.keyBits = ym2612::KeyOperators(data);
    bool attack = !before && Keyed(channel);
    if (channel == kSpecialChannel) {
        special_.Key(keysBefore, state.keyBits);
        restartedAny_ = restartedAny_ || (state.keyBits & ~keysBefore) != 0;
        // In special mode each carrier is a note of its own: one keyed while another sounds
        // is an attack too, and takes the channel's patch.
        if (special_.frame().On()) {
            const std::uint8_t carriers = kCarriers[ym2612::Algorithm(regs_[0][kRegAlgorithm + kSpecialChannel])];
            attack = attack || ((state.keyBits & ~keysBefore) >> 4 & carriers) != 0;
        }
    }
    if (attack) {
        state.restarted = true;
        restartedAny_ = true;
        state.attackKeys = state.keyBits;
    }
    changed_ = static_cast<std::uint8_t>(changed_ | 1u << channel);
}

void FmChip::WriteSpecial(std::uint8_t port, std::uint8_t reg, std::uint8_t data, Special special)
{
    const std::uint8_t channel = ym2612::ChannelOf(port, reg);
    switch (special) {
    case Special::Key: WriteKey(data); break;
    case Special::FreqHigh:
        // The chip holds the high byte until the low byte is written, then takes both.
        latchedHigh_ = data;
        break;
    case Special::FreqLow:
        At(channel).fnum = ym2612::FNumber(latchedHigh_, data);
        At(channel).block = ym2612::Block(latchedHigh_);
        break;
    case Special::Ch3Mode:
        if (special_.WriteMode(data)) changed_ = static_cast<std::uint8_t>(changed_ | 1u << kSpecialChannel);
        break;
    case Special::Ch3FreqHigh: special_.WriteHigh(data); break;
    case Special::Ch3FreqLow:
        special_.WriteLow(reg, data);
        // Heard only in special mode: in the normal one the channel hasn't changed.
        if (special_.frame().On()) changed_ = static_cast<std::uint8_t>(changed_ | 1u << kSpecialChannel);
        break;
    case Special::Lfo: {
        const auto lfo = static_cast<std::uint8_t>(data & (ym2612::kLfoOnBit | ym2612::kLfoRateBits));
        if (lfo == lfo_) break;
        // The chip's counter stands at 0 while the LFO is off and runs from there when it goes on.
        if (ym2612::LfoOn(lfo) && !ym2612::LfoOn(lfo_)) lfoSwitchedOn_ = true;
        lfo_ = lfo;
        // Every channel with a depth of vibrato or tremolo is heard again: its ear follows the
        // LFO from what the chip held when it last heard it. (A channel given a depth later is
        // heard for that write.)
        for (const std::uint8_t fm : kFmChannels) {
            const std::uint8_t stereo = regs_[ym2612::PortOfChannel(fm)][kRegStereo + ym2612::SlotOfChannel(fm)];
            if (ym2612::Fms(stereo) != 0 || ym2612::Ams(stereo) != 0)
                changed_ = static_cast<std::uint8_t>(changed_ | 1u << fm);
        }
        break;
    }
    case Special::None: break;
    }
}

void FmChip::TakeChannel(std::uint8_t channel, ChannelFrame& into)
{
    const Channel& state = channels_[channel];
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << channel);
    std::memcpy(into.live.data(), live_.data() + channel * kLiveStride, into.live.size());
    into.fnum = state.fnum;
    into.block = state.block;
    into.keyBits = state.keyBits;
    into.attackKeys = state.attackKeys;
    into.stereo = regs_[ym2612::PortOfChannel(channel)][kRegStereo + ym2612::SlotOfChannel(channel)];
    into.restarted = state.restarted;
    into.stereoWritten = (stereoWritten_ & bit) != 0;
    into.patchWritten = (patchWritten_ & bit) != 0;
    if (channel == kSpecialChannel) into.special = special_.frame();
    into.lfo = lfo_;
    into.lfoSince = lfoSince_;
    // The ear takes the patch of an attack: what is written after it is new again.
    if (state.restarted && patches_) patchWritten_ = static_cast<std::uint8_t>(patchWritten_ & ~bit);
    changed_ = static_cast<std::uint8_t>(changed_ & ~bit);
}

void FmChip::EndFrame()
{
    if (!restartedAny_) return;
    for (Channel& channel : channels_) channel.restarted = false;
    special_.EndFrame();
    restartedAny_ = false;
}

} // namespace vorlane
