#include "faithful/PatchBook.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace vorlane {

namespace {

std::uint64_t HashOf(const FmChip::PatchBytes& patch)
{
    // Four words of eight bytes, the last overlapping the third, each mixed in by a multiply: a
    // patch is hashed at every key-on that changes it.
    static_assert(FmChip::kPatchBytes > 24 && FmChip::kPatchBytes <= 32);
    constexpr std::size_t kAt[] = {0, 8, 16, FmChip::kPatchBytes - 8};
    std::uint64_t hash = 0;
    for (const std::size_t at : kAt) {
        std::uint64_t word = 0;
        std::memcpy(&word, patch.data() + at, 8);
        hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
        hash ^= hash >> 29;
    }
    return hash;
}

// The tag of a hash in the patch table: never 0, which marks an empty slot.
std::uint8_t TagOf(std::uint64_t hash) { return static_cast<std::uint8_t>(0x80 | (hash >> 57)); }

// The filter over the patches in files: 2^22 words of 64 bits, three bits of one word set for
// each patch, so that asking costs one read of memory.
constexpr unsigned kFilterWordsLog = 22;
constexpr std::size_t kFilterWords = std::size_t{1} << kFilterWordsLog;

std::size_t FilterWord(std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - kFilterWordsLog)); }
std::uint64_t FilterBits(std::uint64_t hash)
{
    // Bits of the hash the table's slot and tag don't take.
    const std::uint64_t mixed = hash * 0xC2B2AE3D27D4EB4Fu;
    return std::uint64_t{1} << (mixed >> 58) | std::uint64_t{1} << (mixed >> 52 & 63) |
           std::uint64_t{1} << (mixed >> 46 & 63);
}

} // namespace

// A patch table moved to a file: its tags, then its numbers.
struct PatchBook::FileIndex {
    ScratchFile file;
    std::size_t slots = 0;
};

PatchBook::PatchBook(std::size_t patchesInMemory, std::size_t indexedInMemory)
    : patches_(patchesInMemory), notes_(patchesInMemory), indexedInMemory_(indexedInMemory)
{
}
PatchBook::~PatchBook() = default;


void PatchBook::Place(std::uint64_t hash, std::uint32_t number)
{
    const std::size_t mask = tags_.size() - 1;
    std::size_t i = hash & mask;
    while (tags_[i] != 0) i = (i + 1) & mask;
    tags_[i] = TagOf(hash);
    numbers_[i] = number;
}

void PatchBook::Prefetch(const FmChip::PatchBytes& patch) const
{
    const std::size_t slot = HashOf(patch) & (tags_.size() - 1);
    __builtin_prefetch(tags_.data() + slot);
    __builtin_prefetch(numbers_.data() + slot, 1);
}

void PatchBook::PrefetchFound(const FmChip::PatchBytes& patch) const
{
    const std::uint64_t hash = HashOf(patch);
    const std::uint8_t tag = TagOf(hash);
    const std::size_t mask = tags_.size() - 1;
    constexpr int kSlotsLooked = 4; // a new patch's run of slots ends sooner, mostly
    std::size_t i = hash & mask;
    for (int slot = 0; slot < kSlotsLooked && tags_[i] != 0; ++slot, i = (i + 1) & mask) {
        if (tags_[i] != tag) continue;
        const std::uint32_t number = numbers_[i];
        if (number >= patches_.memory().size()) return;
        const auto* bytes = patches_.memory().data() + number;
        __builtin_prefetch(bytes);
        __builtin_prefetch(reinterpret_cast<const std::uint8_t*>(bytes) + sizeof *bytes - 1);
        if (number < notes_.memory().size()) __builtin_prefetch(notes_.memory().data() + number, 1);
        return;
    }
}

int PatchBook::FindOrAdd(const FmChip::PatchBytes& patch, bool& isNew)
{
    const std::uint64_t hash = HashOf(patch);
    const std::uint8_t tag = TagOf(hash);
    const std::size_t mask = tags_.size() - 1;
    for (std::size_t i = hash & mask; tags_[i] != 0; i = (i + 1) & mask) {
        if (tags_[i] == tag && FmChip::SamePatch(patches_.Get(numbers_[i]), patch)) {
            isNew = false;
            return static_cast<int>(numbers_[i]);
        }
    }
    if (!fileIndexes_.empty()) {
        const int found = FindInFiles(hash, patch);
        if (found >= 0) {
            isNew = false;
            return found;
        }
    }
    isNew = true;
    if (patches_.size() - indexFrom_ == indexedInMemory_) MoveIndexToFile();
    patches_.push_back(patch);
    notes_.push_back({});
    const auto number = static_cast<std::uint32_t>(patches_.size() - 1);
    if (2 * (patches_.size() - indexFrom_) > tags_.size()) {
        // Twice as many slots, every patch placed again.
        const std::size_t slots = 2 * tags_.size();
        tags_.assign(slots, 0);
        numbers_.resize(slots);
        // Each place is read into the cache a few patches before it is taken: they lie all
        // over the wider table.
        constexpr std::size_t kAhead = 8;
        std::array<std::uint64_t, kAhead> hashes{};
        std::size_t seen = 0;
        // The k-th patch from indexFrom_ is placed once the (k + kAhead)-th has been hashed.
        const auto placeAt = [&](std::size_t k) { Place(hashes[k % kAhead], static_cast<std::uint32_t>(indexFrom_ + k)); };
        patches_.ForEach([&](std::size_t n, const FmChip::PatchBytes& placed) {
            if (n >= number) return;
            const std::uint64_t at = HashOf(placed);
            __builtin_prefetch(tags_.data() + (at & (slots - 1)), 1);
            __builtin_prefetch(numbers_.data() + (at & (slots - 1)), 1);
            if (seen >= kAhead) placeAt(seen - kAhead);
            hashes[seen % kAhead] = at;
            ++seen;
        }, indexFrom_);
        for (std::size_t k = seen > kAhead ? seen - kAhead : 0; k < seen; ++k) placeAt(k);
    }
    Place(hash, number);
    return static_cast<int>(number);
}

void PatchBook::MoveIndexToFile()
{
    auto index = std::make_unique<FileIndex>();
    index->slots = tags_.size();
    index->file.Append(tags_);
    index->file.Append(ByteView(reinterpret_cast<const std::uint8_t*>(numbers_.data()),
                                numbers_.size() * sizeof(std::uint32_t)));
    if (filter_.empty()) filter_.assign(kFilterWords, 0);
    patches_.ForEach([this](std::size_t, const FmChip::PatchBytes& patch) {
        const std::uint64_t hash = HashOf(patch);
        filter_[FilterWord(hash)] |= FilterBits(hash);
    }, indexFrom_);
    fileIndexes_.push_back(std::move(index));
    indexFrom_ = patches_.size();
    // The next table starts as large as this one ended: as many patches are likely to follow.
    std::fill(tags_.begin(), tags_.end(), std::uint8_t{0});
}

int PatchBook::FindInFiles(std::uint64_t hash, const FmChip::PatchBytes& patch)
{
    const std::uint64_t bits = FilterBits(hash);
    if ((filter_[FilterWord(hash)] & bits) != bits) return -1;
    const std::uint8_t tag = TagOf(hash);
    constexpr std::size_t kRun = 64; // tags read at a time
    std::uint8_t tags[kRun];
    for (const auto& index : fileIndexes_) {
        const std::size_t mask = index->slots - 1;
        for (std::size_t i = hash & mask;;) {
            const std::size_t run = std::min(kRun, index->slots - i);
            index->file.Read(i, tags, run);
            std::size_t k = 0;
            for (; k < run && tags[k] != 0; ++k) {
                if (tags[k] != tag) continue;
                std::uint32_t number = 0;
                index->file.Read(index->slots + (i + k) * sizeof number, reinterpret_cast<std::uint8_t*>(&number),
                                 sizeof number);
                if (FmChip::SamePatch(patches_.Get(number), patch)) return static_cast<int>(number);
            }
            if (k < run) break; // an empty slot: not in this table
            i = (i + run) & mask;
        }
    }
    return -1;
}

PatchBook::Notes& PatchBook::NotesOf(std::size_t patch)
{
    if (patch < notes_.memoryRecords()) return notes_.InMemory(patch);
    for (HeldNotes& held : held_) {
        if (held.patch == patch) return held.notes;
    }
    HeldNotes& held = held_[nextHeld_];
    nextHeld_ = (nextHeld_ + 1) % held_.size();
    if (held.patch != SIZE_MAX) notes_.Set(held.patch, held.notes);
    held.patch = patch;
    held.notes = notes_.Get(patch);
    return held.notes;
}

void PatchBook::EndNote(std::size_t voice, std::uint32_t frame)
{
    if (notePatch_[voice] < 0) return;
    Notes& notes = NotesOf(static_cast<std::size_t>(notePatch_[voice]));
    notes.frames += frame - noteStart_[voice];
    notePatch_[voice] = -1;
}

void PatchBook::Number(std::size_t voice, std::uint32_t frame, const FmChip::PatchBytes* changed, VoiceFrame& state,
                       std::size_t noteVoice)
{
    int& program = program_.at(voice);
    state.patchMarker = -1;
    if (changed != nullptr) {
        bool isNew = false;
        program = FindOrAdd(*changed, isNew);
        if (isNew) state.patchMarker = program;
    }
    if (state.restarted || !state.sounding) EndNote(noteVoice, frame);
    // The notes MIDI holds, for the range a patch plays in: the note its track keys.
    const int note = state.restarted && program >= 0 ? NearestNote(state.pitch) : -1;
    if (note >= 0) {
        Notes& notes = NotesOf(static_cast<std::size_t>(program));
        notes.sum += state.pitch;
        ++notes.count;
        notes.pitches |= std::uint64_t{1} << (static_cast<unsigned>(note) % 64);
        notePatch_.at(noteVoice) = program;
        noteStart_[noteVoice] = frame;
    }
    state.program = program;
}

NotesPlayed PatchBook::PlayedOf(const Notes& notes)
{
    if (notes.count == 0) return {};
    return {notes.sum / notes.count, static_cast<double>(notes.frames) / notes.count, std::popcount(notes.pitches)};
}

void PatchBook::EndNotes(std::uint32_t endFrame)
{
    for (std::size_t voice = 0; voice < notePatch_.size(); ++voice) EndNote(voice, endFrame);
    for (HeldNotes& held : held_) {
        if (held.patch != SIZE_MAX) notes_.Set(held.patch, held.notes);
        held.patch = SIZE_MAX;
    }
}

NotesPlayed PatchBook::Played(std::size_t patch)
{
    if (patch >= notes_.size()) throw std::out_of_range("no such patch");
    return PlayedOf(NotesOf(patch));
}

} // namespace vorlane
