#include "io/SpillingBytes.h"

#include "vorlane/Error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vorlane {

namespace {

std::string TemporaryFolder()
{
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A new file in `folder` that has no name, or loses it at once where the file system can't make
// one without (then only a crash in between leaves it); -1 with errno set.
int OpenUnnamed(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = folder + "/.vorlane-track-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(name.c_str());
    return named;
}

} // namespace

SpillingBytes::~SpillingBytes()
{
    clear();
}

void SpillingBytes::clear() noexcept
{
    Bytes().swap(memory_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

void SpillingBytes::Fail(const std::string& what, int error) const
{
    throw VorlaneError(ErrorCode::OutputWriteFailed,
                       "cannot " + what + " the temporary file in " + folder_ +
                           " that holds the track until it is written: " + std::strerror(error),
                       folder_);
}

void SpillingBytes::Spill()
{
    folder_ = TemporaryFolder();
    fd_ = OpenUnnamed(folder_);
    if (fd_ < 0) {
        const int error = errno;
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot make the temporary file in " + folder_ +
                               " that holds the track until it is written: " + std::strerror(error),
                           folder_);
    }
    const Bytes held = std::move(memory_);
    memory_ = Bytes();
    size_ = 0;
    Append(held);
}

void SpillingBytes::Append(ByteView bytes)
{
    if (fd_ < 0 && memory_.size() + bytes.size() <= memoryBytes_) {
        memory_.insert(memory_.end(), bytes.begin(), bytes.end());
        size_ += bytes.size();
        return;
    }
    if (fd_ < 0) Spill();
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) Fail("write", written < 0 ? errno : EIO);
        data += written;
        left -= static_cast<std::size_t>(written);
        size_ += static_cast<std::uint64_t>(written);
    }
}

void SpillingBytes::ForEachPiece(const std::function<void(ByteView)>& take) const
{
    if (fd_ < 0) {
        if (!memory_.empty()) take(memory_);
        return;
    }
    std::vector<std::uint8_t> buffer(kPieceBytes);
    for (std::uint64_t offset = 0; offset < size_;) {
        const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) Fail("read back", got < 0 ? errno : EIO);
        take(ByteView(buffer.data(), static_cast<std::size_t>(got)));
        offset += static_cast<std::uint64_t>(got);
    }
}

} // namespace vorlane
