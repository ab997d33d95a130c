// A bounded channel with many senders and one receiver, usable from Asio coroutines and from
// plain threads alike: the session's writer channel and its event channel to the run loop.
//
// The channel closes for the receiver once every Sender is gone and nothing is left, and for the
// senders once the Receiver is gone. try_send never waits; async_send and async_receive wait on
// a timer of the calling coroutine's executor, which must be a strand (or a one-thread context):
// the wake-up is posted to that executor and cancels the timer there.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

// clang-format off
#include <utility>  // Asio with g++ 12 needs it before its own headers
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quil::session {

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t room) : capacity(room) {}

    std::mutex mutex;
    std::condition_variable cv;  // for threads that receive without a coroutine
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_gone = false;
    std::vector<std::function<void()>> room_waiters;
    std::function<void()> item_waiter;

    // mutex held; the returned wake-ups run after it is released.
    std::vector<std::function<void()>> take_room_waiters() { return std::exchange(room_waiters, {}); }
    std::function<void()> take_item_waiter() { return std::exchange(item_waiter, {}); }
};

// A timer that never expires by itself, and the wake-up that cancels it on its executor.
inline std::shared_ptr<boost::asio::steady_timer> make_wait_timer(
    const boost::asio::any_io_executor& ex) {
    auto timer = std::make_shared<boost::asio::steady_timer>(ex);
    timer->expires_at(boost::asio::steady_timer::time_point::max());
    return timer;
}
inline std::function<void()> waker_for(const std::shared_ptr<boost::asio::steady_timer>& timer) {
    return [timer] {
        boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    };
}

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t room);

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : m_state(other.m_state) { add(); }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sender; the last one to go closes the channel for the receiver.
    void reset() {
        if (!m_state) return;
        std::function<void()> wake;
        {
            std::lock_guard lock(m_state->mutex);
            if (--m_state->senders == 0) wake = m_state->take_item_waiter();
        }
        m_state->cv.notify_all();
        if (wake) wake();
        m_state.reset();
    }

    [[nodiscard]] explicit operator bool() const { return m_state != nullptr; }

    // False, and the item dropped, when the channel is full or its receiver is gone.
    bool try_send(T item) const {
        if (!m_state) return false;
        std::function<void()> wake;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->receiver_gone || m_state->queue.size() >= m_state->capacity) return false;
            m_state->queue.push_back(std::move(item));
            wake = m_state->take_item_waiter();
        }
        m_state->cv.notify_all();
        if (wake) wake();
        return true;
    }

    // Waits for room; false when the receiver is gone (the item is then dropped).
    boost::asio::awaitable<bool> async_send(T item) const {
        bool result = false;
        if (m_state) {
            auto timer = detail::make_wait_timer(co_await boost::asio::this_coro::executor);
            for (;;) {
                const Attempt attempt = offer(item, timer);
                if (attempt != Attempt::Full) {
                    result = attempt == Attempt::Queued;
                    break;
                }
                // A wake-up may also be stale (from an earlier round); the state is read again.
                boost::system::error_code ec;
                co_await timer->async_wait(
                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            }
        }
        co_return result;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t room);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {
        add();
    }

    enum class Attempt { Queued, Full, Closed };
    // Queues the item when there is room; when full, registers the timer's wake-up.
    Attempt offer(T& item, const std::shared_ptr<boost::asio::steady_timer>& timer) const {
        std::function<void()> wake;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->receiver_gone) return Attempt::Closed;
            if (m_state->queue.size() >= m_state->capacity) {
                m_state->room_waiters.push_back(detail::waker_for(timer));
                return Attempt::Full;
            }
            m_state->queue.push_back(std::move(item));
            wake = m_state->take_item_waiter();
        }
        m_state->cv.notify_all();
        if (wake) wake();
        return Attempt::Queued;
    }
    void add() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The senders' side closes: what is queued is dropped, waiting senders give up.
    void close() {
        if (!m_state) return;
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_gone = true;
            m_state->queue.clear();
            wake = m_state->take_room_waiters();
        }
        for (auto& w : wake)
            w();
        m_state.reset();
    }

    // The next item; none when the channel is empty.
    std::optional<T> try_receive() { return take(nullptr); }

    // The next item, waiting for one; none once every sender is gone and nothing is left.
    boost::asio::awaitable<std::optional<T>> async_receive() {
        std::optional<T> item;
        if (m_state) {
            auto timer = detail::make_wait_timer(co_await boost::asio::this_coro::executor);
            for (;;) {
                bool closed = false;
                item = take(&closed, detail::waker_for(timer));
                if (item || closed) break;
                boost::system::error_code ec;
                co_await timer->async_wait(
                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            }
        }
        co_return item;
    }

    // For a thread: the next item within `limit`; none when it passes or the channel closed.
    std::optional<T> receive_for(std::chrono::steady_clock::duration limit) {
        if (!m_state) return std::nullopt;
        std::vector<std::function<void()>> wake;
        std::optional<T> item;
        {
            std::unique_lock lock(m_state->mutex);
            if (!m_state->cv.wait_for(lock, limit, [&] {
                    return !m_state->queue.empty() || m_state->senders == 0;
                })) {
                return std::nullopt;
            }
            if (m_state->queue.empty()) return std::nullopt;
            item = std::move(m_state->queue.front());
            m_state->queue.pop_front();
            wake = m_state->take_room_waiters();
        }
        for (auto& w : wake)
            w();
        return item;
    }

    // Every sender is gone and nothing is left to take.
    [[nodiscard]] bool closed() const {
        if (!m_state) return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->senders == 0 && m_state->queue.empty();
    }

    [[nodiscard]] std::size_t size() const {
        if (!m_state) return 0;
        std::lock_guard lock(m_state->mutex);
        return m_state->queue.size();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t room);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    // Takes the front item; when there is none, registers `waiter` (if given) and reports
    // whether the channel is closed for good.
    std::optional<T> take(bool* closed, std::function<void()> waiter = {}) {
        if (!m_state) {
            if (closed) *closed = true;
            return std::nullopt;
        }
        std::vector<std::function<void()>> wake;
        std::optional<T> item;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->queue.empty()) {
                item = std::move(m_state->queue.front());
                m_state->queue.pop_front();
                wake = m_state->take_room_waiters();
            } else if (m_state->senders == 0) {
                if (closed) *closed = true;
            } else if (waiter) {
                m_state->item_waiter = std::move(waiter);
            }
        }
        for (auto& w : wake)
            w();
        return item;
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t room) {
    auto state = std::make_shared<detail::ChannelState<T>>(room);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quil::session
