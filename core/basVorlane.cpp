#include "basVorlane.h"

#include "Convert.h"
#include "FileIO.h"

namespace vorlane {

Bytes TrackData;
Bytes GymData;
std::uint8_t CurrentChannel = 0;
ChannelTable Channels{};
MidiFileHeader FileHeader;
MidiTrackHeader TrackHeader;

void TranslateGym(const std::string& path)
{
    Bytes input = ReadWholeFile(path);
    GymData = std::move(input);
    TrackData.clear();
    // Each conversion starts from a silent chip, so a log converts the same whatever came before.
    Channels = ChannelTable{};
    CurrentChannel = 0;
    try {
        TranslateLogBytes(GymData, Channels, CurrentChannel, TrackData);
    } catch (const VorlaneError& error) {
        throw error.namingFile(path);
    }
}

void WriteMidiFile(const std::string& path)
{
    CheckOutputPath(path);
    AppendEndOfTrack(TrackData);
    try {
        TrackHeader = MakeTrackHeader(TrackData.size());
        FileHeader = MakeFileHeader();
        const auto header = HeaderBytes(FileHeader, TrackHeader);
        WriteFileAtomically(path, {ByteView(header), ByteView(TrackData)});
    } catch (const VorlaneError& error) {
        throw error.namingFile(path);
    }
}

} // namespace vorlane
