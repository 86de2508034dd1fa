// Replaces the global operator new of the test binary, to record the largest single allocation
// and the most bytes held while tracking is on. In a file of its own, so the compiler never sees
// the malloc behind a delete.

#include "support/LargestAllocation.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {

std::atomic<bool> tracking{false};
std::atomic<std::size_t> largest{0};
// Bytes held through operator new, always counted, so that what is freed while tracking was
// allocated before is taken off too.
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> heldAtStart{0};
std::atomic<std::int64_t> peak{0};
std::atomic<std::size_t> refusedAbove{0}; // 0: none refused

} // namespace

namespace vorlane::test {

void StartTrackingAllocations()
{
    largest = 0;
    heldAtStart = held.load();
    peak = heldAtStart.load();
    tracking = true;
}

std::size_t StopTrackingAllocations()
{
    tracking = false;
    return largest;
}

std::size_t PeakTrackedBytes()
{
    const std::int64_t beyond = peak - heldAtStart;
    return beyond > 0 ? static_cast<std::size_t>(beyond) : 0;
}

AllocationLimit::AllocationLimit(std::size_t bytes)
{
    refusedAbove = bytes;
}

AllocationLimit::~AllocationLimit()
{
    refusedAbove = 0;
}

} // namespace vorlane::test

void* operator new(std::size_t size)
{
    const std::size_t limit = refusedAbove.load();
    if (limit != 0 && size > limit) throw std::bad_alloc();
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    const auto real = static_cast<std::int64_t>(malloc_usable_size(memory));
    const std::int64_t now = held.fetch_add(real) + real;
    if (tracking) {
        if (size > largest) largest = size;
        std::int64_t before = peak.load();
        while (now > before && !peak.compare_exchange_weak(before, now)) {
        }
    }
    return memory;
}
void operator delete(void* memory) noexcept
{
    if (memory != nullptr) held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(memory)));
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    operator delete(memory);
}
