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

namespace {

// The first bytes of a log, at least a header's worth where the log is that long: chunks may be
// smaller. Where they are gathered, `head` holds them.
ByteView FirstBytes(const NextChunk& next, Bytes& head)
{
    const ByteView first = next({});
    if (first.size() >= kGymHeaderSize || first.empty()) return first;
    head.assign(first.begin(), first.end());
    while (head.size() < kGymHeaderSize) {
        const ByteView more = next({});
        if (more.empty()) break;
        head.insert(head.end(), more.begin(), more.end());
    }
    return ByteView(head);
}

} // namespace

Bytes TranslateChunks(const NextChunk& next, std::uint64_t expectedSize)
{
    ChannelTable channels{};
    std::uint8_t currentChannel = 0;
    Bytes track;
    Bytes head;
    const ByteView first = FirstBytes(next, head);
    // A first piece shorter than a header is the whole log.
    const GymLog layout = ReadLogLayout(first);
    if (layout.packing != GymPacking::None) {
        // Packed commands are unpacked whole; such logs are small.
        Bytes whole(first.begin(), first.end());
        for (ByteView more = next({}); !more.empty(); more = next({})) {
            whole.insert(whole.end(), more.begin(), more.end());
        }
        TranslateLogBytes(whole, channels, currentChannel, track);
        AppendEndOfTrack(track);
        return track;
    }
    {
        const std::size_t offset = layout.commandOffset;
        CommandTranslator translator(channels, currentChannel, track, layout.Place(),
                                     expectedSize > offset ? expectedSize - offset : 0);
        try {
            ByteView piece = first.subspan(offset);
            for (;;) {
                const ByteView carry = piece.last(translator.Feed(piece));
                piece = next(carry);
                if (piece.size() == carry.size()) break;
            }
            translator.Finish(piece);
        } catch (const VorlaneError& error) {
            // Read whole, the log would have shown a fault of the input (a read error, too
            // long) before any of its commands; so it does here.
            if (error.file().empty()) {
                while (!next({}).empty()) {
                }
            }
            throw;
        }
    }
    AppendEndOfTrack(track);
    return track;
}

ConversionSummary ConvertFile(const std::string& input, const std::string& output,
                              std::size_t chunkSize)
{
    CheckOutputPath(output);
    CheckDistinctFiles(input, output);
    ChunkReader reader(input, chunkSize);
    Bytes track;
    try {
        track = TranslateChunks([&reader](ByteView carry) { return reader.Next(carry); },
                                reader.expectedSize());
    } catch (const VorlaneError& error) {
        throw error.namingFile(input);
    }
    try {
        // Header and track go out as two pieces, so the track is never copied.
        const auto header = HeaderBytes(MakeFileHeader(), MakeTrackHeader(track.size()));
        WriteFileAtomically(output, {ByteView(header), ByteView(track)});
    } catch (const VorlaneError& error) {
        throw error.namingFile(output);
    }
    return {static_cast<std::size_t>(reader.bytesRead()), kHeaderSize + track.size()};
}

} // namespace vorlane
