#include "stream/InputFormat.h"

#include <algorithm>
#include <utility>

namespace vorlane {

namespace {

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

} // namespace

NextChunk Prefixed(Bytes head, std::size_t skip, NextChunk rest)
{
    auto chunks = std::make_shared<PrefixedChunks>(std::move(head), skip, std::move(rest));
    return [chunks](ByteView carry) { return chunks->Next(carry); };
}

} // namespace vorlane
