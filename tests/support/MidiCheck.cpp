/*
 * Runs a file through the strict reader and boils it down to its header fields and counts of
 * channel events by kind. A refusal by the reader ends the process with a message on stderr, so a
 * summary comes back only for a file read whole.
 */
#include "support/MidiCheck.h"

#include "support/MidiReader.h"
#include "vorlane/MidiFile.h"

#include <cstdio>
#include <cstdlib>

namespace vorlane::fuzz {

void Finding(const char* what, std::size_t at)
{
    std::fprintf(stderr, "vorlane fuzz: %s (byte %zu)\n", what, at);
    std::abort();
}

MidiSummary CheckMidiFile(ByteView file)
{
    MidiSummary summary;
    try {
        const test::MidiFileContents contents = test::ReadMidiFile(file);
        summary.format = contents.format;
        summary.tracks = static_cast<std::uint16_t>(contents.tracks.size());
        summary.division = contents.division;
        for (const auto& track : contents.tracks) {
            for (const test::MidiEvent& event : track) {
                if (event.IsMeta()) continue;
                // Counted by status alone: a note-on with velocity 0 still counts as a note-on.
                if (event.Kind() == kNoteOn) ++summary.events.noteOn;
                else if (event.Kind() == kNoteOff) ++summary.events.noteOff;
                else if (event.Kind() == kProgramChange) ++summary.events.programChange;
                else if (event.Kind() == kControlChange && event.data1 == kPanController)
                    ++summary.events.pan;
                else ++summary.events.other;
            }
        }
    } catch (const test::MidiReadError& error) {
        Finding(error.what(), error.at());
    }
    return summary;
}

} // namespace vorlane::fuzz
