#include "vorlane/Bytes.h"

#include <sys/mman.h>

namespace vorlane {

void AdviseHugePages(std::uint8_t* data, std::size_t size)
{
#ifdef MADV_HUGEPAGE
    // Only whole huge pages inside the buffer can be advised.
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace vorlane
