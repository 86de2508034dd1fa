#include "FileIO.h"

#include "Error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlane {

namespace {

std::string SystemMessage(int error)
{
    return std::strerror(error);
}

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the result, for writes whose errors show up only at close.
    int close()
    {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

[[noreturn]] void ThrowRead(const std::string& path, int error)
{
    switch (error) {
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

[[noreturn]] void ThrowCreate(const std::string& path, const std::string& folder, int error)
{
    switch (error) {
    case ENOENT:
        throw VorlaneError(ErrorCode::OutputFolderMissing,
                           "cannot create the file: the folder " + folder + " does not exist",
                           path);
    case ENOTDIR:
        throw VorlaneError(ErrorCode::OutputFolderMissing,
                           "cannot create the file: " + folder + " is not a folder", path);
    case EACCES:
    case EPERM:
    case EROFS:
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot create the file: " + SystemMessage(error), path);
    case ENOSPC:
    case EDQUOT:
        throw VorlaneError(ErrorCode::OutputWriteFailed,
                           "cannot write the file: " + SystemMessage(error), path);
    default:
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot create the file: " + SystemMessage(error), path);
    }
}

std::string FolderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string FileNameOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, int& error)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Opens an input to read, after the checks every reader makes: it exists, isn't a folder and, if
// a regular file, is no larger than `limit` (whose size `size` then holds).
int OpenInput(const std::string& path, std::uint64_t limit, bool& regular, std::uint64_t& size)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) ThrowRead(path, errno);

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) ThrowRead(path, errno);
    if (S_ISDIR(info.st_mode)) throw VorlaneError(ErrorCode::InputIsFolder, "this is a folder, not a file", path);

    regular = S_ISREG(info.st_mode);
    size = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    if (size > limit) {
        throw VorlaneError(ErrorCode::InputTooLarge,
                           "the file is " + std::to_string(info.st_size) +
                               " bytes long; the largest log read is " + std::to_string(limit) +
                               " bytes",
                           path);
    }
    return fd.release();
}

[[noreturn]] void ThrowTooLong(const std::string& path, std::uint64_t limit)
{
    throw VorlaneError(ErrorCode::InputTooLarge,
                       "the input is longer than the largest log read (" + std::to_string(limit) +
                           " bytes)",
                       path);
}

// One read of up to `room` bytes, retried when interrupted; 0 at the end of the file.
std::size_t ReadSome(int fd, std::uint8_t* into, std::size_t room, const std::string& path)
{
    for (;;) {
        const ssize_t got = ::read(fd, into, room);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) ThrowRead(path, errno);
    }
}

} // namespace

Bytes ReadWholeFile(const std::string& path, std::uint64_t limit)
{
    bool regular = false;
    std::uint64_t fileSize = 0;
    FileDescriptor fd(OpenInput(path, limit, regular, fileSize));
    const auto size = static_cast<std::size_t>(fileSize);

    // A regular file is read in one go into a buffer of its size; a pipe or device grows the
    // buffer as it yields, up to the same limit.
    Bytes bytes;
    std::size_t capacity = regular ? size : std::size_t{64} * 1024;
    bytes.resize(capacity);
    if (regular) AdviseHugePages(bytes.data(), bytes.size()); // a read into fresh pages is slow
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (regular) break; // read as much as the file held when it was opened
            if (bytes.size() >= limit) {
                // One more byte tells a file of exactly the limit from a larger one.
                std::uint8_t probe = 0;
                if (ReadSome(fd.get(), &probe, 1, path) == 0) break;
                ThrowTooLong(path, limit);
            }
            bytes.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(bytes.size()) * 2)));
        }
        const std::size_t got = ReadSome(fd.get(), bytes.data() + filled, bytes.size() - filled, path);
        if (got == 0) break;
        filled += got;
    }
    bytes.resize(filled);
    return bytes;
}

// Reads a regular file ahead of the one who asks for it, on a thread of its own, into a ring of
// buffers; each holds ChunkReader::kMaxCarry bytes of room in front of its chunk, so a carry goes
// in front of the next chunk without moving it. A failed read takes the place of the chunk it was
// for; the end of the file is an empty chunk.
class ChunkReader::ReadAhead {
public:
    ReadAhead(int fd, const std::string& path, std::uint64_t size, std::size_t chunkSize)
        : fd_(fd), path_(path), left_(size)
    {
        for (Slot& slot : slots_) slot.bytes.resize(kMaxCarry + chunkSize);
        thread_ = std::thread([this] { Fill(); });
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        roomFreed_.notify_one();
        thread_.join();
    }

    // The next chunk with `carry` in front of it. The chunk handed over before goes back to be
    // filled again, after `carry`, which may lie in it, has been copied.
    ByteView Next(ByteView carry)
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

private:
    static constexpr std::size_t kSlots = 8;
    struct Slot {
        Bytes bytes;
        std::size_t size = 0;
        std::exception_ptr error;
    };

    void Fill()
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

    const int fd_;
    const std::string path_;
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

ChunkReader::ChunkReader(const std::string& path, std::size_t chunkSize, std::uint64_t limit)
    : path_(path), limit_(limit)
{
    FileDescriptor fd(OpenInput(path, limit, regular_, expectedSize_));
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
        if (!regular_ && bytesRead_ + got > limit_) ThrowTooLong(path_, limit_);
    }
    bytesRead_ += got;
    return {buffer_.data(), carry.size() + got};
}

void CheckOutputPath(const std::string& path)
{
    struct stat info {};
    if (path.empty()) throw VorlaneError(ErrorCode::OutputNotWritable, "no output file given", path);
    if ((::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) || path.back() == '/') {
        throw VorlaneError(ErrorCode::OutputIsFolder, "this is a folder, not a file", path);
    }
}

void CheckDistinctFiles(const std::string& input, const std::string& output)
{
    struct stat in {};
    struct stat out {};
    if (::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 &&
        in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        throw VorlaneError(ErrorCode::OutputSameAsInput,
                           "the output would replace the input " + input, output);
    }
}

void WriteFileAtomically(const std::string& path, std::initializer_list<ByteView> parts)
{
    CheckOutputPath(path);
    const std::string folder = FolderOf(path);

    struct stat existing {};
    const bool replacing = ::stat(path.c_str(), &existing) == 0;
    if (replacing && ::access(path.c_str(), W_OK) != 0 && errno == EACCES) {
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "the file exists and is read-only; it was left as it was", path);
    }

    // A fresh name beside the target, so the rename stays within one file system. Only the start
    // of the target's name goes into it, so a target named at the system's longest still has one.
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::string stem = FileNameOf(path).substr(0, 64);
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = (folder == "/" ? std::string() : folder) + "/." + stem + "." +
                    std::to_string(random() % 1000000000) + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) ThrowCreate(path, folder, errno);
    }
    if (fd < 0) ThrowCreate(path, folder, EEXIST);
    FileDescriptor file(fd);

    const auto fail = [&](int error) {
        file.close();
        ::unlink(temporary.c_str());
        throw VorlaneError(ErrorCode::OutputWriteFailed,
                           "cannot write the file: " + SystemMessage(error) +
                               "; the old file, if any, was left as it was",
                           path);
    };

    // The replacement keeps the permissions the user gave the old file.
    if (replacing && S_ISREG(existing.st_mode)) {
        ::fchmod(file.get(), existing.st_mode & 07777);
    }

    int error = 0;
    for (const ByteView part : parts) {
        if (!WriteAll(file.get(), part.data(), part.size(), error)) fail(error);
    }
    if (::fsync(file.get()) != 0) fail(errno);
    if (file.close() != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        throw VorlaneError(ErrorCode::OutputWriteFailed,
                           "cannot write the file: " + SystemMessage(error), path);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        if (error == EISDIR) {
            throw VorlaneError(ErrorCode::OutputIsFolder, "this is a folder, not a file", path);
        }
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot replace the file: " + SystemMessage(error), path);
    }

    // Make the rename itself durable; a folder that can't be synced still holds the new file.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

} // namespace vorlane
