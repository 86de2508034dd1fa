#pragma once

#include "vorlane/Error.h"

#include <optional>
#include <string>
#include <vector>

namespace vorlane {

// What `--info` tells of one file: readable lines for a person, one fact each, and the first
// thing wrong with the file, if any (also the last line).
struct FileReport {
    std::vector<std::string> lines;
    std::optional<VorlaneError> problem;
};

// Reads the file at `path` as a conversion would, counting instead of writing. Throws
// VorlaneError naming the file only when it can't be read at all; what is wrong with its
// contents is the report's problem.
FileReport DescribeFile(const std::string& path);

// `text` safe to print on a terminal, in one line: control characters (C0, DEL, C1, and so every
// escape sequence) shown as \n, \t, \r, \x1B or \u009B, Unicode's format characters (the
// bidirectional controls among them) as \u202E or \U000E0001, bytes that are not UTF-8 as \xFF,
// and a backslash doubled, as --info shows a header's text. For file names in messages.
std::string EscapeText(const std::string& text);

} // namespace vorlane
