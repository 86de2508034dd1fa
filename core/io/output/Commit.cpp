#include "io/Output.h"

#include "io/output/Cleanup.h"
#include "io/output/OutputErrors.h"
#include "io/output/Paths.h"
#include "io/output/TemporaryNames.h"
#include "io/output/Writing.h"
#include "vorlane/Error.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlane {

// The replacement gets the old file's owner, group and mode: root replacing a user's file must
// not take it from them. Where the process may not give the owner, it keeps the group if it may.
void OutputFile::KeepOwnerAndMode() const
{
    if (target_.kind != OutputTarget::Kind::Replace) return;
    struct stat now {};
    if (::fstat(fd_, &now) == 0 && (now.st_uid != target_.owner || now.st_gid != target_.group)) {
        if (::fchown(fd_, target_.owner, target_.group) != 0) {
            [[maybe_unused]] const int ignored = ::fchown(fd_, static_cast<uid_t>(-1), target_.group);
        }
    }
    // After the owner: a change of owner clears the set-user-ID bits.
    ::fchmod(fd_, target_.mode);
}

// Gives the unnamed file `name` in its folder; false when that name is taken.
bool OutputFile::Link(const std::string& name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    int error = errno;
    if (error == EEXIST) return false;
    if (error == ENOENT || error == ENOTDIR || error == EACCES) {
        // No /proc: the same without it needs a capability (CAP_DAC_READ_SEARCH).
        if (::linkat(fd_, "", folder_, name.c_str(), AT_EMPTY_PATH) == 0) return true;
        error = errno;
        if (error == EEXIST) return false;
    }
    errno = error;
    throw std::system_error(error, std::generic_category());
}

// The unnamed file copied into a named one, for a system where it can't be given a name.
void OutputFile::MoveIntoNamed()
{
    FileDescriptor unnamed(fd_);
    fd_ = CreateNamed(folder_);
    if (fd_ < 0) ThrowCreate(target_.path, folderName_, errno);
    const CopyFailure failed = CopyBytes(unnamed.get(), fd_, size_);
    if (failed.reading != 0) FailWrite(failed.reading);
    if (failed.writing != 0) FailWrite(failed.writing);
    KeepOwnerAndMode();
    if (::fsync(fd_) != 0) FailWrite(errno);
}

void OutputFile::Rename()
{
    const std::string name = FileNameOf(target_.file);
    if (::renameat(folder_, temporaryName_.c_str(), folder_, name.c_str()) != 0) {
        const int error = errno;
        if (error == EISDIR) {
            throw VorlaneError(ErrorCode::OutputIsFolder, "this is a folder, not a file", target_.path);
        }
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot replace the file: " + SystemMessage(error), target_.path);
    }
    named_ = false; // the name is the target's now
}

// Names the unnamed file: a new file takes its name at once, with nothing to replace; a file to
// replace gets a fresh name first (armed for removal by a signal), then is renamed over it.
void OutputFile::LinkUnnamed()
{
    try {
        if (target_.kind == OutputTarget::Kind::Create && Link(FileNameOf(target_.file))) return;
        const Naming naming =
            TryTemporaryNames(folder_, target_.file, cleanupSlot_, temporaryName_,
                              [this](const std::string& name) { return Link(name) ? NameTry::Made : NameTry::Taken; });
        if (naming == Naming::Done) {
            named_ = true;
            Rename();
            return;
        }
    } catch (const std::system_error&) {
        DisarmCleanup(cleanupSlot_);
    }
    // It could not be named: the same bytes go the named way.
    MoveIntoNamed();
    if (::close(fd_) != 0) {
        fd_ = -1;
        FailWrite(errno);
    }
    fd_ = -1;
    Rename();
}

void OutputFile::CopyToStream()
{
    const CopyFailure failed = CopyBytes(fd_, stream_, size_);
    if (failed.reading != 0) FailWrite(failed.reading);
    if (failed.writing != 0) {
        throw VorlaneError(ErrorCode::OutputWriteFailed,
                           "cannot write the file: " + SystemMessage(failed.writing), target_.path);
    }
    if (stream_ > STDERR_FILENO) {
        const int stream = stream_;
        stream_ = -1;
        if (::close(stream) != 0 && errno != EINTR) {
            const int error = errno;
            throw VorlaneError(ErrorCode::OutputWriteFailed,
                               "cannot write the file: " + SystemMessage(error), target_.path);
        }
    }
}

void OutputFile::Commit()
{
    if (committed_) throw std::logic_error("OutputFile: committed twice");
    if (stream_ >= 0) {
        CopyToStream();
        committed_ = true;
        return;
    }
    KeepOwnerAndMode();
    if (::fsync(fd_) != 0) FailWrite(errno);
    if (named_) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) FailWrite(errno);
        Rename();
    } else {
        LinkUnnamed();
    }
    DisarmCleanup(cleanupSlot_);
    committed_ = true;
    // Make the new name itself durable; a folder that can't be synced still holds the file.
    FileDescriptor dir(::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

void WriteFileAtomically(const std::string& path, std::initializer_list<ByteView> parts)
{
    OutputFile file(FindOutput(path));
    for (const ByteView part : parts) file.Write(part);
    file.Commit();
}

} // namespace vorlane
