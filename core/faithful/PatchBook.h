#pragma once

#include "faithful/FmChip.h"
#include "faithful/Programs.h"
#include "faithful/VoiceTrack.h"
#include "vorlane/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorlane {

// The FM patches heard, numbered in order of first use and shared by all six channels, the
// patch each channel plays, and the range each patch plays in. (Their programs, ProgramsOf, are
// worked out where the tracks are written.)
class PatchBook {
public:
    // Frame `state` of FM voice `voice` (0-5) as its FmEar heard it, with `changed` the
    // patch its key-on took when that differs from the voice's last one (else null): sets the
    // frame's program and, at a patch's first use, its marker; counts a new note's pitch to its
    // patch's range.
    void Number(std::size_t voice, const FmChip::PatchBytes* changed, VoiceFrame& state);

    // How many patches were heard.
    std::size_t size() const { return patches_.size(); }

    // The mean MIDI note (fractional) of the notes that patch `patch` started, or 60 when it
    // started none: the range it plays in.
    double MeanNote(std::size_t patch) const;

private:
    int FindOrAdd(const FmChip::PatchBytes& patch, bool& isNew);
    void Place(std::uint64_t hash, std::uint32_t number);

    std::array<int, 6> program_ = {-1, -1, -1, -1, -1, -1}; // of each voice; -1 before its first
    LargeVector<FmChip::PatchBytes> patches_;
    struct Notes {
        double sum = 0.0;
        std::uint32_t count = 0;
    };
    LargeVector<Notes> notes_; // by patch number
    // Patch number of patch bytes: an open-addressing table, at most half full, of a tag byte
    // (0 empty, else 7 bits of the patch's hash) beside the patch number. A log may have a new
    // patch at every key-on (a driver writing modulator levels); a new one is found new from the
    // tags alone, which stay small enough to stay in cache, and the numbers are only written.
    LargeVector<std::uint8_t> tags_ = LargeVector<std::uint8_t>(64);
    LargeVector<std::uint32_t> numbers_ = LargeVector<std::uint32_t>(64);
};

} // namespace vorlane
