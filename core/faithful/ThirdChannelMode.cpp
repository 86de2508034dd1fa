#include "faithful/ThirdChannelMode.h"

namespace vorlane {

namespace {

using fm_marks::kAlgorithmByte;
using ym2612::kOperatorKey;

// The channel's own options for an operator's ear: the channel's ear takes the patch.
FaithfulOptions OperatorOptions(FaithfulOptions options)
{
    options.patches = false;
    return options;
}

} // namespace

std::string SpecialVoiceName(std::size_t op) { return "FM 3 op " + std::to_string(op + 1); }

SpecialModeEar::SpecialModeEar(const FaithfulOptions& options) : options_(OperatorOptions(options))
{
    ears_.assign(kSpecialVoices, FmEar(options_));
}

void SpecialModeEar::CatchUp(std::uint32_t frame, std::array<std::vector<CaughtUpFrame>, kSpecialVoices>& into)
{
    for (std::size_t op = 0; op < kSpecialVoices; ++op) {
        if (active_) {
            ears_[op].CatchUp(frame, into[op]);
        } else {
            into[op].clear();
        }
    }
}

bool SpecialModeEar::Hear(std::uint32_t frame, const FmChip::ChannelFrame& chip,
                          std::array<VoiceFrame, kSpecialVoices>& voices)
{
    const bool on = chip.special.On();
    if (!on && !active_) return false;
    // Into the mode again: the operators start from silence, as they were left out meanwhile.
    if (on && !active_) ears_.assign(kSpecialVoices, FmEar(options_));
    const std::uint8_t algorithm = ym2612::Algorithm(chip.live[kAlgorithmByte]);
    const std::uint8_t carriers = ym2612::kCarriers[algorithm];
    const auto& modulates = ym2612::kModulates[algorithm];
    const auto fnumOf = [&chip](std::size_t op) { return op < 3 ? chip.special.fnum[op] : chip.fnum; };
    const auto blockOf = [&chip](std::size_t op) { return op < 3 ? chip.special.block[op] : chip.block; };
    for (std::size_t carrier = 0; carrier < kSpecialVoices; ++carrier) {
        // The carrier and the modulators that feed it at its own frequency (an operator only
        // modulates higher ones); an operator that is no carrier has no voice.
        std::uint8_t ops = 0;
        if ((carriers >> carrier & 1) != 0) {
            ops = static_cast<std::uint8_t>(1u << carrier);
            for (std::size_t op = carrier; op-- > 0;) {
                if ((modulates[op] & ops) != 0 && fnumOf(op) == fnumOf(carrier) && blockOf(op) == blockOf(carrier))
                    ops = static_cast<std::uint8_t>(ops | 1u << op);
            }
        }
        const auto keys = static_cast<std::uint8_t>(ops << 4);
        // The channel as this carrier's ear hears it: its frequency, its operators' keys, and an
        // attack where the carrier itself was keyed on in the frame.
        FmChip::ChannelFrame own = chip;
        own.fnum = fnumOf(carrier);
        own.block = blockOf(carrier);
        own.keyBits = static_cast<std::uint8_t>(chip.keyBits & keys);
        own.attackKeys = static_cast<std::uint8_t>(chip.special.risenKeys & keys);
        own.restarted = (chip.special.risenKeys & kOperatorKey[carrier] & keys) != 0;
        bool patchChanged = false;
        voices[carrier] = ears_[carrier].Hear(frame, own, !on, patchChanged);
    }
    active_ = on;
    return true;
}

} // namespace vorlane
