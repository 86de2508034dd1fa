#include "faithful/SpecialMode.h"

#include "faithful/FmChip.h"

#include <cmath>

namespace vorlane {

namespace {

using fm_marks::kAlgorithmByte;
using ym2612::kOperatorKey;

} // namespace

std::string SpecialVoiceName(std::size_t op) { return "FM 3 op " + std::to_string(op + 1); }

SpecialModeEar::SpecialModeEar(const FaithfulOptions& options)
    : pitchOffset_(PitchFromFrequency(ym2612::FrequencyHz(1, 0, options.fmClockHz)))
{
}

std::uint8_t SpecialModeEar::Hear(const SpecialChannel& chip, std::array<VoiceFrame, kSpecialVoices>& voices)
{
    const std::uint8_t before = sounding_;
    voices = {};
    if (!chip.special.On()) {
        // Back in the normal mode, the channel's own voice plays: the operators' stop.
        sounding_ = 0;
        return before;
    }
    const std::uint8_t algorithm = ym2612::Algorithm(chip.live[kAlgorithmByte]);
    const std::uint8_t carriers = ym2612::kCarriers[algorithm];
    const auto& modulates = ym2612::kModulates[algorithm];
    const auto fnumOf = [&chip](std::size_t op) { return op < 3 ? chip.special.fnum[op] : chip.fnum; };
    const auto blockOf = [&chip](std::size_t op) { return op < 3 ? chip.special.block[op] : chip.block; };
    std::uint8_t given = before;
    sounding_ = 0;
    for (std::size_t carrier = 0; carrier < kSpecialVoices; ++carrier) {
        if ((carriers >> carrier & 1) == 0) continue;
        // The carrier and the modulators that feed it at its own frequency (an operator only
        // modulates higher ones): of those, as HearOperators hears a channel.
        std::uint8_t ops = static_cast<std::uint8_t>(1u << carrier);
        for (std::size_t op = carrier; op-- > 0;) {
            if ((modulates[op] & ops) != 0 && fnumOf(op) == fnumOf(carrier) && blockOf(op) == blockOf(carrier))
                ops = static_cast<std::uint8_t>(ops | 1u << op);
        }
        const auto keys = static_cast<std::uint8_t>(ops << 4);
        const FmHearing now = HearOperators(chip.live, chip.stereo, static_cast<std::uint8_t>(chip.keyBits & keys));
        FmHearing heard = now;
        VoiceFrame& voice = voices[carrier];
        voice.sounding = now.audible;
        if ((chip.special.risenKeys & kOperatorKey[carrier]) != 0) {
            // An attack keyed off again within the frame is still heard, with the keys it had.
            const FmHearing attack =
                now.audible ? now
                            : HearOperators(chip.live, chip.stereo,
                                            static_cast<std::uint8_t>((chip.keyBits | chip.special.risenKeys) & keys));
            voice.restarted = attack.audible;
            if (!now.audible) heard = attack;
        }
        voice.pitch = pitchOffset_ + 12.0 * (std::log2(static_cast<double>(fnumOf(carrier))) + blockOf(carrier)) +
                      12.0 * std::log2(heard.multiple);
        voice.attenuationDb = ym2612::kDbPerTotalLevel * heard.loudestLevel;
        const auto bit = static_cast<std::uint8_t>(1u << carrier);
        if (voice.sounding) sounding_ = static_cast<std::uint8_t>(sounding_ | bit);
        if (voice.sounding || voice.restarted) given = static_cast<std::uint8_t>(given | bit);
    }
    return given;
}

} // namespace vorlane
