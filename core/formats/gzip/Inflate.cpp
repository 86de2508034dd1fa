#include "formats/gzip/Inflate.h"

#include "vorlane/Error.h"
#include "vorlane/Limits.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#define ZLIB_CONST
#include <zlib.h>

namespace vorlane {

namespace {

// A gzip member starts with these two bytes; a zlib stream never does.
constexpr std::uint8_t kGzipId1 = 0x1F;
constexpr std::uint8_t kGzipId2 = 0x8B;
// The largest window, with zlib or gzip wrapping recognised from the stream itself.
constexpr int kAnyWrapper = MAX_WBITS + 32;
// zlib counts its buffers in 32-bit numbers.
constexpr std::size_t kMaxZlibChunk = std::size_t{1} << 30;

bool StartsGzipMember(ByteView bytes)
{
    return bytes.size() >= 2 && bytes[0] == kGzipId1 && bytes[1] == kGzipId2;
}

} // namespace

class InflatingChunks::Stream {
public:
    Stream()
    {
        if (inflateInit2(&z, kAnyWrapper) != Z_OK) throw std::bad_alloc();
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { inflateEnd(&z); }

    z_stream z{};
};

InflatingChunks::InflatingChunks(NextChunk packed, PackedKind kind, std::size_t chunkSize)
    : packed_(std::move(packed)), kind_(kind), stream_(std::make_unique<Stream>())
{
    out_.resize(kMaxCarry + std::max<std::size_t>(chunkSize, 1));
}

InflatingChunks::~InflatingChunks() = default;

// More packed bytes, behind the few the stream has not taken yet (only ever fewer than two, to
// look for a following gzip member).
void InflatingChunks::Pull()
{
    const std::size_t left = input_.size();
    input_ = packed_(input_);
    if (input_.size() == left) inputEnded_ = true;
}

ByteView InflatingChunks::Next(ByteView carry)
{
    if (carry.size() > kMaxCarry) throw std::logic_error("InflatingChunks: carry too long");
    std::uint8_t* const start = out_.data() + kMaxCarry - carry.size();
    // An empty carry may have no data pointer at all, and memmove from null is undefined.
    if (!carry.empty()) std::memmove(start, carry.data(), carry.size());
    std::uint8_t* const into = out_.data() + kMaxCarry;
    const std::size_t room = out_.size() - kMaxCarry;
    z_stream& z = stream_->z;
    const std::string noun = kind_.noun;
    const auto verb = [this](const char* plural, const char* singular) {
        return std::string(" ") + (kind_.plural ? plural : singular);
    };

    std::size_t got = 0;
    std::uint8_t spill = 0; // room for one byte beyond the declared size, to catch a longer stream
    while (got == 0 && !ended_) {
        if (input_.empty() && !inputEnded_) Pull();
        std::size_t offer = room;
        bool full = false;
        if (kind_.declared != 0) {
            const std::uint64_t left = kind_.declared - produced_;
            full = left == 0;
            offer = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
        }
        z.next_out = full ? &spill : into;
        z.avail_out = full ? 1 : static_cast<uInt>(std::min(offer, kMaxZlibChunk));
        z.next_in = input_.data();
        z.avail_in = static_cast<uInt>(std::min(input_.size(), kMaxZlibChunk));
        const uInt outBefore = z.avail_out;
        const uInt inBefore = z.avail_in;
        const int result = inflate(&z, Z_NO_FLUSH);
        input_ = input_.subspan(inBefore - z.avail_in);
        const std::size_t written = outBefore - z.avail_out;
        if (full && written > 0) {
            throw VorlaneError(ErrorCode::PackedLargerThanDeclared,
                               noun + verb("unpack", "unpacks") + " to more than the " +
                                   std::to_string(kind_.declared) + " bytes the header declares");
        }
        got += written;
        produced_ += written;
        if (kind_.declared == 0 && produced_ > kMaxInputBytes) {
            throw VorlaneError(ErrorCode::InputTooLarge,
                               noun + verb("unpack", "unpacks") + " to more than the largest log read (" +
                                   std::to_string(kMaxInputBytes) + " bytes)");
        }
        if (result == Z_OK) continue;
        if (result == Z_STREAM_END) {
            // gzip lets members follow one another; together they are one stream.
            if (kind_.gzip) {
                while (input_.size() < 2 && !inputEnded_) Pull();
                if (StartsGzipMember(input_)) {
                    inflateReset(&z);
                    continue;
                }
            }
            ended_ = true;
            // Bytes after the stream are ignored, but counted; reading them also shows a fault of
            // the file before the end.
            trailing_ = input_.size();
            input_ = {};
            while (!inputEnded_) {
                Pull();
                trailing_ += input_.size();
                input_ = {};
            }
            if (produced_ < kind_.declared) {
                throw VorlaneError(ErrorCode::PackedSmallerThanDeclared,
                                   noun + verb("unpack", "unpacks") + " to " + std::to_string(produced_) +
                                       " bytes, fewer than the " + std::to_string(kind_.declared) +
                                       " the header declares");
            }
            break;
        }
        // With room for output always given, no progress means the input ran out.
        if (result == Z_BUF_ERROR) {
            if (!inputEnded_) continue;
            std::string text = noun + verb("end", "ends") + " early: the stream is cut off after " +
                               std::to_string(produced_) + " unpacked bytes";
            if (kind_.declared != 0) {
                text += " of the " + std::to_string(kind_.declared) + " the header declares";
            }
            throw VorlaneError(ErrorCode::PackedEndsEarly, text);
        }
        if (result == Z_MEM_ERROR) throw std::bad_alloc();
        std::string reason = z.msg != nullptr ? z.msg : "invalid data";
        if (result == Z_NEED_DICT) reason = "it needs a preset dictionary";
        throw VorlaneError(ErrorCode::PackedDamaged, noun + verb("are", "is") + " damaged: " + reason);
    }
    return {start, carry.size() + got};
}

} // namespace vorlane
