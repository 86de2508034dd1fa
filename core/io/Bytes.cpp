#include "vorlane/Bytes.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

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

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t WholeHugePages(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// Under AddressSanitizer large buffers come from the heap as the rest, so that it watches their
// edges too.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLarge = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapLarge = false;
#else
constexpr bool kMapLarge = true;
#endif
#else
constexpr bool kMapLarge = true;
#endif

} // namespace

void* AllocateLarge(std::size_t bytes)
{
#if defined(MAP_ANONYMOUS) && defined(MADV_HUGEPAGE)
    if (kMapLarge) {
        // Mapped a huge page wider than needed, then cut to whole huge pages on their boundary.
        const std::size_t size = WholeHugePages(bytes);
        if (size < bytes) throw std::bad_alloc();
        void* const raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t begin = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
        if (begin > start) ::munmap(raw, begin - start);
        const std::uintptr_t tail = start + size + kHugePage - (begin + size);
        if (tail > 0) ::munmap(reinterpret_cast<void*>(begin + size), tail);
        ::madvise(reinterpret_cast<void*>(begin), size, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(begin);
    }
#endif
    return ::operator new(bytes);
}

void FreeLarge(void* data, std::size_t bytes) noexcept
{
#if defined(MAP_ANONYMOUS) && defined(MADV_HUGEPAGE)
    if (kMapLarge) {
        ::munmap(data, WholeHugePages(bytes));
        return;
    }
#endif
    ::operator delete(data);
}

} // namespace vorlane
