#pragma once

#include "chips/Ym2612.h"
#include "stream/DacRuns.h"
#include "vorlane/Bytes.h"
#include "stream/StreamPlace.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>


namespace vorlane {

// Command bytes of a log's command stream.
constexpr std::uint8_t kCmdFrame = 0x00;      // end of a frame
constexpr std::uint8_t kCmdWritePort0 = 0x01; // register, data: YM2612 port 0
constexpr std::uint8_t kCmdWritePort1 = 0x02; // register, data: YM2612 port 1
constexpr std::uint8_t kCmdPsgWrite = 0x03;   // data: SN76489

// Throws LogCutShort for `command` at byte `position` of the stream (named as `place` says),
// whose operands the stream lacks.
[[noreturn]] void ThrowLogCutShort(std::uint8_t command, std::size_t position, StreamPlace place);

// Walks one piece of a command stream that arrives in pieces and tells `handler` what it does:
//   handler.Frames(n)              n frame ends in a row (n >= 1)
//   handler.Write(port, reg, data) a YM2612 write, other than a DAC sample
//   handler.DacSamples(at, count)  `count` port-0 writes to 0x2A in a row, sample i at at[3 * i]
//   handler.Psg(data)              an SN76489 write
// Runs are told at once because they are most of a log: silences, and the sample bursts that
// fill captures. A run cut by the piece's end is told in two parts. Unknown command bytes are
// skipped alone, each told to handler.Unknown() where the handler has one. Returns how many
// bytes at the piece's end (at most 2) begin a command it cuts short; they come again in front
// of the next piece. In the `last` piece such a command throws
// LogCutShort (without a file name) at `position` (where the piece begins in the stream) plus
// its offset, named as `place` says.
template <typename Handler>
std::size_t WalkLogPiece(ByteView piece, bool last, std::size_t position, StreamPlace place,
                         Handler& handler)
{
    const std::uint8_t* const begin = piece.data();
    const std::uint8_t* const end = begin + piece.size();
    const std::uint8_t* at = begin;
    while (at < end) {
        const std::uint8_t command = *at;
        switch (command) {
        case kCmdFrame: {
            const std::uint8_t* run = at + 1;
            // Eight frame bytes at a time through long silences.
            std::uint64_t word = 0;
            while (end - run >= 8 && (std::memcpy(&word, run, 8), word == 0)) run += 8;
            while (run < end && *run == kCmdFrame) ++run;
            handler.Frames(static_cast<std::size_t>(run - at));
            at = run;
            break;
        }
        case kCmdWritePort0:
        case kCmdWritePort1:
            if (end - at < 3) {
                if (last) ThrowLogCutShort(command, position + static_cast<std::size_t>(at - begin), place);
                return static_cast<std::size_t>(end - at);
            }
            // One test for both: the port of a random write is hard to foresee.
            if (((command ^ kCmdWritePort0) | (at[1] ^ ym2612::kRegDacSample)) == 0) {
                const std::uint8_t* run = SkipDacSamples(at + 3, end);
                handler.DacSamples(at + 2, static_cast<std::size_t>(run - at) / 3);
                at = run;
                break;
            }
            handler.Write(static_cast<std::uint8_t>(command - kCmdWritePort0), at[1], at[2]);
            at += 3;
            break;
        case kCmdPsgWrite:
            if (end - at < 2) {
                if (last) ThrowLogCutShort(command, position + static_cast<std::size_t>(at - begin), place);
                return static_cast<std::size_t>(end - at);
            }
            handler.Psg(at[1]);
            at += 2;
            break;
        default:
            if constexpr (requires { handler.Unknown(); }) handler.Unknown();
            ++at;
            break;
        }
    }
    return 0;
}

} // namespace vorlane
