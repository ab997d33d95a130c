// A clock that hands everything on to a FakeClock and counts the readings of its steady time,
// so that a test can wait until code that reads the clock as it goes has got that far: a
// waiter that looks at its deadline after each try shows each try so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "fake_clock.hpp"
#include "hang_deadline.hpp"

namespace quil::testing {

class CountingClock final : public Clock {
  public:
    explicit CountingClock(FakeClock& clock) : m_clock(clock) {}

    SystemTime system_now() const override { return m_clock.system_now(); }
    SteadyTime steady_now() const override {
        {
            std::lock_guard lock(m_mutex);
            ++m_reads;
            ++m_reads_by[std::this_thread::get_id()];
        }
        m_cv.notify_all();
        return m_clock.steady_now();
    }
    bool wait_until(SteadyTime deadline, std::stop_token stop) const override {
        return m_clock.wait_until(deadline, std::move(stop));
    }

    [[nodiscard]] std::uint64_t reads() const {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }
    // Whether the steady time has been read `n` times in all, waiting up to the test deadline.
    [[nodiscard]] bool await_reads(std::uint64_t n) const {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, k_hang_deadline, [&] { return m_reads >= n; });
    }
    // The same for the readings of one thread.
    [[nodiscard]] bool await_reads_by(std::thread::id reader, std::uint64_t n) const {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, k_hang_deadline, [&] {
            const auto it = m_reads_by.find(reader);
            return it != m_reads_by.end() && it->second >= n;
        });
    }

  private:
    FakeClock& m_clock;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    mutable std::uint64_t m_reads = 0;
    mutable std::map<std::thread::id, std::uint64_t> m_reads_by;
};

}  // namespace quil::testing
