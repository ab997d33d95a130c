#include "platform/locked_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quil::platform {

void secure_zero(void* data, std::size_t size) {
    if (data != nullptr && size > 0) explicit_bzero(data, size);
}

bool lock_memory(const void* data, std::size_t size) {
    if (data == nullptr || size == 0) return true;
    return mlock(data, size) == 0;
}

void unlock_memory(const void* data, std::size_t size) {
    if (data != nullptr && size > 0) munlock(data, size);
}

namespace {

std::atomic<ReleaseObserver> g_release_observer{nullptr};

// Each buffer gets whole pages of its own: unlocking one buffer's pages on release must never
// make another secret that shares a page pageable again.
std::size_t mapped_size(std::size_t size) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

}  // namespace

void set_release_observer(ReleaseObserver observer) {
    g_release_observer.store(observer);
}

LockedBuffer::LockedBuffer(std::size_t size) : m_size(size) {
    if (size == 0) return;
    void* p = mmap(nullptr, mapped_size(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Keep secrets out of core dumps as well.
    madvise(p, mapped_size(size), MADV_DONTDUMP);
    m_data = static_cast<unsigned char*>(p);
    m_locked = lock_memory(m_data, mapped_size(size));
}

LockedBuffer LockedBuffer::copy_of(std::string_view bytes) {
    LockedBuffer b(bytes.size());
    if (!bytes.empty()) std::memcpy(b.m_data, bytes.data(), bytes.size());
    return b;
}

LockedBuffer LockedBuffer::copy_of(std::span<const unsigned char> bytes) {
    LockedBuffer b(bytes.size());
    if (!bytes.empty()) std::memcpy(b.m_data, bytes.data(), bytes.size());
    return b;
}

LockedBuffer::LockedBuffer(LockedBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_locked(std::exchange(other.m_locked, false)) {}

LockedBuffer& LockedBuffer::operator=(LockedBuffer&& other) noexcept {
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_locked = std::exchange(other.m_locked, false);
    }
    return *this;
}

LockedBuffer::~LockedBuffer() {
    release();
}

void LockedBuffer::release() {
    if (m_data == nullptr) return;
    secure_zero(m_data, m_size);
    if (ReleaseObserver observe = g_release_observer.load(std::memory_order_relaxed)) {
        observe(m_data, m_size);
    }
    if (m_locked) unlock_memory(m_data, mapped_size(m_size));
    munmap(m_data, mapped_size(m_size));
    m_data = nullptr;
    m_size = 0;
    m_locked = false;
}

}  // namespace quil::platform
