#include "status/admission.hpp"

#include <algorithm>

namespace quil::status {

namespace {

// Waits on real condition variables are cut into short steps so that a deadline kept on the
// injected clock is seen soon after it passes.
constexpr auto k_wait_step = std::chrono::milliseconds(50);

}  // namespace

bool LocalGate::acquire(const Clock& clock, Clock::SteadyTime deadline, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    if (m_closed) return false;
    const std::uint64_t ticket = m_next_ticket++;
    m_queue.push_back(ticket);
    for (;;) {
        if (!m_closed && !m_taken && m_queue.front() == ticket) {
            m_queue.pop_front();
            m_taken = true;
            return true;
        }
        if (m_closed || stop.stop_requested() || clock.steady_now() >= deadline) {
            m_queue.erase(std::find(m_queue.begin(), m_queue.end(), ticket));
            // The one behind may now be first.
            m_cv.notify_all();
            return false;
        }
        m_cv.wait_for(lock, stop, k_wait_step, [] { return false; });
    }
}

void LocalGate::release() {
    {
        std::lock_guard lock(m_mutex);
        m_taken = false;
    }
    m_cv.notify_all();
}

void LocalGate::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_cv.notify_all();
}

LocalAdmission::~LocalAdmission() {
    m_claim.reset();
    if (m_gate) m_gate->release();
}

std::optional<LocalAdmission> admit_local_request(lifecycle::RuntimeState& state,
                                                  std::shared_ptr<LocalGate> gate,
                                                  const Clock& clock, std::stop_token stop,
                                                  Clock::Duration limit) {
    if (state.read_guard_pause()) return std::nullopt;
    const auto deadline = clock.steady_now() + limit;
    if (state.has_measured_concurrency()) {
        for (;;) {
            const std::uint64_t seen = state.slot_generation();
            if (auto claim = state.try_take_local_slot())
                return LocalAdmission(std::move(*claim), nullptr);
            if (state.read_guard_pause()) return std::nullopt;
            if (stop.stop_requested() || clock.steady_now() >= deadline) return std::nullopt;
            state.wait_for_slots_for(seen, k_wait_step, stop);
        }
    }
    if (!gate || !gate->acquire(clock, deadline, stop)) return std::nullopt;
    if (state.read_guard_pause()) {
        gate->release();
        return std::nullopt;
    }
    return LocalAdmission(state.begin_task(), std::move(gate));
}

}  // namespace quil::status
