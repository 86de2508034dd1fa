#include "LogInfo.h"

#include "Pipeline.h"
#include "io/FileIO.h"
#include "formats/Formats.h"
#include "formats/vgm/VgmFile.h"
#include "formats/vgm/VgmSource.h"
#include "vorlane/Info.h"
#include "vorlane/MidiFile.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

namespace vorlane {

namespace {

constexpr std::uint64_t kFramesPerSecond = 60;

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

// A fault of a packed stream (3xx): what it unpacked is not the log's.
bool IsPackingProblem(const VorlaneError& error)
{
    return error.number() / 100 == static_cast<int>(ErrorCode::HeaderCutShort) / 100;
}

// A fault of reading the file itself (1xx): it can't be described.
bool IsReadingProblem(const VorlaneError& error)
{
    return error.number() / 100 == static_cast<int>(ErrorCode::InputNotFound) / 100;
}

// What the file that `raw` hands over holds, walked as a conversion walks it: the same source,
// the same translation, its events counted a piece at a time instead of written.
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
            [&raw, &info, first = true](ByteView carry) mutable {
                const ByteView piece = raw(carry);
                if (first) {
                    first = false;
                    info.gzipFile = piece.size() >= 2 && piece[0] == 0x1F && piece[1] == 0x8B;
                }
                return piece;
            },
            fileSize, options);
    } catch (const VorlaneError& error) {
        info.problem = error; // a header cut short: nothing of the file is known
        return info;
    }
    info.layoutKnown = true;
    if (const GymLog* layout = source->Layout()) info.log = *layout;
    info.commandsKnown = true;
    PlainWalk walked;
    try {
        TranslatePlainInPieces(*source, [&info](ByteView events) { CountEvents(events, info); },
                               walked);
    } catch (const VorlaneError& error) {
        info.problem = error; // the events before the failing command still count
        if (IsPackingProblem(error)) info.commandsKnown = false;
    }
    info.frames += walked.trailingFrames;
    info.commandBytes = static_cast<std::size_t>(walked.streamBytes);
    if (const auto* vgm = dynamic_cast<const VgmSource*>(source.get())) {
        info.vgm = true;
        info.vgmInfo = vgm->Info();
        info.song = vgm->Song();
        // A file refused for its chips has no writes to count.
        info.commandsKnown = info.vgmInfo.headerRead &&
                             !(info.problem && info.problem->code() == ErrorCode::VgmNoChips);
    }
    if (const GymLog* layout = source->Layout()) info.log.trailingBytes = layout->trailingBytes;
    return info;
}

const char* PackingName(GymPacking packing)
{
    return packing == GymPacking::Gzip ? "gzip" : "zlib";
}

std::string HexByte(unsigned value, const char* prefix)
{
    char text[8];
    std::snprintf(text, sizeof text, "%s%02X", prefix, value & 0xFF);
    return text;
}

} // namespace

LogInfo AnalyseLog(ByteView fileBytes)
{
    MemoryChunks chunks(fileBytes);
    return AnalyseChunks([&chunks](ByteView carry) { return chunks.Next(carry); },
                         fileBytes.size());
}

namespace {

// How many bytes the UTF-8 character at `at` takes, or 0 when the bytes there are not UTF-8 (a
// stray continuation byte, a character cut short, an overlong form, a surrogate, past U+10FFFF).
std::size_t Utf8Length(const std::string& text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    }
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
        return 0;
    }
    return length;
}

std::string Escaped(const std::string& text, bool quote)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\' || (quote && byte == '"')) {
            escaped += '\\';
            escaped += static_cast<char>(byte);
        } else if (byte == '\t') {
            escaped += "\\t";
        } else if (byte == '\n') {
            escaped += "\\n";
        } else if (byte == '\r') {
            escaped += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            escaped += HexByte(byte, "\\x");
        } else if (byte < 0x80) {
            escaped += static_cast<char>(byte);
        } else if (const std::size_t length = Utf8Length(text, i); length == 0) {
            escaped += HexByte(byte, "\\x");
        } else {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (byte == 0xC2 && next < 0xA0) {
                escaped += HexByte(next, "\\u00"); // U+0080-U+009F, the C1 controls
            } else {
                escaped.append(text, i, length);
            }
            i += length;
            continue;
        }
        ++i;
    }
    return escaped;
}

} // namespace

std::string EscapeText(const std::string& text)
{
    return Escaped(text, false);
}

std::string QuoteText(const std::string& text)
{
    return '"' + Escaped(text, true) + '"';
}

namespace {

// m:ss.cc, or h:mm:ss.cc from an hour on.
std::string FormatCentiseconds(std::uint64_t centiseconds)
{
    const std::uint64_t seconds = centiseconds / 100;
    const std::uint64_t minutes = seconds / 60;
    char text[64];
    if (minutes < 60) {
        std::snprintf(text, sizeof text, "%llu:%02llu.%02llu",
                      static_cast<unsigned long long>(minutes),
                      static_cast<unsigned long long>(seconds % 60),
                      static_cast<unsigned long long>(centiseconds % 100));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%02llu",
                      static_cast<unsigned long long>(minutes / 60),
                      static_cast<unsigned long long>(minutes % 60),
                      static_cast<unsigned long long>(seconds % 60),
                      static_cast<unsigned long long>(centiseconds % 100));
    }
    return text;
}

} // namespace

std::string FormatDuration(std::uint64_t frames)
{
    return FormatCentiseconds((frames * 100 + kFramesPerSecond / 2) / kFramesPerSecond);
}

namespace {

// A time counted in a VGM's samples.
std::string FormatSamples(std::uint64_t samples)
{
    return FormatCentiseconds((samples * 100 + kVgmSampleRate / 2) / kVgmSampleRate);
}

std::string Hz(double clock)
{
    return std::to_string(static_cast<std::uint64_t>(clock)) + " Hz";
}

// What --info tells of a VGM beside the counts every log has.
void DescribeVgm(const LogInfo& info, std::vector<std::string>& lines)
{
    const VgmInfo& vgm = info.vgmInfo;
    const VgmHeader& header = vgm.header;
    if (!vgm.headerRead) return;
    const std::uint64_t dataEnd = vgm.dataEnd != 0 ? vgm.dataEnd : info.fileSize;
    lines.push_back("header: VGM " + VgmVersionText(header.version) + ", data at byte " +
                    std::to_string(header.dataStart) + ", " +
                    std::to_string(dataEnd > header.dataStart ? dataEnd - header.dataStart : 0) +
                    " bytes of commands");
    std::string chips;
    const auto chip = [&chips](const std::string& name, double clock, bool dual) {
        chips += chips.empty() ? "" : ", ";
        chips += name + " at " + Hz(clock) + (dual ? ", two of them" : "");
    };
    if (header.fmClockHz != 0) chip("YM2612", header.fmClockHz, header.fmDual);
    if (header.psgClockHz != 0) chip("SN76489", header.psgClockHz, header.psgDual);
    if (!chips.empty()) lines.push_back("chips: " + chips);
    chips.clear();
    for (const VgmChip& other : header.otherChips) chip(other.name, other.clockHz, other.dual);
    if (!chips.empty()) lines.push_back("other chips: " + chips + " (not converted)");
    lines.push_back(header.rate == 0 ? std::string("rate: not given")
                                     : "rate: " + std::to_string(header.rate) + " frames a second");
    if (info.vgmInfo.tag) {
        const Gd3Tag& tag = *info.vgmInfo.tag;
        const auto pair = [&lines](const char* name, const std::string& english,
                                   const std::string& original) {
            lines.push_back(std::string(name) + ": " + QuoteText(english));
            if (!original.empty()) lines.push_back(std::string(name) + " (original): " + QuoteText(original));
        };
        pair("title", tag.trackEn(), tag.trackJp());
        pair("game", tag.gameEn(), tag.gameJp());
        pair("system", tag.systemEn(), tag.systemJp());
        pair("author", tag.authorEn(), tag.authorJp());
        lines.push_back("date: " + QuoteText(tag.date()));
        lines.push_back("ripper: " + QuoteText(tag.ripper()));
        lines.push_back("notes: " + QuoteText(tag.notes()));
    } else if (header.tagStart == 0) {
        lines.push_back("tag: none");
    }
    // The waits walked, where the walk went to the end; else what the header says.
    const std::uint64_t samples = info.problem ? header.totalSamples : vgm.samples;
    lines.push_back("duration: " + std::to_string(samples) + " samples (" + FormatSamples(samples) +
                    ")");
    if (info.song.loopFrame) {
        lines.push_back("loop: from frame " + std::to_string(*info.song.loopFrame) + " (" +
                        FormatDuration(*info.song.loopFrame) + "), " +
                        std::to_string(header.loopSamples) + " samples long (" +
                        FormatSamples(header.loopSamples) + ")");
    } else if (header.loopStart == 0) {
        lines.push_back("loop: none");
    }
    std::string skipped;
    for (const VgmSkipped& other : SkippedByChip(vgm)) {
        skipped += skipped.empty() ? "" : ", ";
        skipped += other.chip + ": " + std::to_string(other.commands);
    }
    if (vgm.dacStreamsElsewhere != 0) {
        skipped += skipped.empty() ? "" : ", ";
        skipped += "DAC streams to other chips: " + std::to_string(vgm.dacStreamsElsewhere);
    }
    if (vgm.blocksSkipped != 0) {
        skipped += skipped.empty() ? "" : ", ";
        skipped += "data blocks of other chips or packed: " + std::to_string(vgm.blocksSkipped);
    }
    if (!skipped.empty()) lines.push_back("skipped: " + skipped);
}

// The notes on a VGM's offsets and tag, after the counts.
void NoteVgm(const LogInfo& info, std::vector<std::string>& lines)
{
    const VgmInfo& vgm = info.vgmInfo;
    if (!vgm.headerRead) return;
    if (!vgm.endNote.empty()) lines.push_back("note: " + vgm.endNote);
    if (!info.problem && vgm.samples != vgm.header.totalSamples) {
        lines.push_back("note: the header says " + std::to_string(vgm.header.totalSamples) +
                        " samples in all, the waits add up to " + std::to_string(vgm.samples));
    }
    if (!info.problem && !vgm.endCommand) lines.push_back("note: the data has no end command (0x66)");
    if (!vgm.loopNote.empty()) lines.push_back("note: " + vgm.loopNote + ": no loop");
    if (!vgm.tagNote.empty()) lines.push_back("note: " + vgm.tagNote);
}

} // namespace

std::vector<std::string> DescribeLog(const LogInfo& info)
{
    std::vector<std::string> lines;
    const GymLog& log = info.log;
    // The log of a gzip file is what the file unpacks to.
    const std::size_t logSize =
        log.insideGzip ? log.commandOffset + info.commandBytes : info.fileSize;
    const std::size_t stored = logSize - log.commandOffset;
    if (log.insideGzip || info.gzipFile) {
        lines.push_back("file: packed with gzip, " + std::to_string(info.fileSize) + " bytes");
    }
    if (info.vgm) {
        DescribeVgm(info, lines);
    } else if (!info.layoutKnown) {
        lines.push_back("header: GYMX, cut short");
    } else if (!log.hasHeader) {
        lines.push_back("header: none, a bare log of " + std::to_string(logSize) + " bytes");
    } else if (log.packing == GymPacking::None) {
        lines.push_back("header: GYMX, commands not packed: " + std::to_string(stored) + " bytes");
    } else {
        lines.push_back("header: GYMX, commands packed with " +
                        std::string(PackingName(log.packing)) + ": " + std::to_string(stored) +
                        " bytes in the file, " + std::to_string(log.header.packedSize) +
                        " unpacked");
    }
    if (log.hasHeader) {
        const GymHeader& header = log.header;
        lines.push_back("title: " + QuoteText(header.title));
        lines.push_back("game: " + QuoteText(header.game));
        lines.push_back("copyright: " + QuoteText(header.copyright));
        lines.push_back("emulator: " + QuoteText(header.emulator));
        lines.push_back("dumper: " + QuoteText(header.dumper));
        lines.push_back("comment: " + QuoteText(header.comment));
        lines.push_back(header.loopStart == 0
                            ? std::string("loop start: none")
                            : "loop start: frame " + std::to_string(header.loopStart) + " (" +
                                  FormatDuration(header.loopStart) + ")");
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
    if (log.trailingBytes != 0) {
        lines.push_back("note: " + std::to_string(log.trailingBytes) +
                        " bytes after the end of the packed stream are ignored");
    }
    if (info.vgm) NoteVgm(info, lines);
    if (info.problem) lines.push_back("problem: " + FormatError(*info.problem));
    return lines;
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
