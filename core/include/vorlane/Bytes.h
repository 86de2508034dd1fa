#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorlane {

// An allocator that leaves new elements uninitialised, so a buffer that is about to be filled by
// a read is not zeroed first.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this),
                                                            p, std::forward<Args>(args)...);
    }
};

// A byte string: one element per byte, 0 to 255.
using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

using ByteView = std::span<const std::uint8_t>;

// Asks the system to back a large buffer with huge pages: the first touch of fresh memory costs a
// page fault per page, and a buffer of many MiB filled at once pays that thousands of times. Only
// advice: for a small buffer, or where it is refused, nothing changes.
void AdviseHugePages(std::uint8_t* data, std::size_t size);

} // namespace vorlane
