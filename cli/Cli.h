#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vorlane {

enum ExitStatus : int {
    kExitSuccess = 0,
    kExitFailure = 1, // at least one file failed
    kExitUsage = 2,
};

// The whole command line: parses `args` (without the program name), converts, reports progress on
// `out` and errors on `err`, and returns the exit status.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace vorlane
