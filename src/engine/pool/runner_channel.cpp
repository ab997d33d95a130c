/*
 * Carries messages from any number of senders to one receiver through a shared state: a queue, a
 * sender count and a receiver-gone flag under one mutex, with a condition variable for the waiting
 * receiver. Each live sender that holds the state accounts for one in the count, so the last
 * release lets the receiver drain the queue and then see the end. The receiver's destructor sets
 * the flag that makes later sends hand their message back.
 */
#include "engine/pool/runner_channel.hpp"

namespace quil::engine {

RunnerSender::RunnerSender(std::shared_ptr<detail::RunnerChannelState> state)
    : m_state(std::move(state)) {
    if (m_state) {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
}

// Delegates to the counting constructor, so the copy adds its own one to the sender count.
RunnerSender::RunnerSender(const RunnerSender& other) : RunnerSender(other.m_state) {}

// The count stays as it is: the new object takes over the one that belonged to `other`, whose
// empty state makes its later release do nothing.
RunnerSender::RunnerSender(RunnerSender&& other) noexcept : m_state(std::move(other.m_state)) {}

RunnerSender& RunnerSender::operator=(const RunnerSender& other) {
    // The temporary copy counts itself first, then the move assignment releases the old channel
    // and takes over that count.
    if (this != &other) *this = RunnerSender(other);
    return *this;
}

RunnerSender& RunnerSender::operator=(RunnerSender&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

RunnerSender::~RunnerSender() { release(); }

void RunnerSender::release() {
    if (!m_state) return;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->senders > 0) --m_state->senders;
    }
    // The receiver may be waiting for the last sender to go.
    m_state->arrived.notify_all();
    m_state.reset();
}

std::optional<RunnerMessage> RunnerSender::send(RunnerMessage message) const {
    if (!m_state) return message;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->receiver_gone) return message;
        m_state->queue.push_back(std::move(message));
    }
    m_state->arrived.notify_one();
    return std::nullopt;
}

RunnerReceiver::RunnerReceiver(std::shared_ptr<detail::RunnerChannelState> state)
    : m_state(std::move(state)) {}

RunnerReceiver::~RunnerReceiver() {
    if (!m_state) return;
    std::deque<RunnerMessage> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_gone = true;
        dropped.swap(m_state->queue);
    }
    // Dropped outside the lock: each request closes its reply channel and wipes its text.
}

std::optional<RunnerMessage> RunnerReceiver::recv() {
    std::unique_lock lock(m_state->mutex);
    // Testing the queue again after waking means that messages queued before the last sender left
    // are still delivered.
    m_state->arrived.wait(lock, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
    if (m_state->queue.empty()) return std::nullopt;
    RunnerMessage message = std::move(m_state->queue.front());
    m_state->queue.pop_front();
    return message;
}

RunnerReceiver::Poll RunnerReceiver::try_recv(std::optional<RunnerMessage>& out) {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->queue.empty()) {
        out.emplace(std::move(m_state->queue.front()));
        m_state->queue.pop_front();
        return Poll::Message;
    }
    return m_state->senders == 0 ? Poll::Closed : Poll::Empty;
}

std::pair<RunnerSender, RunnerReceiver> runner_channel() {
    auto state = std::make_shared<detail::RunnerChannelState>();
    // The sender is counted before the receiver can poll, so a fresh channel reads as empty and
    // not as closed.
    return {RunnerSender(state), RunnerReceiver(state)};
}

}  // namespace quil::engine
