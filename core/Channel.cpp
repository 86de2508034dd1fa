#include "Channel.h"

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

} // namespace

std::uint8_t NoteFromFrequency(FrequencyRegs& freq, std::uint8_t currentNote)
{
    freq.Block = static_cast<std::uint8_t>((freq.FreqHigh & 0x38) / 8);
    freq.FNumber = static_cast<std::int16_t>((freq.FreqHigh & 0x07) * 256 + freq.FreqLow);
    for (const Band& band : kBands) {
        if (freq.FNumber > band.above && freq.FNumber < band.below) {
            return static_cast<std::uint8_t>(12 * freq.Block + band.offset);
        }
    }
    return currentNote;
}

} // namespace vorlane
