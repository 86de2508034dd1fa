#include "Convert.h"

#include "Error.h"
#include "FileIO.h"
#include "GymFile.h"
#include "MidiFile.h"
#include "Translate.h"

namespace vorlane {

void TranslateLogBytes(ByteView fileBytes, ChannelTable& channels, std::uint8_t& currentChannel,
                       Bytes& track)
{
    const GymLog log = OpenGymLog(fileBytes);
    TranslateCommands(log.Commands(fileBytes), channels, currentChannel, track, log.Place());
}

namespace {

// Fresh chip state, the events, and End of Track.
Bytes TranslateFresh(ByteView fileBytes)
{
    ChannelTable channels{};
    std::uint8_t currentChannel = 0;
    Bytes track;
    TranslateLogBytes(fileBytes, channels, currentChannel, track);
    AppendEndOfTrack(track);
    return track;
}

} // namespace

Bytes ConvertLog(ByteView fileBytes)
{
    return MidiFileBytes(TranslateFresh(fileBytes));
}

ConversionSummary ConvertFile(const std::string& input, const std::string& output)
{
    CheckOutputPath(output);
    CheckDistinctFiles(input, output);
    const Bytes log = ReadWholeFile(input);
    Bytes track;
    try {
        track = TranslateFresh(log);
    } catch (const VorlaneError& error) {
        throw error.file().empty() ? error.withFile(input) : error;
    }
    try {
        // Header and track go out as two pieces, so the track is never copied.
        const auto header = HeaderBytes(MakeFileHeader(), MakeTrackHeader(track.size()));
        WriteFileAtomically(output, {ByteView(header), ByteView(track)});
    } catch (const VorlaneError& error) {
        throw error.file().empty() ? error.withFile(output) : error;
    }
    return {log.size(), kHeaderSize + track.size()};
}

} // namespace vorlane
