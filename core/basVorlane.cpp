#include "vorlane/basVorlane.h"

#include "Pipeline.h"
#include "io/FileIO.h"
#include "midi/MidiWriter.h"

#include <new>

namespace vorlane {

Bytes TrackData;
GymInput GymData;
std::uint8_t CurrentChannel = 0;
ChannelTable Channels{};
MidiFileHeader FileHeader;
MidiTrackHeader TrackHeader;

void TranslateGym(const std::string& path)
{
    ChunkReader reader(path);
    const FileIdentity identity = reader.identity();
    GymData = {path, identity.known, identity.device, identity.inode};
    TrackData.clear();
    // Each conversion starts from a silent chip, so a log converts the same whatever came before.
    Channels = ChannelTable{};
    CurrentChannel = 0;
    try {
        const auto source = OpenSource([&reader](ByteView carry) { return reader.Next(carry); },
                                       reader.expectedSize(), {});
        TranslatePlain(*source, Channels, CurrentChannel, TrackData);
    } catch (const VorlaneError& error) {
        throw error.namingFile(path);
    } catch (const std::bad_alloc&) {
        // The window builds the whole track in memory.
        TrackData = Bytes();
        throw VorlaneError(ErrorCode::OutOfMemory, "not enough memory to convert this log", path);
    }
}

void WriteMidiFile(const std::string& path)
{
    CheckOutputPath(path);
    CheckNotInput({GymData.known, GymData.device, GymData.inode}, GymData.path, path);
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
