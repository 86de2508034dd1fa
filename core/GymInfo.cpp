/*
 * Examines a log and describes it in lines of text. AnalyseLog reads the layout, unpacks and
 * translates the commands, then counts the events in the resulting track; a VorlaneError on the
 * way is stored in the result instead of thrown, beside whatever was learnt before it. DescribeLog
 * turns that result into lines and relies on layoutKnown and commandsKnown to tell what was never
 * reached from what is really zero.
 */
#include "GymInfo.h"

#include "LogCommands.h"
#include "MidiFile.h"
#include "Translate.h"

#include <cstdio>

namespace vorlane {

namespace {

constexpr std::uint64_t kFramesPerSecond = 60;

// Counts the events of a track as the translation writes them: a delta-time, then a channel
// event with its own status byte.
void CountEvents(ByteView track, LogInfo& info)
{
    // For example, 81 00 90 3C 40 is one event: 81 continues the delta-time, 00 ends it, 90 is the
    // status of a Note On and two data bytes follow, leaving `pos` at 5.
    std::size_t pos = 0;
    while (pos < track.size()) {
        while (pos < track.size() && (track[pos] & 0x80) != 0) ++pos; // delta-time
        // Steps over the delta-time's last byte, the one with the top bit clear. A track that ends
        // here has no event left to count.
        if (++pos >= track.size()) break;
        const std::uint8_t status = track[pos++];
        const std::uint8_t kind = status & 0xF0;
        if (kind == kSystemStatus) { // the translation writes none; nothing after it can be counted
            ++info.events.other;
            break;
        }
        const std::size_t dataBytes = kind == kProgramChange || kind == kChannelPressure ? 1 : 2;
        // An event whose data is cut off isn't counted. This check also has to come before the
        // controller number is read from track[pos] below.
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

// Meant for packed logs only, as anything but Gzip reads as zlib; DescribeLog deals with unpacked
// commands before it calls this.
const char* PackingName(GymPacking packing)
{
    return packing == GymPacking::Gzip ? "gzip" : "zlib";
}

// The longest prefix in use has four characters, so with two digits and the terminator it takes 7
// of the 8 bytes. The mask keeps the number to two digits.
std::string HexByte(unsigned value, const char* prefix)
{
    char text[8];
    std::snprintf(text, sizeof text, "%s%02X", prefix, value & 0xFF);
    return text;
}

} // namespace

LogInfo AnalyseLog(ByteView fileBytes)
{
    LogInfo info;
    info.fileSize = fileBytes.size();
    try {
        info.log = ReadLogLayout(fileBytes);
        // Set between the two steps on purpose: if unpacking fails, the header already read can
        // still be described, while a failed layout leaves the default log in place.
        info.layoutKnown = true;
        InflateCommands(info.log, fileBytes);
    } catch (const VorlaneError& error) {
        info.problem = error;
        return info;
    }
    // May be a view into info.log.inflated, so that buffer must stay until the translation is
    // done.
    const ByteView commands = info.log.Commands(fileBytes);
    info.commandsKnown = true;
    info.commandBytes = commands.size();
    // Counted before translating, so the frames are known even when a command then fails.
    info.frames = CountFrames(commands);
    ChannelTable channels{};
    std::uint8_t currentChannel = 0;
    Bytes track;
    try {
        TranslateCommands(commands, channels, currentChannel, track, info.log.Place());
    } catch (const VorlaneError& error) {
        info.problem = error; // the events before the failing command still count
    }
    CountEvents(track, info);
    info.log.inflated = Bytes(); // only the counts are kept
    return info;
}

std::string QuoteText(const std::string& text)
{
    std::string quoted = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // 0 at the end of the text keeps the lookahead in bounds, and a final 0xC2 is then copied
        // as it is.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        if (byte == '\\' || byte == '"') {
            quoted += '\\';
            quoted += static_cast<char>(byte);
        } else if (byte == '\t') {
            quoted += "\\t";
        } else if (byte == '\n') {
            quoted += "\\n";
        } else if (byte == '\r') {
            quoted += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            quoted += HexByte(byte, "\\x");
        } else if (byte == 0xC2 && next >= 0x80 && next < 0xA0) { // U+0080-U+009F
            quoted += HexByte(next, "\\u00");
            ++i;
        } else {
            quoted += static_cast<char>(byte);
        }
    }
    quoted += '"';
    return quoted;
}

// Rounds once, to the nearest hundredth, and splits the result afterwards, so the parts agree. 100
// frames give (10000 + 30) / 60 = 167 hundredths, shown as 0:01.67; 216000 frames reach the hour
// form as 1:00:00.00.
std::string FormatDuration(std::uint64_t frames)
{
    const std::uint64_t centiseconds = (frames * 100 + kFramesPerSecond / 2) / kFramesPerSecond;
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

std::vector<std::string> DescribeLog(const LogInfo& info)
{
    std::vector<std::string> lines;
    const GymLog& log = info.log;
    // Can't wrap below zero: commandOffset is 0 unless the file was found long enough for the
    // whole header. Bytes after the packed stream are included.
    const std::size_t stored = info.fileSize - log.commandOffset;
    // Must be tested first: after a cut-short header the log is still the default one, whose
    // hasHeader is false, and it would pass for a bare log.
    if (!info.layoutKnown) {
        lines.push_back("header: GYMX, cut short");
    } else if (!log.hasHeader) {
        lines.push_back("header: none, a bare log of " + std::to_string(info.fileSize) + " bytes");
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
    // Left out when unpacking failed, rather than shown as zeros. After a failed translation the
    // events cover only the commands before the failure.
    if (info.commandsKnown) {
        lines.push_back("frames: " + std::to_string(info.frames) + " (" +
                        FormatDuration(info.frames) + " at 60 frames a second)");
        std::uint64_t keyOns = 0;
        std::string byChannel;
        for (std::size_t channel = 0; channel < info.keyOns.size(); ++channel) {
            if (info.keyOns[channel] == 0) continue;
            keyOns += info.keyOns[channel];
            // The first channel with key-ons opens the bracket, and it is closed below only if
            // there was one. Counts of 5 and 3 at indexes 0 and 2 give "key-ons: 8 (channel 1: 5,
            // channel 3: 3)"; none at all gives "key-ons: 0".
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
    if (info.problem) lines.push_back("problem: " + FormatError(*info.problem));
    return lines;
}

} // namespace vorlane
