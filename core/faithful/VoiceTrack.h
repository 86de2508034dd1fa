#pragma once

#include "vorlane/Bytes.h"
#include "vorlane/Scratch.h"
#include "midi/MidiWriter.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane {

// What one voice of a chip does at the end of one frame. Every chip model (FM channels, PSG
// tones, noise, DAC) describes its voices this way, and one builder turns them into MIDI.
struct VoiceFrame {
    bool sounding = false;    // keyed on / audible at the end of the frame
    bool restarted = false;   // a new attack began during the frame (key-off then key-on, ...)
    double pitch = 0.0;       // in MIDI notes, fractional (69 = 440 Hz); used while sounding
    double attenuationDb = 0; // below one FM carrier at full level, as the console mixes its
                              // voices (faithful/Mix.h), for velocity and Expression
    double envelopeDb = 0;    // how far the chip's envelope has taken the sound below that, for
                              // Expression alone: the note's velocity is its level's
    int program = -1;         // patch of the current key-on, whose program is sent before a
                              // note when the patch differs from the last one sent; -1 sends none
    int patchMarker = -1;     // >= 0: the first use of patch N; a "patch N" text goes before
                              // the voice's next note (give it once, in one frame)
    int pan = -1;             // Pan (CC 10) value, sent when it changes; -1 sends none
    // The chip's LFO: how far it moves the pitch at this frame (semitones, carried by the bends;
    // the note keyed is the one of `pitch`, so a vibrato never splits a note), and a Modulation
    // (CC 1) value in place of that, sent when it changes (-1 sends none). Its tremolo is part
    // of envelopeDb.
    double vibrato = 0;
    int modulation = -1;
    // An FM voice's operators as they play (LoudnessMemo::KeyOf; 0 for other voices): how loud
    // they play together is worked out from it as the ears hand their frames on, and goes on
    // top of attenuationDb there.
    std::uint64_t played = 0;
};

// The bytes of a voice's track held in memory before they go to a temporary file: a long song's
// tracks can be far larger than the memory a conversion may take.
constexpr std::size_t kTrackMemoryBytes = std::size_t{4} << 20;

// Fixed facts about one voice's track.
struct VoiceConfig {
    std::string name;         // track name, "FM 1"
    std::uint8_t channel = 0; // MIDI channel 0-15
    bool bends = true;  // follow the pitch with bends; else a note keeps its key-on pitch and
                        // the track sets no bend range (drums, or bends switched off)
    bool levels = true; // velocity and CC 11 from attenuationDb; else velocity 127
    int program = -1;   // a General MIDI program sent before the first note (-1: none)
    // With levels: how much louder than the FM programs the synthesizer plays this track's
    // notes at one velocity (faithful/Mix.h), its Volume included. It comes off each velocity,
    // so that the track keeps the chip's balance against the others.
    double synthDb = 0.0;
    bool drums = false; // with levels: each note is a drum of its own loudness, mix::DrumDb
    int volume = -1;    // with levels: Volume (CC 7) at the track's start; -1 sends none
    // With levels: a Volume at the track's start (kStartVolume, a stand-in) that the file's
    // assembly sets for the programs the track's patches play (mix::ProgramDb).
    bool programVolume = false;
    // Onsets are kept up to this many frames after the voice's first (and kOnsetsPastListened
    // more): the beat is found in those (OnsetsListenedFrames).
    std::uint32_t onsetFrames = std::numeric_limits<std::uint32_t>::max();
    // Past this many bytes of track in memory, the track goes on in a temporary file.
    std::size_t memoryBytes = kTrackMemoryBytes;
};

// A voice's track that outgrew its memory: its bytes, and the patch of each of its Program
// Changes (VoiceTrack::programPatches, an int32 each, in order), in temporary files.
struct SpilledTrack {
    ScratchFile bytes;
    ScratchFile patches;
};

// One finished track, End of Track included, and when its notes start (frames; those of the
// first VoiceConfig::onsetFrames).
struct VoiceTrack {
    std::string name;
    Bytes bytes; // unless the track outgrew its memory: then all of it is in `spilled`
    std::unique_ptr<SpilledTrack> spilled;
    LargeVector<std::uint32_t> onsets;
    LargeVector<float> onsetAccents; // one for each onset: OnsetAccent
    // One for each Program Change, in order: the patch whose program it sends (the byte
    // written is a stand-in until the patch's program is known), or -1 for a program as written.
    // (In `spilled` for a track there.)
    LargeVector<int> programPatches;
    LargeVector<std::size_t> programChangeAt; // where each Program Change (its delta) begins; none when spilled
    // The longest delta-time before an event other than End of Track, where it takes two bytes
    // or more (else 0): TrackWriter::longestLongDelta.
    std::uint32_t longestDelta = 0;
    bool programVolume = false; // its first Volume is a stand-in for its programs' (VoiceConfig)
    bool sounded() const { return !onsets.empty(); }
    // The track's length, End of Track included.
    std::uint64_t size() const { return spilled ? spilled->bytes.size() : bytes.size(); }
};

// `end`, or the longest delta-time after the track's last event if that comes first: a silence
// at the end longer than a delta-time holds ends the track there.
std::uint32_t LatestEnd(const TrackWriter& track, std::uint32_t end);

// The MIDI velocity for a level: round(127 x 10^(-dB / 40)), at least 1; a synthesizer plays a
// velocity 40 log10(v / 127) dB from the full one.
std::uint8_t VelocityFromAttenuation(double attenuationDb);

// How strongly a note marks its beat: its velocity, doubled for each octave below middle C and
// halved for each above (within 4 octaves); on the drum channel a bass drum (35, 36) counts as
// two octaves below, any other drum as middle C. Bass notes and kicks fall on the strong beats.
float OnsetAccent(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity);

// The note a fractional MIDI pitch keys (halves away from zero), or -1 when MIDI has no such note.
int NearestNote(double pitch);

// The fractional MIDI note of a frequency in Hz (69 = 440 Hz); very low for 0 Hz.
double PitchFromFrequency(double hertz);

// Turns the frames of one voice into a MIDI track: notes at the nearest note (below C1, the
// octaves up to it; drums as given) with bends to the exact pitch (range +-2 semitones, sent on changes of 1/64 semitone), a new note when the pitch
// leaves the range, velocity and Expression from the level (the velocity less what the track's
// config says of the synthesizer), program and pan on change. No note
// is zero ticks long, no Note Off releases a silent note, no controller repeats its value.
class VoiceTrackBuilder {
public:
    explicit VoiceTrackBuilder(VoiceConfig config);

    // The voice's state at the end of frame `frame`; its events go at tick `frame`. Frames must
    // rise; a frame that isn't given keeps the previous state, so callers may give only the
    // frames where something changed.
    void Frame(std::uint32_t frame, const VoiceFrame& state);

    // Ends a sounding note at `endFrame` (or one frame after it began, if later) and closes the
    // track.
    VoiceTrack Finish(std::uint32_t endFrame);

private:
    void NoteOff(std::uint32_t tick);
    void StartNote(std::uint32_t tick, const VoiceFrame& state);
    void SendBend(std::uint32_t tick, double offset);
    void SendExpression(std::uint32_t tick, int value);
    void KeepOnset(std::uint32_t tick, float accent);
    void Spill();

    VoiceConfig config_;
    TrackWriter track_;
    std::unique_ptr<SpilledTrack> spilled_; // once the track outgrew its memory
    std::size_t onsetsPast_ = 0;            // kept after the first onsetFrames
    LargeVector<std::uint32_t> onsets_;
    LargeVector<float> onsetAccents_;
    LargeVector<int> programPatches_;
    LargeVector<std::size_t> programChangeAt_;
    bool noteOn_ = false;
    std::uint8_t note_ = 0;
    std::uint32_t noteStart_ = 0;
    bool offPending_ = false; // a note keyed on and off within one frame ends a frame later
    int markerPending_ = -1;
    double noteDb_ = 0;       // level at the note's start: Expression is relative to it
    double pitch_ = 0;        // of the frame before, while a note sounds
    int bend_ = 8192;         // last value sent
    int expression_ = 127;
    int program_ = -1;        // patch of the last Program Change sent
    bool fixedProgramSent_ = false;
    int pan_ = -1;
    int modulation_ = 0; // a player's own until the first CC 1
};

} // namespace vorlane
