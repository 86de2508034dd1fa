#pragma once

#include "Bytes.h"
#include "Translate.h"

#include <cstddef>
#include <cstdint>

namespace vorlane {

// Command bytes of a log's command stream.
constexpr std::uint8_t kCmdFrame = 0x00;      // end of a frame
constexpr std::uint8_t kCmdWritePort0 = 0x01; // register, data: YM2612 port 0
constexpr std::uint8_t kCmdWritePort1 = 0x02; // register, data: YM2612 port 1
constexpr std::uint8_t kCmdPsgWrite = 0x03;   // data: SN76489

// Throws LogCutShort for `command` at byte `position` of the stream (named as `place` says),
// whose operands the stream lacks.
[[noreturn]] void ThrowLogCutShort(std::uint8_t command, std::size_t position, StreamPlace place);

// Walks a command stream: onFrame() at each frame end, onWrite(port, reg, data) for each
// YM2612 write, onPsg(data) for each SN76489 write; unknown command bytes are skipped alone.
// Throws LogCutShort (without a file name) for a stream cut inside a command.
template <typename OnFrame, typename OnWrite, typename OnPsg>
void WalkLogCommands(ByteView commands, StreamPlace place, OnFrame&& onFrame, OnWrite&& onWrite,
                     OnPsg&& onPsg)
{
    const std::uint8_t* const data = commands.data();
    const std::size_t size = commands.size();
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t command = data[pos];
        switch (command) {
        case kCmdFrame:
            onFrame();
            ++pos;
            break;
        case kCmdWritePort0:
        case kCmdWritePort1:
            if (size - pos < 3) ThrowLogCutShort(command, pos, place);
            onWrite(static_cast<std::uint8_t>(command - kCmdWritePort0), data[pos + 1],
                    data[pos + 2]);
            pos += 3;
            break;
        case kCmdPsgWrite:
            if (size - pos < 2) ThrowLogCutShort(command, pos, place);
            onPsg(data[pos + 1]);
            pos += 2;
            break;
        default:
            ++pos;
            break;
        }
    }
}

// The frames of a command stream: its 0x00 commands, operand bytes apart. A command cut short at
// the end counts nothing.
std::uint64_t CountFrames(ByteView commands);

} // namespace vorlane
