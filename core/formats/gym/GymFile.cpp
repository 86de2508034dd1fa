/*
 * Splits a .gym log into its optional header and its command stream. The header's layout is read
 * first, because the packing and command offset it yields decide whether anything is inflated and
 * where from. Unpacked commands are never copied: they stay in the caller's file bytes, which must
 * therefore be passed again to get at them, while packed ones are inflated into the log itself. A
 * bare log passes through every step with the defaults of its struct.
 */
#include "formats/gym/GymFile.h"

#include "formats/gzip/Inflate.h"
#include "stream/ByteReader.h"
#include "vorlane/Error.h"
#include "io/Input.h"
#include "text/Text.h"

#include <algorithm>
#include <array>
#include <new>


namespace vorlane {

namespace {

constexpr std::array<std::uint8_t, 4> kHeaderMark = {'G', 'Y', 'M', 'X'};

// Where the header's fields lie, and their sizes.
constexpr std::size_t kTitleAt = 0x004;
constexpr std::size_t kGameAt = 0x024;
constexpr std::size_t kCopyrightAt = 0x044;
constexpr std::size_t kEmulatorAt = 0x064;
constexpr std::size_t kDumperAt = 0x084;
constexpr std::size_t kCommentAt = 0x0A4;
constexpr std::size_t kLoopStartAt = 0x1A4;
// The last field: 0x1A8 + 4 = 428, which is kGymHeaderSize, so the commands follow it directly.
constexpr std::size_t kPackedSizeAt = 0x1A8;
constexpr std::size_t kTextSize = 32;
constexpr std::size_t kCommentSize = 256;

// A gzip member starts with these two bytes; a zlib stream never does.
constexpr std::uint8_t kGzipId1 = 0x1F;
constexpr std::uint8_t kGzipId2 = 0x8B;

// The first output buffer; it then doubles as the stream yields more, up to the declared size.
constexpr std::size_t kFirstChunk = 64 * 1024;

// Fewer than two bytes is a plain no, so a file that ends with its header can be asked too.
bool StartsGzipMember(ByteView bytes)
{
    return bytes.size() >= 2 && bytes[0] == kGzipId1 && bytes[1] == kGzipId2;
}

} // namespace

// For a packed log the view is empty until InflateCommands has run, and it lasts only as long as
// the log's buffer is left alone.
ByteView GymLog::Commands(ByteView fileBytes) const
{
    if (packing != GymPacking::None) return ByteView(inflated);
    return fileBytes.subspan(commandOffset);
}

// Packing is tested first because a packed log has a header too, yet its positions count from the
// start of the unpacked commands.
StreamPlace GymLog::Place() const
{
    if (packing != GymPacking::None) return {0, " of the unpacked commands"};
    if (hasHeader) return {commandOffset, " of the file"};
    return {};
}

bool HasGymHeader(ByteView fileBytes)
{
    return fileBytes.size() >= kHeaderMark.size() &&
           std::equal(kHeaderMark.begin(), kHeaderMark.end(), fileBytes.begin());
}

SongInfo SongOf(const GymLog& log)
{
    SongInfo song;
    if (!log.hasHeader) return song;
    const GymHeader& header = log.header;
    song.title = header.title;
    song.game = header.game;
    song.copyright = header.copyright;
    song.emulator = header.emulator;
    song.dumper = header.dumper;
    song.comment = header.comment;
    if (header.loopStart != 0) song.loopFrame = header.loopStart; // 0 means no loop
    return song;
}

// The length check comes before any field is taken, since a subspan past the end of the bytes is
// undefined. Past it, every fixed offset below lies inside the file.
GymLog ReadLogLayout(ByteView fileBytes)
{
    GymLog log;
    if (!HasGymHeader(fileBytes)) return log;
    if (fileBytes.size() < kGymHeaderSize) {
        throw VorlaneError(ErrorCode::HeaderCutShort,
                           "the GYMX header is cut short: the file is " +
                               std::to_string(fileBytes.size()) + " bytes long, the header alone takes " +
                               std::to_string(kGymHeaderSize));
    }
    log.hasHeader = true;
    GymHeader& header = log.header;
    header.title = DecodeWindows1252(fileBytes.subspan(kTitleAt, kTextSize));
    header.game = DecodeWindows1252(fileBytes.subspan(kGameAt, kTextSize));
    header.copyright = DecodeWindows1252(fileBytes.subspan(kCopyrightAt, kTextSize));
    header.emulator = DecodeWindows1252(fileBytes.subspan(kEmulatorAt, kTextSize));
    header.dumper = DecodeWindows1252(fileBytes.subspan(kDumperAt, kTextSize));
    header.comment = DecodeWindows1252(fileBytes.subspan(kCommentAt, kCommentSize));
    header.loopStart = ReadLittleEndian32(fileBytes, kLoopStartAt);
    header.packedSize = ReadLittleEndian32(fileBytes, kPackedSizeAt);
    log.commandOffset = kGymHeaderSize;
    // A nonzero size alone marks the commands as packed; their first two bytes only choose between
    // gzip and zlib.
    if (header.packedSize != 0) {
        log.packing = StartsGzipMember(fileBytes.subspan(kGymHeaderSize)) ? GymPacking::Gzip
                                                                          : GymPacking::Zlib;
    }
    return log;
}

// A size equal to the limit passes, and so does the 0 of an unpacked log.
void CheckDeclaredSize(const GymLog& log)
{
    const std::uint32_t declared = log.header.packedSize;
    if (declared > kMaxInputBytes) {
        throw VorlaneError(ErrorCode::PackedTooLarge,
                           "the header declares " + std::to_string(declared) +
                               " unpacked bytes; the largest log read is " +
                               std::to_string(kMaxInputBytes) + " bytes");
    }
}

PackedKind PackedCommands(const GymLog& log)
{
    return {"the packed commands", true, log.header.packedSize, log.packing == GymPacking::Gzip};
}

void InflateCommands(GymLog& log, ByteView fileBytes)
{
    if (log.packing == GymPacking::None) return;
    // Must precede the loop, whose reservations are bounded by the declared size.
    CheckDeclaredSize(log);
    MemoryChunks packed(fileBytes.subspan(log.commandOffset));
    // The lambda holds `packed` by reference, so `packed` has to outlive the inflater.
    InflatingChunks inflater([&packed](ByteView carry) { return packed.Next(carry); },
                             PackedCommands(log), kReadChunkBytes);
    Bytes& out = log.inflated;
    out.clear();
    const std::size_t declared = log.header.packedSize;
    for (ByteView piece = inflater.Next({}); !piece.empty(); piece = inflater.Next({})) {
        // Grown with what the stream yields, never past the declared size.
        if (out.size() + piece.size() > out.capacity()) {
            // With 200,000 bytes declared and pieces of 10,000, the requests are 65,536 at the
            // first piece, 131,072 at the seventh and, as doubling would overshoot, 200,000 at the
            // fourteenth.
            out.reserve(std::min(declared, std::max({kFirstChunk, out.capacity() * 2,
                                                     out.size() + piece.size()})));
        }
        out.insert(out.end(), piece.begin(), piece.end());
    }
    // Read after the loop, once the stream has been followed to its end.
    log.trailingBytes = static_cast<std::size_t>(inflater.trailingBytes());
}

GymLog OpenGymLog(ByteView fileBytes)
{
    GymLog log = ReadLogLayout(fileBytes);
    InflateCommands(log, fileBytes);
    return log;
}

} // namespace vorlane
