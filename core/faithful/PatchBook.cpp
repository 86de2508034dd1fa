#include "faithful/PatchBook.h"

#include <cstring>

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

} // namespace

void PatchBook::Place(std::uint64_t hash, std::uint32_t number)
{
    const std::size_t mask = tags_.size() - 1;
    std::size_t i = hash & mask;
    while (tags_[i] != 0) i = (i + 1) & mask;
    tags_[i] = TagOf(hash);
    numbers_[i] = number;
}

int PatchBook::FindOrAdd(const FmChip::PatchBytes& patch, bool& isNew)
{
    const std::uint64_t hash = HashOf(patch);
    const std::uint8_t tag = TagOf(hash);
    const std::size_t mask = tags_.size() - 1;
    for (std::size_t i = hash & mask; tags_[i] != 0; i = (i + 1) & mask) {
        if (tags_[i] == tag && patches_[numbers_[i]] == patch) {
            isNew = false;
            return static_cast<int>(numbers_[i]);
        }
    }
    isNew = true;
    patches_.push_back(patch);
    notes_.emplace_back();
    const auto number = static_cast<std::uint32_t>(patches_.size() - 1);
    if (2 * patches_.size() > tags_.size()) {
        // Twice as many slots, every patch placed again.
        const std::size_t slots = 2 * tags_.size();
        tags_.assign(slots, 0);
        numbers_.resize(slots);
        for (std::uint32_t n = 0; n < number; ++n) Place(HashOf(patches_[n]), n);
    }
    Place(hash, number);
    return static_cast<int>(number);
}

void PatchBook::Number(std::size_t voice, const FmChip::PatchBytes* changed, VoiceFrame& state)
{
    // The pitches MIDI holds, for the range a patch plays in.
    constexpr double kLowestNote = -0.5;
    constexpr double kHighestNote = 127.5;
    int& program = program_.at(voice);
    state.patchMarker = -1;
    if (changed != nullptr) {
        bool isNew = false;
        program = FindOrAdd(*changed, isNew);
        if (isNew) state.patchMarker = program;
    }
    if (state.restarted && program >= 0 && state.pitch > kLowestNote && state.pitch < kHighestNote) {
        Notes& notes = notes_[static_cast<std::size_t>(program)];
        notes.sum += state.pitch;
        ++notes.count;
    }
    state.program = program;
}

double PatchBook::MeanNote(std::size_t patch) const
{
    constexpr double kMiddleC = 60.0;
    const Notes& notes = notes_.at(patch);
    return notes.count == 0 ? kMiddleC : notes.sum / notes.count;
}

} // namespace vorlane
