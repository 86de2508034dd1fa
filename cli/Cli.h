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

// The whole command line: parses `args` (without the program name), converts, reports what it
// wrote on `out` and errors on `err`, and returns the exit status. With `errIsTerminal`, a
// progress line is drawn on `err` while conversions run.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           bool errIsTerminal = false);

} // namespace vorlane
