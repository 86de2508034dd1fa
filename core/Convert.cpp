#include "Pipeline.h"

#include "faithful/Faithful.h"
#include "io/Input.h"
#include "io/Output.h"
#include "midi/MidiWriter.h"
#include "plain/Translate.h"
#include "formats/Formats.h"
#include "formats/gym/GymFile.h"
#include "stream/FormatFacts.h"
#include "vorlane/Error.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace vorlane {

namespace {

// The faithful file: the listener hears the pieces as they come; the clocks and frame rate are
// the file's own (once its first piece is read) unless the options set them. The file goes to
// `put` in pieces.
void ConvertFaithfully(ChipWriteSource& source, ByteView first, const ConversionOptions& options,
                       TempoGrid& tempo, const std::function<void(ByteView)>& put,
                       PlainWalk* walked = nullptr)
{
    // Below this a second thread costs about what it saves.
    constexpr std::uint64_t kSecondThreadBytes = std::uint64_t{4} << 20;
    const SongInfo& song = source.Song();
    const FaithfulOptions resolved =
        ResolveOptions(options.faithfulOptions, song.fmClockHz, song.psgClockHz, song.frameRate);
    FaithfulListener listener(resolved, source.Place(),
                              options.secondThread && source.ExpectedBytes() >= kSecondThreadBytes);
    WalkPieces(source, first, listener, [] {});
    if (walked != nullptr) {
        walked->streamBytes = listener.StreamBytes();
        walked->skippedBytes = listener.SkippedBytes();
    }
    WriteFaithfulFile(listener, source.Song(), resolved, put, &tempo);
}

// The largest track a track chunk's 32-bit length holds, End of Track included.
constexpr std::uint64_t kMaxTrackBytes = std::numeric_limits<std::uint32_t>::max();

// A CommandTranslator that counts the bytes of the stream it walks: each piece begins with what
// the one before cut short.
class CountingWalk {
public:
    CountingWalk(CommandTranslator& translator, std::uint64_t& bytes)
        : translator_(translator), bytes_(bytes)
    {
    }
    std::size_t Feed(ByteView piece)
    {
        bytes_ += piece.size() - carry_;
        carry_ = translator_.Feed(piece);
        return carry_;
    }
    void Finish(ByteView piece)
    {
        bytes_ += piece.size() - carry_;
        carry_ = 0;
        translator_.Finish(piece);
    }

private:
    CommandTranslator& translator_;
    std::uint64_t& bytes_;
    std::size_t carry_ = 0;
};

void TranslateFrom(ChipWriteSource& source, ByteView first, ChannelTable& channels,
                   std::uint8_t& currentChannel, Bytes& track, PlainWalk* walked = nullptr)
{
    CommandTranslator translator(channels, currentChannel, track, source.Place(),
                                 source.ExpectedBytes());
    std::uint64_t streamBytes = 0;
    CountingWalk walk(translator, streamBytes);
    WalkPieces(source, first, walk, [] {});
    if (walked != nullptr) {
        walked->streamBytes = streamBytes;
        walked->skippedBytes = translator.skippedBytes();
    }
}

// NotALog for a file of a format without a mark (a bare .gym log) that `walked` shows to be no
// log; the other formats are recognised by their marks.
std::optional<VorlaneError> NoticeNotALog(const ChipWriteSource& source, const PlainWalk& walked)
{
    const std::shared_ptr<const FormatFacts> facts = source.Facts();
    if (facts == nullptr || !facts->TakesAnyBytes()) return std::nullopt;
    return NotALogProblem(walked.streamBytes, walked.skippedBytes);
}

// The plain file into `file` as the track is made: room for the headers first, filled in once
// the track's length is known.
void WritePlain(ChipWriteSource& source, OutputFile& file, PlainWalk& walked,
                ConversionResult& result)
{
    const std::array<std::uint8_t, kHeaderSize> room{};
    file.Write(room);
    TranslatePlainInPieces(source, [&file](ByteView events) { file.Write(events); }, walked);
    file.Write(kEndOfTrack);
    const auto header = PlainHeaderBytes(walked.trackBytes + kEndOfTrack.size());
    file.WriteAt(0, header);
    result.outputBytes = file.size();
}

ConversionResult ConvertInto(const std::string& input, const std::string& output,
                             const ConversionOptions& options)
{
    // The output is looked at before the input is opened, and its temporary file made before the
    // log is walked, so that an output that can't be written is known before a long log is read.
    const OutputTarget target = FindOutput(output);
    ChunkReader reader(input, options.chunkBytes);
    CheckNotInput(reader.identity(), input, target);
    OutputFile file(target);
    ConversionResult result;
    try {
        const auto source = OpenSource(
            [&reader, &options](ByteView carry) {
                const std::uint64_t before = reader.bytesRead();
                const ByteView piece = reader.Next(carry);
                if (options.onRead) options.onRead(reader.bytesRead() - before);
                return piece;
            },
            reader.expectedSize(), options);
        PlainWalk walked;
        if (options.faithful) {
            ConvertFaithfully(*source, source->Next({}), options, result.tempo,
                              [&file](ByteView piece) { file.Write(piece); }, &walked);
            result.outputBytes = file.size();
        } else {
            WritePlain(*source, file, walked, result);
        }
        if (auto problem = NoticeNotALog(*source, walked)) result.notALog = problem->withFile(input);
    } catch (const VorlaneError& error) {
        throw error.namingFile(input); // the output's own errors name it already
    }
    result.inputBytes = reader.bytesRead();
    file.Commit();
    return result;
}

} // namespace

std::optional<VorlaneError> NotALogProblem(std::uint64_t streamBytes, std::uint64_t skippedBytes)
{
    if (streamBytes == 0)
        return VorlaneError(ErrorCode::NotALog, "seems not to be a log: it holds no command of one");
    if (skippedBytes * 2 <= streamBytes) return std::nullopt;
    return VorlaneError(ErrorCode::NotALog,
                        "seems not to be a log: " + std::to_string(skippedBytes) + " of the " +
                            std::to_string(streamBytes) + " bytes read as commands (" +
                            std::to_string(skippedBytes * 100 / streamBytes) +
                            "%) are no command of one");
}

void TranslatePlainInPieces(ChipWriteSource& source, const std::function<void(ByteView)>& take,
                            PlainWalk& walked)
{
    ChannelTable channels{};
    std::uint8_t currentChannel = 0;
    TranslatePlainInPieces(source, take, walked, channels, currentChannel);
}

void TranslatePlainInPieces(ChipWriteSource& source, const std::function<void(ByteView)>& take,
                            PlainWalk& walked, ChannelTable& channels, std::uint8_t& currentChannel)
{
    Bytes events;
    // No growth ahead of the events: they go before they add up.
    CommandTranslator translator(channels, currentChannel, events, source.Place(), 0);
    bool taking = false;
    const auto handOver = [&] {
        const ByteView made = translator.Events();
        walked.trailingFrames = translator.pendingFrames();
        walked.skippedBytes = translator.skippedBytes();
        if (made.empty()) return;
        taking = true;
        take(made);
        taking = false;
        walked.trackBytes += made.size();
        translator.DropEvents();
    };
    const auto afterPiece = [&] {
        const std::uint64_t made = translator.Events().size();
        if (walked.trackBytes + made + kEndOfTrack.size() > kMaxTrackBytes) {
            handOver();
            const StreamPlace place = source.Place();
            throw VorlaneError(ErrorCode::TrackTooLong,
                               "the track would be longer than a MIDI file can hold (" +
                                   std::to_string(kMaxTrackBytes) + " bytes) from byte " +
                                   std::to_string(place.base + walked.streamBytes) + place.where +
                                   " on");
        }
        if (made >= kTrackPieceBytes) handOver();
    };
    CountingWalk walk(translator, walked.streamBytes);
    try {
        WalkPieces(source, source.Next({}), walk, afterPiece);
    } catch (const VorlaneError&) {
        if (!taking) {
            try {
                handOver();
            } catch (const VorlaneError&) {
                // The log's fault is the one to report.
            }
        }
        throw;
    }
    handOver();
    walked.trailingFrames = translator.pendingFrames();
}

std::unique_ptr<ChipWriteSource> OpenSource(NextChunk raw, std::uint64_t expectedSize,
                                            const ConversionOptions& options)
{
    SourceOptions sourceOptions;
    sourceOptions.chunkBytes = options.chunkBytes;
    sourceOptions.frameRate = options.faithful ? options.faithfulOptions.frameRate : kNtscFrameRate;
    sourceOptions.dacSamples = options.faithful;
    return OpenChipWrites(std::move(raw), expectedSize, sourceOptions);
}

void TranslatePlain(ChipWriteSource& source, ChannelTable& channels, std::uint8_t& currentChannel,
                    Bytes& track)
{
    TranslateFrom(source, source.Next({}), channels, currentChannel, track);
}

Bytes ConvertLogFaithful(ByteView fileBytes, const FaithfulOptions& options, TempoGrid* tempoUsed)
{
    const GymLog log = OpenGymLog(fileBytes);
    const SongInfo song = SongOf(log);
    return ConvertCommandsFaithful(log.Commands(fileBytes), log.hasHeader ? &song : nullptr,
                                   options, log.Place(), tempoUsed);
}

Bytes ConvertSource(ChipWriteSource& source, const ConversionOptions& options,
                    ConversionResult& result)
{
    Bytes file;
    PlainWalk walked;
    if (options.faithful) {
        ConvertFaithfully(source, source.Next({}), options, result.tempo,
                          [&file](ByteView piece) { file.insert(file.end(), piece.begin(), piece.end()); },
                          &walked);
    } else {
        // The track goes right behind room for the headers, so that it is never copied.
        file.resize(kHeaderSize);
        ChannelTable channels{};
        std::uint8_t currentChannel = 0;
        TranslateFrom(source, source.Next({}), channels, currentChannel, file, &walked);
        AppendEndOfTrack(file);
        const auto header = PlainHeaderBytes(file.size() - kHeaderSize);
        std::copy(header.begin(), header.end(), file.begin());
    }
    result.outputBytes = file.size();
    result.notALog = NoticeNotALog(source, walked);
    return file;
}

ConversionResult ConvertFile(const std::string& input, const std::string& output,
                             const ConversionOptions& options)
{
    try {
        return ConvertInto(input, output, options);
    } catch (const std::bad_alloc&) {
        throw VorlaneError(ErrorCode::OutOfMemory, "not enough memory to convert this log", input);
    }
}

void SetUnnamedTemporaryFiles(bool allowed)
{
    AllowUnnamedTemporaryFiles(allowed);
}

Bytes ConvertBytes(ByteView fileBytes, const ConversionOptions& options, ConversionResult* result)
{
    MemoryChunks chunks(fileBytes, options.chunkBytes);
    const auto source = OpenSource([&chunks](ByteView carry) { return chunks.Next(carry); },
                                   fileBytes.size(), options);
    ConversionResult converted;
    Bytes file = ConvertSource(*source, options, converted);
    converted.inputBytes = fileBytes.size();
    if (result != nullptr) *result = converted;
    return file;
}

Bytes ConvertLog(ByteView fileBytes)
{
    return ConvertBytes(fileBytes);
}

} // namespace vorlane
