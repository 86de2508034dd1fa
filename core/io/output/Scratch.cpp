/*
 * Keeps data in a temporary file that has no name: the constructor makes it, and closing fd_ in
 * the destructor lets the system free its space. Append, Write and Read work at explicit offsets
 * on that one descriptor, so they don't depend on a file position. size_ is the furthest end
 * written so far and the place where Append goes on.
 */
#include "vorlane/Scratch.h"

#include "vorlane/Error.h"
#include "io/Files.h"
#include "io/output/TemporaryNames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace vorlane {

ScratchFile::ScratchFile(std::string holds) : holds_(std::move(holds)), folder_(TemporaryFolder())
{
    const int folder = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        const FileDescriptor closing(folder);
        if (UnnamedTemporaryFilesAllowed()) fd_ = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            // A file system without files that have no name: a fresh name, armed for removal by a
            // signal, taken away as soon as the file is open.
            std::size_t slot = kNoSlot;
            std::string name;
            const Naming naming = TryTemporaryNames(folder, "scratch", slot, name, [&](const std::string& candidate) {
                fd_ = ::openat(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                return fd_ >= 0 ? NameTry::Made : errno == EEXIST ? NameTry::Taken : NameTry::Failed;
            });
            if (naming == Naming::Done) {
                ::unlinkat(folder, name.c_str(), 0);
                // Disarmed only after the name is gone, so a signal in between still finds it
                // armed.
                DisarmCleanup(slot);
            } else if (naming == Naming::NoSlot) {
                // Running out of slots sets no errno, so a reason is put there for the message
                // below.
                errno = EMFILE;
            }
        }
    }
    if (fd_ < 0) {
        const int error = errno;
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot make the temporary file in " + folder_ + " that holds " + holds_ +
                               ": " + std::strerror(error),
                           folder_);
    }
}

ScratchFile::~ScratchFile()
{
    if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::Append(ByteView bytes)
{
    Write(size_, bytes);
}

void ScratchFile::Write(std::uint64_t offset, ByteView bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pwrite may take less than asked: if 4 of 10 bytes go, the next round writes 6 from 4
        // further on.
        const ssize_t wrote = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(offset + done));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            Fail("write", errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    // size_ only grows: with 100 bytes held, 10 written at 20 leave it at 100, and 10 at 95 make
    // it 105.
    size_ = std::max<std::uint64_t>(size_, offset + bytes.size());
}

void ScratchFile::Read(std::uint64_t offset, std::uint8_t* out, std::size_t count) const
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 bytes means that the file ended before `count`; that sets no errno, so EIO
        // stands for it.
        if (got <= 0) Fail("read", got < 0 ? errno : EIO);
        done += static_cast<std::size_t>(got);
    }
}

void ScratchFile::Fail(const std::string& what, int error) const
{
    throw VorlaneError(ErrorCode::OutputWriteFailed,
                       "cannot " + what + " the temporary file in " + folder_ + " that holds " + holds_ +
                           ": " + std::strerror(error),
                       folder_);
}

} // namespace vorlane
