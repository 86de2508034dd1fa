#include "Cli.h"

#include "vorlane/Convert.h"
#include "vorlane/Files.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include <unistd.h>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // For the tests of the way taken where the system can't make a file without a name.
    const char* named = std::getenv("VORLANE_NAMED_TEMPORARY_FILES");
    if (named != nullptr && std::strcmp(named, "1") == 0) vorlane::SetUnnamedTemporaryFiles(false);
    // A batch of many files at once needs more open files than the usual default allows.
    vorlane::RaiseOpenFileLimit();
    std::vector<std::string> args(argv + 1, argv + argc);
    return vorlane::RunCli(args, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}
