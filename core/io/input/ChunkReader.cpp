#include "io/Input.h"

#include "io/input/OpenInput.h"
#include "io/input/ReadAhead.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace vorlane {

ChunkReader::ChunkReader(const std::string& path, std::size_t chunkSize, std::uint64_t limit)
    : path_(path), limit_(limit)
{
    FileDescriptor fd(OpenInput(path, limit, regular_, expectedSize_));
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0) identity_ = IdentityFrom(info);
    chunkSize = std::max<std::size_t>(chunkSize, 1);
    if (regular_ && expectedSize_ > kReadAheadChunks * chunkSize) {
        try {
            ahead_ = std::make_unique<ReadAhead>(fd.get(), path_, expectedSize_, chunkSize);
        } catch (const std::system_error&) {
            // No thread to be had: the chunks are read as they are asked for.
        }
    }
    if (!ahead_) buffer_.resize(kMaxCarry + chunkSize);
    fd_ = fd.release();
}

ChunkReader::~ChunkReader()
{
    ahead_.reset(); // stops the reading before the file closes
    ::close(fd_);
}

ByteView ChunkReader::Next(ByteView carry)
{
    if (carry.size() > kMaxCarry) throw std::logic_error("ChunkReader: carry too long");
    if (ahead_) {
        const ByteView chunk = ahead_->Next(carry);
        bytesRead_ += chunk.size() - carry.size();
        return chunk;
    }
    // An empty carry may have no data pointer at all, and memmove from null is undefined.
    if (!carry.empty()) std::memmove(buffer_.data(), carry.data(), carry.size());
    std::uint8_t* const into = buffer_.data() + carry.size();
    std::size_t room = buffer_.size() - kMaxCarry;
    if (regular_) {
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, expectedSize_ - bytesRead_));
    } else if (bytesRead_ == limit_) {
        room = 1; // one more byte tells an input of exactly the limit from a larger one
    }
    std::size_t got = 0;
    if (room > 0) {
        got = ReadSome(fd_, into, room, path_);
        if (regular_ && got == 0) ThrowChanged(path_, bytesRead_, expectedSize_);
        if (!regular_ && bytesRead_ + got > limit_) ThrowTooLong(path_, limit_);
    }
    bytesRead_ += got;
    return {buffer_.data(), carry.size() + got};
}

} // namespace vorlane
