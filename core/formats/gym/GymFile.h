#pragma once

#include "vorlane/Bytes.h"
#include "stream/StreamPlace.h"
#include "stream/ChipWrites.h"
#include "formats/gzip/Inflate.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlane {

// The optional header: "GYMX", six text fields, the loop start and the packed size, then the
// commands.
constexpr std::size_t kGymHeaderSize = 428;

// The fields of the optional 428-byte "GYMX" header, text decoded to UTF-8.
struct GymHeader {
    std::string title;
    std::string game;
    std::string copyright;
    std::string emulator;
    std::string dumper;
    std::string comment;
    std::uint32_t loopStart = 0;  // in frames; 0 = no loop
    std::uint32_t packedSize = 0; // 0 = commands stored as they are, else their inflated size
};

// How the commands of a log are stored.
enum class GymPacking { None, Zlib, Gzip };

// A log file opened for translation: its header, if any, and its command stream.
struct GymLog {
    bool hasHeader = false;
    GymHeader header;
    GymPacking packing = GymPacking::None;
    Bytes inflated;         // the unpacked commands of a packed log; empty otherwise
    std::size_t commandOffset = 0; // where the commands start in the file (0 for a bare log)
    std::size_t trailingBytes = 0; // bytes after the end of the packed stream, ignored
    bool insideGzip = false;       // the whole file is a gzip stream, the log is what it unpacks to

    // The command stream, a view into `fileBytes` or into `inflated`.
    ByteView Commands(ByteView fileBytes) const;

    // How messages name a position in the command stream: for a bare log the file's own byte
    // numbers, behind a header those of the file, in a packed log those of the unpacked commands.
    StreamPlace Place() const;
};

// True when the file begins with "GYMX", the mark of a headered log.
bool HasGymHeader(ByteView fileBytes);

// Reads the header of a headered log and finds where its commands are, without unpacking them; a
// bare log is its own command stream. Throws HeaderCutShort for a header cut short.
GymLog ReadLogLayout(ByteView fileBytes);

// Unpacks the commands of a packed log into `log.inflated`; does nothing for other logs. The
// buffer grows with what the stream yields, never past the declared size. Throws PackedTooLarge
// before inflating when the declared size is over the input limit, and PackedDamaged,
// PackedEndsEarly, PackedLargerThanDeclared or PackedSmallerThanDeclared for a bad stream.
void InflateCommands(GymLog& log, ByteView fileBytes);

// Throws PackedTooLarge when a packed log declares more than the largest input read.
void CheckDeclaredSize(const GymLog& log);

// How the packed commands of `log` are unpacked and named in messages.
PackedKind PackedCommands(const GymLog& log);

// Finds the command stream of a log file: ReadLogLayout, then InflateCommands. Throws
// VorlaneError (without a file name) for a damaged header or packed stream.
GymLog OpenGymLog(ByteView fileBytes);

// What a log's header says of its song (nothing for a bare log).
SongInfo SongOf(const GymLog& log);

} // namespace vorlane
