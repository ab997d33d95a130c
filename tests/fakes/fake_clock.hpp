// A clock that tests move by hand. Waiters block until the fake time passes their deadline or
// a stop is requested; with auto-advance on, a wait jumps the time straight to its deadline.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.hpp"

namespace quil::testing {

class FakeClock final : public Clock {
  public:
    explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)))
        : m_system(start) {}

    SystemTime system_now() const override {
        std::lock_guard lock(m_mutex);
        return m_system + (m_steady - SteadyTime());
    }
    SteadyTime steady_now() const override {
        std::lock_guard lock(m_mutex);
        return m_steady;
    }
    bool wait_until(SteadyTime deadline, std::stop_token stop) const override {
        std::unique_lock lock(m_mutex);
        ++m_waiters;
        m_cv.notify_all();
        if (m_auto_advance && m_steady < deadline) m_steady = deadline;
        m_cv.wait(lock, stop, [&] { return m_steady >= deadline; });
        --m_waiters;
        return stop.stop_requested();
    }

    void advance(Duration d) {
        {
            std::lock_guard lock(m_mutex);
            m_steady += d;
        }
        m_cv.notify_all();
    }
    // Moves the wall clock only (the steady clock never goes back).
    void set_system(SystemTime t) {
        std::lock_guard lock(m_mutex);
        m_system = t - (m_steady - SteadyTime());
    }
    void set_auto_advance(bool on) {
        {
            std::lock_guard lock(m_mutex);
            m_auto_advance = on;
        }
        m_cv.notify_all();
    }
    // How many threads wait on this clock now.
    [[nodiscard]] int waiters() const {
        std::lock_guard lock(m_mutex);
        return m_waiters;
    }
    // Blocks until at least `n` threads are waiting on this clock.
    void await_waiters(int n) const {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_waiters >= n; });
    }

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable_any m_cv;
    SystemTime m_system;
    mutable SteadyTime m_steady{};
    mutable int m_waiters = 0;
    bool m_auto_advance = false;
};

}  // namespace quil::testing
