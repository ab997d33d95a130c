// The channels between task threads and a llama.cpp runner thread: one request channel (many
// senders, one receiver) that carries generation requests and resize orders, and a one-shot
// reply channel per message.
//
// A channel closes when one side is gone: the receiver sees "closed" once every sender copy is
// dropped and the queue is empty; a sender's send fails once the receiver is dropped. A one-shot
// receiver sees "closed" when its sender is dropped without answering.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/engine.hpp"
#include "platform/locked_memory.hpp"

namespace quil::engine {

// A task's answer from a pool. `duration` includes the time queued in the runner form, and only
// the engine's own run in the engine-list form.
struct PoolAnswer {
    json::Value output;
    std::chrono::nanoseconds duration{0};
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
};

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;  // guarded by mutex
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

// The answering side of a one-shot channel; move-only. Dropping it unanswered closes the channel.
template <class T>
class OneShotSender {
  public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : m_state(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    // False when the receiver is gone (the value is dropped) or the channel was answered.
    bool send(T value) {
        if (!m_state) return false;
        bool delivered = false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_gone && !m_state->value) {
                m_state->value.emplace(std::move(value));
                delivered = true;
            }
            m_state->sender_gone = true;
        }
        m_state->ready.notify_all();
        m_state.reset();
        return delivered;
    }

  private:
    void close() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_gone = true;
        }
        m_state->ready.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

// The waiting side of a one-shot channel; move-only.
template <class T>
class OneShotReceiver {
  public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : m_state(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { close(); }

    // Blocks until the answer arrives; none when the sender went without answering.
    [[nodiscard]] std::optional<T> wait() {
        if (!m_state) return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return m_state->value || m_state->sender_gone; });
        return take(lock);
    }

    enum class Wait { Answered, Closed, TimedOut };
    // Waits until `deadline` (steady clock); `out` receives the answer when there is one.
    [[nodiscard]] Wait wait_until(std::chrono::steady_clock::time_point deadline,
                                  std::optional<T>& out) {
        if (!m_state) return Wait::Closed;
        std::unique_lock lock(m_state->mutex);
        if (!m_state->ready.wait_until(lock, deadline,
                                       [&] { return m_state->value || m_state->sender_gone; }))
            return Wait::TimedOut;
        out = take(lock);
        return out ? Wait::Answered : Wait::Closed;
    }

  private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        std::optional<T> out = std::move(m_state->value);
        m_state->value.reset();
        return out;
    }
    void close() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_gone = true;
        m_state->value.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot_channel() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

using ReplySender = OneShotSender<EngineResult<PoolAnswer>>;
using ReplyReceiver = OneShotReceiver<EngineResult<PoolAnswer>>;
// The tasks at once now in effect, or the runner's error text.
using ResizeAnswer = tl::expected<std::uint32_t, std::string>;

// One task for a runner. The text sits in locked memory (when the system allowed the lock) and
// is zeroed when the request goes.
struct RunnerRequest {
    ReplySender reply;
    platform::LockedBuffer text;
    std::string usecase;
    std::chrono::steady_clock::time_point sent;
    CancelFlag cancel;
};

// An order to rebuild the runner's context for `tasks` tasks at once.
struct ResizeRequest {
    std::uint64_t tasks = 1;
    OneShotSender<ResizeAnswer> reply;
};

using RunnerMessage = std::variant<RunnerRequest, ResizeRequest>;

namespace detail {
struct RunnerChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<RunnerMessage> queue;  // guarded by mutex
    std::uint64_t senders = 0;        // guarded by mutex
    bool receiver_gone = false;       // guarded by mutex
};
}  // namespace detail

// A sending side; copies share the channel, which closes for the receiver when the last goes.
class RunnerSender {
  public:
    explicit RunnerSender(std::shared_ptr<detail::RunnerChannelState> state);
    RunnerSender(const RunnerSender& other);
    RunnerSender(RunnerSender&& other) noexcept;
    RunnerSender& operator=(const RunnerSender& other);
    RunnerSender& operator=(RunnerSender&& other) noexcept;
    ~RunnerSender();

    // Queues the message; hands it back when the receiver is gone.
    [[nodiscard]] std::optional<RunnerMessage> send(RunnerMessage message) const;

  private:
    void release();
    std::shared_ptr<detail::RunnerChannelState> m_state;
};

class RunnerReceiver {
  public:
    explicit RunnerReceiver(std::shared_ptr<detail::RunnerChannelState> state);
    RunnerReceiver(RunnerReceiver&&) noexcept = default;
    RunnerReceiver& operator=(RunnerReceiver&&) noexcept = default;
    RunnerReceiver(const RunnerReceiver&) = delete;
    RunnerReceiver& operator=(const RunnerReceiver&) = delete;
    // Marks the channel closed for senders and drops what is still queued.
    ~RunnerReceiver();

    // Blocks for the next message; none once every sender is gone and the queue is empty.
    [[nodiscard]] std::optional<RunnerMessage> recv();
    enum class Poll { Message, Empty, Closed };
    // Takes a waiting message without blocking.
    [[nodiscard]] Poll try_recv(std::optional<RunnerMessage>& out);

  private:
    std::shared_ptr<detail::RunnerChannelState> m_state;
};

[[nodiscard]] std::pair<RunnerSender, RunnerReceiver> runner_channel();

}  // namespace quil::engine
