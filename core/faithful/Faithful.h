#pragma once

#include "Bytes.h"
#include "GymFile.h"
#include "Translate.h"
#include "faithful/Tempo.h"

#include <cstdint>
#include <string>

namespace vorlane {

// The clocks of a PAL console, which runs at 50 frames a second.
constexpr double kPalFmClockHz = 7600489.0;

// How the faithful conversion hears the chips and lays out time. The defaults are an NTSC
// console at 60 frames a second. A tick is always one frame; the division is the beat's length
// in frames, found in the music unless `bpm` sets it.
struct FaithfulOptions {
    double fmClockHz = 7670453.0;  // YM2612 master clock
    double psgClockHz = 3579545.0; // SN76489 clock
    double frameRate = kNtscFrameRate;
    double bpm = 0.0; // beats a minute by hand; 0 estimates the beat from the note onsets

    // Each can be switched off on its own; off gives the plain behaviour for that part.
    bool bends = true;   // follow frequency changes with pitch bends (else: key-on pitch only)
    bool levels = true;  // velocity and Expression from the level (else: velocity 127)
    bool patches = true; // program numbers by patch, with "patch N" markers (else: program 0)
};

// The faithful conversion of one log file (bare or headered, as OpenGymLog reads it) into a
// format 1 MIDI file: a first track with tempo and the header's text, then one named track per
// voice that sounds. Throws VorlaneError (without a file name) for a damaged log.
// `tempoUsed`, when given, receives the beat grid written.
Bytes ConvertLogFaithful(ByteView fileBytes, const FaithfulOptions& options,
                         TempoGrid* tempoUsed = nullptr);

// The same for a command stream, with the header of its file when it has one; `place` names
// positions in messages as the file's reader does.
Bytes ConvertCommandsFaithful(ByteView commands, const GymHeader* header,
                              const FaithfulOptions& options, StreamPlace place = {},
                              TempoGrid* tempoUsed = nullptr);

// Reads `input`, converts it faithfully and replaces `output`, with the guarantees of
// ConvertFile: on failure nothing is written and the error names the file. Returns the size
// of the file written.
std::size_t ConvertFileFaithful(const std::string& input, const std::string& output,
                                const FaithfulOptions& options, TempoGrid* tempoUsed = nullptr);

} // namespace vorlane
