#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorlane {

// Memory for a large buffer (at least kLargeBufferBytes): mapped on its own and backed by huge
// pages where the system gives them, since fresh memory costs a page fault per page at its first
// touch, and a buffer of many MiB is filled thousands of pages at a time. FreeLarge takes the
// same size back. Throws std::bad_alloc when there is no memory.
constexpr std::size_t kLargeBufferBytes = std::size_t{1} << 20;
void* AllocateLarge(std::size_t bytes);
void FreeLarge(void* data, std::size_t bytes) noexcept;

// std::allocator, with large buffers from AllocateLarge: for the vectors that a long song grows
// to megabytes.
template <typename T>
struct LargeAllocator : std::allocator<T> {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = LargeAllocator<U>;
    };
    LargeAllocator() = default;
    template <typename U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n >= kLargeBufferBytes / sizeof(T)) return static_cast<T*>(AllocateLarge(n * sizeof(T)));
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n >= kLargeBufferBytes / sizeof(T)) {
            FreeLarge(p, n * sizeof(T));
        } else {
            std::allocator<T>::deallocate(p, n);
        }
    }
    template <typename U>
    bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
};

template <typename T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

// A LargeAllocator that leaves new elements uninitialised, so a buffer that is about to be filled
// by a read is not zeroed first.
template <typename T>
struct DefaultInitAllocator : LargeAllocator<T> {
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
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A byte string: one element per byte, 0 to 255.
using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

using ByteView = std::span<const std::uint8_t>;

} // namespace vorlane
