#pragma once

// The output room: where an output path leads (through links, to FIFOs and devices), the
// temporary file that holds the output until it is whole, and the commit that puts it in place.

#include "io/Files.h"
#include "vorlane/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace vorlane {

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
// output a file without a name in $TMPDIR, so that a failure writes nothing to them either. A
// terminal is refused (OutputNotWritable): MIDI bytes would be taken for its control sequences.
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

    // The most descriptors one output holds at once: the temporary file's folder, the temporary
    // file, and the stream, the file it is copied into or the folder opened to be flushed.
    static constexpr std::size_t kMostDescriptors = 3;

private:
    // Making it (OutputFile.cpp).
    void OpenBeside();
    void OpenStaging();
    void OpenStream();
    int CreateNamed(int folder);
    void Release() noexcept;
    void StartWriteBack();
    [[noreturn]] void FailWrite(int error) const;
    // Putting it in place (Commit.cpp).
    bool Link(const std::string& name);
    void LinkUnnamed();
    void MoveIntoNamed();
    void Rename();
    void KeepOwnerAndMode() const;
    void CopyToStream();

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

// Whether outputs are made as files without a name until they are whole, where the system allows
// (the default); off, every output takes the named way, as where the system doesn't allow it.
void AllowUnnamedTemporaryFiles(bool allowed);

} // namespace vorlane
