#pragma once

// The YM2612 PCM bank: the bytes of the file's data blocks of type 0x00, one after the other,
// which the 0x8n commands and the DAC streams write to the DAC.

#include "vorlane/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorlane::vgm {

// The bank's first kFrontBytes stay in memory in one piece, for the walk to read straight from.
// Past them it is kept in pages: a page of one byte value (a block of silence, or a packed file's
// bomb of zeros) as that value, any other in a nameless temporary file, read back in small
// pieces that stay in a cache as long as they are read (every stream reads on from where it
// is, so one piece each is enough). So memory holds no more than the front, a page and the cache
// however large the blocks are; only where no temporary file can be made or written do the
// pages stay in memory, as the whole bank once did.
class PcmBank {
public:
    static constexpr std::size_t kFrontBytes = std::size_t{32} << 20;
    static constexpr std::size_t kPageBytes = std::size_t{1} << 20;

    PcmBank();
    ~PcmBank();
    PcmBank(const PcmBank&) = delete;
    PcmBank& operator=(const PcmBank&) = delete;

    // A block of `size` bytes begins; its bytes follow through Append. With `willCome`, the
    // file is known to hold them, and the memory they need is taken at once.
    void BeginBlock(std::uint64_t size, bool willCome);
    void Append(const std::uint8_t* bytes, std::size_t count);

    std::uint64_t size() const { return size_; }
    // The blocks: where each starts in the bank, and its size.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks() const { return blocks_; }

    // The first bytes, in memory: front()[0, frontSize()).
    const std::uint8_t* front() const { return front_.data(); }
    std::uint64_t frontSize() const { return front_.size(); }

    // The byte at `position`, below size().
    std::uint8_t At(std::uint64_t position)
    {
        return position < front_.size() ? front_[static_cast<std::size_t>(position)]
                                        : BeyondFront(position);
    }

private:
    struct Page {
        bool same = false;       // every byte is `value`
        std::uint8_t value = 0;
        Bytes kept;              // the bytes, where the temporary file couldn't take them
    };

    std::uint8_t BeyondFront(std::uint64_t position);
    void Seal();
    bool Spill(std::size_t page);

    std::uint64_t size_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks_;
    Bytes front_;
    std::vector<Page> pages_; // full pages past the front
    Bytes filling_;           // the page after them, being filled
    struct CloseFile {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, CloseFile> disk_;
    bool diskFailed_ = false;
    bool diskWritten_ = false; // since the last read back

    // Pieces read back from the disk, given up the least recently read first (a clock's hand
    // passes over those read since it last came by).
    static constexpr std::size_t kPieceBytes = 4096;
    static constexpr std::size_t kCachedPieces = 1024;
    struct Cached {
        std::uint64_t piece = 0; // the bank's position over kPieceBytes
        bool read = false;       // since the hand last came by
        Bytes bytes;
    };
    const std::uint8_t* ReadBack(std::uint64_t piece);
    std::vector<Cached> cache_;
    std::unordered_map<std::uint64_t, std::size_t> cached_; // piece -> its place in cache_
    std::size_t hand_ = 0;
    std::uint64_t lastPiece_ = std::numeric_limits<std::uint64_t>::max();
    const std::uint8_t* lastBytes_ = nullptr;
};

} // namespace vorlane::vgm
