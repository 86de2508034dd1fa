/*
 * Finds the command stream inside the bytes of a log and, when a GYMX header declares it packed,
 * unpacks it with zlib. ReadLogLayout settles header, packing and offset without unpacking;
 * InflateCommands then needs that layout and the same file bytes; OpenGymLog runs the two in that
 * order. The log keeps no view of the file, so Commands takes the bytes again and picks between
 * them and the log's own unpacked buffer. Damage and size mismatches surface as VorlaneError,
 * failed zlib set-up or memory as std::bad_alloc.
 */
#include "GymFile.h"

#include "Error.h"
#include "FileIO.h"

#include <algorithm>
#include <array>
#include <new>

#define ZLIB_CONST
#include <zlib.h>

namespace vorlane {

namespace {

// Not zero-terminated: all four bytes must match, and a file shorter than that counts as a bare
// log.
constexpr std::array<std::uint8_t, 4> kHeaderMark = {'G', 'Y', 'M', 'X'};

// Where the header's fields lie, and their sizes.
constexpr std::size_t kTitleAt = 0x004;
// Each text field starts where the one before ends: 0x004 + 32 = 0x024. The comment ends at 0x0A4
// + 256 = 0x1A4, where the two 32-bit numbers begin, and the header ends at 0x1A8 + 4 = 428.
constexpr std::size_t kGameAt = 0x024;
constexpr std::size_t kCopyrightAt = 0x044;
constexpr std::size_t kEmulatorAt = 0x064;
constexpr std::size_t kDumperAt = 0x084;
constexpr std::size_t kCommentAt = 0x0A4;
constexpr std::size_t kLoopStartAt = 0x1A4;
constexpr std::size_t kPackedSizeAt = 0x1A8;
constexpr std::size_t kTextSize = 32;
constexpr std::size_t kCommentSize = 256;

// A gzip member starts with these two bytes; a zlib stream never does.
constexpr std::uint8_t kGzipId1 = 0x1F;
constexpr std::uint8_t kGzipId2 = 0x8B;
// The largest window, with zlib or gzip wrapping recognised from the stream itself.
constexpr int kAnyWrapper = MAX_WBITS + 32;

// The first output buffer; it then doubles as the stream yields more, up to the declared size.
constexpr std::size_t kFirstChunk = 64 * 1024;
// zlib counts its buffers in 32-bit numbers.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// The caller must make sure that four bytes lie at `at`. Each byte is widened before its shift, as
// a byte of 0x80 or more shifted by 24 would not fit a signed int. Bytes 00 00 01 00 give 65536.
std::uint32_t ReadLittleEndian32(ByteView bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Takes code points up to 0xFFFF. For example, 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 |
// 0x29 give C3 A9.
void AppendUtf8(std::string& text, char32_t code)
{
    const auto put = [&text](unsigned value) { text.push_back(static_cast<char>(value)); };
    if (code < 0x80) {
        put(static_cast<unsigned>(code));
    } else if (code < 0x800) {
        put(0xC0 | static_cast<unsigned>(code >> 6));
        put(0x80 | static_cast<unsigned>(code & 0x3F));
    } else {
        // Windows-1252 reaches no further than the Basic Multilingual Plane.
        put(0xE0 | static_cast<unsigned>(code >> 12));
        put(0x80 | static_cast<unsigned>((code >> 6) & 0x3F));
        put(0x80 | static_cast<unsigned>(code & 0x3F));
    }
}

// The size test comes first, so an empty or one-byte rest of a file is simply not a gzip member.
bool StartsGzipMember(ByteView bytes)
{
    return bytes.size() >= 2 && bytes[0] == kGzipId1 && bytes[1] == kGzipId2;
}

// Owns one inflate stream.
class Inflater {
public:
    // The zeroed stream makes zlib use its default allocator. If this throws, the destructor
    // doesn't run, so inflateEnd is never called on a stream that wasn't set up.
    Inflater()
    {
        if (inflateInit2(&stream, kAnyWrapper) != Z_OK) throw std::bad_alloc();
    }
    // A copy would end the same zlib state twice, and that state also points back to its z_stream,
    // so the stream has to stay where it was initialised.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() { inflateEnd(&stream); }

    z_stream stream{};
};

// Copies zlib's message into a string at once, since the stream goes away as the exception leaves
// Inflate. A stream that wants a dictionary is reported by its result code.
[[noreturn]] void ThrowDamaged(const z_stream& stream, int result)
{
    std::string reason = stream.msg != nullptr ? stream.msg : "invalid data";
    if (result == Z_NEED_DICT) reason = "it needs a preset dictionary";
    throw VorlaneError(ErrorCode::PackedDamaged, "the packed commands are damaged: " + reason);
}

// Unpacks one zlib stream, or one or more gzip members, that must yield exactly `declared` bytes.
// Returns the bytes and sets `trailing` to the count of packed bytes after the stream's end.
Bytes Inflate(ByteView packed, std::size_t declared, bool gzip, std::size_t& trailing)
{
    Inflater inflater;
    z_stream& z = inflater.stream;
    Bytes out;
    std::size_t produced = 0;
    std::size_t consumed = 0;
    std::uint8_t spill = 0; // room for one byte beyond the declared size, to catch a longer stream
    for (;;) {
        // Memory follows what the stream really yields, not what the header claims. With 100000
        // bytes declared, the buffer is first 65536 bytes, then min(100000, 131072) = 100000.
        if (produced == out.size() && out.size() < declared) {
            const std::size_t grown = std::min(declared, std::max(kFirstChunk, out.size() * 2));
            out.reserve(grown); // exactly: resize alone may round up past the declared size
            out.resize(grown);
        }
        // After growing, this holds only once all declared bytes are out. The stream's end and
        // checksum may still be unread then, so inflate must run again, and it needs somewhere to
        // write: the spill byte.
        const bool full = produced == out.size();
        z.next_out = full ? &spill : out.data() + produced;
        z.avail_out = full ? 1 : static_cast<uInt>(std::min(out.size() - produced, kMaxChunk));
        z.next_in = packed.data() + consumed;
        z.avail_in = static_cast<uInt>(std::min(packed.size() - consumed, kMaxChunk));
        const uInt outBefore = z.avail_out;
        const uInt inBefore = z.avail_in;
        const int result = inflate(&z, Z_NO_FLUSH);
        // Progress is measured from what zlib left over, because either buffer may have been
        // capped at kMaxChunk. Both totals are kept here, so they also survive inflateReset
        // between gzip members.
        consumed += inBefore - z.avail_in;
        const std::size_t written = outBefore - z.avail_out;
        if (full && written > 0) {
            throw VorlaneError(ErrorCode::PackedLargerThanDeclared,
                               "the packed commands unpack to more than the " +
                                   std::to_string(declared) + " bytes the header declares");
        }
        produced += written;
        if (result == Z_OK) continue;
        if (result == Z_STREAM_END) {
            // gzip lets members follow one another; together they are one stream.
            if (gzip && StartsGzipMember(packed.subspan(consumed))) {
                // Readies the stream for the next member's header; the output goes on where the
                // last member stopped, and the declared size covers all members together.
                inflateReset(&z);
                continue;
            }
            break;
        }
        // With room for output always given, no progress means the input ran out.
        if (result == Z_BUF_ERROR) {
            throw VorlaneError(ErrorCode::PackedEndsEarly,
                               "the packed commands end early: the stream is cut off after " +
                                   std::to_string(produced) + " unpacked bytes of the " +
                                   std::to_string(declared) + " the header declares");
        }
        if (result == Z_MEM_ERROR) throw std::bad_alloc();
        ThrowDamaged(z, result);
    }
    // The stream ended properly here but was too short, unlike the cut-off stream above, which
    // never reached its end.
    if (produced < declared) {
        throw VorlaneError(ErrorCode::PackedSmallerThanDeclared,
                           "the packed commands unpack to " + std::to_string(produced) +
                               " bytes, fewer than the " + std::to_string(declared) +
                               " the header declares");
    }
    // Set only on success. Whatever follows a zlib stream counts as trailing, even if it looks
    // like a gzip member.
    trailing = packed.size() - consumed;
    return out;
}

} // namespace

// For a packed log the view lies in this object, so it lasts only while `inflated` is left alone,
// and it is empty until InflateCommands has run. Otherwise it lies in `fileBytes`, which must be
// the bytes the layout was read from.
ByteView GymLog::Commands(ByteView fileBytes) const
{
    if (packing != GymPacking::None) return ByteView(inflated);
    return fileBytes.subspan(commandOffset);
}

// Unpacked bytes have no position in the file, so they are counted from 0 in their own stream;
// stored commands behind a header start at commandOffset.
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

// Stops at the first zero byte or, for text that fills its field, at the end of the view. Byte
// 0x80 maps to U+20AC and comes out as E2 82 AC.
std::string DecodeWindows1252(ByteView bytes)
{
    // 0x80-0x9F; the five bytes Windows-1252 leaves undefined keep their own code points.
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (byte == 0) break;
        AppendUtf8(text, byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : char32_t{byte});
    }
    return text;
}

// Without the mark the default log is returned, so the whole file is the command stream. The
// length check must precede the field reads, which all rely on 428 bytes being there.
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
    // The header doesn't say which wrapper was used, so the first packed bytes decide. A file that
    // ends with its header is taken for zlib, and Inflate then reports that it ends early.
    if (header.packedSize != 0) {
        log.packing = StartsGzipMember(fileBytes.subspan(kGymHeaderSize)) ? GymPacking::Gzip
                                                                          : GymPacking::Zlib;
    }
    return log;
}

// Does nothing for stored commands. The declared size is checked before any unpacking, and
// `inflated` is assigned only when Inflate returns, so a failure leaves the layout fields usable.
void InflateCommands(GymLog& log, ByteView fileBytes)
{
    if (log.packing == GymPacking::None) return;
    const std::uint32_t declared = log.header.packedSize;
    if (declared > kMaxInputBytes) {
        throw VorlaneError(ErrorCode::PackedTooLarge,
                           "the header declares " + std::to_string(declared) +
                               " unpacked bytes; the largest log read is " +
                               std::to_string(kMaxInputBytes) + " bytes");
    }
    log.inflated = Inflate(fileBytes.subspan(log.commandOffset), declared,
                           log.packing == GymPacking::Gzip, log.trailingBytes);
}

GymLog OpenGymLog(ByteView fileBytes)
{
    GymLog log = ReadLogLayout(fileBytes);
    InflateCommands(log, fileBytes);
    return log;
}

} // namespace vorlane
