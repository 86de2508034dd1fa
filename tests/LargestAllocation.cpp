// Replaces the global operator new of the binary it is linked into, to record the largest single
// allocation. In a file of its own, so the compiler never sees the malloc behind a delete.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vorlane::test {

std::size_t largestAllocation = 0;

} // namespace vorlane::test

void* operator new(std::size_t size)
{
    if (size > vorlane::test::largestAllocation) vorlane::test::largestAllocation = size;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
