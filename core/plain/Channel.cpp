#include "vorlane/Channel.h"

#include "plain/Notes.h"

#include <array>
#include <cstddef>

namespace vorlane {

namespace {

// One semitone of a block: F-numbers strictly between the two bounds.
struct Band {
    std::int16_t above;
    std::int16_t below;
    std::uint8_t offset;
};

// The bands don't touch: the values at each seam, and those outside 582-1198, fall in none.
constexpr Band kBands[] = {
    {581, 635, 11},  {636, 672, 12},  {673, 712, 13},  {713, 755, 14},
    {756, 800, 15},  {801, 847, 16},  {848, 897, 17},  {898, 947, 18},
    {948, 1010, 19}, {1011, 1068, 20}, {1069, 1131, 21}, {1132, 1199, 22},
};

// The semitone offset of every F-number, or kNoBand: a key-on looks its F-number up instead of
// searching the bands.
constexpr std::array<std::uint8_t, ym2612::kFNumbers> MakeOffsets()
{
    std::array<std::uint8_t, ym2612::kFNumbers> offsets{};
    for (std::size_t fnumber = 0; fnumber < offsets.size(); ++fnumber) {
        offsets[fnumber] = kNoBand;
        for (const Band& band : kBands) {
            const auto value = static_cast<std::int16_t>(fnumber);
            if (value > band.above && value < band.below) offsets[fnumber] = band.offset;
        }
    }
    return offsets;
}

} // namespace

// constinit: filled at compile time, so no walk can run before it is.
constinit const std::array<std::uint8_t, ym2612::kFNumbers> kSemitoneOffsets = MakeOffsets();

std::uint8_t NoteFromFrequency(FrequencyRegs& freq, std::uint8_t currentNote)
{
    return KeyOnNote(freq, currentNote);
}

} // namespace vorlane
