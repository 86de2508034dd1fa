#include "io/FileIO.h"

#include "vorlane/Convert.h"
#include "vorlane/Error.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlane {

namespace {

std::string SystemMessage(int error)
{
    return std::strerror(error);
}

// The most symbolic links followed from an output's name: the kernel's own bound.
constexpr int kMaxLinks = 40;

[[noreturn]] void ThrowChanged(const std::string& path, std::uint64_t read, std::uint64_t size)
{
    throw VorlaneError(ErrorCode::InputChanged,
                       "the input changed while it was read: it ended after " +
                           std::to_string(read) + " of the " + std::to_string(size) +
                           " bytes it had when it was opened",
                       path);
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

[[noreturn]] void ThrowLinkLoop(const std::string& path)
{
    throw VorlaneError(ErrorCode::OutputNotWritable,
                       "cannot create the file: its symbolic links go round in a loop, or through "
                       "more than " + std::to_string(kMaxLinks) + " links",
                       path);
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
    case ELOOP:
        ThrowLinkLoop(path);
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
    }
    return true;
}

// Opens an input to read, after the checks every reader makes: it exists, isn't a folder and, if
// a regular file, is no larger than `limit` (whose size `size` then holds).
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
    size = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    if (regular && standard) {
        // A file behind `<` is read from where its descriptor stands.
        const off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
        if (at > 0) size -= std::min(size, static_cast<std::uint64_t>(at));
    }
    if (size > limit) {
        throw VorlaneError(ErrorCode::InputTooLarge,
                           "the file is " + std::to_string(size) +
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
        if (got == 0) {
            if (regular) ThrowChanged(path, filled, size);
            break;
        }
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
        : fd_(fd), path_(path), size_(size), left_(size)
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

ChunkReader::ChunkReader(const std::string& path, std::size_t chunkSize, std::uint64_t limit)
    : path_(path), limit_(limit)
{
    FileDescriptor fd(OpenInput(path, limit, regular_, expectedSize_));
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0) {
        identity_ = {true, static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino)};
    }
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

ByteView MemoryChunks::Next(ByteView carry)
{
    if (carry.size() > ChunkReader::kMaxCarry) throw std::logic_error("MemoryChunks: carry too long");
    const std::size_t take = std::min(chunkSize_, bytes_.size() - next_);
    const std::uint8_t* const at = bytes_.data() + next_;
    next_ += take;
    // A carry that is the end of the piece handed over before lies right in front of the new
    // bytes: no copy needed.
    if (carry.empty() || (carry.data() + carry.size() == at && carry.data() >= bytes_.data())) {
        return {at - carry.size(), carry.size() + take};
    }
    // The carry may lie in the buffer itself, which the resize may move.
    std::uint8_t kept[ChunkReader::kMaxCarry];
    std::memcpy(kept, carry.data(), carry.size());
    buffer_.resize(carry.size() + take);
    std::memcpy(buffer_.data(), kept, carry.size());
    if (take > 0) std::memcpy(buffer_.data() + carry.size(), at, take);
    return ByteView(buffer_);
}

namespace {

std::atomic<bool> unnamedAllowed{true};

// Names of temporary files that a signal must remove before it ends the process: a fixed table,
// since a signal handler can neither allocate nor take a lock. A slot is armed only while its
// name and folder are whole.
struct CleanupSlot {
    std::atomic<int> state{0};
    int folder = -1;
    char name[NAME_MAX + 1] = {};
};
constexpr int kSlotFree = 0;
constexpr int kSlotBusy = 1;
constexpr int kSlotArmed = 2;
constexpr std::size_t kCleanupSlots = 128;
constexpr std::size_t kNoSlot = kCleanupSlots;
CleanupSlot cleanupSlots[kCleanupSlots];

// The signals whose default action ends the process and that a user or a system sends to stop a
// program: a closed pipe behind the report (SIGPIPE) ends a batch too.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

void RemoveTemporariesAndEnd(int signal)
{
    for (CleanupSlot& slot : cleanupSlots) {
        if (slot.state.load(std::memory_order_acquire) == kSlotArmed) {
            ::unlinkat(slot.folder, slot.name, 0);
        }
    }
    // SA_RESETHAND has put the default action back: raised again, the signal ends the process
    // with its own status as soon as this returns.
    ::raise(signal);
}

void InstallCleanupHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = RemoveTemporariesAndEnd;
        sigemptyset(&action.sa_mask);
        for (const int signal : kCleanupSignals) sigaddset(&action.sa_mask, signal);
        action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
        for (const int signal : kCleanupSignals) {
            struct sigaction old {};
            if (::sigaction(signal, nullptr, &old) != 0) continue;
            // A signal the program ignores (nohup's SIGHUP) or handles itself stays so.
            if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
            ::sigaction(signal, &action, nullptr);
        }
    });
}

// Arms a slot for `name` in `folder` (the file need not exist yet: it is armed before it is
// made, so that no moment leaves it unknown); kNoSlot when all are taken.
std::size_t ArmCleanup(int folder, const std::string& name)
{
    InstallCleanupHandlers();
    if (name.size() > NAME_MAX) return kNoSlot;
    for (std::size_t i = 0; i < kCleanupSlots; ++i) {
        CleanupSlot& slot = cleanupSlots[i];
        int expected = kSlotFree;
        if (!slot.state.compare_exchange_strong(expected, kSlotBusy)) continue;
        slot.folder = folder;
        std::memcpy(slot.name, name.c_str(), name.size() + 1);
        slot.state.store(kSlotArmed, std::memory_order_release);
        return i;
    }
    return kNoSlot;
}

void DisarmCleanup(std::size_t& slot)
{
    if (slot == kNoSlot) return;
    cleanupSlots[slot].state.store(kSlotFree, std::memory_order_release);
    slot = kNoSlot;
}

bool EndsWithSlash(const std::string& path)
{
    return !path.empty() && path.back() == '/';
}

std::string WithoutFinalSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// What the link `link` points to, as a path from here: relative to the link's own folder.
std::string LinkTarget(const std::string& link, const std::string& path)
{
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        const int error = length < 0 ? errno : ENAMETOOLONG;
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot follow the symbolic link " + link + ": " + SystemMessage(error),
                           path);
    }
    const std::string target(buffer.data(), static_cast<std::size_t>(length));
    if (target.empty() || target.front() == '/') return target;
    const std::string folder = FolderOf(link);
    return (folder == "/" ? "" : folder) + "/" + target;
}

[[noreturn]] void ThrowFind(const std::string& path, const std::string& at, int error)
{
    switch (error) {
    case ENOENT: // only a name ending in '/' comes here
        throw VorlaneError(ErrorCode::OutputFolderMissing,
                           "no such folder, and a file's name can't end with '/'", path);
    case ENOTDIR:
        throw VorlaneError(ErrorCode::OutputFolderMissing,
                           "cannot create the file: " + FolderOf(at) + " is not a folder", path);
    case ELOOP:
        ThrowLinkLoop(path);
    default:
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot create the file: " + SystemMessage(error), path);
    }
}

// For a file to be created: its folder must be there.
void CheckFolderOf(const std::string& path, const std::string& file)
{
    const std::string folder = FolderOf(file);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT) ThrowCreate(path, folder, ENOENT);
        if (errno == ENOTDIR) ThrowFind(path, folder + "/", ENOTDIR);
        return; // the creation itself tells what is wrong
    }
    if (!S_ISDIR(info.st_mode)) ThrowCreate(path, folder, ENOTDIR);
}

FileIdentity IdentityFrom(const struct stat& info)
{
    return {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// A fresh name for a temporary file beside `file`: hidden, and with only the start of the file's
// name, so that a file named at the system's longest still has one.
std::string TemporaryName(const std::string& file)
{
    thread_local std::mt19937_64 random(std::random_device{}());
    std::string name = ".";
    name += FileNameOf(file).substr(0, 64);
    name += '.';
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(random() % 1000000000);
    name += ".tmp";
    return name;
}

std::string TemporaryFolder()
{
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

} // namespace

OutputTarget FindOutput(const std::string& path)
{
    OutputTarget target;
    target.path = path;
    if (path.empty()) throw VorlaneError(ErrorCode::OutputNotWritable, "no output file given", path);
    if (path == kStandardStream) {
        target.kind = OutputTarget::Kind::StandardOutput;
        struct stat info {};
        if (::fstat(STDOUT_FILENO, &info) == 0) target.identity = IdentityFrom(info);
        return target;
    }
    std::string at = path;
    for (int links = 0;; ++links) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) {
            const int error = errno;
            if (error != ENOENT || EndsWithSlash(at)) ThrowFind(path, at, error);
            // Nothing there: a new file, as `>` makes through a dangling link too.
            target.kind = OutputTarget::Kind::Create;
            target.file = at;
            CheckFolderOf(path, at);
            return target;
        }
        if (S_ISLNK(info.st_mode)) {
            if (links == kMaxLinks) ThrowLinkLoop(path);
            at = LinkTarget(at, path);
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            throw VorlaneError(ErrorCode::OutputIsFolder, "this is a folder, not a file", path);
        }
        target.file = WithoutFinalSlashes(at);
        target.identity = IdentityFrom(info);
        if (!S_ISREG(info.st_mode)) {
            target.kind = OutputTarget::Kind::Stream;
            return target;
        }
        target.kind = OutputTarget::Kind::Replace;
        target.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
        target.owner = static_cast<std::uint32_t>(info.st_uid);
        target.group = static_cast<std::uint32_t>(info.st_gid);
        return target;
    }
}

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
            // MIDI bytes on a terminal would be taken for its control sequences.
            if (::isatty(STDOUT_FILENO) == 1) {
                throw VorlaneError(ErrorCode::OutputNotWritable,
                                   "standard output is a terminal; send it to a file or a pipe",
                                   target_.path);
            }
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
    if (unnamedAllowed.load()) {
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
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryName(target_.file.empty() ? "output" : target_.file);
        cleanupSlot_ = ArmCleanup(folder, name);
        if (cleanupSlot_ == kNoSlot) {
            throw VorlaneError(ErrorCode::OutputNotWritable,
                               "cannot create the file: too many outputs are being written at once",
                               target_.path);
        }
        const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            named_ = true;
            temporaryName_ = name;
            return fd;
        }
        const int error = errno;
        DisarmCleanup(cleanupSlot_);
        errno = error;
        if (error != EEXIST) return -1;
    }
    return -1;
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
    if (unnamedAllowed.load()) fd_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    fd_ = CreateNamed(folder_);
    if (fd_ < 0) fail(errno);
    ::unlinkat(folder_, temporaryName_.c_str(), 0);
    named_ = false;
    DisarmCleanup(cleanupSlot_);
}

// A FIFO or device, opened for writing as `>` opens it: a FIFO waits here for its reader.
void OutputFile::OpenStream()
{
    for (;;) {
        stream_ = ::open(target_.file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (stream_ >= 0) return;
        if (errno != EINTR) break;
    }
    const int error = errno;
    throw VorlaneError(ErrorCode::OutputNotWritable,
                       "cannot open the file to write: " + SystemMessage(error), target_.path);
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
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::pwrite(fd_, data, left, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            FailWrite(errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
}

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
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t offset = 0; offset < size_;) {
        const ssize_t got = ::pread(unnamed.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) FailWrite(got < 0 ? errno : EIO);
        int error = 0;
        if (!WriteAll(fd_, buffer.data(), static_cast<std::size_t>(got), error)) FailWrite(error);
        offset += static_cast<std::uint64_t>(got);
    }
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
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = TemporaryName(target_.file);
            cleanupSlot_ = ArmCleanup(folder_, name);
            if (cleanupSlot_ == kNoSlot) break;
            if (Link(name)) {
                named_ = true;
                temporaryName_ = name;
                Rename();
                return;
            }
            DisarmCleanup(cleanupSlot_);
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
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t offset = 0; offset < size_;) {
        const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) FailWrite(got < 0 ? errno : EIO);
        int error = 0;
        if (!WriteAll(stream_, buffer.data(), static_cast<std::size_t>(got), error)) {
            throw VorlaneError(ErrorCode::OutputWriteFailed,
                               "cannot write the file: " + SystemMessage(error), target_.path);
        }
        offset += static_cast<std::uint64_t>(got);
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

void CheckOutputPath(const std::string& path)
{
    FindOutput(path);
}

FileIdentity IdentityOf(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return IdentityFrom(info);
}

void CheckNotInput(const FileIdentity& input, const std::string& inputPath,
                   const OutputTarget& output)
{
    const FileIdentity& out = output.identity;
    if (input.known && out.known && input.device == out.device && input.inode == out.inode) {
        throw VorlaneError(ErrorCode::OutputSameAsInput,
                           "the output would replace the input " + inputPath, output.path);
    }
}

void CheckNotInput(const FileIdentity& input, const std::string& inputPath,
                   const std::string& output)
{
    CheckNotInput(input, inputPath, FindOutput(output));
}

void SetUnnamedTemporaryFiles(bool allowed)
{
    unnamedAllowed.store(allowed);
}

} // namespace vorlane
