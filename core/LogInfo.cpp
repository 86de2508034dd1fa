#include "LogInfo.h"

#include "Pipeline.h"
#include "io/Input.h"
#include "formats/Formats.h"
#include "text/Text.h"
#include "vorlane/Info.h"
#include "vorlane/MidiFile.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

namespace vorlane {

namespace {

// Counts the events of a piece of track as the translation writes them (a delta-time, then a
// channel event with its own status byte; pieces hold whole events), and the frames their
// delta-times pass.
void CountEvents(ByteView track, LogInfo& info)
{
    std::size_t pos = 0;
    while (pos < track.size()) {
        std::uint64_t delta = 0;
        while (pos < track.size() && (track[pos] & 0x80) != 0) delta = delta << 7 | (track[pos++] & 0x7F);
        if (pos >= track.size()) break;
        info.frames += delta << 7 | track[pos++];
        if (pos >= track.size()) break;
        const std::uint8_t status = track[pos++];
        const std::uint8_t kind = status & 0xF0;
        if (kind == kSystemStatus) { // the translation writes none; nothing after it can be counted
            ++info.events.other;
            break;
        }
        const std::size_t dataBytes = kind == kProgramChange || kind == kChannelPressure ? 1 : 2;
        if (pos + dataBytes > track.size()) break;
        if (kind == kNoteOn) {
            ++info.events.noteOn;
            ++info.keyOns[status & 0x0F]; // every key-on writes exactly one Note On
        } else if (kind == kNoteOff) {
            ++info.events.noteOff;
        } else if (kind == kProgramChange) {
            ++info.events.programChange;
        } else if (kind == kControlChange && track[pos] == kPanController) {
            ++info.events.pan;
        } else {
            ++info.events.other;
        }
        pos += dataBytes;
    }
}

// A fault of reading the file itself (1xx): it can't be described.
bool IsReadingProblem(const VorlaneError& error)
{
    return error.number() / 100 == static_cast<int>(ErrorCode::InputNotFound) / 100;
}

// What the file that `raw` hands over holds, walked as a conversion walks it: the same source,
// the same translation, its events counted a piece at a time instead of written.
WalkedFile Walked(const LogInfo& info)
{
    return {info.fileSize, info.commandBytes, info.problem ? &*info.problem : nullptr, &info.song};
}

LogInfo AnalyseChunks(NextChunk raw, std::uint64_t fileSize)
{
    LogInfo info;
    info.fileSize = static_cast<std::size_t>(fileSize);
    std::unique_ptr<ChipWriteSource> source;
    // As the plain conversion reads a file: 60 frames a second, without the DAC's samples,
    // which give no events.
    SourceOptions options;
    options.dacSamples = false;
    try {
        // Whether the file is packed whole with gzip, told by its first two bytes.
        source = OpenChipWrites(
            [&raw, &info, first = std::array<std::uint8_t, 2>{}, seen = std::size_t{0}](ByteView carry) mutable {
                const ByteView piece = raw(carry);
                // The first two bytes, however the pieces fall.
                for (std::size_t i = carry.size(); i < piece.size() && seen < 2; ++i) {
                    first[seen++] = piece[i];
                }
                info.gzipFile = seen == 2 && first[0] == 0x1F && first[1] == 0x8B;
                return piece;
            },
            fileSize, options);
    } catch (const VorlaneError& error) {
        info.problem = error; // a header cut short: nothing of the file is known
        return info;
    }
    info.layoutKnown = true;
    PlainWalk walked;
    try {
        TranslatePlainInPieces(*source, [&info](ByteView events) { CountEvents(events, info); },
                               walked);
    } catch (const VorlaneError& error) {
        info.problem = error; // the events before the failing command still count
    }
    info.frames += walked.trailingFrames;
    info.commandBytes = static_cast<std::size_t>(walked.streamBytes);
    info.song = source->Song();
    info.facts = source->Facts();
    info.commandsKnown = info.facts->WritesCounted(Walked(info));
    if (!info.problem && info.facts->TakesAnyBytes())
        info.problem = NotALogProblem(walked.streamBytes, walked.skippedBytes);
    return info;
}

} // namespace

LogInfo AnalyseLog(ByteView fileBytes)
{
    MemoryChunks chunks(fileBytes);
    return AnalyseChunks([&chunks](ByteView carry) { return chunks.Next(carry); },
                         fileBytes.size());
}

std::vector<std::string> DescribeLog(const LogInfo& info)
{
    std::vector<std::string> lines;
    const WalkedFile walked = Walked(info);
    if (info.gzipFile) {
        lines.push_back("file: packed with gzip, " + std::to_string(info.fileSize) + " bytes");
    }
    if (info.facts) {
        info.facts->DescribeLayout(walked, lines);
    } else if (!info.layoutKnown) {
        // Only a GYMX header can be found wanting before the walk begins.
        lines.push_back("header: GYMX, cut short");
    }
    if (info.commandsKnown) {
        lines.push_back("frames: " + std::to_string(info.frames) + " (" +
                        FormatDuration(info.frames) + " at 60 frames a second)");
        std::uint64_t keyOns = 0;
        std::string byChannel;
        for (std::size_t channel = 0; channel < info.keyOns.size(); ++channel) {
            if (info.keyOns[channel] == 0) continue;
            keyOns += info.keyOns[channel];
            byChannel += byChannel.empty() ? " (" : ", ";
            byChannel += "channel " + std::to_string(channel + 1) + ": " +
                         std::to_string(info.keyOns[channel]);
        }
        lines.push_back("key-ons: " + std::to_string(keyOns) + byChannel + (keyOns ? ")" : ""));
        const EventCounts& events = info.events;
        std::string counts = "events: " + std::to_string(events.Total()) + " (" +
                             std::to_string(events.noteOn) + " Note On, " +
                             std::to_string(events.noteOff) + " Note Off, " +
                             std::to_string(events.programChange) + " Program Change, " +
                             std::to_string(events.pan) + " Pan";
        if (events.other != 0) counts += ", " + std::to_string(events.other) + " other";
        lines.push_back(counts + ")");
    }
    if (info.facts) info.facts->DescribeNotes(walked, lines);
    if (info.problem) lines.push_back("problem: " + FormatError(*info.problem));
    return lines;
}

std::string EscapeText(const std::string& text)
{
    return EscapeForTerminal(text);
}

FileReport DescribeFile(const std::string& path)
{
    try {
        ChunkReader reader(path);
        std::uint64_t read = 0;
        LogInfo info = AnalyseChunks(
            [&reader, &read](ByteView carry) {
                const ByteView piece = reader.Next(carry);
                read += piece.size() - carry.size();
                return piece;
            },
            reader.expectedSize());
        if (info.problem && IsReadingProblem(*info.problem)) throw info.problem->namingFile(path);
        // A pipe's size is known once it has been read.
        info.fileSize = static_cast<std::size_t>(std::max<std::uint64_t>(info.fileSize, read));
        return {DescribeLog(info), info.problem};
    } catch (const std::bad_alloc&) {
        throw VorlaneError(ErrorCode::OutOfMemory, "not enough memory to read this log", path);
    }
}

} // namespace vorlane
