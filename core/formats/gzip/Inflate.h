#pragma once

#include "stream/ChipWrites.h"
#include "vorlane/Bytes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vorlane {

// What is packed, for messages: "the packed commands" of a GYMX log, "the gzip file".
struct PackedKind {
    const char* noun;
    bool plural; // "the packed commands are", "the gzip file is"
    // A declared size to unpack to exactly, or 0 when the stream alone says where it ends.
    std::uint64_t declared;
    // Whether a gzip member may follow another (gzip files); a zlib stream ends with itself.
    bool gzip;
};

// Unpacks a zlib stream, or one or more gzip members, that arrives in pieces from `packed`, and
// hands the unpacked bytes over in pieces of up to `chunkSize`, so that neither side is held
// whole. Next throws VorlaneError (without a file name) for a damaged stream (PackedDamaged), one
// cut short (PackedEndsEarly), one that unpacks to more or fewer bytes than declared
// (PackedLargerThanDeclared as soon as it passes, PackedSmallerThanDeclared at its end), or, with
// nothing declared, more than the largest input read (InputTooLarge). Bytes after the stream's
// end are counted, not unpacked.
class InflatingChunks {
public:
    InflatingChunks(NextChunk packed, PackedKind kind, std::size_t chunkSize);
    InflatingChunks(const InflatingChunks&) = delete;
    InflatingChunks& operator=(const InflatingChunks&) = delete;
    ~InflatingChunks();

    // As a NextChunk: `carry` (at most kMaxCarry bytes) in front of the next unpacked bytes.
    ByteView Next(ByteView carry);

    // The bytes unpacked so far.
    std::uint64_t produced() const { return produced_; }
    // Packed bytes after the end of the stream; known at the end.
    std::uint64_t trailingBytes() const { return trailing_; }

private:
    class Stream;
    void Pull();

    NextChunk packed_;
    PackedKind kind_;
    std::unique_ptr<Stream> stream_;
    Bytes out_;
    ByteView input_;      // packed bytes handed over and not yet taken by the stream
    bool inputEnded_ = false;
    bool ended_ = false;  // the stream is over; what follows is trailing
    std::uint64_t produced_ = 0;
    std::uint64_t trailing_ = 0;
};

} // namespace vorlane
