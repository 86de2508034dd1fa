/*
 * Gives skipped commands the names of the chips they write to and adds up their counts for a
 * report. The walk counts each skipped command under its own byte in VgmInfo; SkippedByChip goes
 * through those counts, asks ChipOfCommand for a name wherever one isn't zero, and merges the
 * bytes that share a name. Neither function keeps state between calls.
 */
#include "formats/vgm/VgmCommands.h"

#include "formats/vgm/VgmSource.h"

#include <algorithm>
#include <string>

namespace vorlane {

namespace vgm {

const char* ChipOfCommand(std::uint8_t command)
{
    // Indexed by the low nibble of 0x51 to 0x5F: 0x5B takes entry 11, the YM3526. Entry 0 is null
    // since 0x50 is the PSG, and the range check keeps it from being returned; SkippedByChip
    // builds a std::string from the result, which must not be null.
    static constexpr const char* kFm[16] = {
        nullptr,  "YM2413", "YM2612", "YM2612",  "YM2151", "YM2203", "YM2608", "YM2608",
        "YM2610", "YM2610", "YM3812", "YM3526",  "Y8950",  "YMZ280B", "YMF262", "YMF262"};
    static constexpr const char* kFmSecond[16] = {
        nullptr,
        "YM2413 (second chip)",
        "YM2612 (second chip)",
        "YM2612 (second chip)",
        "YM2151 (second chip)",
        "YM2203 (second chip)",
        "YM2608 (second chip)",
        "YM2608 (second chip)",
        "YM2610 (second chip)",
        "YM2610 (second chip)",
        "YM3812 (second chip)",
        "YM3526 (second chip)",
        "Y8950 (second chip)",
        "YMZ280B (second chip)",
        "YMF262 (second chip)",
        "YMF262 (second chip)"};
    static constexpr const char* kB[12] = {"RF5C68",   "RF5C164",  "PWM",     "Game Boy DMG",
                                           "NES APU",  "MultiPCM", "uPD7759", "OKIM6258",
                                           "OKIM6295", "HuC6280",  "K053260", "Pokey"};
    static constexpr const char* kC[6] = {"Sega PCM", "RF5C68", "RF5C164",
                                          "MultiPCM", "QSound", "SCSP"};
    static constexpr const char* kD[5] = {"YMF278B", "YMF271", "K051649", "K054539", "C140"};
    const unsigned low = command & 0x0F;
    if (command == 0x30) return "SN76489 (second chip)";
    if (command == 0x3F) return "Game Gear stereo (second chip)";
    if (command == 0x4F) return "Game Gear stereo";
    if (command >= 0x51 && command <= 0x5F) return kFm[low];
    if (command == kWaitLengths) return "wait length overrides";
    if (command == kPcmRamWrite) return "PCM RAM";
    if (command == 0xA0) return "AY8910";
    if (command >= 0xA1 && command <= 0xAF) return kFmSecond[low];
    if (command >= 0xB0 && command <= 0xBB) return kB[command - 0xB0];
    if (command >= 0xC0 && command <= 0xC5) return kC[command - 0xC0];
    if (command >= 0xD0 && command <= 0xD4) return kD[command - 0xD0];
    // Bytes without a name of their own, such as 0x40 or 0xC6, share this one and so end up in a
    // single entry.
    return "reserved commands";
}

} // namespace vgm

std::vector<VgmSkipped> SkippedByChip(const VgmInfo& info)
{
    std::vector<VgmSkipped> chips;
    for (std::size_t command = 0; command < info.skipped.size(); ++command) {
        const std::uint64_t count = info.skipped[command];
        if (count == 0) continue;
        const std::string chip = vgm::ChipOfCommand(static_cast<std::uint8_t>(command));
        // Names are compared as text because one chip can have commands far apart: 0xB5 and 0xC3
        // both give "MultiPCM". Entries stand in the order of each chip's lowest counted byte.
        const auto same = std::find_if(chips.begin(), chips.end(),
                                       [&chip](const VgmSkipped& seen) { return seen.chip == chip; });
        if (same != chips.end()) {
            same->commands += count;
        } else {
            chips.push_back({chip, count});
        }
    }
    return chips;
}

} // namespace vorlane
