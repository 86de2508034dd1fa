#pragma once

// Writing every byte asked for: a write may take only part of them, or be interrupted.

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace vorlane {

// Where a write goes that isn't at an offset: after what the file holds.
constexpr off_t kAppend = -1;

// Writes the `size` bytes at `data` to `fd`, at `offset` unless it is kAppend; false with
// `error` set to the system's reason when that fails. A stream left non-blocking is waited for.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, int& error, off_t offset = kAppend);

// Why a copy failed: the errno of the read (EIO for a file that ended early) or of the write.
struct CopyFailure {
    int reading = 0;
    int writing = 0;
};

// Copies the first `size` bytes of the file `from` to `to`; nothing in CopyFailure when it went.
CopyFailure CopyBytes(int from, int to, std::uint64_t size);

} // namespace vorlane
