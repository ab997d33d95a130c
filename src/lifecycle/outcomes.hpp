// The run loop's shared vocabulary: the outcome of one registration attempt, the status word
// with its log lines, the wait that a stop cuts short and that keeps the status files fresh,
// and the two senders of commands to the registry session.
//
// Thread-safety: RunStatus belongs to the run sequence's task (lent to one user at a time);
// SessionCommands may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "base/clock.hpp"

namespace quil::lifecycle {

enum class RegisterKind { Backoff = 0, RetrySlow = 1, RetryNow = 2, Stop = 3, Restart = 4 };

struct RegisterOutcome {
    RegisterKind kind = RegisterKind::RetryNow;
    std::string text;  // empty for RetryNow and Stop
};

// What the status word and the waits need of the run context.
struct RunStatus {
    std::string word = "starting";
    std::optional<std::string> last_error;
    std::function<void()> write_status_files;
    std::function<void(const std::string&)> activity;  // one activity line
    std::stop_token stop;
    const Clock* clock = &system_clock();
};

inline constexpr auto k_longest_wait_step = std::chrono::seconds(20);
inline constexpr std::size_t k_longest_close_reason = 120;

void set_status_word(RunStatus& run, const std::string& word);

// True when the duration passed without a stop; false as soon as a stop is asked.
[[nodiscard]] bool sleep_until(Clock::Duration duration, RunStatus& run);

struct SessionText {
    std::string text;
};
struct SessionClose {
    std::uint16_t code = 1000;
    std::string reason;
};
struct SetPingInterval {
    std::chrono::duration<double> interval;
};
struct Resumed {};
struct Degraded {};
using SessionCommand = std::variant<SessionText, SessionClose, SetPingInterval, Resumed, Degraded>;

// The bounded command channel to the session (32 places). Senders never wait: a full or
// closed channel drops the command.
//
// The session does not poll: it sets a listener, called (outside the lock, on the sender's
// thread) after every command that was queued and when the channel closes.
class SessionCommands {
  public:
    explicit SessionCommands(std::size_t capacity = 32) : m_capacity(capacity) {}
    bool try_send(SessionCommand command);
    [[nodiscard]] std::optional<SessionCommand> try_receive();
    void close();
    // Closed by the run loop and nothing left to take.
    [[nodiscard]] bool closed_and_empty() const;
    // Replaces the listener; an empty function removes it. The listener must not block.
    void set_listener(std::function<void()> listener);

  private:
    void notify();

    mutable std::mutex m_mutex;
    std::deque<SessionCommand> m_queue;  // guarded by m_mutex
    bool m_closed = false;               // guarded by m_mutex
    const std::size_t m_capacity;
    std::mutex m_listener_mutex;
    std::function<void()> m_listener;  // guarded by m_listener_mutex
};

void send_session_close(SessionCommands& sender, std::uint16_t code, std::string_view reason);
void send_session_text(SessionCommands& sender, std::string_view text);

}  // namespace quil::lifecycle
