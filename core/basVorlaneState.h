#pragma once

// The module state behind the window's two calls (vorlane/basVorlane.h), defined in
// basVorlane.cpp: private to the core, seen by the tests that look at it.

#include "io/SpillingBytes.h"
#include "vorlane/Channel.h"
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

extern SpillingBytes TrackData;     // the body of the one track, built by TranslateGym
extern GymInput GymData;            // the input of the latest conversion
extern std::uint8_t CurrentChannel; // channel index of the write being handled
extern ChannelTable Channels;       // chip state, one record per channel index
extern MidiFileHeader FileHeader;   // the header records of the latest WriteMidiFile
extern MidiTrackHeader TrackHeader;

} // namespace vorlane
