#pragma once

#include "io/Input.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace vorlane {

// Reads a regular file ahead of the one who asks for it, on a thread of its own, into a ring of
// buffers; each holds ChunkReader::kMaxCarry bytes of room in front of its chunk, so a carry goes
// in front of the next chunk without moving it. A failed read takes the place of the chunk it was
// for; the end of the file is an empty chunk.
class ChunkReader::ReadAhead {
public:
    // Reads the `size` bytes of `fd` (which stays the caller's) in chunks of `chunkSize`; throws
    // std::system_error when no thread can be started.
    ReadAhead(int fd, const std::string& path, std::uint64_t size, std::size_t chunkSize);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();

    // The next chunk with `carry` in front of it. The chunk handed over before goes back to be
    // filled again, after `carry`, which may lie in it, has been copied.
    ByteView Next(ByteView carry);

private:
    static constexpr std::size_t kSlots = 8;
    struct Slot {
        Bytes bytes;
        std::size_t size = 0;
        std::exception_ptr error;
    };

    void Fill();

    const int fd_;
    const std::string path_;
    const std::uint64_t size_;
    std::uint64_t left_; // what the file held when opened and is not read yet: the filler's own
    std::array<Slot, kSlots> slots_;
    std::mutex mutex_;
    std::condition_variable chunkReady_;
    std::condition_variable roomFreed_;
    std::size_t filled_ = 0;   // slots filled so far
    std::size_t released_ = 0; // slots given back to be filled again
    bool fillerWaits_ = false;
    bool stop_ = false;
    // The asker's own.
    std::size_t handed_ = 0;
    bool ended_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

} // namespace vorlane
