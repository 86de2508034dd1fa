#include "vorlane/Bytes.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>

namespace vorlane {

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

#if defined(MAP_ANONYMOUS) && defined(MADV_HUGEPAGE)
namespace {

// Mappings given back, kept for the next large buffers: a vector that grows gives back the one
// it outgrew, another takes it with its pages already there, and the next conversion in the same
// process finds its buffers made; a new mapping would cost the system zeroing its pages again.
// Up to kKeptBytes are kept.
constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
constexpr std::size_t kKeptMappings = 64;
struct KeptMapping {
    void* data = nullptr;
    std::size_t size = 0;
};
std::mutex keptMutex;
KeptMapping kept[kKeptMappings];
std::size_t keptCount = 0;
std::size_t keptBytes = 0;

// The smallest kept mapping of at least `size` bytes, cut to `size`, or null.
void* TakeKept(std::size_t size)
{
    const std::lock_guard<std::mutex> lock(keptMutex);
    std::size_t best = keptCount;
    for (std::size_t i = 0; i < keptCount; ++i) {
        if (kept[i].size >= size && (best == keptCount || kept[i].size < kept[best].size)) best = i;
    }
    if (best == keptCount) return nullptr;
    const KeptMapping mapping = kept[best];
    kept[best] = kept[--keptCount];
    keptBytes -= mapping.size;
    if (mapping.size > size) ::munmap(static_cast<std::uint8_t*>(mapping.data) + size, mapping.size - size);
    return mapping.data;
}

// Keeps a mapping given back, or unmaps it when enough are kept.
void Keep(void* data, std::size_t size) noexcept
{
    {
        const std::lock_guard<std::mutex> lock(keptMutex);
        if (keptBytes + size <= kKeptBytes && keptCount < kKeptMappings) {
            kept[keptCount++] = {data, size};
            keptBytes += size;
            return;
        }
    }
    ::munmap(data, size);
}

} // namespace
#endif

void* AllocateLarge(std::size_t bytes)
{
#if defined(MAP_ANONYMOUS) && defined(MADV_HUGEPAGE)
    if (kMapLarge) {
        const std::size_t size = WholeHugePages(bytes);
        if (size < bytes) throw std::bad_alloc();
        if (void* const reused = TakeKept(size)) return reused;
        // Mapped a huge page wider than needed, then cut to whole huge pages on their boundary.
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
        Keep(data, WholeHugePages(bytes));
        return;
    }
#endif
    ::operator delete(data);
}

} // namespace vorlane
