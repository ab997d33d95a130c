// A byte vector for intermediate secrets: its allocator overwrites every allocated byte (the whole
// capacity, not only the length) with zeros before the memory goes back to the heap, so growing,
// shrinking or destroying it never leaves a copy behind.
//
// Thread-safety: an ordinary value.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/locked_memory.hpp"

namespace quil::sealing {

template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        platform::secure_zero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecretBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;

// A byte view of text, for building labeled inputs.
inline std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

inline std::string_view text_of(std::span<const unsigned char> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace quil::sealing
