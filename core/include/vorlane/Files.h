#pragma once

// What a front end asks of the file system before it converts.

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

} // namespace vorlane
