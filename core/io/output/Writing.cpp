/*
 * Repeats short or interrupted system calls until all bytes are through or a real error comes;
 * CopyBytes reads in pieces of up to 1 MiB and hands each to WriteAll.
 */
#include "io/output/Writing.h"

#include <cerrno>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace vorlane {

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, int& error, off_t offset)
{
    while (size > 0) {
        // pwrite leaves the descriptor's own position alone, so a write at an offset doesn't move
        // where later plain writes go on.
        const ssize_t written = offset == kAppend ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // A stream the caller left non-blocking: wait until it takes more.
                pollfd ready{fd, POLLOUT, 0};
                ::poll(&ready, 1, -1);
                continue;
            }
            error = errno;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        // After a partial write the offset moves along with the data; kAppend stays, as the system
        // keeps that position itself.
        if (offset != kAppend) offset += written;
    }
    return true;
}

CopyFailure CopyBytes(int from, int to, std::uint64_t size)
{
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t offset = 0; offset < size;) {
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {got < 0 ? errno : EIO, 0};
        int error = 0;
        if (!WriteAll(to, buffer.data(), static_cast<std::size_t>(got), error)) return {0, error};
        offset += static_cast<std::uint64_t>(got);
    }
    return {};
}

} // namespace vorlane
