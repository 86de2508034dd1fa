#include "formats/vgm/PcmBank.h"

#include "vorlane/Error.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vorlane::vgm {

PcmBank::PcmBank() = default;
PcmBank::~PcmBank() = default;

void PcmBank::BeginBlock(std::uint64_t size, bool willCome)
{
    blocks_.emplace_back(size_, size);
    if (willCome && front_.size() < kFrontBytes) {
        front_.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(front_.size() + size, kFrontBytes)));
    }
}

void PcmBank::Append(const std::uint8_t* bytes, std::size_t count)
{
    size_ += count;
    if (front_.size() < kFrontBytes) {
        const std::size_t room = std::min(count, kFrontBytes - front_.size());
        front_.insert(front_.end(), bytes, bytes + room);
        bytes += room;
        count -= room;
    }
    while (count > 0) {
        if (filling_.capacity() < kPageBytes) filling_.reserve(kPageBytes);
        const std::size_t room = std::min(count, kPageBytes - filling_.size());
        filling_.insert(filling_.end(), bytes, bytes + room);
        bytes += room;
        count -= room;
        if (filling_.size() == kPageBytes) Seal();
    }
}

// The full page being filled joins the pages: as its one value, or on disk, or kept.
void PcmBank::Seal()
{
    Page page;
    page.value = filling_.front();
    page.same = std::memcmp(filling_.data(), filling_.data() + 1, filling_.size() - 1) == 0;
    pages_.push_back(std::move(page));
    if (!pages_.back().same && !Spill(pages_.size() - 1)) {
        pages_.back().kept.assign(filling_.begin(), filling_.end());
    }
    filling_.clear();
}

// Writes the filling page to the temporary file at its page's place; false when there is no
// file to take it (none could be made, or it failed once), and the page stays in memory.
bool PcmBank::Spill(std::size_t page)
{
    if (diskFailed_) return false;
    if (!disk_) disk_.reset(std::tmpfile());
    const auto offset = static_cast<long long>(page) * static_cast<long long>(kPageBytes);
    if (!disk_ || offset > std::numeric_limits<long>::max() ||
        std::fseek(disk_.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fwrite(filling_.data(), 1, filling_.size(), disk_.get()) != filling_.size()) {
        diskFailed_ = true;
        return false;
    }
    diskWritten_ = true;
    return true;
}

std::uint8_t PcmBank::BeyondFront(std::uint64_t position)
{
    const std::uint64_t past = position - front_.size();
    const auto index = static_cast<std::size_t>(past / kPageBytes);
    const auto at = static_cast<std::size_t>(past % kPageBytes);
    if (index == pages_.size()) return filling_[at];
    const Page& page = pages_[index];
    if (page.same) return page.value;
    if (!page.kept.empty()) return page.kept[at];
    const std::uint64_t piece = past / kPieceBytes;
    if (piece != lastPiece_) {
        lastBytes_ = ReadBack(piece);
        lastPiece_ = piece;
    }
    return lastBytes_[past % kPieceBytes];
}

// The bytes of a piece of the bank past its front, from the cache or the disk.
const std::uint8_t* PcmBank::ReadBack(std::uint64_t piece)
{
    if (const auto found = cached_.find(piece); found != cached_.end()) {
        cache_[found->second].read = true;
        return cache_[found->second].bytes.data();
    }
    std::size_t slot = cache_.size();
    if (slot < kCachedPieces) {
        cache_.emplace_back();
        cache_.back().bytes.resize(kPieceBytes);
    } else {
        while (cache_[hand_].read) {
            cache_[hand_].read = false;
            hand_ = (hand_ + 1) % kCachedPieces;
        }
        slot = hand_;
        hand_ = (hand_ + 1) % kCachedPieces;
        cached_.erase(cache_[slot].piece);
    }
    Cached& cached = cache_[slot];
    const std::uint64_t offset = piece * kPieceBytes;
    if ((diskWritten_ && std::fflush(disk_.get()) != 0) ||
        std::fseek(disk_.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fread(cached.bytes.data(), 1, kPieceBytes, disk_.get()) != kPieceBytes) {
        // The temporary folder failed under us: a reading fault, told like the input's own.
        throw VorlaneError(ErrorCode::InputUnreadable,
                           "the PCM data set aside in a temporary file can't be read back");
    }
    diskWritten_ = false;
    cached.piece = piece;
    cached.read = true;
    cached_.emplace(piece, slot);
    return cached.bytes.data();
}

} // namespace vorlane::vgm
