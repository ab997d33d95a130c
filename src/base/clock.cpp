#include "base/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace quil {
namespace {

class RealClock final : public Clock {
  public:
    SystemTime system_now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(SteadyTime deadline, std::stop_token stop) const override {
        // Each waiter has its own condition: nothing notifies it but the stop request.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_until(lock, stop, deadline, [] { return false; });
        return stop.stop_requested();
    }
};

}  // namespace

const Clock& system_clock() {
    static const RealClock* clock = new RealClock;
    return *clock;
}

}  // namespace quil
