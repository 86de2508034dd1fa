#pragma once

// The input room: a log read whole or in chunks, a long one read ahead on a thread of its own.

#include "io/Files.h"
#include "vorlane/Bytes.h"
#include "vorlane/Limits.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vorlane {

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
    class ReadAhead;
    std::string path_;
    int fd_ = -1;
    std::uint64_t limit_;
    std::uint64_t expectedSize_ = 0;
    std::uint64_t bytesRead_ = 0;
    bool regular_ = false;
    FileIdentity identity_;
    Bytes buffer_;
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

} // namespace vorlane
