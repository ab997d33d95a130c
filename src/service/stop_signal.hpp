// The service's one stop channel, the thread that turns the first SIGTERM or interrupt into a
// stop, the two waits for a timer or a stop, and the slot of the async runtime's tick.
//
// A stop travels only through StopSignal: its value goes from false to true once. Every part
// that must notice a stop holds a StopReceiver and reads the value, waits for it, or hands its
// token() to a Clock wait (lower layers take that std::stop_token). A sender that goes away
// without sending counts as a stop for every wait.
//
// Thread-safety: StopSignal and StopReceiver may be used from any thread; receivers are cheap
// copies of one shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace quil {

namespace detail {
struct StopState;
}

class StopReceiver {
  public:
    // True once a stop was sent.
    [[nodiscard]] bool stop_requested() const;
    // True when the sending side is gone (with or without sending).
    [[nodiscard]] bool sender_gone() const;
    // Requested when a stop is sent or the sender goes: for Clock waits and lower layers.
    [[nodiscard]] std::stop_token token() const;
    // Blocks until a stop is sent or the sender is gone.
    void wait() const;

  private:
    friend class StopSignal;
    explicit StopReceiver(std::shared_ptr<detail::StopState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::StopState> m_state;
};

// The sending side. Move-only; there is one per process.
class StopSignal {
  public:
    StopSignal();
    StopSignal(StopSignal&&) noexcept = default;
    StopSignal& operator=(StopSignal&& other) noexcept;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    ~StopSignal();

    [[nodiscard]] StopReceiver receiver() const;
    // Sets the value to true and wakes every waiter; later sends change nothing.
    void send();

  private:
    void vanish();
    std::shared_ptr<detail::StopState> m_state;
};

// Ignores SIGPIPE, installs the SIGTERM and interrupt handlers and starts the detached stop-signal thread, which
// owns `sender`. On the first of the two signals it writes the trace line "<what arrived>
// arrived; open steps: [...]" and sends the stop; later signals neither end the process nor
// send anything. When the handlers cannot be installed the thread is not started, the fatal
// text ("signal runtime" or "SIGTERM") goes to standard error, and the service runs on without
// stop handling. When the thread cannot be created the process ends with "failed to spawn
// thread".
void start_stop_signal_thread(StopSignal sender);

// The trace line's list: each open step in double quotes (inner quotes and backslashes escaped),
// separated by ", ", in brackets.
[[nodiscard]] std::string open_steps_text(const std::vector<std::string>& steps);

enum class WaitOutcome { Timer, Stop };

// Waits 15 s, or until a stop.
[[nodiscard]] WaitOutcome await_stop_or_15s(const StopReceiver& stop,
                                            const Clock& clock = system_clock());
// Waits the remaining time when it is at most 15 s, else 15 s; or until a stop.
[[nodiscard]] WaitOutcome await_stop_or_remaining(Clock::Duration remaining,
                                                  const StopReceiver& stop,
                                                  const Clock& clock = system_clock());

// The process-wide slot of the async runtime's latest tick (milliseconds since the monotonic
// origin), read by the liveness thread. Only the first placement succeeds.
using RuntimeTick = std::shared_ptr<std::atomic<std::uint64_t>>;
bool place_runtime_tick(RuntimeTick tick);
[[nodiscard]] RuntimeTick runtime_tick();

}  // namespace quil
