// Admission of local requests to the machine's task slots. With measured slots a local request
// takes one of the runtime state's slots, never the last one of several; without, it passes a
// gate that lets one local request in at a time, in arrival order. Either way it waits at most
// 30 s (on the injected clock) and is refused at once while the heat and load guard pauses.
//
// The waits block their thread: callers on an event loop run admission on a thread of its own.
//
// Thread-safety: LocalGate and admit_local_request may be used from any thread; a
// LocalAdmission belongs to one request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.hpp"
#include "lifecycle/runtime_state.hpp"

namespace quil::status {

inline constexpr auto k_admission_wait = std::chrono::seconds(30);

// One permit, handed to waiters in the order they arrived.
class LocalGate {
  public:
    // True once the permit is held; false when `deadline` passed, the gate closed or a stop was
    // asked.
    [[nodiscard]] bool acquire(const Clock& clock, Clock::SteadyTime deadline,
                               std::stop_token stop);
    void release();
    void close();

  private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::deque<std::uint64_t> m_queue;  // guarded by m_mutex
    std::uint64_t m_next_ticket = 0;    // guarded by m_mutex
    bool m_taken = false;               // guarded by m_mutex
    bool m_closed = false;              // guarded by m_mutex
};

// What an admitted request holds until its reply is in; dropping it gives everything back.
class LocalAdmission {
  public:
    LocalAdmission(LocalAdmission&&) noexcept = default;
    LocalAdmission& operator=(LocalAdmission&&) = delete;
    ~LocalAdmission();

  private:
    friend std::optional<LocalAdmission> admit_local_request(lifecycle::RuntimeState&,
                                                             std::shared_ptr<LocalGate>,
                                                             const Clock&, std::stop_token,
                                                             Clock::Duration);
    LocalAdmission(lifecycle::TaskGuard claim, std::shared_ptr<LocalGate> gate)
        : m_claim(std::move(claim)), m_gate(std::move(gate)) {}
    std::optional<lifecycle::TaskGuard> m_claim;
    std::shared_ptr<LocalGate> m_gate;  // holds the permit; null in the slot regime
};

// The admission, or none when refused.
[[nodiscard]] std::optional<LocalAdmission> admit_local_request(
    lifecycle::RuntimeState& state, std::shared_ptr<LocalGate> gate,
    const Clock& clock = system_clock(), std::stop_token stop = {},
    Clock::Duration limit = k_admission_wait);

}  // namespace quil::status
