#pragma once

#include "vorlane/Bytes.h"
#include "vorlane/FaithfulOptions.h"
#include "faithful/DacDetector.h"
#include "faithful/FmChip.h"
#include "faithful/FmEar.h"
#include "faithful/FmLoudness.h"
#include "faithful/HandOver.h"
#include "faithful/PatchBook.h"
#include "faithful/PsgChip.h"
#include "faithful/ThirdChannelMode.h"
#include "faithful/SpillArray.h"
#include "faithful/Tempo.h"
#include "faithful/VoiceTrack.h"
#include "stream/StreamPlace.h"
#include "stream/ChipWrites.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorlane {

// `options` with every clock and the frame rate that it leaves at 0 filled in: what the log
// names, else an NTSC console's.
FaithfulOptions ResolveOptions(FaithfulOptions options, double logFmClockHz = 0,
                               double logPsgClockHz = 0, double logFrameRate = 0);

// What a listener heard, handed to the file's assembly.
struct FaithfulHearing {
    // FM 1-3, FM 3's operators in special mode, FM 4-6, Noise, DAC, PSG 1-3; silent ones included.
    std::vector<VoiceTrack> voices;
    // The FM patches by number, and how each was played (its notes ended at the song's end).
    std::unique_ptr<PatchBook> patches;
    std::uint32_t frames = 0;                 // the song's length
};

// Hears the chips' writes frame by frame, as a log's command stream (stream/ChipWrites.h) gives
// them, and turns each voice into its track as it goes. It keeps the voices' tracks, never the
// log, and of a long song's tracks and patches only a fixed share in memory (the rest in
// temporary files without a name), so that its memory has a ceiling whatever the log.
class FaithfulListener {
public:
    // `options` as ResolveOptions leaves them (no clock or frame rate 0); `place` names
    // positions in messages. With `ownThread` the voices are heard and their tracks written on
    // threads of the listener's own (the FM channels' ears, the FM tracks, the PSG) while it
    // walks on: for a long log on a machine with processors to spare. The file is the same
    // either way. A voice's track past `trackMemoryBytes` goes on in a temporary file.
    explicit FaithfulListener(const FaithfulOptions& options, StreamPlace place = {},
                              bool ownThread = false, std::size_t trackMemoryBytes = kTrackMemoryBytes);
    FaithfulListener(const FaithfulListener&) = delete;
    FaithfulListener& operator=(const FaithfulListener&) = delete;

    // Walks the next piece of the stream; returns how many bytes at its end (at most 2) begin a
    // command the piece cuts short; they come again in front of the next piece. Any division
    // of a stream into pieces is heard alike.
    std::size_t Feed(ByteView piece);

    // Walks the last piece and closes every voice; a command it cuts short is LogCutShort
    // (without a file name) at its position in the whole stream. Throws GapTooLong for an
    // event more than a delta-time after the one before it on its track.
    void Finish(ByteView rest);

    // The tracks and the song's length, once, after Finish.
    FaithfulHearing TakeHearing();

    // The bytes of the stream walked so far, and of them those that were no command.
    std::uint64_t StreamBytes() const { return consumed_; }
    std::uint64_t SkippedBytes() const { return skipped_; }

    // Whether it heard on threads of its own: a machine with processors to spare.
    bool OnOwnThreads() const { return ownThreads_; }

private:
    struct Walker;
    void EndFrame();
    [[noreturn]] void Failing();

    // What the chips did, for the voices' tracks: an FM channel at the end of a frame as the
    // chip held it (for its FmEar to hear), and each write to the PSG (whose model goes with
    // its tracks: it is cheap, and the writes are few).
    struct HeardFm {
        std::uint32_t frame = 0;
        std::uint8_t voice = 0; // 0-5: FM 1-6
        bool muted = false;     // the DAC plays in FM 6's place
        bool end = false;       // the song ends at `frame`: the voice's envelopes run on to it
        FmChip::ChannelFrame chip;
    };
    struct HeardPsg {
        std::uint32_t frame = 0;
        std::uint8_t data = 0; // a byte written to the PSG
    };
    // The PSG's writes are handed over in larger blocks than the FM channels' frames: they are
    // small and cheap to take, so that its thread, which waits for most of them, would else be
    // woken up every few thousand writes.
    static constexpr std::size_t kPsgBlockWrites = 8192;
    // An FM voice as its channel was heard, for its track, with the bytes of the patch a key-on
    // took where it differs from the voice's last. The patch is numbered where its track is
    // written, on the tracks' thread, which leaves the ears' thread the envelopes.
    struct HeardVoice {
        std::uint32_t frame = 0;
        std::uint8_t voice = 0; // 0-5: FM 1-6; 6-9: FM 3's operators in special mode
        bool patchChanged = false;  // a key-on took `newPatch`, other than the voice's last
        bool channelMarker = false; // an operator's frame in special mode: FM 3's frame's marker
        VoiceFrame state;
        FmChip::PatchBytes newPatch;
    };
    // The FM channels' ears and the patches they play, then the voices' tracks and the
    // patches' numbers: the frames heard go to the ears in blocks, and from them to the
    // tracks in blocks, and the frame of the first frame either could not take is kept.
    struct FmVoices {
        FmVoices(const FaithfulOptions& options, std::size_t memoryBytes);
        void Hear(std::span<HeardFm> frames, HandOver<HeardVoice>& heard);
        // FM 3's operators in special mode: what their envelopes did before `frame`, and
        // their frame after FM 3's own.
        void CatchUpSpecialMode(std::uint32_t frame, HandOver<HeardVoice>& heard);
        void HearSpecialMode(const HeardFm& chip, HandOver<HeardVoice>& heard);
        void Take(std::span<HeardVoice> frames);
        // Puts on a voice's level how loud its operators play together (VoiceFrame::played).
        void PlayTogether(HeardVoice& voice);
        std::vector<FmEar> ears;
        std::vector<CaughtUpFrame> caughtUp; // of the ear heard last
        SpecialModeEar specialEar;           // FM 3's operators, voices 6-9
        std::array<std::vector<CaughtUpFrame>, kSpecialVoices> specialCaughtUp;
        // How loud the FM voices' operators play, and each voice's last (the frames before's,
        // mostly).
        std::unique_ptr<LoudnessMemo> loudness = std::make_unique<LoudnessMemo>();
        std::vector<std::pair<std::uint64_t, double>> lastLoudness;
        std::uint32_t hearingFailedAt = 0;
        // On the tracks' thread:
        std::unique_ptr<PatchBook> patches = std::make_unique<PatchBook>();
        int specialMarker = -1; // FM 3's last frame's marker, for its operators' frames
        std::vector<VoiceTrackBuilder> tracks; // FM 1-6, then FM 3's operators
        std::uint32_t failedAt = 0;
    };
    struct PsgVoices {
        PsgVoices(const FaithfulOptions& options, std::size_t memoryBytes);
        void Take(std::span<HeardPsg> writes);
        void EndFrame(); // of the frame written last, when it was written
        PsgChip chip;
        std::vector<VoiceTrackBuilder> tones;
        VoiceTrackBuilder noise;
        NoiseHits noiseHits; // on their way to `noise`
        std::uint32_t frame = 0; // of the writes taken last
        bool written = false;    // that frame is yet to end
        std::uint32_t failedAt = 0;
    };
    // Every frame heard is taken; throws what a voice's track threw, the earliest frame's
    // fault first, as one taker would have met them.
    void FinishVoices();
    bool VoicesFailed() { return fmHeard_.Failed() || fmVoicesHeard_.Failed() || psgHeard_.Failed(); }

    FaithfulOptions options_;
    StreamPlace place_;
    std::size_t consumed_ = 0; // stream bytes walked in the pieces before
    std::uint64_t skipped_ = 0; // of them, bytes that were no command
    bool finished_ = false;
    bool ownThreads_;
    std::size_t trackMemoryBytes_;

    FmChip fm_;
    DacDetector dac_;
    bool dacWasOn_ = false;
    std::uint32_t frame_ = 0;
    bool written_ = false; // something was written since the last frame ended
    FaithfulHearing hearing_;
    FmVoices fmVoices_;
    PsgVoices psgVoices_;
    // Last: their threads end before the voices go, the ears' before the tracks' they feed.
    HandOver<HeardVoice> fmVoicesHeard_;
    HandOver<HeardFm> fmHeard_;
    HandOver<HeardPsg> psgHeard_;
};

// The faithful MIDI file (format 1) from what `listener` heard (after Finish) and what the file
// says of its song (title → first track's name, "game: …" text, copyright, "composer: …" from
// author, a "loop start" marker at song.loopFrame when it lies within the song): a first track
// with those, the tempo and the meter, then one named track per voice that sounds, each FM
// patch on the General MIDI program ProgramForPatch gives it (or options.programs). The file
// goes to `put` in pieces, in order, each voice's track let go once it is written, so that the
// file is never held whole beside its tracks. `tempoUsed`, when given, receives the beat grid
// written.
void WriteFaithfulFile(FaithfulListener& listener, const SongInfo& song,
                       const FaithfulOptions& options, const std::function<void(ByteView)>& put,
                       TempoGrid* tempoUsed = nullptr);

// The same file, whole.
Bytes AssembleFaithfulFile(FaithfulListener& listener, const SongInfo& song,
                           const FaithfulOptions& options, TempoGrid* tempoUsed = nullptr);

// The faithful conversion of a whole command stream, with what its file tells of the song when
// it tells anything; `place` names positions in messages as the file's reader does. Throws
// VorlaneError (without a file name) for a damaged stream.
Bytes ConvertCommandsFaithful(ByteView commands, const SongInfo* song,
                              const FaithfulOptions& options, StreamPlace place = {},
                              TempoGrid* tempoUsed = nullptr);


} // namespace vorlane
