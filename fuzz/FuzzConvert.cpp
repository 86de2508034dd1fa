// libFuzzer target over everything a log file goes through in memory: header detection,
// inflating, translation, file assembly, and the --info report. Any input must give a well-formed
// MIDI file or a VorlaneError; anything else (a crash, a sanitizer report, another exception, a
// malformed file, a report that disagrees with the conversion) is a finding.

#include "vorlane/Convert.h"
#include "vorlane/Error.h"
#include "formats/gym/GymFile.h"
#include "LogInfo.h"
#include "support/MidiCheck.h"
#include "vorlane/MidiFile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using vorlane::ByteView;
using vorlane::fuzz::Require;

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
                 const std::optional<vorlane::ErrorCode>& failure, bool notALog)
{
    const vorlane::LogInfo info = vorlane::AnalyseLog(input);
    Require(info.fileSize == input.size(), "report gives another file size");
    if (failure) {
        Require(info.problem.has_value(), "report finds no problem where the conversion failed");
        Require(info.problem->code() == *failure, "report names another problem than the conversion");
    } else {
        // The one problem of a file that converts: it seemed no log, to both.
        Require(info.problem.has_value() == notALog, "report and conversion disagree on whether it is a log");
        Require(!info.problem || info.problem->code() == vorlane::ErrorCode::NotALog,
                "report finds a problem where the conversion succeeded");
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
    vorlane::ConversionResult result;
    try {
        const auto midi = vorlane::fuzz::CheckMidiFile(vorlane::ConvertBytes(input, {}, &result));
        Require(midi.format == 0 && midi.division == vorlane::kDivision, "plain file's format or division");
        converted = midi.events;
    } catch (const vorlane::VorlaneError& error) {
        Require(!error.description().empty(), "error without a description");
        failure = error.code();
    }
    CheckReport(input, converted, failure, result.notALog.has_value());
    return 0;
}
