// libFuzzer target over the faithful conversion (--faithful), which reads the same files as the
// plain one but keeps much more state: voices, levels, pitch bends, the beat. Any input must give
// a well-formed format 1 MIDI file or a VorlaneError.
//
// The options come from the input's last byte, which stays part of the log, so every seed of the
// plain target is a seed here too.

#include "vorlane/Error.h"
#include "formats/gym/GymFile.h"
#include "support/MidiCheck.h"
#include "faithful/Faithful.h"
#include "vorlane/Convert.h"
#include "faithful/PsgChip.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

using vorlane::fuzz::Require;

vorlane::FaithfulOptions OptionsFrom(std::uint8_t byte)
{
    vorlane::FaithfulOptions options;
    options.bends = (byte & 0x01) == 0;
    options.levels = (byte & 0x02) == 0;
    options.patches = (byte & 0x04) == 0;
    if (byte & 0x08) {
        options = vorlane::PalOptions(options);
    }
    // The beat found in the music, or --tempo at its two ends and in between.
    static constexpr double kBpm[] = {0.0, 10.0, 120.0, 1000.0};
    options.bpm = kBpm[(byte >> 4) & 0x03];
    return options;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const vorlane::ByteView input(data, size);
    std::optional<vorlane::ErrorCode> unreadable;
    try {
        vorlane::OpenGymLog(input);
    } catch (const vorlane::VorlaneError& error) {
        unreadable = error.code();
    }

    vorlane::ConversionOptions conversion;
    conversion.faithful = true;
    conversion.faithfulOptions = OptionsFrom(size == 0 ? 0 : data[size - 1]);
    vorlane::ConversionResult result;
    try {
        const auto midi = vorlane::fuzz::CheckMidiFile(vorlane::ConvertBytes(input, conversion, &result));
        Require(!unreadable, "converted a file the reader refuses");
        Require(midi.format == 1, "faithful file not of format 1");
        Require(midi.division == result.tempo.division, "division differs from the beat grid reported");
    } catch (const vorlane::VorlaneError& error) {
        Require(!error.description().empty(), "error without a description");
        Require(!unreadable || error.code() == *unreadable, "another error than the reader's");
    }
    return 0;
}
