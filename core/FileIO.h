#pragma once

#include "Bytes.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace vorlane {

// The largest input the converter reads: positions and frame counts stay within 31 bits.
constexpr std::uint64_t kMaxInputBytes = 0x7FFFFFFF;

// Reads the whole file at `path` in one go. A missing file, a folder, an unreadable file or one
// larger than `limit` throws VorlaneError naming the path; nothing is created.
Bytes ReadWholeFile(const std::string& path, std::uint64_t limit = kMaxInputBytes);

// The piece a large input is read in: small enough that the copy from the page cache and the
// walk after it stay in the processor's cache (here 1 MiB pieces made the whole conversion of a
// 64 MiB log about a third slower), large enough that the system calls don't count.
constexpr std::size_t kReadChunkBytes = std::size_t{64} * 1024;

// Hands a file over in chunks through reused buffers, so that it is never held whole. Opening
// checks it as ReadWholeFile does; reading past `limit` or a failed read throws VorlaneError
// naming the path. A regular file is read as far as it reached when it was opened; one of more
// than a few chunks is read ahead on a second thread, a few chunks at most, so that reading and
// the work on what was read overlap. A pipe or device is read as the chunks are asked for, since
// a read from it may wait for ever.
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
    Bytes buffer_;
    class ReadAhead;
    std::unique_ptr<ReadAhead> ahead_;
};

// Replaces the file at `path` by the concatenation of `parts`, or leaves it as it was: the bytes
// go to a new temporary file in the same folder, are flushed to disk and only then renamed over
// `path`. On failure the temporary file is removed and VorlaneError names `path`.
void WriteFileAtomically(const std::string& path, std::initializer_list<ByteView> parts);

// Throws when `path` can't be a file to write: it names a folder. Touches nothing.
void CheckOutputPath(const std::string& path);

// Throws OutputSameAsInput when `output` is the very file `input` (through any link or path).
void CheckDistinctFiles(const std::string& input, const std::string& output);

} // namespace vorlane
