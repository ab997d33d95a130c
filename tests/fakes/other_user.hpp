// Another user racing root: a thread that takes another user's ids and repeats one step (for
// example swapping a name for a link) until it is dropped, while the test runs root's side.
//
// The kernel keeps a thread's ids per thread; the raw system calls change only the calling
// thread's (the C library's setuid would change every thread of the process). Needs root.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quil::testing {

class OtherUserLoop {
  public:
    // Starts the thread as `uid` (group `uid` too, no supplementary groups) and returns once it
    // has taken the ids and done its first step; `switched()` tells whether taking them worked.
    OtherUserLoop(uid_t uid, std::function<void()> step) : m_step(std::move(step)) {
        m_thread = std::jthread([this, uid](std::stop_token stop) {
            const bool ok = ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
                            ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
                            ::syscall(SYS_setresuid, uid, uid, uid) == 0;
            if (ok) m_step();
            {
                std::lock_guard lock(m_mutex);
                m_switched = ok;
                m_ready = true;
            }
            m_ready_cv.notify_all();
            if (!ok) return;
            while (!stop.stop_requested()) {
                m_step();
                m_rounds.fetch_add(1, std::memory_order_relaxed);
            }
        });
        std::unique_lock lock(m_mutex);
        m_ready_cv.wait(lock, [this] { return m_ready; });
    }
    OtherUserLoop(const OtherUserLoop&) = delete;
    OtherUserLoop& operator=(const OtherUserLoop&) = delete;
    ~OtherUserLoop() {
        m_thread.request_stop();
        m_thread.join();
    }

    [[nodiscard]] bool switched() const {
        std::lock_guard lock(m_mutex);
        return m_switched;
    }
    [[nodiscard]] std::uint64_t rounds() const { return m_rounds.load(std::memory_order_relaxed); }

  private:
    std::function<void()> m_step;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready_cv;
    bool m_ready = false;     // guarded by m_mutex
    bool m_switched = false;  // guarded by m_mutex
    std::atomic<std::uint64_t> m_rounds{0};
    std::jthread m_thread;  // last: started after the members it uses, stopped first
};

// Tells of names created in one folder as soon as they appear (inotify), for a racer that must
// swap a fresh name before root uses it. Made on the racing thread, after it took the other
// user's ids: the watch is allowed only where that user may read.
class NewNames {
  public:
    explicit NewNames(const std::string& folder)
        : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        m_ok = m_fd >= 0 && ::inotify_add_watch(m_fd, folder.c_str(), IN_CREATE) >= 0;
    }
    NewNames(const NewNames&) = delete;
    NewNames& operator=(const NewNames&) = delete;
    ~NewNames() {
        if (m_fd >= 0) ::close(m_fd);
    }
    [[nodiscard]] bool ok() const { return m_ok; }

    // The names made since the last call, waiting up to 50 ms for the first.
    [[nodiscard]] std::vector<std::string> next() const {
        std::vector<std::string> names;
        pollfd p{m_fd, POLLIN, 0};
        if (!m_ok || ::poll(&p, 1, 50) <= 0) return names;
        alignas(inotify_event) char buf[8192];
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->len > 0) names.emplace_back(e->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        return names;
    }

  private:
    int m_fd;
    bool m_ok = false;
};

}  // namespace quil::testing
