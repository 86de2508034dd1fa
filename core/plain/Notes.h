#pragma once

#include "chips/Ym2612.h"
#include "vorlane/Channel.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorlane {

constexpr std::uint8_t kNoBand = 0xFF;

// The semitone offset within a block of every F-number, or kNoBand for one that lies in no band.
extern const std::array<std::uint8_t, ym2612::kFNumbers> kSemitoneOffsets;

// NoteFromFrequency, inline: the walk calls it at every key-on.
inline std::uint8_t KeyOnNote(FrequencyRegs& freq, std::uint8_t currentNote)
{
    freq.Block = ym2612::Block(freq.FreqHigh);
    freq.FNumber = static_cast<std::int16_t>(ym2612::FNumber(freq.FreqHigh, freq.FreqLow));
    const std::uint8_t offset = kSemitoneOffsets[static_cast<std::size_t>(freq.FNumber)];
    if (offset == kNoBand) return currentNote;
    return static_cast<std::uint8_t>(12 * freq.Block + offset);
}

} // namespace vorlane
