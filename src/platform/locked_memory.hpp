// Memory for secrets: locked against paging when the system allows it, overwritten with zeros
// before it is released.
//
// Thread-safety: a LockedBuffer is an ordinary value; guard shared ones yourself.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quil::platform {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void secure_zero(void* data, std::size_t size);
// Locks the pages holding the bytes; false when the system refuses (limits, permissions).
bool lock_memory(const void* data, std::size_t size);
void unlock_memory(const void* data, std::size_t size);

// Called with a buffer's bytes after they were zeroed and just before they are freed, on the
// releasing thread; null (the default) for none. Lets tests see that a secret really was
// overwritten without reading freed memory.
using ReleaseObserver = void (*)(const unsigned char* data, std::size_t size);
void set_release_observer(ReleaseObserver observer);

// A heap buffer of exactly its length. Move-only; copying a secret is always spelled out
// (copy_of). Zeroed, unlocked and freed on release.
class LockedBuffer {
  public:
    LockedBuffer() = default;
    explicit LockedBuffer(std::size_t size);
    static LockedBuffer copy_of(std::string_view bytes);
    static LockedBuffer copy_of(std::span<const unsigned char> bytes);

    LockedBuffer(LockedBuffer&& other) noexcept;
    LockedBuffer& operator=(LockedBuffer&& other) noexcept;
    LockedBuffer(const LockedBuffer&) = delete;
    LockedBuffer& operator=(const LockedBuffer&) = delete;
    ~LockedBuffer();

    [[nodiscard]] unsigned char* data() { return m_data; }
    [[nodiscard]] const unsigned char* data() const { return m_data; }
    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }
    [[nodiscard]] bool locked() const { return m_locked; }
    [[nodiscard]] std::string_view view() const {
        return {reinterpret_cast<const char*>(m_data), m_size};
    }
    [[nodiscard]] std::span<const unsigned char> bytes() const { return {m_data, m_size}; }
    [[nodiscard]] std::span<unsigned char> bytes() { return {m_data, m_size}; }

    // Zeroes, unlocks and frees now; the buffer is empty afterwards.
    void release();

  private:
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
    bool m_locked = false;
};

}  // namespace quil::platform
