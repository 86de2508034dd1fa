#pragma once

// The conversion module behind the window: two calls over module-level state, the way the window
// drives a conversion. The command line, the tests and the fuzzer use the pure functions of
// Convert.h, which these calls share.

#include "Bytes.h"
#include "Channel.h"
#include "Error.h"
#include "MidiFile.h"

#include <cstdint>
#include <string>

namespace vorlane {

extern Bytes TrackData;             // the body of the one track, built by TranslateGym
extern Bytes GymData;               // the whole input of the latest conversion
extern std::uint8_t CurrentChannel; // channel index of the write being handled
extern ChannelTable Channels;       // chip state, one record per channel index
extern MidiFileHeader FileHeader;   // the header records of the latest WriteMidiFile
extern MidiTrackHeader TrackHeader;

// Reads the log at `path` into GymData and fills TrackData with its events, from zeroed channel
// state. Throws VorlaneError naming the file; a failed read leaves all state as it was.
void TranslateGym(const std::string& path);

// Appends End of Track to TrackData and replaces the file at `path` with the MIDI file. Throws
// VorlaneError naming the file; on failure an existing file stays as it was.
void WriteMidiFile(const std::string& path);

} // namespace vorlane
