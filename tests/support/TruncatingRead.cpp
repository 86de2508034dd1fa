// Preloaded into vorlane-cli by the end-to-end tests (LD_PRELOAD) in place of read(2): after the
// first read that hands over bytes of the file VORLANE_TEST_CUT_FILE names, it sets that file's
// length to VORLANE_TEST_CUT_TO bytes, as another program cutting or growing it while it is read
// would. Deterministic where a second program racing the reader is not.

#include <atomic>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

std::atomic<bool> cut{false};

bool IsTheFile(int fd, const char* path)
{
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::stat(path, &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

void AfterRead(int fd, ssize_t got)
{
    if (got <= 0 || cut.load()) return;
    const char* path = std::getenv("VORLANE_TEST_CUT_FILE");
    const char* length = std::getenv("VORLANE_TEST_CUT_TO");
    if (path == nullptr || length == nullptr || !IsTheFile(fd, path)) return;
    if (cut.exchange(true)) return;
    [[maybe_unused]] const int ignored = ::truncate(path, std::strtoll(length, nullptr, 10));
}

} // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size)
{
    static const auto real = reinterpret_cast<ReadFunction>(::dlsym(RTLD_NEXT, "read"));
    const ssize_t got = real(fd, buffer, size);
    AfterRead(fd, got);
    return got;
}

extern "C" ssize_t __read_chk(int fd, void* buffer, size_t size, size_t)
{
    return read(fd, buffer, size);
}
