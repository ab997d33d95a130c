// The injectable clock: every wait, timer and clock reading of the program goes through one.
//
// The real clock reads the system's clocks; tests use FakeClock (tests/fakes) so that rules of
// seconds to days run in milliseconds. Waits take a std::stop_token so that a stop request wakes
// them at once.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <stop_token>

namespace quil {

class Clock {
  public:
    using SystemTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    [[nodiscard]] virtual SystemTime system_now() const = 0;
    [[nodiscard]] virtual SteadyTime steady_now() const = 0;
    // Blocks until the steady clock reaches `deadline` or a stop is requested on `stop`.
    // Returns true when it returned because of the stop.
    virtual bool wait_until(SteadyTime deadline, std::stop_token stop) const = 0;

    bool wait_for(Duration d, std::stop_token stop) const {
        return wait_until(steady_now() + d, std::move(stop));
    }
    // Milliseconds since the Unix epoch, signed.
    [[nodiscard]] std::int64_t unix_millis() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   system_now().time_since_epoch())
            .count();
    }
};

// The process's real clock. Never destroyed.
const Clock& system_clock();

}  // namespace quil
