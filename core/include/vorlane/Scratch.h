#pragma once

#include "vorlane/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlane {

// A file without a name in $TMPDIR (else /tmp) for what a long conversion would otherwise hold
// in memory: appended to, read back anywhere, and gone with the object (or the process), since
// no name ever leads to it. Where the system has no files without a name, it is made with a
// name and loses it at once. Errors are VorlaneError naming the folder (OutputNotWritable when
// the file can't be made, else OutputWriteFailed): the conversion can't go on, and the output is
// left as it was. Declared here, among the types, since the listeners use it, and they reach no
// file themselves; it is made in io/output/Scratch.cpp (as AllocateLarge is in io/Bytes.cpp).
class ScratchFile {
public:
    // `holds` says in messages what the file is for.
    explicit ScratchFile(std::string holds = "what the conversion can't keep in memory");
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile();

    // Appends `bytes`.
    void Append(ByteView bytes);
    // Writes `bytes` over what was appended at `offset` (within it).
    void Write(std::uint64_t offset, ByteView bytes);
    // Reads `count` bytes at `offset` (within what was appended) into `out`.
    void Read(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;
    // The bytes appended so far.
    std::uint64_t size() const { return size_; }

private:
    [[noreturn]] void Fail(const std::string& what, int error) const;

    std::string holds_;
    std::string folder_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

} // namespace vorlane
