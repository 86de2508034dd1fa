// libFuzzer target over everything a log file goes through in memory: header detection,
// inflating, translation and file assembly. Any input must give a well-formed MIDI file or a
// VorlaneError; anything else (a crash, a sanitizer report, another exception, a malformed
// file) is a finding.

#include "Convert.h"
#include "Error.h"
#include "GymFile.h"
#include "MidiFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using vorlane::ByteView;

[[noreturn]] void Finding(const char* what, std::size_t at)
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

// What a strict MIDI reader would check: the fixed header, a track length that matches, events of
// the four kinds we write with data bytes below 0x80, delta-times of at most four bytes, and End
// of Track as the last event.
void CheckMidiFile(ByteView file)
{
    static constexpr std::uint8_t kHeader[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1,
                                               0,   30,  'M', 'T', 'r', 'k'};
    Require(file.size() >= vorlane::kHeaderSize + vorlane::kEndOfTrack.size(), "file too short");
    for (std::size_t i = 0; i < sizeof kHeader; ++i) Require(file[i] == kHeader[i], "bad header", i);
    Require(BigEndian32(&file[18]) == file.size() - vorlane::kHeaderSize, "track length field");

    std::size_t pos = vorlane::kHeaderSize;
    const auto byteAt = [&](std::size_t at) {
        Require(at < file.size(), "event runs past the end", at);
        return file[at];
    };
    for (;;) {
        int deltaBytes = 0;
        for (; byteAt(pos) & 0x80; ++pos) Require(++deltaBytes < 4, "delta-time longer than 4 bytes", pos);
        ++pos;
        const std::uint8_t status = byteAt(pos++);
        int dataBytes = 0;
        switch (status & 0xF0) {
        case 0x80: case 0x90: case 0xB0: dataBytes = 2; break;
        case 0xC0: dataBytes = 1; break;
        case 0xF0:
            Require(status == 0xFF && byteAt(pos) == 0x2F && byteAt(pos + 1) == 0x00,
                    "meta event other than End of Track", pos);
            Require(pos + 2 == file.size(), "bytes after End of Track", pos);
            return;
        default: Finding("not a status byte", pos - 1);
        }
        for (int i = 0; i < dataBytes; ++i, ++pos) Require(byteAt(pos) < 0x80, "data byte of 0x80 or more", pos);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const ByteView input(data, size);
    CheckOpenGymLog(input);
    try {
        CheckMidiFile(vorlane::ConvertLog(input));
    } catch (const vorlane::VorlaneError& error) {
        Require(!error.description().empty(), "error without a description");
    }
    return 0;
}
