// The two kinds of channel the protected area talks over: one-shot reply channels (a value is sent
// at most once; a sender dropped unanswered closes the channel) and the unbounded first-in
// first-out request queue with many senders and one receiver.
//
// A one-shot receiver is either waited on or handed a callback (`on_ready`), which lets a caller
// that must never block (the registry session) hear the answer on the sender's thread.
//
// Thread-safety: each end may be used from any thread; the state they share is locked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quil::protected_area {

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false;  // a value was sent, or the sender went without one
    // Set while a receiver that handed over a callback waits; taken out (under the lock) by the
    // one side that calls it.
    std::function<void(std::optional<T>)> callback;

    // Closes the channel with `sent` (none: the sender went without answering). The callback,
    // if one waits, runs after the lock is released.
    void finish(std::optional<T> sent) {
        std::function<void(std::optional<T>)> call;
        {
            std::lock_guard lock(mutex);
            if (callback) {
                call = std::move(callback);
                callback = nullptr;
            } else {
                value = std::move(sent);
            }
            closed = true;
        }
        if (call) {
            call(std::move(sent));
        } else {
            ready.notify_all();
        }
    }
};
}  // namespace detail

template <class T>
class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<detail::OneShotState<T>> state)
        : m_state(std::move(state)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { close(); }

    // Hands the value over; a receiver that is gone never reads it, and it goes with the state.
    // A receiver's callback runs here, on this thread.
    void send(T value) {
        if (!m_state) return;
        auto state = std::move(m_state);
        state->finish(std::move(value));
    }

  private:
    void close() {
        if (!m_state) return;
        auto state = std::move(m_state);
        state->finish(std::nullopt);
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
class ReplyReceiver {
  public:
    explicit ReplyReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : m_state(std::move(state)) {}

    // Waits without a time limit; none when the sender went without answering.
    [[nodiscard]] std::optional<T> wait() {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return m_state->closed; });
        return std::exchange(m_state->value, std::nullopt);
    }

    // Waits at most `limit`; none when the time passed or the sender went without answering
    // (`timed_out` tells which).
    [[nodiscard]] std::optional<T> wait_for(std::chrono::milliseconds limit, bool& timed_out) {
        std::unique_lock lock(m_state->mutex);
        timed_out = !m_state->ready.wait_for(lock, limit, [&] { return m_state->closed; });
        return std::exchange(m_state->value, std::nullopt);
    }

    // Instead of waiting: `callback` gets the value, or none when the sender went without
    // answering, exactly once: on the sender's thread when it sends or goes, or here at once
    // when that has happened already. It is never called under the channel's lock and must not
    // throw (it may run in the sender's destructor). The receiver is used up.
    void on_ready(std::function<void(std::optional<T>)> callback) && {
        auto state = std::move(m_state);
        std::optional<T> now;
        {
            std::lock_guard lock(state->mutex);
            if (!state->closed) {
                state->callback = std::move(callback);
                return;
            }
            now = std::exchange(state->value, std::nullopt);
        }
        callback(std::move(now));
    }

  private:
    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

// Unbounded, first in first out. The receiver sees what was queued before the senders went, then
// the end; once the receiver is gone, pushes fail and drop their value (closing any reply channel
// inside it).
template <class T>
class RequestQueue {
  public:
    [[nodiscard]] bool push(T item) {
        {
            std::lock_guard lock(m_mutex);
            if (m_receiver_gone) return false;
            m_items.push_back(std::move(item));
        }
        m_ready.notify_one();
        return true;
    }

    // Blocks for the next item; none once the senders are gone and nothing is left.
    [[nodiscard]] std::optional<T> pop() {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty() || m_senders_gone; });
        if (m_items.empty()) return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    void close_senders() {
        {
            std::lock_guard lock(m_mutex);
            m_senders_gone = true;
        }
        m_ready.notify_all();
    }

    // The receiver ends: everything still queued is dropped, outside the lock.
    void close_receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_receiver_gone = true;
            dropped.swap(m_items);
        }
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;
    bool m_senders_gone = false;
    bool m_receiver_gone = false;
};

}  // namespace quil::protected_area
