#pragma once

// The conversion module behind the window: two calls over module-level state, the way the window
// drives a conversion, over the same path as every other conversion (vorlane/Convert.h). The state
// itself is the module's own.

#include "vorlane/Error.h"

#include <exception>
#include <string>

namespace vorlane {

// Reads the log at `path` and makes the track of its events, from zeroed channel state. The
// track is kept in memory while it is small, in a temporary file without a name beyond that.
// Throws VorlaneError naming the file, TrackTooLong as soon as the track passes what a MIDI file
// holds; a file that can't be opened leaves all state as it was.
void TranslateGym(const std::string& path);

// Appends End of Track to the track and replaces the file at `path` with the MIDI file. Refuses
// an output that is the latest input. Throws VorlaneError naming the file; on failure an
// existing file stays as it was.
void WriteMidiFile(const std::string& path);

// What TranslateGym and WriteMidiFile throw when StopConversion stopped them.
class ConversionStopped : public std::exception {
public:
    const char* what() const noexcept override { return "the conversion was stopped"; }
};

// Makes the TranslateGym or WriteMidiFile under way on another thread, or else the next one,
// stop soon and throw ConversionStopped, leaving the output as it was: for a window that ends
// mid-conversion. Safe from any thread.
void StopConversion();

} // namespace vorlane
