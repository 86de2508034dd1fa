#pragma once

// The failures of making an output, worded the same wherever they show up: while the output is
// looked at, while its temporary file is made, and at the commit.

#include <string>

namespace vorlane {

// The most symbolic links followed from an output's name: the kernel's own bound.
constexpr int kMaxLinks = 40;

// A chain of links that doesn't end within kMaxLinks.
[[noreturn]] void ThrowLinkLoop(const std::string& path);

// A file that can't be created in `folder` for the output `path`: the system's `error` told why.
[[noreturn]] void ThrowCreate(const std::string& path, const std::string& folder, int error);

} // namespace vorlane
