#pragma once

// What a front end asks of the file system before it converts: which file an output leads to,
// and how many conversions the process's open files allow at once.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlane {

// Which file a path names, through any link: its device and inode.
struct FileIdentity {
    bool known = false; // false when the path names nothing
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// What an output path would write: two paths with equal destinations write one file. A file is
// replaced by a new one under its name, so its destination is that name in its folder (another
// hard link to it keeps the old bytes); a FIFO or device is written to, so it is the file itself.
struct OutputDestination {
    FileIdentity identity; // the folder the file is made or replaced in; a FIFO's or device's own
    std::string name;      // the file's name in that folder; empty for a FIFO or device

    friend auto operator<=>(const OutputDestination&, const OutputDestination&) = default;
};

// Where `path` leads as an output, every link followed as ConvertFile follows them, also on the
// way to its folder and to a file not made yet. A path that can't be an output leads to its own
// name, made plain ("a//b/./c" is "a/b/c"). Touches nothing.
OutputDestination DestinationOf(const std::string& path);

// Raises the process's limit of open files to the most it may have, so that many conversions
// can run at once; where that fails, the limit stays as it was.
void RaiseOpenFileLimit();

// How many of `wanted` conversions can run at once within the process's limit of open files (as
// it is now, with those open now) and the temporary files a signal can remove: at least 1.
std::size_t ConversionsAtOnce(std::size_t wanted);

} // namespace vorlane
