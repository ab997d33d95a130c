// Admission of local requests to the machine's task slots. With measured slots a local request
// takes one of the runtime state's slots, never the last one of several; without, it passes a
// gate that lets one local request in at a time, in arrival order. Either way it waits at most
// 30 s (on the injected clock) and is refused at once while the heat and load guard pauses.
//
// An AdmissionAttempt never blocks: each look settles it or leaves it waiting with a wake-up
// asked for, so the local API's event loop waits for it without a thread of its own.
// admit_local_request is the same attempt for a caller that may block its thread.
//
// Thread-safety: LocalGate and admit_local_request may be used from any thread; an
// AdmissionAttempt and a LocalAdmission belong to one request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "lifecycle/runtime_state.hpp"

namespace quil::status {

inline constexpr auto k_admission_wait = std::chrono::seconds(30);
// How often a waiting attempt looks at its deadline, which is kept on the injected clock and
// so wakes nothing when it passes.
inline constexpr auto k_admission_look = std::chrono::milliseconds(50);

// One permit, handed to waiters in the order they arrived.
class LocalGate {
  public:
    enum class Turn { Taken, Waiting, Closed };

    // A place at the end of the line; none when the gate is closed.
    [[nodiscard]] std::optional<std::uint64_t> join();
    // Takes the permit when `ticket` is first in line and the permit is free (the ticket then
    // leaves the line). Otherwise `wake` is called once, outside the gate's lock, at the next
    // change of the line, the permit or the gate; it replaces a wake asked for before.
    [[nodiscard]] Turn take_or_wait(std::uint64_t ticket, std::function<void()> wake);
    void leave(std::uint64_t ticket);
    void release();
    void close();

  private:
    struct Waiter {
        std::uint64_t ticket = 0;
        std::function<void()> wake;
    };
    // Takes every waiting wake, to be called once the lock is released.
    std::vector<std::function<void()>> take_wakes_locked();

    std::mutex m_mutex;
    std::deque<Waiter> m_line;       // guarded by m_mutex
    std::uint64_t m_next_ticket = 0;  // guarded by m_mutex
    bool m_taken = false;             // guarded by m_mutex
    bool m_closed = false;            // guarded by m_mutex
};

// What an admitted request holds until its reply is in; dropping it gives everything back.
class LocalAdmission {
  public:
    LocalAdmission(LocalAdmission&&) noexcept = default;
    LocalAdmission& operator=(LocalAdmission&&) = delete;
    ~LocalAdmission();

  private:
    friend class AdmissionAttempt;
    LocalAdmission(lifecycle::TaskGuard claim, std::shared_ptr<LocalGate> gate)
        : m_claim(std::move(claim)), m_gate(std::move(gate)) {}
    std::optional<lifecycle::TaskGuard> m_claim;
    std::shared_ptr<LocalGate> m_gate;  // holds the permit; null in the slot regime
};

// One request's way through admission. `state` must outlive it.
class AdmissionAttempt {
  public:
    enum class Step { Admitted, Refused, Waiting };

    AdmissionAttempt(lifecycle::RuntimeState& state, std::shared_ptr<LocalGate> gate,
                     const Clock& clock = system_clock(), Clock::Duration limit = k_admission_wait);
    AdmissionAttempt(const AdmissionAttempt&) = delete;
    AdmissionAttempt& operator=(const AdmissionAttempt&) = delete;
    // Leaves the gate's line when it is still in it.
    ~AdmissionAttempt();

    // Looks again. Waiting: `wake` will be called once, from any thread, when a slot or the
    // gate may have become free; look again then, or at the latest after k_admission_look for
    // the deadline. `stopping` ends a wait as refused.
    [[nodiscard]] Step look(bool stopping, const std::function<void()>& wake);
    // The admission, once a look said Admitted.
    [[nodiscard]] std::optional<LocalAdmission> take() { return std::move(m_admitted); }

  private:
    lifecycle::RuntimeState& m_state;
    std::shared_ptr<LocalGate> m_gate;
    const Clock& m_clock;
    Clock::SteadyTime m_deadline;
    bool m_started = false;
    bool m_slot_regime = false;
    std::optional<std::uint64_t> m_ticket;   // in the gate's line
    std::optional<std::uint64_t> m_watched;  // the slot generation a wake is asked for
    std::optional<LocalAdmission> m_admitted;
};

// The admission, or none when refused; blocks while it waits.
[[nodiscard]] std::optional<LocalAdmission> admit_local_request(
    lifecycle::RuntimeState& state, std::shared_ptr<LocalGate> gate,
    const Clock& clock = system_clock(), std::stop_token stop = {},
    Clock::Duration limit = k_admission_wait);

}  // namespace quil::status
