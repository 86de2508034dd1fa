#include "vorlane/basVorlane.h"

#include "Pipeline.h"
#include "basVorlaneState.h"
#include "io/Input.h"
#include "io/Output.h"
#include "midi/MidiWriter.h"

#include <atomic>
#include <new>

namespace vorlane {

SpillingBytes TrackData;
GymInput GymData;
std::uint8_t CurrentChannel = 0;
ChannelTable Channels{};
MidiFileHeader FileHeader;
MidiTrackHeader TrackHeader;

namespace {

std::atomic<bool> stopAsked{false};

// Looked at between pieces of the input and of the track: a request is answered once.
void StopIfAsked()
{
    if (stopAsked.exchange(false)) throw ConversionStopped();
}

} // namespace

void StopConversion()
{
    stopAsked = true;
}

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
        const auto source = OpenSource(
            [&reader](ByteView carry) {
                StopIfAsked();
                return reader.Next(carry);
            },
            reader.expectedSize(), {});
        // The walk of the command line, which ends as soon as the track passes what a MIDI file
        // holds; the track goes to TrackData as it is made.
        PlainWalk walked;
        TranslatePlainInPieces(
            *source,
            [](ByteView events) {
                StopIfAsked();
                TrackData.Append(events);
            },
            walked, Channels, CurrentChannel);
    } catch (const VorlaneError& error) {
        throw error.namingFile(path);
    } catch (const std::bad_alloc&) {
        TrackData.clear();
        throw VorlaneError(ErrorCode::OutOfMemory, "not enough memory to convert this log", path);
    } catch (const ConversionStopped&) {
        TrackData.clear();
        throw;
    }
}

void WriteMidiFile(const std::string& path)
{
    const OutputTarget target = FindOutput(path);
    CheckNotInput({GymData.known, GymData.device, GymData.inode}, GymData.path, target);
    TrackData.Append(kEndOfTrack);
    try {
        // The records the module keeps, of the numbers the writer's one plain header is made of.
        TrackHeader = MakeTrackHeader(TrackData.size());
        FileHeader = MakeFileHeader();
        OutputFile file(target);
        file.Write(PlainHeaderBytes(TrackData.size()));
        TrackData.ForEachPiece([&file](ByteView piece) {
            StopIfAsked();
            file.Write(piece);
        });
        file.Commit();
    } catch (const VorlaneError& error) {
        throw error.namingFile(path);
    }
}

} // namespace vorlane
