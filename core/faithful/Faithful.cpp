#include "faithful/Faithful.h"

#include "chips/Sn76489.h"
#include "chips/Ym2612.h"
#include "vorlane/Error.h"
#include "stream/LogCommands.h"
#include "faithful/DacDetector.h"
#include "faithful/FmChip.h"
#include "faithful/Mix.h"
#include "midi/MidiWriter.h"
#include "faithful/Programs.h"
#include "faithful/PsgChip.h"
#include "faithful/TrackRewrite.h"
#include "faithful/VoiceTrack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlane {

namespace {

constexpr std::uint8_t kMetaTimeSignature = 0x58;
constexpr char kQuarterPowerOfTwo = 2;
constexpr char kClocksPerClick = 24;
constexpr char kThirtySecondsPerQuarter = 8;

// The first track: tempo and meter, and what the file tells about the song.
Bytes ConductorTrack(const SongInfo& song, const TempoGrid& grid, int beatsPerBar, std::uint32_t end,
                    bool leadIn)
{
    TrackWriter track;
    if (!song.title.empty()) track.Meta(0, kMetaTrackName, song.title);
    if (!song.game.empty()) track.Meta(0, kMetaText, "game: " + song.game);
    if (!song.copyright.empty()) track.Meta(0, kMetaCopyright, song.copyright);
    if (!song.author.empty()) track.Meta(0, kMetaText, "composer: " + song.author);
    track.Tempo(0, grid.tempo);
    // Beats of a quarter note, a metronome click a beat (24 MIDI clocks), 8 32nds a quarter.
    const char meter[] = {static_cast<char>(beatsPerBar), kQuarterPowerOfTwo, kClocksPerClick,
                          kThirtySecondsPerQuarter};
    track.Meta(0, kMetaTimeSignature, std::string_view(meter, sizeof meter));
    // Behind a lead-in to the first bar line, where the song's first frame lies.
    if (leadIn) track.Meta(0, kMetaMarker, "start");
    // The loop starts after that many frames, as --info shows it.
    if (song.loopFrame && *song.loopFrame < end) track.Meta(*song.loopFrame, kMetaMarker, "loop start");
    return track.Finish(LatestEnd(track, end));
}

constexpr std::uint8_t kDacFmChannel = 6; // FM 6, whose output the DAC takes over

// A voice's track as the listener keeps it: the onsets the beat is found in, and in memory up
// to `memoryBytes`.
VoiceConfig Kept(VoiceConfig config, const FaithfulOptions& options, std::size_t memoryBytes)
{
    config.onsetFrames = OnsetsListenedFrames(options.frameRate);
    config.memoryBytes = memoryBytes;
    return config;
}

// A drum track: Noise or DAC, which share the drum channel and its Volume.
VoiceConfig DrumTrack(std::string name, bool levels)
{
    VoiceConfig config{std::move(name), kDrumChannel, false, levels};
    config.drums = true;
    config.volume = mix::kDrumVolume;
    config.synthDb = mix::kDrumVolumeDb;
    return config;
}

// The DAC's hits as a drum track, each at its sample's level.
VoiceTrack DacTrack(const std::vector<DacHit>& hits, std::uint32_t end, const FaithfulOptions& options,
                    std::size_t memoryBytes)
{
    VoiceTrackBuilder dac(Kept(DrumTrack("DAC", options.levels), options, memoryBytes));
    VoiceFrame hit;
    for (const DacHit& h : hits) {
        hit.pitch = h.note;
        hit.attenuationDb = -h.levelDb;
        hit.sounding = hit.restarted = true;
        dac.Frame(h.start, hit);
        hit.sounding = hit.restarted = false;
        dac.Frame(h.end, hit);
    }
    return dac.Finish(end);
}

} // namespace

FaithfulOptions PalOptions(FaithfulOptions options)
{
    options.fmClockHz = ym2612::kPalClockHz;
    options.psgClockHz = sn76489::kPalClockHz;
    options.frameRate = kPalFrameRate;
    return options;
}

FaithfulOptions ResolveOptions(FaithfulOptions options, double logFmClockHz, double logPsgClockHz,
                               double logFrameRate)
{
    const auto fill = [](double& value, double fromLog, double usual) {
        if (value <= 0) value = fromLog > 0 ? fromLog : usual;
    };
    fill(options.fmClockHz, logFmClockHz, ym2612::kNtscClockHz);
    fill(options.psgClockHz, logPsgClockHz, sn76489::kNtscClockHz);
    fill(options.frameRate, logFrameRate, kNtscFrameRate);
    return options;
}

// The listener's ears: the walk tells them each command of a piece.
struct FaithfulListener::Walker {
    FaithfulListener& listener;

    void Unknown() { ++listener.skipped_; }
    void Frames(std::size_t count)
    {
        FaithfulListener& l = listener;
        if (l.written_) {
            l.EndFrame();
            --count;
        }
        // Frames in which nothing was written change nothing: they only pass.
        l.frame_ += static_cast<std::uint32_t>(count);
    }
    void Write(std::uint8_t port, std::uint8_t reg, std::uint8_t data)
    {
        FaithfulListener& l = listener;
        l.fm_.Write(port, reg, data);
        if ((port | (reg ^ ym2612::kRegDacEnable)) == 0) l.dac_.Write(l.frame_, reg, data);
        l.written_ = true;
    }
    void DacSamples(const std::uint8_t* at, std::size_t count)
    {
        FaithfulListener& l = listener;
        l.dac_.Samples(l.frame_, at, count);
        l.written_ = true;
    }
    void Psg(std::uint8_t data)
    {
        FaithfulListener& l = listener;
        HeardPsg& write = l.psgHeard_.Next();
        write.frame = l.frame_;
        write.data = data;
        l.written_ = true;
    }
};

FaithfulListener::FmVoices::FmVoices(const FaithfulOptions& options, std::size_t memoryBytes)
    : specialEar(options)
{
    for (std::size_t i = 0; i < kFmChannels.size(); ++i) {
        ears.emplace_back(options);
        VoiceConfig fm{"FM " + std::to_string(i + 1), kFmChannels[i], options.bends, options.levels};
        // Each program at the FM programs' loudness, once the song's end tells which it is.
        fm.programVolume = options.patches;
        tracks.emplace_back(Kept(std::move(fm), options, memoryBytes));
    }
    for (std::size_t op = 0; op < kSpecialVoices; ++op) {
        tracks.emplace_back(Kept(VoiceConfig{SpecialVoiceName(op), kSpecialMidiChannels[op], options.bends,
                                             options.levels},
                                 options, memoryBytes));
    }
    lastLoudness.assign(tracks.size(), {0, 0.0});
}

void FaithfulListener::FmVoices::PlayTogether(HeardVoice& voice)
{
    VoiceFrame& state = voice.state;
    if (state.played == 0) return;
    auto& [key, db] = lastLoudness[voice.voice];
    if (key != state.played) {
        key = state.played;
        db = loudness->GainDb(key);
    }
    state.attenuationDb -= db;
}

void FaithfulListener::FmVoices::CatchUpSpecialMode(std::uint32_t frame, HandOver<HeardVoice>& heard)
{
    specialEar.CatchUp(frame, specialCaughtUp);
    for (std::size_t op = 0; op < kSpecialVoices; ++op) {
        for (const CaughtUpFrame& by : specialCaughtUp[op]) {
            HeardVoice& voice = heard.Next();
            voice.frame = by.frame;
            voice.voice = static_cast<std::uint8_t>(kFmChannels.size() + op);
            voice.patchChanged = voice.channelMarker = false;
            voice.state = by.state;
            PlayTogether(voice);
        }
    }
}

void FaithfulListener::FmVoices::HearSpecialMode(const HeardFm& chip, HandOver<HeardVoice>& heard)
{
    std::array<VoiceFrame, kSpecialVoices> voices;
    if (!specialEar.Hear(chip.frame, chip.chip, voices)) return;
    for (std::size_t op = 0; op < kSpecialVoices; ++op) {
        HeardVoice& voice = heard.Next();
        voice.frame = chip.frame;
        voice.voice = static_cast<std::uint8_t>(kFmChannels.size() + op);
        voice.patchChanged = false;
        voice.channelMarker = true; // and the channel's patch: the notes count to its range
        voice.state = voices[op];
        PlayTogether(voice);
    }
}

void FaithfulListener::FmVoices::Hear(std::span<HeardFm> frames, HandOver<HeardVoice>& heard)
{
    std::size_t i = 0;
    try {
        for (; i < frames.size(); ++i) {
            const HeardFm& chip = frames[i];
            FmEar& ear = ears[chip.voice];
            // What the envelopes did since the ear last heard the channel comes first.
            ear.CatchUp(chip.frame, caughtUp);
            for (const CaughtUpFrame& by : caughtUp) {
                HeardVoice& voice = heard.Next();
                voice.frame = by.frame;
                voice.voice = chip.voice;
                voice.patchChanged = voice.channelMarker = false;
                voice.state = by.state;
                PlayTogether(voice);
            }
            if (chip.voice == kSpecialVoice) CatchUpSpecialMode(chip.frame, heard);
            if (chip.end) continue;
            HeardVoice& voice = heard.Next();
            voice.frame = chip.frame;
            voice.voice = chip.voice;
            bool patchChanged = false;
            // While FM 3's operators play in special mode, FM 3 itself is silent, as FM 6 is
            // while the DAC plays.
            const bool muted = chip.muted || (chip.voice == kSpecialVoice && chip.chip.special.On());
            voice.state = ear.Hear(chip.frame, chip.chip, muted, patchChanged);
            PlayTogether(voice);
            voice.patchChanged = patchChanged;
            voice.channelMarker = false;
            if (patchChanged) voice.newPatch = ear.patch();
            if (chip.voice == kSpecialVoice) HearSpecialMode(chip, heard);
        }
    } catch (...) {
        hearingFailedAt = frames[i].frame;
        throw;
    }
}

void FaithfulListener::FmVoices::Take(std::span<HeardVoice> frames)
{
    // The patches some frames on are looked for in the patch book while these are numbered:
    // their places in its table first, then what those places name.
    constexpr std::size_t kPlacesAhead = 16;
    constexpr std::size_t kPatchesAhead = 8;
    std::size_t i = 0;
    try {
        for (; i < frames.size(); ++i) {
            if (i + kPlacesAhead < frames.size() && frames[i + kPlacesAhead].patchChanged)
                patches->Prefetch(frames[i + kPlacesAhead].newPatch);
            if (i + kPatchesAhead < frames.size() && frames[i + kPatchesAhead].patchChanged)
                patches->PrefetchFound(frames[i + kPatchesAhead].newPatch);
            const HeardVoice& heard = frames[i];
            VoiceFrame state = heard.state;
            // Patches are numbered in the order they are first heard; FM 3's operators play
            // FM 3's, each note counting to its range and length.
            if (heard.voice < kFmChannels.size()) {
                patches->Number(heard.voice, heard.frame, heard.patchChanged ? &heard.newPatch : nullptr, state);
                if (heard.voice == kSpecialVoice) specialMarker = state.patchMarker;
            } else {
                patches->Number(kSpecialVoice, heard.frame, nullptr, state, heard.voice);
                if (heard.channelMarker) state.patchMarker = specialMarker;
            }
            tracks[heard.voice].Frame(heard.frame, state);
        }
    } catch (...) {
        failedAt = frames[i].frame;
        throw;
    }
}

FaithfulListener::PsgVoices::PsgVoices(const FaithfulOptions& options, std::size_t memoryBytes)
    : chip(options.psgClockHz),
      noise(Kept(DrumTrack("Noise", options.levels), options, memoryBytes)), noiseHits(options.frameRate)
{
    for (std::size_t i = 0; i < kPsgToneVoices; ++i) {
        VoiceConfig tone{"PSG " + std::to_string(i + 1), kPsgToneChannels[i], options.bends,
                         options.levels, options.patches ? kSquareWaveProgram : -1};
        // Without programs every voice plays the synthesizer's first, as loud as any other.
        tone.synthDb = options.patches ? mix::kSquareLeadDb : 0.0;
        tones.emplace_back(Kept(std::move(tone), options, memoryBytes));
    }
}

void FaithfulListener::PsgVoices::Take(std::span<HeardPsg> writes)
{
    for (const HeardPsg& write : writes) {
        if (written && write.frame != frame) EndFrame();
        frame = write.frame;
        chip.Write(write.data);
        written = true;
    }
}

void FaithfulListener::PsgVoices::EndFrame()
{
    // A frame without writes changes nothing of the chip's voices: only frames written end.
    if (!written) return;
    written = false;
    try {
        for (std::size_t i = 0; i < kPsgToneVoices; ++i) {
            if (chip.Changed(i)) tones[i].Frame(frame, chip.Tone(i));
        }
        if (chip.Changed(kPsgNoiseVoice)) noiseHits.Frame(frame, chip.Noise(), noise);
    } catch (...) {
        failedAt = frame;
        throw;
    }
    chip.EndFrame();
}

FaithfulListener::FaithfulListener(const FaithfulOptions& options, StreamPlace place,
                                   bool ownThread, std::size_t trackMemoryBytes)
    : options_(ResolveOptions(options)), place_(place), ownThreads_(ownThread),
      trackMemoryBytes_(trackMemoryBytes), fm_(options_), dac_(options_.frameRate),
      fmVoices_(options_, trackMemoryBytes), psgVoices_(options_, trackMemoryBytes),
      fmVoicesHeard_([this](std::span<HeardVoice> frames) { fmVoices_.Take(frames); }, ownThread),
      fmHeard_([this](std::span<HeardFm> frames) { fmVoices_.Hear(frames, fmVoicesHeard_); }, ownThread),
      psgHeard_([this](std::span<HeardPsg> frames) { psgVoices_.Take(frames); }, ownThread, kPsgBlockWrites)
{
}

void FaithfulListener::FinishVoices()
{
    // The FM voices: the ears' fault, unless the tracks they fed met one before it.
    std::exception_ptr hearingError;
    try {
        fmHeard_.Finish();
    } catch (...) {
        hearingError = std::current_exception();
    }
    std::exception_ptr fmError = hearingError;
    std::uint32_t fmFailedAt = fmVoices_.hearingFailedAt;
    try {
        fmVoicesHeard_.Finish();
    } catch (...) {
        fmError = std::current_exception();
        fmFailedAt = fmVoices_.failedAt;
    }
    std::exception_ptr psgError;
    try {
        psgHeard_.Finish();
        psgVoices_.EndFrame(); // the last frame written ends here
    } catch (...) {
        psgError = std::current_exception();
    }
    // Within a frame the FM voices come first.
    if (fmError && (!psgError || fmFailedAt <= psgVoices_.failedAt)) std::rethrow_exception(fmError);
    if (psgError) std::rethrow_exception(psgError);
}

void FaithfulListener::EndFrame()
{
    fm_.StampLfo(frame_);
    const bool dacOn = dac_.enabled();
    // The channels that changed, and FM 6 when the DAC took it over or gave it back; lowest
    // first, which is the order of their voices.
    unsigned channels = fm_.ChangedChannels();
    if (dacOn != dacWasOn_) channels |= 1u << kDacFmChannel;
    dacWasOn_ = dacOn;
    while (channels != 0) {
        const auto channel = static_cast<std::uint8_t>(std::countr_zero(channels));
        channels &= channels - 1;
        HeardFm& heard = fmHeard_.Next();
        heard.frame = frame_;
        static_assert(kFmChannels[2] == 2 && kFmChannels[3] == 4 && kFmChannels[5] == 6);
        heard.voice = static_cast<std::uint8_t>(channel - (channel >> 2)); // 0-2 and 4-6: FM 1-6
        // While the DAC plays, FM 6 is not heard.
        heard.muted = channel == kDacFmChannel && dacOn;
        heard.end = false;
        fm_.TakeChannel(channel, heard.chip);
    }
    fm_.EndFrame();
    ++frame_;
    written_ = false;
}

std::size_t FaithfulListener::Feed(ByteView piece)
{
    Walker walker{*this};
    std::size_t carry = 0;
    try {
        carry = WalkLogPiece(piece, false, consumed_, place_, walker);
    } catch (...) {
        Failing();
    }
    consumed_ += piece.size() - carry;
    // A voice's track that failed (a gap too long for a delta-time) stops the walk, as a fault
    // of the log does.
    if (VoicesFailed()) FinishVoices();
    return carry;
}

void FaithfulListener::Failing()
{
    // What the voices' tracks made of the frames before comes first in the stream: their own
    // fault, if they had one, is the one to report.
    const std::exception_ptr walking = std::current_exception();
    FinishVoices();
    std::rethrow_exception(walking);
}

void FaithfulListener::Finish(ByteView rest)
{
    Walker walker{*this};
    try {
        WalkLogPiece(rest, true, consumed_, place_, walker);
        consumed_ += rest.size();
        // Writes after the last frame marker still sound for a frame.
        if (written_) EndFrame();
        // The envelopes ring on to the song's end.
        for (std::uint8_t voice = 0; voice < kFmChannels.size(); ++voice) {
            HeardFm& end = fmHeard_.Next();
            end.frame = frame_;
            end.voice = voice;
            end.end = true;
        }
    } catch (...) {
        Failing();
    }
    FinishVoices();

    // Voice tracks in the order of their channels: FM 1-6 (FM 3's operators after FM 3), Noise,
    // DAC, PSG 1-3.
    std::vector<VoiceTrack>& voices = hearing_.voices;
    for (std::size_t i = 0; i < kFmChannels.size(); ++i) {
        voices.push_back(fmVoices_.tracks[i].Finish(frame_));
        if (i != kSpecialVoice) continue;
        for (std::size_t op = 0; op < kSpecialVoices; ++op)
            voices.push_back(fmVoices_.tracks[kFmChannels.size() + op].Finish(frame_));
    }
    psgVoices_.noiseHits.Finish(frame_, psgVoices_.noise);
    voices.push_back(psgVoices_.noise.Finish(frame_));
    voices.push_back(DacTrack(dac_.Finish(), frame_, options_, trackMemoryBytes_));
    for (VoiceTrackBuilder& voice : psgVoices_.tones) voices.push_back(voice.Finish(frame_));
    fmVoices_.patches->EndNotes(frame_);
    hearing_.patches = std::move(fmVoices_.patches);
    hearing_.frames = frame_;
    finished_ = true;
}

FaithfulHearing FaithfulListener::TakeHearing()
{
    if (!finished_) throw std::logic_error("the listener is asked what it heard before Finish");
    return std::move(hearing_);
}

namespace {

// The program of each patch: by hand, else by the range it plays in. Of a log with millions of
// patches, only the programs of the first few million are held in memory. The patches are
// shared out between `threads` threads: a patch's program takes its sound worked out anew, and
// a log may have a new patch at every key-on.
SpillArray<std::uint8_t> ProgramsOfPatches(const PatchBook& patches, const FaithfulOptions& options,
                                           std::size_t threads)
{
    constexpr std::size_t kProgramsInMemory = std::size_t{4} << 20;
    using Programs = std::vector<std::uint8_t>;
    const auto share = [&patches, &options](std::size_t from, std::size_t to) {
        Programs programs;
        programs.reserve(to - from);
        patches.ForEachPatch(from, to, [&](std::size_t patch, const FmChip::PatchBytes& bytes,
                                           const NotesPlayed& notes) {
            const auto byHand = options.programs.find(static_cast<int>(patch));
            const bool shortNotes = notes.meanFrames < kShortNoteSeconds * options.frameRate;
            const bool hits = notes.meanFrames > 0 && notes.meanFrames < kHitNoteSeconds * options.frameRate;
            programs.push_back(static_cast<std::uint8_t>(
                byHand != options.programs.end()
                    ? byHand->second
                    : ProgramForPatch(bytes, notes.meanNote, shortNotes, notes.distinctNotes, hits)));
        });
        return programs;
    };
    // Shares large enough to be worth a thread, and small enough that a round of them is no
    // burden held at once.
    constexpr std::size_t kLeastShare = std::size_t{1} << 12;
    constexpr std::size_t kMostShare = std::size_t{1} << 18;
    const std::size_t count = patches.size();
    const std::size_t each = std::clamp<std::size_t>((count + threads - 1) / threads, kLeastShare, kMostShare);
    SpillArray<std::uint8_t> programs(kProgramsInMemory);
    const auto append = [&programs](const Programs& some) {
        for (const std::uint8_t program : some) programs.push_back(program);
    };
    for (std::size_t from = 0; from < count; from += each * threads) {
        // A round: a share on this thread, the others each on one beside it.
        std::vector<std::future<Programs>> others;
        for (std::size_t at = from + each; at < std::min(count, from + each * threads); at += each) {
            others.push_back(
                std::async(std::launch::async | std::launch::deferred, share, at, std::min(count, at + each)));
        }
        append(share(from, std::min(count, from + each)));
        for (std::future<Programs>& other : others) append(other.get());
    }
    return programs;
}

// The tracks were written a tick a frame; with several ticks a frame every gap between two
// events must still fit a delta-time, else the grid keeps one tick a frame. Returns whether a
// gap still fits once it grows by a lead-in of up to a bar and a row's rounding.
bool KeepDeltaTimes(TempoGrid& grid, const std::vector<VoiceTrack*>& voices, double frameRate)
{
    std::uint64_t longest = 0;
    // (A gap of one byte can't outgrow it: 127 ticks times the most ticks a frame fit.)
    static_assert(std::uint64_t{0x7F} * 0x7FFF <= kMaxDeltaTime);
    for (const VoiceTrack* voice : voices) longest = std::max<std::uint64_t>(longest, voice->longestDelta);
    const auto growth = [&grid] { return std::uint64_t{kMostBeatsABar} * grid.division + grid.ticksPerFrame; };
    if (grid.ticksPerFrame > 1 && longest * grid.ticksPerFrame + growth() > kMaxDeltaTime) {
        const bool estimated = grid.estimated;
        grid = GridForPeriod(static_cast<std::uint16_t>(std::lround(grid.FramesPerBeat())), frameRate);
        grid.estimated = estimated;
    }
    return longest * grid.ticksPerFrame + growth() <= kMaxDeltaTime;
}

// The Volume that plays a track's programs as loud as the FM programs: of the synthesizer's
// loudness of the program of each of its Program Changes, their mean power.
int VolumeOfPrograms(const VoiceTrack& voice, const SpillArray<std::uint8_t>& programs)
{
    // The power of each program: a track may have a Program Change at every note.
    static const auto kPowers = [] {
        std::array<double, 256> powers{};
        for (std::size_t program = 0; program < powers.size(); ++program)
            powers[program] = std::pow(10.0, mix::ProgramDb(static_cast<int>(program)) / 10.0);
        return powers;
    }();
    SpillArray<std::uint8_t>::Cursor programOf(programs);
    double power = 0.0;
    std::uint64_t changes = 0;
    const auto add = [&](int patch) {
        if (patch < 0) return;
        power += kPowers[programOf.Get(static_cast<std::size_t>(patch))];
        ++changes;
    };
    if (voice.spilled) {
        constexpr std::size_t kBlock = 16384;
        std::vector<std::int32_t> block;
        const std::uint64_t count = voice.spilled->patches.size() / sizeof(std::int32_t);
        for (std::uint64_t done = 0; done < count; done += block.size()) {
            block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, count - done)));
            voice.spilled->patches.Read(done * sizeof(std::int32_t), reinterpret_cast<std::uint8_t*>(block.data()),
                                        block.size() * sizeof(std::int32_t));
            for (const std::int32_t patch : block) add(patch);
        }
    } else {
        for (const int patch : voice.programPatches) add(patch);
    }
    return changes == 0 ? -1 : mix::VolumeFor(10.0 * std::log10(power / static_cast<double>(changes)));
}

// A voice's track made ready to be written at `grid` with the patches' programs; its length. A
// track in a temporary file is rewritten as it is read, into another (`rewritten`).
std::uint64_t MakeReady(VoiceTrack& voice, const TickPlan& plan, const SpillArray<std::uint8_t>& programs,
                        std::unique_ptr<ScratchFile>& rewritten)
{
    TrackRewrite how{plan.ticksPerFrame(), voice.programPatches, programs.memory(), voice.programChangeAt,
                     &programs, &plan};
    if (voice.programVolume) how.volume = VolumeOfPrograms(voice, programs);
    if (!voice.spilled) {
        if (how.Moves() || !voice.programPatches.empty()) RewriteTrackInPlace(voice.bytes, how);
        return voice.bytes.size();
    }
    if (!how.Moves() && voice.spilled->patches.size() == 0) return voice.spilled->bytes.size();
    auto file = std::make_unique<ScratchFile>();
    const std::uint64_t length = RewriteTrack(voice.spilled->bytes, voice.spilled->patches, how,
                                              [&file](ByteView piece) { file->Append(piece); });
    voice.spilled.reset();
    rewritten = std::move(file);
    return length;
}

// A track chunk of the bytes of `file`, handed to `put` a piece at a time.
void PutFile(const ScratchFile& file, const std::function<void(ByteView)>& put)
{
    put(TrackChunkHeader(file.size()));
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    Bytes piece;
    for (std::uint64_t done = 0; done < file.size(); done += piece.size()) {
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file.size() - done)));
        file.Read(done, piece.data(), piece.size());
        put(piece);
    }
}

} // namespace

void WriteFaithfulFile(FaithfulListener& listener, const SongInfo& song,
                       const FaithfulOptions& requested, const std::function<void(ByteView)>& put,
                       TempoGrid* tempoUsed)
{
    const FaithfulOptions options = ResolveOptions(requested);
    FaithfulHearing hearing = listener.TakeHearing();
    // The patches' programs are worked out while the beat is found: with threads to spare, on
    // threads of their own, as many as it takes for them to be found about as soon.
    constexpr std::size_t kProgramThreads = 8;
    const bool ownThreads = listener.OnOwnThreads();
    // Work that goes on a thread of its own where there are threads to spare, else where it is asked for.
    const std::launch beside = ownThreads ? std::launch::async | std::launch::deferred : std::launch::deferred;
    std::future<SpillArray<std::uint8_t>> programsFound = std::async(
        beside, ProgramsOfPatches, std::cref(*hearing.patches), std::cref(options), ownThreads ? kProgramThreads : 1);

    LargeVector<std::uint32_t> onsets;
    LargeVector<float> accents;
    std::size_t onsetCount = 0;
    for (const VoiceTrack& voice : hearing.voices) onsetCount += voice.onsets.size();
    onsets.reserve(onsetCount);
    accents.reserve(onsetCount);
    for (const VoiceTrack& voice : hearing.voices) {
        onsets.insert(onsets.end(), voice.onsets.begin(), voice.onsets.end());
        accents.insert(accents.end(), voice.onsetAccents.begin(), voice.onsetAccents.end());
    }
    // A tempo set by hand keeps the frames as they are; a found one puts the rows on its grid.
    const bool byHand = options.bpm > 0;
    // The beat is found on a thread of its own while the rows are.
    std::future<BeatFit> beatFound =
        std::async(beside, FindBeat, std::span<const std::uint32_t>(onsets), options.frameRate);
    const RowFit rows = byHand ? RowFit{} : FindRows(onsets, options.frameRate);
    const BeatFit beat = FitBeatToRows(beatFound.get(), rows, onsets, accents, options.frameRate);
    TempoGrid grid = byHand ? GridForBpm(options.bpm, options.frameRate) : GridForBeat(beat, options.frameRate);
    const int beatsPerBar = BeatsPerBar(onsets, accents, beat, options.frameRate);
    const int downbeat = DownbeatPlace(onsets, accents, beat, beatsPerBar);

    std::vector<VoiceTrack*> voices; // that sound, in order
    for (VoiceTrack& voice : hearing.voices) {
        if (voice.sounded()) voices.push_back(&voice);
    }
    const bool roomToMove = KeepDeltaTimes(grid, voices, options.frameRate);
    const TickPlan plan = byHand || !roomToMove ? TickPlan(grid.ticksPerFrame)
                                                : TickPlan(grid, beat, beatsPerBar, downbeat, rows);
    if (tempoUsed != nullptr) {
        *tempoUsed = grid;
        tempoUsed->beatsPerBar = beatsPerBar;
        tempoUsed->leadInTicks = plan.leadIn();
        if (!plan.Plain() && rows.found) {
            tempoUsed->rowFrames = plan.rowPeriod();
            tempoUsed->rowStrength = rows.strength;
        }
        if (!byHand && beat.found) tempoUsed->downbeatFrame = FirstDownbeat(onsets, beat, beatsPerBar, downbeat);
    }
    // How surely the beat is the notes' tells only what was written: it is worked out while the
    // file is.
    std::future<double> beatsOnTime;
    if (tempoUsed != nullptr)
        beatsOnTime = std::async(beside, ShareOfBeatsOnTime, std::span<const std::uint32_t>(onsets), std::cref(grid),
                                 std::cref(plan));
    accents = {};

    const SpillArray<std::uint8_t> programs = programsFound.get();
    hearing.patches.reset();

    // Where the listener had threads of its own, each voice's track is rewritten on one while
    // the tracks before it are written.
    std::vector<std::unique_ptr<ScratchFile>> rewrittenFiles(voices.size());
    const auto ready = [&](std::size_t i) { return MakeReady(*voices[i], plan, programs, rewrittenFiles[i]); };
    std::vector<std::future<std::uint64_t>> rewritten;
    if (listener.OnOwnThreads()) {
        for (std::size_t i = 0; i < voices.size(); ++i) {
            rewritten.push_back(std::async(std::launch::async | std::launch::deferred, ready, i));
        }
    }
    const auto putTrack = [&put](Bytes& track) {
        put(TrackChunkHeader(track.size()));
        put(track);
        track = {};
    };

    put(HeaderChunk(1, static_cast<std::uint16_t>(voices.size() + 1), grid.division));
    Bytes conductor = ConductorTrack(song, grid, beatsPerBar, hearing.frames, plan.leadIn() > 0);
    const TrackRewrite conducted{grid.ticksPerFrame, {}, {}, {}, nullptr, &plan};
    if (conducted.Moves()) RewriteTrackInPlace(conductor, conducted);
    putTrack(conductor);
    for (std::size_t i = 0; i < voices.size(); ++i) {
        const std::uint64_t length = rewritten.empty() ? ready(i) : rewritten[i].get();
        if (rewrittenFiles[i]) {
            if (length != rewrittenFiles[i]->size()) throw std::logic_error("a track rewritten short");
            PutFile(*rewrittenFiles[i], put);
            rewrittenFiles[i].reset();
        } else if (voices[i]->spilled) {
            PutFile(voices[i]->spilled->bytes, put);
            voices[i]->spilled.reset();
        } else {
            putTrack(voices[i]->bytes);
        }
    }
    if (beatsOnTime.valid()) tempoUsed->beatsOnTime = beatsOnTime.get();
}

Bytes AssembleFaithfulFile(FaithfulListener& listener, const SongInfo& song,
                           const FaithfulOptions& options, TempoGrid* tempoUsed)
{
    Bytes file;
    WriteFaithfulFile(
        listener, song, options,
        [&file](ByteView piece) { file.insert(file.end(), piece.begin(), piece.end()); }, tempoUsed);
    return file;
}

Bytes ConvertCommandsFaithful(ByteView commands, const SongInfo* song,
                              const FaithfulOptions& requested, StreamPlace place,
                              TempoGrid* tempoUsed)
{
    const FaithfulOptions options = ResolveOptions(requested);
    FaithfulListener listener(options, place);
    listener.Finish(commands);
    return AssembleFaithfulFile(listener, song != nullptr ? *song : SongInfo{}, options, tempoUsed);
}

} // namespace vorlane
