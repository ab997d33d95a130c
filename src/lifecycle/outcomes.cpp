/*
 * Publishes the run loop's state and passes commands to the session. A changed status word goes to
 * the activity line, the trace and the diagnostic log before it is stored, because the trace shows
 * old and new side by side. The command channel has one lock for the queue and another for the
 * listener, and calls the listener only after the queue lock is released, so the listener may take
 * commands straight away.
 */
#include "lifecycle/outcomes.hpp"

#include <algorithm>
#include <array>

#include "lifecycle/cpu_priority.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/trace.hpp"

namespace quil::lifecycle {

void set_status_word(RunStatus& run, const std::string& word) {
    if (word != run.word) {
        // last_error may still hold an older failure, so only these words quote it: "offline" with
        // the error "timeout" is told as "offline (timeout)".
        static constexpr std::array<std::string_view, 5> k_with_detail = {
            "auth_failed", "cooldown", "refused", "offline", "gave_up"};
        std::optional<std::string> detail;
        if (std::find(k_with_detail.begin(), k_with_detail.end(), word) != k_with_detail.end())
            detail = run.last_error;
        const std::string tail = detail ? " (" + *detail + ")" : std::string();
        if (run.activity) run.activity("state: " + word + tail);
        trace_line("state: " + run.word + " -> " + word + tail);
        // The journal tells the node's story: a state it cannot work in, with its reason, is a
        // warning; the others are notices.
        const bool trouble =
            std::find(k_with_detail.begin(), k_with_detail.end(), word) != k_with_detail.end();
        if (trouble) {
            diag::warn(k_runloop_target, "state: " + word + tail);
        } else {
            diag::notice(k_runloop_target, "state: " + word);
        }
        run.word = word;
    }
    // Outside the comparison, so setting the same word again still refreshes the files.
    if (run.write_status_files) run.write_status_files();
}

bool sleep_until(Clock::Duration duration, RunStatus& run) {
    const Clock& clock = *run.clock;
    // The deadline is fixed once, so time spent writing files does not lengthen the wait. A wait
    // of 50 s runs in steps of about 20, 20 and 10 s, with the files written after the first two.
    // A zero or negative duration returns at once.
    const auto deadline = clock.steady_now() + std::max(duration, Clock::Duration::zero());
    while (true) {
        const auto now = clock.steady_now();
        const auto remaining = deadline > now ? deadline - now : Clock::Duration::zero();
        if (remaining == Clock::Duration::zero()) return !run.stop.stop_requested();
        const auto step = std::min<Clock::Duration>(remaining, k_longest_wait_step);
        if (run.stop.stop_requested() || clock.wait_until(now + step, run.stop)) return false;
        if (clock.steady_now() < deadline && run.write_status_files) run.write_status_files();
    }
}

bool SessionCommands::try_send(SessionCommand command) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_queue.size() >= m_capacity) return false;
        m_queue.push_back(std::move(command));
    }
    notify();
    return true;
}

std::optional<SessionCommand> SessionCommands::try_receive() {
    std::lock_guard lock(m_mutex);
    if (m_queue.empty()) return std::nullopt;
    auto command = std::move(m_queue.front());
    m_queue.pop_front();
    return command;
}

void SessionCommands::close() {
    {
        std::lock_guard lock(m_mutex);
        // Commands already queued can still be taken after this; only new ones are refused.
        m_closed = true;
    }
    notify();
}

bool SessionCommands::closed_and_empty() const {
    std::lock_guard lock(m_mutex);
    return m_closed && m_queue.empty();
}

void SessionCommands::set_listener(std::function<void()> listener) {
    std::lock_guard lock(m_listener_mutex);
    m_listener = std::move(listener);
}

void SessionCommands::notify() {
    // Held while calling, so that a listener being removed is never called afterwards.
    std::lock_guard lock(m_listener_mutex);
    // The listener must not call set_listener: this thread already holds m_listener_mutex, which
    // is not recursive.
    if (m_listener) m_listener();
}

namespace {

// The first `count` Unicode scalar values of a UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // Each round takes a lead byte with its continuation bytes, so a count of 2 turns "héllo" into
    // "hé", three bytes long.
    for (std::size_t n = 0; i < text.size() && n < count; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return std::string(text.substr(0, i));
}

}  // namespace

void send_session_close(SessionCommands& sender, std::uint16_t code, std::string_view reason) {
    (void)sender.try_send(SessionClose{code, first_scalars(reason, k_longest_close_reason)});
}

void send_session_text(SessionCommands& sender, std::string_view text) {
    (void)sender.try_send(SessionText{std::string(text)});
}

}  // namespace quil::lifecycle
