#pragma once

// What every reader of an input does: opens it after the same checks, reads it with the same
// retries, and words its failures the same way.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlane {

// Opens an input to read, after the checks every reader makes: it exists, isn't a folder and, if
// a regular file, is no larger than `limit` (whose size `size` then holds). kStandardStream is a
// copy of standard input's descriptor.
int OpenInput(const std::string& path, std::uint64_t limit, bool& regular, std::uint64_t& size);

// One read of up to `room` bytes, retried when interrupted; 0 at the end of the file.
std::size_t ReadSome(int fd, std::uint8_t* into, std::size_t room, const std::string& path);

// A regular file that ended after `read` of the `size` bytes it had when it was opened.
[[noreturn]] void ThrowChanged(const std::string& path, std::uint64_t read, std::uint64_t size);

// A pipe or device that yields more than `limit` bytes.
[[noreturn]] void ThrowTooLong(const std::string& path, std::uint64_t limit);

} // namespace vorlane
