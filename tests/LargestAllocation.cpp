// Replaces the global operator new of the test binary, to record the largest single allocation
// while tracking is on. In a file of its own, so the compiler never sees the malloc behind a
// delete.

#include "LargestAllocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> tracking{false};
std::atomic<std::size_t> largest{0};

} // namespace

namespace vorlane::test {

void StartTrackingAllocations()
{
    largest = 0;
    tracking = true;
}

std::size_t StopTrackingAllocations()
{
    tracking = false;
    return largest;
}

} // namespace vorlane::test

void* operator new(std::size_t size)
{
    if (tracking && size > largest) largest = size;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
