#include "io/input/ReadAhead.h"

#include "io/input/OpenInput.h"

#include <algorithm>
#include <cstring>

namespace vorlane {

ChunkReader::ReadAhead::ReadAhead(int fd, const std::string& path, std::uint64_t size,
                                  std::size_t chunkSize)
    : fd_(fd), path_(path), size_(size), left_(size)
{
    for (Slot& slot : slots_) slot.bytes.resize(kMaxCarry + chunkSize);
    thread_ = std::thread([this] { Fill(); });
}

ChunkReader::ReadAhead::~ReadAhead()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    roomFreed_.notify_one();
    thread_.join();
}

ByteView ChunkReader::ReadAhead::Next(ByteView carry)
{
    if (error_) std::rethrow_exception(error_);
    if (ended_) return carry;
    std::unique_lock<std::mutex> lock(mutex_);
    chunkReady_.wait(lock, [this] { return filled_ > handed_; });
    lock.unlock();
    Slot& slot = slots_[handed_ % kSlots];
    if (slot.error) {
        error_ = slot.error;
        std::rethrow_exception(error_);
    }
    std::uint8_t* const start = slot.bytes.data() + kMaxCarry - carry.size();
    // An empty carry may have no data pointer at all, and memmove from null is undefined.
    if (!carry.empty()) std::memmove(start, carry.data(), carry.size());
    lock.lock();
    released_ = handed_++;
    const bool wake = fillerWaits_ && filled_ - released_ <= kSlots / 2;
    lock.unlock();
    if (wake) roomFreed_.notify_one();
    ended_ = slot.size == 0;
    return {start, carry.size() + slot.size};
}

// The filler's loop, on the thread of its own.
void ChunkReader::ReadAhead::Fill()
{
    for (std::size_t next = 0;; ++next) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Slots from the one handed over last on are in use. With all in use, the filler
        // waits until half are free: waking it for every chunk would cost more than the
        // chunk's read.
        if (next - released_ >= kSlots) {
            fillerWaits_ = true;
            roomFreed_.wait(lock, [&] { return stop_ || next - released_ <= kSlots / 2; });
            fillerWaits_ = false;
        }
        if (stop_) return;
        lock.unlock();
        Slot& slot = slots_[next % kSlots];
        try {
            const auto room = static_cast<std::size_t>(
                std::min<std::uint64_t>(slot.bytes.size() - kMaxCarry, left_));
            std::uint8_t* const into = slot.bytes.data() + kMaxCarry;
            slot.size = room > 0 ? ReadSome(fd_, into, room, path_) : 0;
            if (room > 0 && slot.size == 0) ThrowChanged(path_, size_ - left_, size_);
            left_ -= slot.size;
        } catch (...) {
            slot.error = std::current_exception();
        }
        lock.lock();
        filled_ = next + 1;
        lock.unlock();
        chunkReady_.notify_one();
        if (slot.size == 0 || slot.error) return;
    }
}

} // namespace vorlane
