/*
 * Opens an input, settles how many bytes it should yield, and turns system errors into
 * VorlaneError naming the path. OpenInput reports through `regular` and `size` which way the
 * caller must read: up to a known size, or until the end while counting against the limit. The
 * caller then loops over ReadSome and calls ThrowChanged or ThrowTooLong when the count doesn't
 * fit.
 */
#include "io/input/OpenInput.h"

#include "io/Files.h"
#include "vorlane/Error.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlane {

namespace {

[[noreturn]] void ThrowRead(const std::string& path, int error)
{
    switch (error) {
    // ENOTDIR means that a folder in the path is really a file, so the input can't exist either.
    case ENOENT:
    case ENOTDIR:
        throw VorlaneError(ErrorCode::InputNotFound, "no such file", path);
    case EACCES:
    case EPERM:
        throw VorlaneError(ErrorCode::InputUnreadable, "cannot read the file: permission denied",
                           path);
    default:
        throw VorlaneError(ErrorCode::InputUnreadable, "cannot read the file: " + SystemMessage(error),
                           path);
    }
}

} // namespace

int OpenInput(const std::string& path, std::uint64_t limit, bool& regular, std::uint64_t& size)
{
    // Standard input is read through a copy of its descriptor, which can be closed as any other.
    const bool standard = path == kStandardStream;
    FileDescriptor fd(standard ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                               : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) ThrowRead(path, errno);

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) ThrowRead(path, errno);
    if (S_ISDIR(info.st_mode)) throw VorlaneError(ErrorCode::InputIsFolder, "this is a folder, not a file", path);

    regular = S_ISREG(info.st_mode);
    // A pipe or device gets 0, which passes the limit check below; its reader has to enforce the
    // limit as bytes arrive.
    size = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    if (regular && standard) {
        // A file behind `<` is read from where its descriptor stands.
        const off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
        // With 100 bytes and the descriptor at 30, 70 are left; a position past the end gives 0
        // instead of wrapping around.
        if (at > 0) size -= std::min(size, static_cast<std::uint64_t>(at));
    }
    if (size > limit) {
        throw VorlaneError(ErrorCode::InputTooLarge,
                           "the file is " + std::to_string(size) +
                               " bytes long; the largest log read is " + std::to_string(limit) +
                               " bytes",
                           path);
    }
    // The caller owns the descriptor from here and has to close it.
    return fd.release();
}

std::size_t ReadSome(int fd, std::uint8_t* into, std::size_t room, const std::string& path)
{
    for (;;) {
        const ssize_t got = ::read(fd, into, room);
        // May be fewer bytes than `room`, so callers that need more ask again.
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) ThrowRead(path, errno);
    }
}

// Only a file that got shorter ends here: readers stop at `size`, so added bytes go unread.
void ThrowChanged(const std::string& path, std::uint64_t read, std::uint64_t size)
{
    throw VorlaneError(ErrorCode::InputChanged,
                       "the input changed while it was read: it ended after " +
                           std::to_string(read) + " of the " + std::to_string(size) +
                           " bytes it had when it was opened",
                       path);
}

// The input's full length isn't known here, so the message gives only the limit.
void ThrowTooLong(const std::string& path, std::uint64_t limit)
{
    throw VorlaneError(ErrorCode::InputTooLarge,
                       "the input is longer than the largest log read (" + std::to_string(limit) +
                           " bytes)",
                       path);
}

} // namespace vorlane
