#include "faithful/FmEar.h"

#include "chips/Ym2612.h"
#include "faithful/FmLoudness.h"
#include "faithful/Lfo.h"
#include "faithful/Mix.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace vorlane {

namespace {

using fm_marks::kAlgorithmByte;
using fm_marks::PatchByte;
using ym2612::GroupOf;
using ym2612::kCarriers;
using ym2612::kOperatorKey;

constexpr std::size_t kMultiples = PatchByte(GroupOf(ym2612::kRegDetuneMultiple), 0);
constexpr std::size_t kLevels = PatchByte(GroupOf(ym2612::kRegTotalLevel), 0);
constexpr std::size_t kAttackRates = PatchByte(GroupOf(ym2612::kRegAttackRate), 0);
constexpr std::size_t kDecayRates = PatchByte(GroupOf(ym2612::kRegDecayRate), 0);
constexpr std::size_t kSustainRates = PatchByte(GroupOf(ym2612::kRegSustainRate), 0);
constexpr std::size_t kSustainReleases = PatchByte(GroupOf(ym2612::kRegSustainRelease), 0);
constexpr std::size_t kSsgEgs = PatchByte(GroupOf(ym2612::kRegSsgEg), 0);

// An LFO whose period is shorter than this many frames moves the sound faster than the frames
// can follow: heard as a roughness of the tone rather than as a vibrato, and sampled once a
// frame it would make a slow wobble the chip doesn't play.
constexpr double kFramesOfFastestLfo = 4.0;
// Modulation (CC 1) at 127 sweeps a General MIDI 2 player's pitch 50 cents either way.
constexpr double kCentsOfFullModulation = 50.0;
constexpr int kFullModulation = 127;

// Nothing heard: no envelope is that far down.
constexpr double kSilentDb = 1000.0;

constexpr int kPanCentre = 63;
constexpr int kPanLeft = 31;
constexpr int kPanRight = 95;

// A caught-up frame is given when the envelopes moved the sound this much since the frame given
// last: a decay heard as smooth, in a quarter of the Expression events of one at every step.
constexpr double kExpressionStepDb = 1.0;

// log2 of each F-number, so that a pitch costs no logarithm: the pitch is 12 x (log2 F-number +
// block) above that of F-number 1 in block 0.
const std::array<double, 2048>& Log2OfFnum()
{
    static const auto table = [] {
        std::array<double, 2048> logs{};
        logs[0] = -std::numeric_limits<double>::infinity();
        for (std::size_t fnum = 1; fnum < logs.size(); ++fnum) logs[fnum] = std::log2(static_cast<double>(fnum));
        return logs;
    }();
    return table;
}

// How far a multiple of a frequency lifts its pitch, in MIDI notes. The multiples heard are
// halves from a half to 15: a table, since a pitch is worked out every frame a channel changes.
double PitchOfMultiple(double multiple)
{
    static const auto table = [] {
        std::array<double, 32> pitches{};
        for (std::size_t halves = 1; halves < pitches.size(); ++halves)
            pitches[halves] = 12.0 * std::log2(static_cast<double>(halves) / 2.0);
        return pitches;
    }();
    const double halves = multiple * 2.0;
    if (halves >= 1.0 && halves < 32.0 && halves == static_cast<double>(static_cast<int>(halves)))
        return table[static_cast<std::size_t>(halves)];
    return 12.0 * std::log2(multiple);
}

// The amplitude of a sound so many dB down.
// The amplitude of a sound so many dB down, to the envelope's step (0.094 dB): from a table,
// since every carrier of every channel heard asks for it each frame. Total level, envelope and
// tremolo together stay below 96 + 96 + 12 dB.
constexpr double kLog2TenOver20 = 0.16609640474436813; // log2(10) / 20
constexpr std::size_t kAmplitudeSteps = 2304;
const std::array<double, kAmplitudeSteps> kAmplitudes = [] {
    std::array<double, kAmplitudeSteps> amplitudes{};
    for (std::size_t i = 0; i < kAmplitudeSteps; ++i)
        amplitudes[i] = std::exp2(-static_cast<double>(i) * kDbPerEnvelopeStep * kLog2TenOver20);
    return amplitudes;
}();

double Amplitude(double db)
{
    constexpr double kStepsPerDb = 1.0 / kDbPerEnvelopeStep;
    const double steps = db * kStepsPerDb + 0.5;
    if (steps >= 0 && steps < static_cast<double>(kAmplitudeSteps)) return kAmplitudes[static_cast<std::size_t>(steps)];
    return std::exp2(-db * kLog2TenOver20);
}

// The amplitude of each total level, from the table above: every carrier heard asks for its own.
const std::array<double, 128> kLevelAmplitudes = [] {
    std::array<double, 128> amplitudes{};
    for (std::size_t level = 0; level < amplitudes.size(); ++level)
        amplitudes[level] = Amplitude(ym2612::kDbPerTotalLevel * static_cast<int>(level));
    return amplitudes;
}();

const std::array<double, 257> kMantissaLogs = [] {
    std::array<double, 257> logs{};
    for (std::size_t i = 0; i < logs.size(); ++i) logs[i] = std::log2(1.0 + static_cast<double>(i) / 256.0);
    return logs;
}();

// 10 log10(power), for a power above 0: from the bits of the double and a table of the
// logarithms of its mantissa's first eight bits, in a straight line between them (within 1e-5 dB):
// two of them for every frame of every channel heard.
double PowerDb(double power)
{
    constexpr double kDbPerOctave = 3.0102999566398120; // 10 log10(2)
    const std::array<double, 257>& table = kMantissaLogs;
    const auto bits = std::bit_cast<std::uint64_t>(power);
    const auto exponent = static_cast<int>(bits >> 52 & 0x7FF);
    if (exponent == 0 || exponent == 0x7FF) return 10.0 * std::log10(power); // tiny, or not finite
    const auto index = static_cast<std::size_t>(bits >> 44 & 0xFF);
    const double within = static_cast<double>(bits & ((std::uint64_t{1} << 44) - 1)) / static_cast<double>(std::uint64_t{1} << 44);
    const double mantissa = table[index] + (table[index + 1] - table[index]) * within;
    return kDbPerOctave * (static_cast<double>(exponent - 1023) + mantissa);
}

EnvelopeRates RatesOf(const FmChip::PatchBytes& live, std::size_t op)
{
    EnvelopeRates rates;
    rates.attack = ym2612::AttackRate(live[kAttackRates + op]);
    rates.keyScale = ym2612::KeyScale(live[kAttackRates + op]);
    rates.decay = ym2612::DecayRate(live[kDecayRates + op]);
    rates.sustain = ym2612::SustainRate(live[kSustainRates + op]);
    rates.level = ym2612::SustainLevel(live[kSustainReleases + op]);
    rates.release = ym2612::ReleaseRate(live[kSustainReleases + op]);
    rates.ssgEg = live[kSsgEgs + op];
    return rates;
}

} // namespace

FmEar::FmEar(const FaithfulOptions& options)
    : patches_(options.patches), vibratoBends_(options.bends && !options.vibratoAsModulation),
      vibratoModulation_(options.bends && options.vibratoAsModulation), clockHz_(options.fmClockHz),
      frameRate_(options.frameRate),
      pitchOffset_(PitchFromFrequency(ym2612::FrequencyHz(1, 0, options.fmClockHz))),
      stepsPerFrame_(options.fmClockHz / kEnvelopeClockDivider / options.frameRate)
{
    for (std::uint8_t rate = 0; rate <= ym2612::kLfoRateBits; ++rate) {
        if (ym2612::LfoHz(rate, clockHz_) * kFramesOfFastestLfo <= frameRate_)
            followedRates_ = static_cast<std::uint8_t>(followedRates_ | 1u << rate);
    }
}

bool FmEar::LfoMoves() const
{
    if (!ym2612::LfoOn(chip_.lfo) || (followedRates_ >> ym2612::LfoRate(chip_.lfo) & 1) == 0) return false;
    return (vibratoBends_ && ym2612::Fms(chip_.stereo) != 0) || ym2612::Ams(chip_.stereo) != 0;
}

bool FmEar::OnlyFading(bool lfo) const
{
    if (last_.sounding || attackPending_ || lfo) return false;
    for (std::size_t op = 0; op < 4; ++op) {
        const OperatorEnvelope::Phase phase = envelopes_[op].phase();
        if (phase == OperatorEnvelope::Phase::Off) continue;
        // An attack rises, and an SSG-EG envelope turns and comes back.
        if (phase == OperatorEnvelope::Phase::Attack || ym2612::SsgEgOn(rates_[op].ssgEg)) return false;
    }
    return true;
}

bool FmEar::TakePatch(const FmChip::ChannelFrame& chip)
{
    // Nothing of the patch written since it was taken: the same patch, no marker.
    if (!chip.patchWritten && patchTaken_) return false;
    const std::uint8_t carriers = kCarriers[ym2612::Algorithm(chip.live[kAlgorithmByte])];
    FmChip::PatchBytes patch = chip.live;
    // A carrier's total level is the note's loudness, not its timbre; only whether it is heard
    // at all counts. Without a branch: the levels a driver writes are as good as random.
    for (std::size_t op = 0; op < 4; ++op) {
        const std::uint8_t level = patch[kLevels + op];
        const auto carrier = static_cast<std::uint8_t>(0u - (carriers >> op & 1u));
        const auto silent = static_cast<std::uint8_t>(0u - static_cast<unsigned>(level >= ym2612::kSilentTotalLevel));
        patch[kLevels + op] = static_cast<std::uint8_t>((level & ~carrier) | (level & carrier & silent));
    }
    if (patchTaken_ && FmChip::SamePatch(patch, patch_)) return false; // most key-ons keep the patch
    patch_ = patch;
    patchTaken_ = true;
    return true;
}

void FmEar::Advance(double steps)
{
    for (std::size_t op = 0; op < 4; ++op) {
        if (!envelopes_[op].Finished()) envelopes_[op].Advance(rates_[op], keyCode_, steps);
    }
}

void FmEar::TakeKeys(const FmChip::ChannelFrame& chip, std::uint32_t frame)
{
    // An operator keyed on starts its attack; one keyed on while keyed starts none, unless the
    // frame keyed the channel off and on again (an attack of the frame). An attack keyed off
    // again within the frame has half the frame to sound before its release.
    std::uint8_t on = static_cast<std::uint8_t>(chip.keyBits & ~keys_);
    std::uint8_t off = static_cast<std::uint8_t>(keys_ & ~chip.keyBits);
    std::uint8_t blips = 0;
    if (chip.restarted) {
        on |= chip.attackKeys;
        blips = static_cast<std::uint8_t>(chip.attackKeys & ~chip.keyBits);
    }
    for (std::size_t op = 0; op < 4; ++op) {
        if ((on & kOperatorKey[op]) != 0) envelopes_[op].KeyOn(rates_[op], keyCode_);
    }
    double steps = stepsPerFrame_;
    blipHeard_ = false;
    if (blips != 0) {
        Advance(steps / 2);
        steps /= 2;
        off |= blips;
        blip_ = Listen(frame);
        blipHeard_ = blip_.sounding;
    }
    for (std::size_t op = 0; op < 4; ++op) {
        if ((off & kOperatorKey[op]) != 0) envelopes_[op].KeyOff();
    }
    Advance(steps);
    keys_ = chip.keyBits;
}

VoiceFrame FmEar::Voice(bool attacked, std::uint32_t at)
{
    VoiceFrame frame = Listen(at);
    // A note begins where its attack is first heard.
    if (attacked) attackPending_ = true;
    if (attackPending_ && (frame.sounding || blipHeard_)) {
        // (An attack heard and released again within the frame is a note of that frame, heard
        // as it was before its key-off.)
        if (!frame.sounding) {
            frame = blip_;
            frame.sounding = false;
        }
        frame.restarted = true;
        attackPending_ = false;
    }
    if (frame.envelopeDb >= kSilentDb) attackPending_ = false; // nothing rings: no attack either
    blipHeard_ = false;
    return frame;
}

std::uint64_t FmEar::PlayedKey(const FmChip::PatchBytes& live, std::uint8_t ringing) const
{
    OperatorsPlayed played;
    played.algorithm = ym2612::Algorithm(live[kAlgorithmByte]);
    played.feedback = ym2612::Feedback(live[kAlgorithmByte]);
    for (std::size_t op = 0; op < 4; ++op) {
        // An operator whose envelope has died away neither sounds nor modulates.
        played.levels[op] = (ringing & kOperatorKey[op]) != 0 ? ym2612::TotalLevel(live[kLevels + op]) : ym2612::kSilentTotalLevel;
        played.multiples[op] = ym2612::Multiple(live[kMultiples + op]);
    }
    // The chip's samples in a period of the F-number's frequency, each fnum x 2^block / 2^21
    // of a period: as log2, from the table the pitch comes from.
    const double log2Samples = 21.0 - chip_.block - Log2OfFnum()[std::max<std::uint16_t>(chip_.fnum & 0x7FF, 1)];
    return LoudnessMemo::KeyOf(played, log2Samples);
}

VoiceFrame FmEar::Listen(std::uint32_t at) const
{
    VoiceFrame frame;
    const FmChip::PatchBytes& live = chip_.live;
    // Where the LFO is, counted from the frame it was switched on in; the tremolo it takes the
    // carriers with their AM bit on down by.
    const bool lfo = ym2612::LfoOn(chip_.lfo) && (followedRates_ >> ym2612::LfoRate(chip_.lfo) & 1) != 0;
    const std::uint8_t step =
        lfo ? LfoStep(ym2612::LfoRate(chip_.lfo), LfoSamplesAtFrame(at - chip_.lfoSince, clockHz_, frameRate_)) : 0;
    const double tremolo = lfo ? TremoloDb(step, ym2612::Ams(chip_.stereo)) : 0.0;
    // The operators whose envelopes still sound, as key bits: the pitch heard is theirs.
    std::uint8_t ringing = 0;
    for (std::size_t op = 0; op < 4; ++op) {
        if (envelopes_[op].Attenuation() < kEnvelopeSilent) ringing |= kOperatorKey[op];
    }
    // The operators heard change far less often than the frames are heard.
    // So does how loud they play: with feedback, which goes with the pitch, at each note too.
    const bool patchMoved = ringing != hearingRinging_ || !FmChip::SamePatch(live, hearingLive_);
    if (patchMoved || chip_.stereo != hearingStereo_) {
        hearing_ = HearOperators(live, chip_.stereo, ringing);
        hearingRinging_ = ringing;
        hearingStereo_ = chip_.stereo;
        hearingLive_ = live;
    }
    const bool pitchMoved = chip_.fnum != playedFnum_ || chip_.block != playedBlock_;
    if (patchMoved || playedKey_ == 0 || (pitchMoved && ym2612::Feedback(live[kAlgorithmByte]) != 0)) {
        playedKey_ = PlayedKey(live, ringing);
        playedFnum_ = chip_.fnum;
        playedBlock_ = chip_.block;
    }
    const FmHearing heard = hearing_;
    frame.pitch = pitchOffset_ + 12.0 * (Log2OfFnum()[chip_.fnum & 0x7FF] + chip_.block);
    if (heard.multiple != 1.0) frame.pitch += PitchOfMultiple(heard.multiple);

    // The carriers heard, by multiple: amplitudes at their levels, and as the envelopes have them
    // (steady: without the tremolo, for where a note fades is its envelopes').
    const std::uint8_t carriers = kCarriers[ym2612::Algorithm(live[kAlgorithmByte])];
    struct Group {
        std::uint8_t mul;
        double full, now, steady;
    };
    std::array<Group, 4> groups; // the first groupCount of them
    std::size_t groupCount = 0;
    bool repeating = false; // a keyed carrier's SSG-EG envelope, which comes back at each turn
    for (std::size_t op = 0; op < 4; ++op) {
        if ((carriers >> op & 1) == 0 || (ringing & kOperatorKey[op]) == 0) continue;
        const int level = ym2612::TotalLevel(live[kLevels + op]);
        if (level >= ym2612::kSilentTotalLevel) continue;
        repeating |= ym2612::SsgEgOn(rates_[op].ssgEg) && (keys_ & kOperatorKey[op]) != 0;
        const std::uint8_t mul = ym2612::Multiple(live[kMultiples + op]);
        std::size_t g = 0;
        while (g < groupCount && groups[g].mul != mul) ++g;
        if (g == groupCount) groups[groupCount++] = {mul, 0.0, 0.0, 0.0};
        const double db = ym2612::kDbPerTotalLevel * level;
        groups[g].full += kLevelAmplitudes[static_cast<std::size_t>(level)];
        const double enveloped = db + kDbPerEnvelopeStep * envelopes_[op].Attenuation();
        const double am = ym2612::AmOn(live[kDecayRates + op]) ? tremolo : 0.0;
        groups[g].now += Amplitude(enveloped + am);
        if (tremolo > 0) groups[g].steady += Amplitude(enveloped);
    }
    double fullPower = 0;
    double nowPower = 0;
    double steadyPower = 0;
    for (std::size_t g = 0; g < groupCount; ++g) {
        fullPower += groups[g].full * groups[g].full;
        nowPower += groups[g].now * groups[g].now;
        steadyPower += groups[g].steady * groups[g].steady;
    }
    double fadedDb = kSilentDb; // how far the envelopes alone have taken it down
    if (heard.audible && fullPower > 0) {
        const std::uint8_t outputs = chip_.stereo & ym2612::kStereoBoth;
        const bool oneOutput = chip_.stereoWritten && (outputs == ym2612::kStereoLeft || outputs == ym2612::kStereoRight);
        // The carriers' levels summed; how much louder or quieter the operators play together
        // goes on top as the ears hand the frame on.
        frame.attenuationDb = -PowerDb(fullPower) + (oneOutput ? -mix::kOneOutputDb : 0.0);
        frame.played = playedKey_;
        frame.envelopeDb = nowPower > 0 ? PowerDb(fullPower / nowPower) : kSilentDb;
        fadedDb = tremolo <= 0          ? frame.envelopeDb
                  : steadyPower > 0 ? PowerDb(fullPower / steadyPower)
                                    : kSilentDb;
    } else {
        frame.envelopeDb = kSilentDb;
    }
    // A tremolo doesn't end a note it takes down past the fade and back: the chip's sound of it
    // goes on. At F-number 0 the phases stand still: what the channel puts out is a constant,
    // no tone (drivers end a drum's hit so, a frame after its key-on).
    frame.sounding =
        heard.audible && (fadedDb < kFadedDb || repeating) && !muted_ && (chip_.fnum & 0x7FF) != 0;
    const std::uint8_t fms = ym2612::Fms(chip_.stereo);
    if (lfo && fms != 0 && vibratoBends_) frame.vibrato = VibratoSemitones(step, fms, chip_.fnum);
    if (vibratoModulation_) {
        const bool vibrating = lfo && fms != 0 && frame.sounding;
        frame.modulation = vibrating ? std::min(kFullModulation, static_cast<int>(std::lround(
                                                    kFullModulation * ym2612::kFmsCents[fms] / kCentsOfFullModulation)))
                                     : 0;
    }
    if (chip_.stereoWritten) {
        switch (chip_.stereo & ym2612::kStereoBoth) {
        case ym2612::kStereoBoth: frame.pan = kPanCentre; break;
        case ym2612::kStereoLeft: frame.pan = kPanLeft; break;
        case ym2612::kStereoRight: frame.pan = kPanRight; break;
        default: frame.pan = -1; break;
        }
    }
    return frame;
}

void FmEar::CatchUp(std::uint32_t frame, std::vector<CaughtUpFrame>& into)
{
    into.clear();
    if (!heardAny_) return;
    // Envelopes that stand still, with no LFO moving the sound, leave every frame to the next
    // write as the last one heard: most of a song's channels between their notes.
    bool still = true;
    for (std::size_t op = 0; op < 4; ++op) still &= envelopes_[op].StandsStill(rates_[op]);
    if (still && !LfoMoves()) {
        heardFrame_ = frame - 1;
        return;
    }
    for (std::uint32_t at = heardFrame_ + 1; at < frame; ++at) {
        std::array<double, 4> before{};
        bool moving = false;
        for (std::size_t op = 0; op < 4; ++op) {
            before[op] = envelopes_[op].Attenuation();
            moving |= !envelopes_[op].Finished();
        }
        // The LFO moves a sound that rings in every frame.
        const bool lfo = moving && LfoMoves();
        if (!moving) break;
        const std::array<OperatorEnvelope::Phase, 4> phases = {envelopes_[0].phase(), envelopes_[1].phase(),
                                                               envelopes_[2].phase(), envelopes_[3].phase()};
        Advance(stepsPerFrame_);
        bool changed = false;
        for (std::size_t op = 0; op < 4; ++op) {
            changed |= envelopes_[op].Attenuation() != before[op] || envelopes_[op].phase() != phases[op];
        }
        // Envelopes that stood still for a frame stand still until the next write.
        if (!changed && !lfo) break;
        if (OnlyFading(lfo)) {
            // Unheard, and only ever quieter until the next write: the rest of the frames pass
            // at once.
            Advance(stepsPerFrame_ * static_cast<double>(frame - 1 - at));
            break;
        }
        VoiceFrame voice = Voice(false, at);
        const bool same = voice.sounding == last_.sounding && !voice.restarted;
        const bool levelMoved = std::abs(voice.envelopeDb - last_.envelopeDb) >= kExpressionStepDb;
        if (same && (!voice.sounding || (!levelMoved && voice.vibrato == last_.vibrato))) continue;
        // A frame given for the vibrato alone keeps the level given last: Expression moves in its
        // steps all the same.
        if (same && !levelMoved) voice.envelopeDb = last_.envelopeDb;
        into.push_back({at, voice});
        last_ = voice;
    }
    heardFrame_ = frame - 1;
}

VoiceFrame FmEar::Hear(std::uint32_t frame, const FmChip::ChannelFrame& chip, bool muted, bool& patchChanged)
{
    patchChanged = false;
    chip_ = chip;
    muted_ = muted;
    for (std::size_t op = 0; op < 4; ++op) rates_[op] = RatesOf(chip.live, op);
    keyCode_ = ym2612::KeyCode(chip.fnum, chip.block);
    TakeKeys(chip, frame);
    if (chip.restarted && patches_) patchChanged = TakePatch(chip);
    last_ = Voice(chip.restarted, frame);
    heardAny_ = true;
    heardFrame_ = frame;
    return last_;
}

} // namespace vorlane
