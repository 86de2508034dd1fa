// libFuzzer target over everything a log file goes through in memory: header detection,
// inflating, translation, file assembly, and the --info report. Any input must give a well-formed
// MIDI file or a VorlaneError; anything else (a crash, a sanitizer report, another exception, a
// malformed file, a report that disagrees with the conversion) is a finding.

#include "Convert.h"
#include "Error.h"
#include "GymFile.h"
#include "GymInfo.h"
#include "MidiFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using vorlane::ByteView;

[[noreturn]] void Finding(const char* what, std::size_t at = 0)
{
    std::fprintf(stderr, "vorlane fuzz: %s (byte %zu)\n", what, at);
    std::abort();
}

void Require(bool ok, const char* what, std::size_t at = 0)
{
    if (!ok) Finding(what, at);
}

std::uint32_t BigEndian32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// What a strict MIDI reader would check: the fixed header, a track length that matches, channel
// events with data bytes below 0x80, delta-times of at most four bytes, and End of Track as the
// last event. Returns the events by kind.
vorlane::EventCounts CheckMidiFile(ByteView file)
{
    using namespace vorlane;
    static constexpr std::uint8_t kHeader[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1,
                                               0,   kDivision, 'M', 'T', 'r', 'k'};
    Require(file.size() >= kHeaderSize + kEndOfTrack.size(), "file too short");
    for (std::size_t i = 0; i < sizeof kHeader; ++i) Require(file[i] == kHeader[i], "bad header", i);
    Require(BigEndian32(&file[18]) == file.size() - kHeaderSize, "track length field");

    EventCounts counts;
    std::size_t pos = kHeaderSize;
    const auto byteAt = [&](std::size_t at) {
        Require(at < file.size(), "event runs past the end", at);
        return file[at];
    };
    for (;;) {
        int deltaBytes = 0;
        for (; byteAt(pos) & 0x80; ++pos) Require(++deltaBytes < 4, "delta-time longer than 4 bytes", pos);
        ++pos;
        const std::uint8_t status = byteAt(pos);
        const std::uint8_t kind = status & 0xF0;
        Require(kind >= kNoteOff, "not a status byte", pos);
        if (kind == kSystemStatus) {
            for (std::size_t i = 1; i < kEndOfTrack.size(); ++i)
                Require(byteAt(pos + i - 1) == kEndOfTrack[i], "system event other than End of Track", pos);
            Require(pos + kEndOfTrack.size() - 1 == file.size(), "bytes after End of Track", pos);
            return counts;
        }
        const std::size_t dataBytes = kind == kProgramChange || kind == kChannelPressure ? 1 : 2;
        for (std::size_t i = 1; i <= dataBytes; ++i)
            Require(byteAt(pos + i) < 0x80, "data byte of 0x80 or more", pos + i);
        if (kind == kNoteOn) ++counts.noteOn;
        else if (kind == kNoteOff) ++counts.noteOff;
        else if (kind == kProgramChange) ++counts.programChange;
        else if (kind == kControlChange && file[pos + 1] == kPanController) ++counts.pan;
        else ++counts.other;
        pos += 1 + dataBytes;
    }
}

// The reader of the file's layout on its own: the command stream lies within the file, or is the
// inflated stream of exactly the declared size.
void CheckOpenGymLog(ByteView input)
{
    vorlane::GymLog log;
    try {
        log = vorlane::OpenGymLog(input);
    } catch (const vorlane::VorlaneError& error) {
        Require(!error.description().empty(), "error without a description");
        return;
    }
    const ByteView commands = log.Commands(input);
    if (log.header.packedSize != 0) {
        Require(log.hasHeader, "packed without a header");
        Require(commands.size() == log.header.packedSize, "inflated size differs from declared");
    } else {
        Require(log.commandOffset <= input.size(), "commands start past the end");
        Require(commands.data() == input.data() + log.commandOffset &&
                    commands.size() == input.size() - log.commandOffset,
                "commands of an unpacked log are not the rest of the file");
    }
}

// True when `text` is UTF-8 without control characters (C0, DEL, C1), as the report promises.
bool IsPrintableUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F) return false;
            ++i;
            continue;
        }
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        if (length == 0 || lead > 0xF4 || i + length > text.size()) return false;
        std::uint32_t code = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return false;
        if (code < 0xA0) return false; // C1 controls
        i += length;
    }
    return true;
}

// The report (--info) walks the same file: it agrees with the conversion on whether and how it
// fails, on the events written, and its lines are printable.
void CheckReport(ByteView input, const std::optional<vorlane::EventCounts>& converted,
                 const std::optional<vorlane::ErrorCode>& failure)
{
    const vorlane::LogInfo info = vorlane::AnalyseLog(input);
    Require(info.fileSize == input.size(), "report gives another file size");
    if (failure) {
        Require(info.problem.has_value(), "report finds no problem where the conversion failed");
        Require(info.problem->code() == *failure, "report names another problem than the conversion");
    } else {
        Require(!info.problem, "report finds a problem where the conversion succeeded");
        Require(info.events.noteOn == converted->noteOn && info.events.noteOff == converted->noteOff &&
                    info.events.programChange == converted->programChange &&
                    info.events.pan == converted->pan && info.events.other == converted->other,
                "report counts other events than the file holds");
    }
    for (const std::string& line : vorlane::DescribeLog(info))
        Require(IsPrintableUtf8(line), "report line not printable UTF-8");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const ByteView input(data, size);
    CheckOpenGymLog(input);
    std::optional<vorlane::EventCounts> converted;
    std::optional<vorlane::ErrorCode> failure;
    try {
        converted = CheckMidiFile(vorlane::ConvertLog(input));
    } catch (const vorlane::VorlaneError& error) {
        Require(!error.description().empty(), "error without a description");
        failure = error.code();
    }
    CheckReport(input, converted, failure);
    return 0;
}
