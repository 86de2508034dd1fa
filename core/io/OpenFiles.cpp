// How many conversions the process's limit of open files lets run at once.

#include "vorlane/Files.h"

#include "io/Output.h"
#include "io/output/Cleanup.h"

#include <algorithm>

#include <dirent.h>
#include <sys/resource.h>

namespace vorlane {

namespace {

// The most descriptors one conversion holds at once: its input and its output (whose count is
// kept beside the code that opens them), and one spare, so that a step that comes to open a
// file of its own doesn't at once undo the bound.
constexpr std::size_t kDescriptorsPerConversion = 1 + OutputFile::kMostDescriptors + 1;

// Kept free for what the process opens besides its conversions.
constexpr std::size_t kSpareDescriptors = 16;

// The descriptors open now, from /proc; where it can't be read, the three standard streams.
std::size_t OpenDescriptors()
{
    DIR* const dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 3;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0; // not the one that read the folder
}

} // namespace

void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t ConversionsAtOnce(std::size_t wanted)
{
    std::size_t most = kCleanupSlots; // a named temporary file each
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
        const std::size_t used = OpenDescriptors() + kSpareDescriptors;
        most = std::min(most, allowed > used ? (allowed - used) / kDescriptorsPerConversion : 0);
    }
    return std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(most, 1));
}

} // namespace vorlane
