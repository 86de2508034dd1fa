/*
 * Makes up names and finds the folder for temporary files, and holds the process-wide switch for
 * unnamed ones.
 */
#include "io/output/TemporaryNames.h"

#include "io/Output.h"
#include "io/output/Paths.h"

#include <atomic>
#include <cstdlib>
#include <random>

#include <unistd.h>

namespace vorlane {

namespace {

std::atomic<bool> unnamedAllowed{true};

} // namespace

void AllowUnnamedTemporaryFiles(bool allowed)
{
    unnamedAllowed.store(allowed);
}

bool UnnamedTemporaryFilesAllowed()
{
    return unnamedAllowed.load();
}

std::string TemporaryName(const std::string& file)
{
    // One generator per thread, so no lock is needed.
    thread_local std::mt19937_64 random(std::random_device{}());
    // For "out/song.mid" the name is ".song.mid.", the process id, "-", a random number and
    // ".tmp".
    std::string name = ".";
    name += FileNameOf(file).substr(0, 64);
    name += '.';
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(random() % 1000000000);
    name += ".tmp";
    return name;
}

std::string TemporaryFolder()
{
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

} // namespace vorlane
