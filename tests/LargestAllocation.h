#pragma once

#include <cstddef>

namespace vorlane::test {

// The test binary's operator new records the largest single allocation made between these two
// calls, to show what an operation really takes.
void StartTrackingAllocations();
std::size_t StopTrackingAllocations(); // the largest allocation since the start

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

} // namespace vorlane::test
