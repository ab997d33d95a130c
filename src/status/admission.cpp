/*
 * Decides whether a local request may run now, has to wait or is turned away.
 * AdmissionAttempt::look does one non-blocking step, either against the runtime state's slots or
 * through LocalGate's line, and admit_local_request repeats it on a blocked thread. An admitted
 * request holds a LocalAdmission, whose destruction frees the claim and the permit and so wakes
 * those in line. Wakes are only hints: a woken attempt has to look again and may find nothing
 * free.
 */
#include "status/admission.hpp"

#include <algorithm>

namespace quil::status {

std::optional<std::uint64_t> LocalGate::join() {
    std::lock_guard lock(m_mutex);
    if (m_closed) return std::nullopt;
    const std::uint64_t ticket = m_next_ticket++;
    m_line.push_back({ticket, nullptr});
    return ticket;
}

// With tickets 3 and 4 in line and the permit free, 4 is told to wait and 3 takes it; 4 is then
// first but waits until release. A closed gate turns away even the first in line.
LocalGate::Turn LocalGate::take_or_wait(std::uint64_t ticket, std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return Turn::Closed;
    if (!m_taken && !m_line.empty() && m_line.front().ticket == ticket) {
        m_line.pop_front();
        m_taken = true;
        return Turn::Taken;
    }
    const auto at = std::find_if(m_line.begin(), m_line.end(),
                                 [&](const Waiter& w) { return w.ticket == ticket; });
    if (at == m_line.end()) return Turn::Closed;  // a ticket that left counts as turned away
    at->wake = std::move(wake);
    return Turn::Waiting;
}

// Swaps each wake for null but keeps the waiters in line, so each wake fires once and a waiter
// must look again to ask for another.
std::vector<std::function<void()>> LocalGate::take_wakes_locked() {
    std::vector<std::function<void()>> wakes;
    for (Waiter& w : m_line)
        if (w.wake) wakes.push_back(std::exchange(w.wake, nullptr));
    return wakes;
}

void LocalGate::leave(std::uint64_t ticket) {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(m_mutex);
        const auto at = std::find_if(m_line.begin(), m_line.end(),
                                     [&](const Waiter& w) { return w.ticket == ticket; });
        if (at == m_line.end()) return;
        m_line.erase(at);
        // The one behind may now be first.
        wakes = take_wakes_locked();
    }
    // Called without the lock because a wake may lead straight back into the gate, and the mutex
    // is not recursive.
    for (auto& wake : wakes)
        wake();
}

// Hands the permit to nobody: it wakes all waiters, and take_or_wait lets only the first in line
// have it.
void LocalGate::release() {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(m_mutex);
        m_taken = false;
        wakes = take_wakes_locked();
    }
    for (auto& wake : wakes)
        wake();
}

// Leaves the line as it is; woken waiters learn of the closing from their next take_or_wait. A
// permit already held stays valid until its release.
void LocalGate::close() {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        wakes = take_wakes_locked();
    }
    for (auto& wake : wakes)
        wake();
}

LocalAdmission::~LocalAdmission() {
    // The claim goes back before the permit, so the next request through the gate does not overlap
    // with this one's claim.
    m_claim.reset();
    if (m_gate) m_gate->release();
}

AdmissionAttempt::AdmissionAttempt(lifecycle::RuntimeState& state,
                                   std::shared_ptr<LocalGate> gate, const Clock& clock,
                                   Clock::Duration limit)
    : m_state(state),
      m_gate(std::move(gate)),
      m_clock(clock),
      m_deadline(clock.steady_now() + limit) {}

AdmissionAttempt::~AdmissionAttempt() {
    if (m_ticket) m_gate->leave(*m_ticket);
}

// Must not be called again once it has said Admitted or Refused, since the gate path would then
// read a ticket that is gone.
AdmissionAttempt::Step AdmissionAttempt::look(bool stopping, const std::function<void()>& wake) {
    if (!m_started) {
        m_started = true;
        if (m_state.read_guard_pause()) return Step::Refused;
        // Settled at the first look and kept, so an attempt that joined the line does not change
        // regime halfway.
        m_slot_regime = m_state.has_measured_concurrency();
        if (!m_slot_regime) {
            if (m_gate) m_ticket = m_gate->join();
            if (!m_ticket) return Step::Refused;
        }
    }
    // Only ends a wait, never a success: with a deadline at 130 s, a look at 130 s still admits
    // when a slot or the permit is free.
    const bool out_of_time = stopping || m_clock.steady_now() >= m_deadline;
    if (m_slot_regime) {
        // Read before trying, so that a slot freed in between still wakes this attempt.
        const std::uint64_t seen = m_state.slot_generation();
        if (auto claim = m_state.try_take_local_slot()) {
            m_admitted.emplace(LocalAdmission(std::move(*claim), nullptr));
            return Step::Admitted;
        }
        if (m_state.read_guard_pause() || out_of_time) return Step::Refused;
        // Asks for one wake per slot generation. Polling three times at generation 7 registers a
        // single callback, not three.
        if (m_watched != seen) {
            m_watched = seen;
            m_state.on_slots(seen, wake);
        }
        return Step::Waiting;
    }
    switch (m_gate->take_or_wait(*m_ticket, wake)) {
        case LocalGate::Turn::Taken:
            m_ticket.reset();
            // The guard may have begun to pause while the request stood in line. The permit is
            // already taken here, so it has to be released by hand or the gate would stay shut.
            if (m_state.read_guard_pause()) {
                m_gate->release();
                return Step::Refused;
            }
            m_admitted.emplace(LocalAdmission(m_state.begin_task(), m_gate));
            return Step::Admitted;
        case LocalGate::Turn::Closed:
            // Closing does not empty the line, so the ticket may still be in it.
            m_gate->leave(*m_ticket);
            m_ticket.reset();
            return Step::Refused;
        case LocalGate::Turn::Waiting:
            break;
    }
    if (out_of_time) {
        m_gate->leave(*m_ticket);
        m_ticket.reset();
        return Step::Refused;
    }
    return Step::Waiting;
}

namespace {

// Wakes one blocked thread; a wake that comes before the wait is kept for it.
struct Wakeup {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool woken = false;

    void raise() {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        cv.notify_all();
    }
    // Returns on a wake, a stop request or the limit, and clears the flag in each case. The caller
    // looks again whatever the cause, so none is reported.
    void wait(std::chrono::milliseconds limit, std::stop_token stop) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, stop, limit, [&] { return woken; });
        woken = false;
    }
};

}  // namespace

std::optional<LocalAdmission> admit_local_request(lifecycle::RuntimeState& state,
                                                  std::shared_ptr<LocalGate> gate,
                                                  const Clock& clock, std::stop_token stop,
                                                  Clock::Duration limit) {
    AdmissionAttempt attempt(state, std::move(gate), clock, limit);
    // Shared with the wake because the gate or the runtime state may still hold a copy, and call
    // it, after this function has returned.
    auto wakeup = std::make_shared<Wakeup>();
    const std::function<void()> wake = [wakeup] { wakeup->raise(); };
    for (;;) {
        switch (attempt.look(stop.stop_requested(), wake)) {
            case AdmissionAttempt::Step::Admitted:
                return attempt.take();
            case AdmissionAttempt::Step::Refused:
                return std::nullopt;
            case AdmissionAttempt::Step::Waiting:
                break;
        }
        // A stop request ends the wait early, and the next look then settles the attempt, because
        // a look with `stopping` set never says Waiting.
        wakeup->wait(k_admission_look, stop);
    }
}

}  // namespace quil::status
