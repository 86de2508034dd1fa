#include "faithful/FmChip.h"

#include "chips/Ym2612.h"

#include <algorithm>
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

// Where each group of a patch's bytes begins: 4 bytes a group, one for each operator.
constexpr std::size_t kMultiples = PatchByte(ym2612::GroupOf(ym2612::kRegDetuneMultiple), 0);
constexpr std::size_t kLevels = PatchByte(ym2612::GroupOf(ym2612::kRegTotalLevel), 0);
constexpr std::size_t kAttackRates = PatchByte(ym2612::GroupOf(ym2612::kRegAttackRate), 0);

} // namespace

FmHearing HearOperators(const FmChip::PatchBytes& live, std::uint8_t stereo, std::uint8_t keys)
{
    FmHearing heard;
    if ((stereo & ym2612::kStereoBoth) == 0) return heard;
    const std::uint8_t algorithm = ym2612::Algorithm(live[kAlgorithmByte]);
    const std::uint8_t carriers = kCarriers[algorithm];
    const auto& modulates = ym2612::kModulates[algorithm];
    std::uint8_t counted = 0; // operators whose multiple the pitch heard depends on
    int loudest = kTotalLevelBits + 1;
    // Highest operator first: a modulator counts only if what it modulates does.
    for (std::size_t op = 4; op-- > 0;) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << op);
        if ((keys & kOperatorKey[op]) == 0) continue;
        const int level = ym2612::TotalLevel(live[kLevels + op]);
        const int attack = ym2612::AttackRate(live[kAttackRates + op]);
        if (attack == 0) continue; // never leaves silence
        if ((carriers & bit) != 0) {
            if (level >= ym2612::kSilentTotalLevel) continue;
            counted |= bit;
            loudest = std::min(loudest, level);
        } else if (level < kLoudModulatorLevel && (modulates[op] & counted) != 0) {
            counted |= bit;
        }
    }
    if (loudest > kTotalLevelBits) return heard;
    // Multiples in halves, so that MUL 0 (a half) is a whole number too.
    unsigned halves = 0;
    for (std::size_t op = 0; op < 4; ++op) {
        if ((counted >> op & 1) == 0) continue;
        const unsigned mul = ym2612::Multiple(live[kMultiples + op]);
        halves = std::gcd(halves, mul == 0 ? 1u : 2u * mul);
    }
    heard.audible = true;
    heard.multiple = halves / 2.0;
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
