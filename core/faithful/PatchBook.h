#pragma once

#include "faithful/FmChip.h"
#include "faithful/Programs.h"
#include "faithful/SpillArray.h"
#include "faithful/VoiceTrack.h"
#include "vorlane/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorlane {

// How a patch was played: the mean MIDI note (fractional) of the notes it started, or 60 when it
// started none, their mean length in frames (from the attack until the voice falls silent or
// starts the next note; 0 when none), and at how many pitches (their nearest notes, those 64
// apart counted as one): a drum's few are told from a melody's many.
struct NotesPlayed {
    double meanNote = 60.0;
    double meanFrames = 0.0;
    int distinctNotes = 0;
};

// The FM patches heard, numbered in order of first use and shared by all six channels, the
// patch each channel plays, and the range each patch plays in. (Their programs, ProgramsOfPatches, are
// worked out once the song has ended, from the patches and how they were played.)
class PatchBook {
public:
    // A log may have a new patch at every key-on (a driver writing modulator levels): of so many
    // patches, these are held in memory and the others kept in temporary files.
    static constexpr std::size_t kPatchesInMemory = std::size_t{1} << 18;
    static constexpr std::size_t kIndexedInMemory = std::size_t{1} << 21;

    // With fewer patches held in memory than kPatchesInMemory and kIndexedInMemory, for tests.
    explicit PatchBook(std::size_t patchesInMemory = kPatchesInMemory, std::size_t indexedInMemory = kIndexedInMemory);
    PatchBook(const PatchBook&) = delete;
    PatchBook& operator=(const PatchBook&) = delete;
    ~PatchBook();

    // Frame `state` of FM voice `voice` (0-5) as its FmEar heard it, with `changed` the
    // patch its key-on took when that differs from the voice's last one (else null): sets the
    // frame's program and, at a patch's first use, its marker; counts a new note's pitch to its
    // patch's range, and how long the voice's last note lasted (to `frame`, where it ends or
    // the next starts) to its patch's lengths. The notes of FM 3's operators in special mode
    // take FM 3's patch, each its own `noteVoice` (6-9) for their lengths.
    static constexpr std::size_t kNoteVoices = 10;
    void Number(std::size_t voice, std::uint32_t frame, const FmChip::PatchBytes* changed, VoiceFrame& state)
    {
        Number(voice, frame, changed, state, voice);
    }
    void Number(std::size_t voice, std::uint32_t frame, const FmChip::PatchBytes* changed, VoiceFrame& state,
                std::size_t noteVoice);

    // Starts reading the table's place for `patch` into the cache, for a Number a few frames
    // on: new patches land all over the table, and each look-up would else wait for memory.
    void Prefetch(const FmChip::PatchBytes& patch) const;
    // Then, once that place is in the cache, the patch it names there (and how it was played),
    // for a Number that finds the patch heard before: those lie anywhere in the book too.
    void PrefetchFound(const FmChip::PatchBytes& patch) const;

    // How many patches were heard.
    std::size_t size() const { return patches_.size(); }

    // How patch `patch` was played so far (the lengths of the notes that have ended).
    NotesPlayed Played(std::size_t patch);
    // Ends the notes still sounding at `endFrame`, the song's end, for ForEachPatch.
    void EndNotes(std::uint32_t endFrame);
    // Calls `each(patch, bytes, played)` for patches `from` to `to` - 1 in order, after EndNotes.
    // It changes nothing, so that several threads may each walk a share of the patches at once.
    template <typename Each>
    void ForEachPatch(std::size_t from, std::size_t to, Each&& each) const
    {
        SpillArray<FmChip::PatchBytes>::Cursor patches(patches_);
        SpillArray<Notes>::Cursor notes(notes_);
        for (std::size_t patch = from; patch < to; ++patch) each(patch, patches.Get(patch), PlayedOf(notes.Get(patch)));
    }

private:
    struct Notes {
        double sum = 0.0;
        std::uint32_t count = 0;
        std::uint32_t frames = 0; // of the notes that ended
        std::uint64_t pitches = 0; // a bit for each note played, its nearest modulo 64
    };
    struct FileIndex;

    int FindOrAdd(const FmChip::PatchBytes& patch, bool& isNew);
    int FindInFiles(std::uint64_t hash, const FmChip::PatchBytes& patch);
    void Place(std::uint64_t hash, std::uint32_t number);
    void MoveIndexToFile();
    Notes& NotesOf(std::size_t patch);
    void EndNote(std::size_t voice, std::uint32_t frame);
    static NotesPlayed PlayedOf(const Notes& notes);

    std::array<int, 6> program_ = {-1, -1, -1, -1, -1, -1}; // of each voice; -1 before its first
    // The note each voice plays: its patch (-1: none counted) and the frame it began on.
    std::array<int, kNoteVoices> notePatch_ = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::array<std::uint32_t, kNoteVoices> noteStart_{};
    SpillArray<FmChip::PatchBytes> patches_;
    SpillArray<Notes> notes_; // by patch number
    std::size_t indexedInMemory_;
    // The notes of the last few patches played of those in the file, one place each, so that
    // each note adds to its patch's sum in the order it is heard.
    struct HeldNotes {
        std::size_t patch = SIZE_MAX;
        Notes notes;
    };
    std::array<HeldNotes, 8> held_;
    std::size_t nextHeld_ = 0;
    // Patch number of patch bytes: an open-addressing table, at most half full, of a tag byte
    // (0 empty, else 7 bits of the patch's hash) beside the patch number. A new patch is found
    // new from the tags alone, which stay small enough to stay in cache, and the numbers are
    // only written. It holds the patches from indexFrom_ on; past kIndexedInMemory of them it
    // goes to a file as it is, and a new one starts. The tables in files are looked into only
    // where a filter of fixed size over their patches (three bits of each, 32 MiB) says a patch
    // may be there.
    LargeVector<std::uint8_t> tags_ = LargeVector<std::uint8_t>(64);
    LargeVector<std::uint32_t> numbers_ = LargeVector<std::uint32_t>(64);
    std::size_t indexFrom_ = 0;
    std::vector<std::unique_ptr<FileIndex>> fileIndexes_;
    LargeVector<std::uint64_t> filter_;
};

} // namespace vorlane
