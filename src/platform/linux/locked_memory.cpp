#include "platform/locked_memory.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
std::size_t page_size() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

std::size_t mapped_size(std::size_t size) {
    const std::size_t page = page_size();
    return (size + page - 1) / page * page;
}

// Every task copies its session key: mapping, locking, unlocking and unmapping a page for each
// copy is five system calls, on the path of every answer. A few released one-page buffers are
// kept, zeroed and still locked, for the next ones. Few, because locked pages count against the
// process's lock limit.
class SparePages {
  public:
    SparePages() {
        // A child after fork inherits the pages but not their locks, and maybe a held mutex.
        ::pthread_atfork([] { instance().m_mutex.lock(); },
                         [] { instance().m_mutex.unlock(); },
                         [] {
                             auto& self = instance();
                             self.m_count = 0;
                             self.m_mutex.unlock();
                         });
    }

    // Kept until the process ends: buffers held by static objects are released after the
    // other statics are gone.
    static SparePages& instance() {
        static SparePages* pages = new SparePages();
        return *pages;
    }

    void* take() {
        std::lock_guard lock(m_mutex);
        return m_count == 0 ? nullptr : m_pages[--m_count];
    }

    // True when the page was kept; the caller unmaps it otherwise.
    bool keep(void* page) {
        std::lock_guard lock(m_mutex);
        if (m_count == m_pages.size()) return false;
        m_pages[m_count++] = page;
        return true;
    }

  private:
    std::mutex m_mutex;
    std::array<void*, 8> m_pages{};
    std::size_t m_count = 0;
};

}  // namespace

void set_release_observer(ReleaseObserver observer) {
    g_release_observer.store(observer);
}

LockedBuffer::LockedBuffer(std::size_t size) : m_size(size) {
    if (size == 0) return;
    if (mapped_size(size) == page_size()) {
        if (void* spare = SparePages::instance().take()) {
            m_data = static_cast<unsigned char*>(spare);
            m_locked = true;
            return;
        }
    }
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
    // The rest of the page past m_size was never written: a kept page is zero throughout.
    const bool kept =
        m_locked && mapped_size(m_size) == page_size() && SparePages::instance().keep(m_data);
    if (!kept) {
        if (m_locked) unlock_memory(m_data, mapped_size(m_size));
        munmap(m_data, mapped_size(m_size));
    }
    m_data = nullptr;
    m_size = 0;
    m_locked = false;
}

}  // namespace quil::platform
