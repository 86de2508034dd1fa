#pragma once

#include "vorlane/Bytes.h"
#include "vorlane/Limits.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace vorlane {

// Which file a path names, through any link: its device and inode.
struct FileIdentity {
    bool known = false; // false when the path names nothing
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The name that stands for standard input as an input and for standard output as an output; a
// file of that name is "./-".
constexpr const char* kStandardStream = "-";

// Reads the whole file at `path` in one go. A missing file, a folder, an unreadable file or one
// larger than `limit` throws VorlaneError naming the path; nothing is created. A regular file that
// ends before the size it had when it was opened throws InputChanged.
Bytes ReadWholeFile(const std::string& path, std::uint64_t limit = kMaxInputBytes);

// Hands a file over in chunks through reused buffers, so that it is never held whole. Opening
// checks it as ReadWholeFile does; reading past `limit` or a failed read throws VorlaneError
// naming the path. A regular file is read as far as it reached when it was opened (one that ends
// before that throws InputChanged); one of more than a few chunks is read ahead on a second
// thread, a few chunks at most, so that reading and the work on what was read overlap. A pipe or
// device is read as the chunks are asked for, since a read from it may wait for ever. The path
// kStandardStream reads standard input.
class ChunkReader {
public:
    // A regular file longer than this many chunks is read ahead.
    static constexpr std::size_t kReadAheadChunks = 4;
    // The largest carry Next accepts.
    static constexpr std::size_t kMaxCarry = 16;

    explicit ChunkReader(const std::string& path, std::size_t chunkSize = kReadChunkBytes,
                         std::uint64_t limit = kMaxInputBytes);
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;
    ~ChunkReader();

    // The file's size when opened, for a regular file; 0 when not known (a pipe or device).
    std::uint64_t expectedSize() const { return expectedSize_; }
    // The bytes handed over so far.
    std::uint64_t bytesRead() const { return bytesRead_; }
    // The file being read.
    const FileIdentity& identity() const { return identity_; }

    // `carry` (at most kMaxCarry bytes, which may lie in the last chunk), then up to a chunk of
    // new bytes. At the end of the file nothing new follows the carry. The bytes stay until the
    // next call; those of the chunk before, and so the carry where it lay, don't.
    ByteView Next(ByteView carry);

private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t limit_;
    std::uint64_t expectedSize_ = 0;
    std::uint64_t bytesRead_ = 0;
    bool regular_ = false;
    FileIdentity identity_;
    Bytes buffer_;
    class ReadAhead;
    std::unique_ptr<ReadAhead> ahead_;
};

// Hands bytes held in memory over as ChunkReader hands over a file: the conversions in memory
// (tests, fuzz targets) take the same path as those of files.
class MemoryChunks {
public:
    explicit MemoryChunks(ByteView bytes, std::size_t chunkSize = kReadChunkBytes)
        : bytes_(bytes), chunkSize_(chunkSize == 0 ? 1 : chunkSize)
    {
    }

    // As ChunkReader::Next.
    ByteView Next(ByteView carry);

private:
    ByteView bytes_;
    std::size_t chunkSize_;
    std::size_t next_ = 0; // the first byte not handed over yet
    Bytes buffer_;
};

// What an output path names, found before anything is written, every symbolic link followed to
// the file it names (as a shell's `>` does).
struct OutputTarget {
    enum class Kind {
        Create,         // nothing there yet: a new file in the folder of `file`
        Replace,        // a regular file, replaced whole in its own folder
        Stream,         // a FIFO or a device, written to as it is, never replaced
        StandardOutput, // kStandardStream
    };
    Kind kind = Kind::Create;
    std::string path;      // as given, for messages
    std::string file;      // the file itself, links followed (not for StandardOutput)
    FileIdentity identity; // of what is there (not for Create)
    // Of the file replaced, given to its replacement.
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};

// Where `path` leads: throws VorlaneError naming it for a folder (OutputIsFolder), a folder that
// doesn't exist or a file where a folder should be (OutputFolderMissing), a chain of more than 40
// links (OutputNotWritable). Touches nothing.
OutputTarget FindOutput(const std::string& path);

// An output being made. Its bytes go to a temporary file: for a regular file a file without a name
// in the target's folder (O_TMPFILE), else a named one that a signal (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE) removes before the process ends with it; for a FIFO, a device or standard
// output a file without a name in $TMPDIR, so that a failure writes nothing to them either.
// Commit flushes it and gives it the target's name (keeping a replaced file's owner, group and
// mode where the process may set them), or copies it to the stream. Until then the target stays
// as it was, and an OutputFile dropped without Commit leaves nothing behind. Errors are
// VorlaneError naming the target's path.
class OutputFile {
public:
    explicit OutputFile(const OutputTarget& target);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Appends `bytes`.
    void Write(ByteView bytes);
    // Writes `bytes` over what was written at `offset` (within what was written).
    void WriteAt(std::uint64_t offset, ByteView bytes);
    // The bytes written so far.
    std::uint64_t size() const { return size_; }

    void Commit();

private:
    void OpenBeside();
    void OpenStaging();
    void OpenStream();
    int CreateNamed(int folder);
    void Release() noexcept;
    bool Link(const std::string& name);
    void LinkUnnamed();
    void MoveIntoNamed();
    void Rename();
    void KeepOwnerAndMode() const;
    void StartWriteBack();
    void CopyToStream();
    [[noreturn]] void FailWrite(int error) const;

    OutputTarget target_;
    std::string folderName_; // where the temporary file lies
    int folder_ = -1;        // that folder, for the *at calls
    int fd_ = -1;            // the temporary file
    int stream_ = -1;        // the FIFO, device or standard output written at Commit
    bool named_ = false;     // the temporary file has a name, temporaryName_, to remove on failure
    std::string temporaryName_;
    std::size_t cleanupSlot_;
    std::uint64_t size_ = 0;
    std::uint64_t writingBackFrom_ = 0; // bytes before it are on their way to the disk
    bool committed_ = false;
};

// Replaces the file at `path` by the concatenation of `parts` through an OutputFile, or leaves it
// as it was; VorlaneError names `path`.
void WriteFileAtomically(const std::string& path, std::initializer_list<ByteView> parts);

// Throws when `path` can't be an output, as FindOutput does. Touches nothing.
void CheckOutputPath(const std::string& path);

// The identity of the file `path` names now.
FileIdentity IdentityOf(const std::string& path);

// Throws OutputSameAsInput when `output` is the very file of `input` (known by its identity, as
// it was when it was read), through any link or path.
void CheckNotInput(const FileIdentity& input, const std::string& inputPath,
                   const std::string& output);
void CheckNotInput(const FileIdentity& input, const std::string& inputPath,
                   const OutputTarget& output);

} // namespace vorlane
