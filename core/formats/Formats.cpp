#include "formats/Formats.h"

#include "formats/gym/GymFile.h"
#include "formats/gzip/Inflate.h"
#include "formats/vgm/VgmFile.h"
#include "formats/vgm/VgmSource.h"

#include <algorithm>
#include <utility>

namespace vorlane {

namespace {

// Enough of a file's start to tell its format, read a GYMX header and tell how the commands
// behind it are packed.
constexpr std::size_t kHeadBytes = kGymHeaderSize + 2;

bool StartsGzip(ByteView bytes)
{
    return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

// The first bytes `next` hands over, at least kHeadBytes of them where the file is that long:
// pieces may be smaller.
Bytes GatherHead(const NextChunk& next)
{
    Bytes head;
    for (ByteView more = next({}); !more.empty(); more = next({})) {
        head.insert(head.end(), more.begin(), more.end());
        if (head.size() >= kHeadBytes) break;
    }
    return head;
}

// Hands over `head` from `skip` on, then what `rest` hands over: the start of a file that had
// to be read before its format was known goes first.
class PrefixedChunks {
public:
    PrefixedChunks(Bytes head, std::size_t skip, NextChunk rest)
        : head_(std::move(head)), skip_(std::min(skip, head_.size())), rest_(std::move(rest))
    {
    }

    ByteView Next(ByteView carry)
    {
        if (!headGiven_) {
            headGiven_ = true;
            // Nothing of the head left: the first piece is the rest's, else it would read as
            // the end.
            if (skip_ < head_.size()) return ByteView(head_).subspan(skip_);
        }
        return rest_(carry);
    }

private:
    Bytes head_;
    std::size_t skip_;
    NextChunk rest_;
    bool headGiven_ = false;
};

NextChunk Prefixed(Bytes head, std::size_t skip, NextChunk rest)
{
    auto chunks = std::make_shared<PrefixedChunks>(std::move(head), skip, std::move(rest));
    return [chunks](ByteView carry) { return chunks->Next(carry); };
}

// A .gym log: bare, behind a GYMX header, or packed behind one.
class GymSource final : public ChipWriteSource {
public:
    GymSource(Bytes head, NextChunk rest, std::uint64_t expectedSize, bool insideGzip,
              std::size_t chunkBytes)
        : layout_(ReadLogLayout(head)), song_(SongOf(layout_)), place_(layout_.Place())
    {
        layout_.insideGzip = insideGzip;
        if (insideGzip && layout_.packing == GymPacking::None) place_.where = " of the unpacked file";
        const std::size_t offset = layout_.commandOffset;
        NextChunk commands = Prefixed(std::move(head), offset, std::move(rest));
        if (layout_.packing == GymPacking::None) {
            next_ = std::move(commands);
            expected_ = expectedSize > offset ? expectedSize - offset : 0;
            return;
        }
        // A declared size too large is refused at the first piece, before any unpacking, so that
        // the header is known to whoever describes the file.
        checkDeclared_ = true;
        inflater_ = std::make_shared<InflatingChunks>(std::move(commands), PackedCommands(layout_),
                                                      chunkBytes);
        next_ = [inflater = inflater_](ByteView carry) { return inflater->Next(carry); };
        expected_ = layout_.header.packedSize;
    }

    ByteView Next(ByteView carry) override
    {
        if (checkDeclared_) {
            CheckDeclaredSize(layout_);
            checkDeclared_ = false;
        }
        return next_(carry);
    }
    StreamPlace Place() const override { return place_; }
    const SongInfo& Song() const override { return song_; }
    std::uint64_t ExpectedBytes() const override { return expected_; }
    const GymLog* Layout() const override
    {
        if (inflater_) layout_.trailingBytes = static_cast<std::size_t>(inflater_->trailingBytes());
        return &layout_;
    }

private:
    mutable GymLog layout_;
    std::shared_ptr<InflatingChunks> inflater_;
    bool checkDeclared_ = false;
    SongInfo song_;
    StreamPlace place_;
    NextChunk next_;
    std::uint64_t expected_ = 0;
};

std::unique_ptr<ChipWriteSource> OpenRecognised(NextChunk raw, std::uint64_t expectedSize,
                                                const SourceOptions& options, bool insideGzip)
{
    Bytes head = GatherHead(raw);
    if (!insideGzip && StartsGzip(head)) {
        auto inflater = std::make_shared<InflatingChunks>(
            Prefixed(std::move(head), 0, std::move(raw)), PackedKind{"the gzip file", false, 0, true},
            options.chunkBytes);
        return OpenRecognised([inflater](ByteView carry) { return inflater->Next(carry); }, 0,
                              options, true);
    }
    if (HasVgmMark(head)) {
        // The size of an unpacked file isn't known before it is unpacked.
        return std::make_unique<VgmSource>(
            Prefixed(std::move(head), 0, std::move(raw)), insideGzip ? 0 : expectedSize,
            options.frameRate, insideGzip ? " of the unpacked file" : " of the file",
            options.dacSamples ? VgmSamples::Kept : VgmSamples::Dropped);
    }
    return std::make_unique<GymSource>(std::move(head), std::move(raw), expectedSize, insideGzip,
                                       options.chunkBytes);
}

} // namespace

std::unique_ptr<ChipWriteSource> OpenChipWrites(NextChunk raw, std::uint64_t expectedSize,
                                                const SourceOptions& options)
{
    return OpenRecognised(std::move(raw), expectedSize, options, false);
}

} // namespace vorlane
