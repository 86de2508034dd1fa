#pragma once

#include "Bytes.h"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace vorlane {

// The largest input the converter reads: positions and frame counts stay within 31 bits.
constexpr std::uint64_t kMaxInputBytes = 0x7FFFFFFF;

// Reads the whole file at `path` in one go. A missing file, a folder, an unreadable file or one
// larger than `limit` throws VorlaneError naming the path; nothing is created.
Bytes ReadWholeFile(const std::string& path, std::uint64_t limit = kMaxInputBytes);

// Replaces the file at `path` by the concatenation of `parts`, or leaves it as it was: the bytes
// go to a new temporary file in the same folder, are flushed to disk and only then renamed over
// `path`. On failure the temporary file is removed and VorlaneError names `path`.
void WriteFileAtomically(const std::string& path, std::initializer_list<ByteView> parts);

// Throws when `path` can't be a file to write: it names a folder. Touches nothing.
void CheckOutputPath(const std::string& path);

// Throws OutputSameAsInput when `output` is the very file `input` (through any link or path).
void CheckDistinctFiles(const std::string& input, const std::string& output);

} // namespace vorlane
