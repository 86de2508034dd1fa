#pragma once

#include <cstddef>

namespace vorlane::test {

// The test binary's operator new records, between these two calls, the largest single allocation
// and the most bytes held at once (beyond what was held at the start), to show what an operation
// really takes.
void StartTrackingAllocations();
std::size_t StopTrackingAllocations(); // the largest allocation since the start
std::size_t PeakTrackedBytes();        // the most held at once between the last start and stop

// The largest single allocation that `action` makes.
template <typename Action>
std::size_t LargestAllocationOf(Action&& action)
{
    StartTrackingAllocations();
    try {
        action();
    } catch (...) {
        StopTrackingAllocations();
        throw;
    }
    return StopTrackingAllocations();
}

// The most bytes `action` holds at once.
template <typename Action>
std::size_t PeakAllocationOf(Action&& action)
{
    LargestAllocationOf(action);
    return PeakTrackedBytes();
}

// While it lives, operator new refuses (std::bad_alloc) every single allocation over `bytes`, as
// a machine out of memory would.
class AllocationLimit {
public:
    explicit AllocationLimit(std::size_t bytes);
    ~AllocationLimit();
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;
};

} // namespace vorlane::test
