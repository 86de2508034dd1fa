#pragma once

// The conversion module behind the window: two calls over module-level state, the way the window
// drives a conversion, over the same path as every other conversion (vorlane/Convert.h).

#include "vorlane/Bytes.h"
#include "vorlane/Channel.h"
#include "vorlane/Error.h"
#include "vorlane/MidiFile.h"

#include <cstdint>
#include <string>

namespace vorlane {

// The input of the latest conversion: its path and the file it named when it was read, so that
// writing never replaces it.
struct GymInput {
    std::string path;
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

extern Bytes TrackData;             // the body of the one track, built by TranslateGym
extern GymInput GymData;            // the input of the latest conversion
extern std::uint8_t CurrentChannel; // channel index of the write being handled
extern ChannelTable Channels;       // chip state, one record per channel index
extern MidiFileHeader FileHeader;   // the header records of the latest WriteMidiFile
extern MidiTrackHeader TrackHeader;

// Reads the log at `path` and fills TrackData with its events, from zeroed channel state.
// Throws VorlaneError naming the file; a file that can't be opened leaves all state as it was.
void TranslateGym(const std::string& path);

// Appends End of Track to TrackData and replaces the file at `path` with the MIDI file. Refuses
// an output that is the latest input. Throws VorlaneError naming the file; on failure an
// existing file stays as it was.
void WriteMidiFile(const std::string& path);

} // namespace vorlane
