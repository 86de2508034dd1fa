#include "io/Output.h"

#include "io/output/Cleanup.h"
#include "io/output/OutputErrors.h"
#include "io/output/Paths.h"
#include "io/output/TemporaryNames.h"
#include "io/output/Writing.h"
#include "vorlane/Error.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace vorlane {

namespace {

[[noreturn]] void ThrowTerminal(const std::string& path, bool standardOutput)
{
    // MIDI bytes on a terminal would be taken for its control sequences.
    throw VorlaneError(ErrorCode::OutputNotWritable,
                       standardOutput ? "standard output is a terminal; send it to a file or a pipe"
                                      : "this is a terminal; send the output to a file or a pipe",
                       path);
}

} // namespace

OutputFile::OutputFile(const OutputTarget& target) : target_(target), cleanupSlot_(kNoSlot)
{
    try {
        switch (target_.kind) {
        case OutputTarget::Kind::Create:
        case OutputTarget::Kind::Replace: OpenBeside(); break;
        case OutputTarget::Kind::Stream:
            OpenStaging();
            OpenStream();
            break;
        case OutputTarget::Kind::StandardOutput:
            if (::isatty(STDOUT_FILENO) == 1) ThrowTerminal(target_.path, true);
            OpenStaging();
            stream_ = STDOUT_FILENO;
            break;
        }
    } catch (...) {
        Release();
        throw;
    }
}

OutputFile::~OutputFile()
{
    Release();
}

// Whatever is left of an output not committed goes: the temporary file and its name.
void OutputFile::Release() noexcept
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (named_) ::unlinkat(folder_, temporaryName_.c_str(), 0);
    named_ = false;
    DisarmCleanup(cleanupSlot_);
    if (stream_ > STDERR_FILENO) ::close(stream_);
    stream_ = -1;
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
}

// The temporary file beside a regular target: without a name where the folder's file system
// allows, else named.
void OutputFile::OpenBeside()
{
    folderName_ = FolderOf(target_.file);
    folder_ = ::open(folderName_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) ThrowCreate(target_.path, folderName_, errno);
    if (target_.kind == OutputTarget::Kind::Replace && ::access(target_.file.c_str(), W_OK) != 0 &&
        errno == EACCES) {
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "the file exists and is read-only; it was left as it was", target_.path);
    }
    if (UnnamedTemporaryFilesAllowed()) {
        // Any failure here (a file system without O_TMPFILE says EOPNOTSUPP, an old kernel
        // EISDIR) is tried again with a name, which reports what is really wrong.
        fd_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    }
    if (fd_ >= 0) return;
    fd_ = CreateNamed(folder_);
    if (fd_ >= 0) return;
    const int error = errno;
    if (error == ENOENT) {
        // The folder is there (it was opened), yet takes no new file: /proc, /sys.
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot create the file: the folder " + folderName_ +
                               " does not let files be created in it",
                           target_.path);
    }
    ThrowCreate(target_.path, folderName_, error);
}

// A new named temporary file in `folder`, armed for removal by a signal before it exists; -1
// with errno set when it can't be made.
int OutputFile::CreateNamed(int folder)
{
    int fd = -1;
    const Naming naming = TryTemporaryNames(
        folder, target_.file.empty() ? "output" : target_.file, cleanupSlot_, temporaryName_,
        [&](const std::string& name) {
            fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            return fd >= 0 ? NameTry::Made : errno == EEXIST ? NameTry::Taken : NameTry::Failed;
        });
    if (naming == Naming::NoSlot) {
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot create the file: too many outputs are being written at once",
                           target_.path);
    }
    if (naming == Naming::Failed) return -1;
    named_ = true;
    return fd;
}

// For a FIFO, a device or standard output: the file that holds the output until it is whole, so
// that nothing reaches them from a conversion that fails. It has no name, or loses it at once.
void OutputFile::OpenStaging()
{
    folderName_ = TemporaryFolder();
    const auto fail = [this](int error) {
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot make the temporary file in " + folderName_ +
                               " that holds the output until it is whole: " + SystemMessage(error),
                           target_.path);
    };
    folder_ = ::open(folderName_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) fail(errno);
    if (UnnamedTemporaryFilesAllowed()) fd_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    fd_ = CreateNamed(folder_);
    if (fd_ < 0) fail(errno);
    ::unlinkat(folder_, temporaryName_.c_str(), 0);
    named_ = false;
    DisarmCleanup(cleanupSlot_);
}

// A FIFO or device, opened for writing as `>` opens it: a FIFO waits here for its reader. A
// terminal is refused as standard output on one is.
void OutputFile::OpenStream()
{
    for (;;) {
        stream_ = ::open(target_.file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (stream_ >= 0) break;
        if (errno != EINTR) {
            const int error = errno;
            throw VorlaneError(ErrorCode::OutputNotWritable,
                               "cannot open the file to write: " + SystemMessage(error), target_.path);
        }
    }
    if (::isatty(stream_) == 1) ThrowTerminal(target_.path, false);
}

void OutputFile::FailWrite(int error) const
{
    if (target_.kind == OutputTarget::Kind::Stream ||
        target_.kind == OutputTarget::Kind::StandardOutput) {
        throw VorlaneError(ErrorCode::OutputWriteFailed,
                           "cannot write the temporary file in " + folderName_ +
                               " that holds the output until it is whole: " +
                               SystemMessage(error) + "; nothing was written",
                           target_.path);
    }
    throw VorlaneError(ErrorCode::OutputWriteFailed,
                       "cannot write the file: " + SystemMessage(error) +
                           "; the old file, if any, was left as it was",
                       target_.path);
}

void OutputFile::Write(ByteView bytes)
{
    int error = 0;
    if (!WriteAll(fd_, bytes.data(), bytes.size(), error)) FailWrite(error);
    size_ += bytes.size();
    StartWriteBack();
}

// The disk starts on what was written while the rest is still being made, so that the flush at
// Commit waits for the last part only. A file for a stream is never flushed.
void OutputFile::StartWriteBack()
{
#if defined(SYNC_FILE_RANGE_WRITE)
    constexpr std::uint64_t kWriteBackBytes = std::uint64_t{1} << 20;
    if (stream_ >= 0 || size_ - writingBackFrom_ < kWriteBackBytes) return;
    // Only advice: where the system can't, Commit's flush does it all.
    ::sync_file_range(fd_, static_cast<off_t>(writingBackFrom_),
                      static_cast<off_t>(size_ - writingBackFrom_), SYNC_FILE_RANGE_WRITE);
    writingBackFrom_ = size_;
#endif
}

void OutputFile::WriteAt(std::uint64_t offset, ByteView bytes)
{
    if (offset + bytes.size() > size_) throw std::logic_error("OutputFile: WriteAt past the end");
    int error = 0;
    if (!WriteAll(fd_, bytes.data(), bytes.size(), error, static_cast<off_t>(offset))) FailWrite(error);
}

} // namespace vorlane
