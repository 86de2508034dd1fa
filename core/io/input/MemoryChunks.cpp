#include "io/Input.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vorlane {

ByteView MemoryChunks::Next(ByteView carry)
{
    if (carry.size() > ChunkReader::kMaxCarry) throw std::logic_error("MemoryChunks: carry too long");
    const std::size_t take = std::min(chunkSize_, bytes_.size() - next_);
    const std::uint8_t* const at = bytes_.data() + next_;
    next_ += take;
    // A carry that is the end of the piece handed over before lies right in front of the new
    // bytes: no copy needed.
    if (carry.empty() || (carry.data() + carry.size() == at && carry.data() >= bytes_.data())) {
        return {at - carry.size(), carry.size() + take};
    }
    // The carry may lie in the buffer itself, which the resize may move.
    std::uint8_t kept[ChunkReader::kMaxCarry];
    std::memcpy(kept, carry.data(), carry.size());
    buffer_.resize(carry.size() + take);
    std::memcpy(buffer_.data(), kept, carry.size());
    if (take > 0) std::memcpy(buffer_.data() + carry.size(), at, take);
    return ByteView(buffer_);
}

} // namespace vorlane
