#pragma once

// A source of chip writes: whatever the file's format, the conversions see the writes made to
// the YM2612 and the SN76489 frame by frame, in the command form of a bare .gym log, handed
// over in pieces as the file is read.
//
//   00        the end of a frame (1/60 s, or 1/50 s for a PAL log)
//   01 rr dd  YM2612 port 0: register rr, data dd
//   02 rr dd  YM2612 port 1
//   03 dd     SN76489
//
// A .gym source hands over its log's own commands (any other byte is skipped alone by the
// walks, as in the log itself); a source that translates another format hands over these four
// commands only, each whole.

#include "stream/FormatFacts.h"
#include "stream/StreamPlace.h"
#include "vorlane/Bytes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorlane {

// Hands bytes over piece by piece: `carry` (at most kMaxCarry bytes, which may lie in the piece
// handed over before) in front, then up to a chunk of new bytes; at the end nothing new follows
// the carry. The bytes stay valid until the next call. ChunkReader::Next is one.
using NextChunk = std::function<ByteView(ByteView carry)>;

// The largest carry a NextChunk takes.
constexpr std::size_t kMaxCarry = 16;

// What a file tells about its song beside the writes: a GYMX header's fields, a VGM's tag and
// header. Empty text and 0 numbers are not given.
struct SongInfo {
    std::string title;
    std::string game;
    std::string system;
    std::string author;
    std::string copyright;
    std::string date;
    std::string emulator;
    std::string dumper;  // who made the log or rip
    std::string comment; // notes
    std::optional<std::uint32_t> loopFrame; // where the song's loop starts, in frames
    double fmClockHz = 0;  // YM2612 clock the log was made with
    double psgClockHz = 0; // SN76489 clock
    double frameRate = 0;  // frames a second the log counts in (a VGM's rate)
};

class ChipWriteSource {
public:
    virtual ~ChipWriteSource() = default;

    // The next piece of writes in the command form above, with `carry` (at most kMaxCarry bytes,
    // a command the previous piece cut short) in front; at the end nothing new follows the
    // carry. The bytes stay valid until the next call. Throws VorlaneError (without a file name)
    // for a damaged file; what was handed over before stays valid.
    virtual ByteView Next(ByteView carry) = 0;

    // How messages about positions in the command stream name them (a bare log's own bytes,
    // " of the file", " of the unpacked commands").
    virtual StreamPlace Place() const = 0;

    // What the file says about the song: the clocks and the frame rate once the first piece has
    // been handed over, the rest (a VGM's tag, at its end) once the last one has.
    virtual const SongInfo& Song() const = 0;

    // How long the command stream is likely to be, for the growth of what is made of it; 0 when
    // not known.
    virtual std::uint64_t ExpectedBytes() const { return 0; }

    // What the file's format tells a person of it beyond the writes, as far as it has been
    // read: at the end, or at a failure, the whole of it.
    virtual std::shared_ptr<const FormatFacts> Facts() const = 0;
};

} // namespace vorlane
