/*
 * Append-only storage in which `file_` tells where the bytes are: while it is null they are in
 * `memory_`, and from the first append past the limit they are in the file.
 */
#include "io/SpillingBytes.h"

#include <algorithm>
#include <vector>

namespace vorlane {

SpillingBytes::~SpillingBytes() = default;

void SpillingBytes::clear() noexcept
{
    // The swap gives the capacity back too, which `memory_.clear()` would keep.
    Bytes().swap(memory_);
    file_.reset();
}

void SpillingBytes::Append(ByteView bytes)
{
    if (!file_ && memory_.size() + bytes.size() <= memoryBytes_) {
        memory_.insert(memory_.end(), bytes.begin(), bytes.end());
        return;
    }
    if (!file_) {
        file_ = std::make_unique<ScratchFile>("the track until it is written");
        // Earlier bytes go first to keep the order: with a limit of 10, 8 held and 5 more, the
        // file gets 8, then 5.
        file_->Append(memory_);
        Bytes().swap(memory_);
    }
    file_->Append(bytes);
}

void SpillingBytes::ForEachPiece(const std::function<void(ByteView)>& take) const
{
    if (!file_) {
        if (!memory_.empty()) take(memory_);
        return;
    }
    std::vector<std::uint8_t> buffer(kPieceBytes);
    for (std::uint64_t offset = 0; offset < file_->size(); offset += buffer.size()) {
        buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, file_->size() - offset)));
        file_->Read(offset, buffer.data(), buffer.size());
        take(buffer);
    }
}

} // namespace vorlane
