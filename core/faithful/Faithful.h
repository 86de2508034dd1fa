#pragma once

#include "vorlane/Bytes.h"
#include "vorlane/FaithfulOptions.h"
#include "faithful/DacDetector.h"
#include "faithful/FmChip.h"
#include "faithful/HandOver.h"
#include "faithful/PatchBook.h"
#include "faithful/Programs.h"
#include "faithful/PsgChip.h"
#include "faithful/Tempo.h"
#include "faithful/VoiceTrack.h"
#include "plain/Translate.h"
#include "source/ChipWrites.h"
#include "source/GymFile.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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
    std::vector<VoiceTrack> voices;           // FM 1-6, Noise, DAC, PSG 1-3; silent ones included
    LargeVector<ProgramsByRange> programs;    // of each FM patch by its range, by patch number
    std::vector<double> meanNotes;            // of each patch: the range it plays in
    std::uint32_t frames = 0;                 // the song's length
};

// Hears the chips' writes frame by frame, as a log's command stream (source/ChipWrites.h) gives
// them, and turns each voice into its track as it goes. It keeps the voices' tracks, never the
// log, so its memory follows the size of the file it will write.
class FaithfulListener {
public:
    // `options` as ResolveOptions leaves them (no clock or frame rate 0); `place` names
    // positions in messages. With `ownThread` the voices' tracks are written on a thread of
    // the listener's own while it hears the next frames: for a long log on a machine with
    // processors to spare. The file is the same either way.
    explicit FaithfulListener(const FaithfulOptions& options, StreamPlace place = {},
                              bool ownThread = false);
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

    // For a source that knows where the DAC's samples come from (a VGM's data bank), before the
    // piece in which the next drum hit begins: its sample is the one at `offset` of the bank.
    // Without it a hit's sample is known by its first samples.
    void DacSampleAt(std::uint64_t offset) { dac_.NextSampleAt(offset); }

    // The tracks and the song's length, once, after Finish.
    FaithfulHearing TakeHearing();

private:
    struct Walker;
    void EndFrame();
    [[noreturn]] void Failing();

    // What the chips did in one frame to one voice, for its track.
    struct HeardFrame {
        std::uint32_t frame = 0;
        std::uint8_t voice = 0; // 0-5: FM 1-6, 6-8: PSG 1-3, 9: noise
        bool patchChanged = false; // an FM key-on took `patch`, other than the voice's last
        FmChip::PatchBytes patch;
        VoiceFrame state;
    };
    static constexpr std::uint8_t kFmVoices = 6;
    static constexpr std::uint8_t kNoiseVoice = kFmVoices + kPsgToneVoices;
    // The voices' tracks and the patches they play: the frames heard go to them in blocks.
    struct Voices {
        explicit Voices(const FaithfulOptions& options);
        void Take(std::span<HeardFrame> frames);
        std::vector<VoiceTrackBuilder> fm;
        std::vector<VoiceTrackBuilder> psg;
        VoiceTrackBuilder noise;
        PatchBook patches;
    };

    FaithfulOptions options_;
    StreamPlace place_;
    std::size_t consumed_ = 0; // stream bytes walked in the pieces before
    bool finished_ = false;

    FmChip fm_;
    PsgChip psg_;
    DacDetector dac_;
    bool dacWasOn_ = false;
    std::uint32_t frame_ = 0;
    bool written_ = false; // something was written since the last frame ended
    FaithfulHearing hearing_;
    Voices voices_;
    HandOver<HeardFrame> heard_; // last: its thread ends before the voices go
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

// The faithful conversion of one log file (bare or headered, as OpenGymLog reads it). Throws
// VorlaneError (without a file name) for a damaged log.
Bytes ConvertLogFaithful(ByteView fileBytes, const FaithfulOptions& options,
                         TempoGrid* tempoUsed = nullptr);

// The same for a command stream, with the header of its file when it has one; `place` names
// positions in messages as the file's reader does.
Bytes ConvertCommandsFaithful(ByteView commands, const GymHeader* header,
                              const FaithfulOptions& options, StreamPlace place = {},
                              TempoGrid* tempoUsed = nullptr);


} // namespace vorlane
