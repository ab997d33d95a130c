#include "service/stop_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil {
namespace detail {

struct StopState {
    std::mutex mutex;
    std::condition_variable cv;
    bool value = false;  // guarded by mutex
    bool gone = false;   // guarded by mutex
    std::stop_source source;
};

}  // namespace detail

namespace {

constexpr auto k_wait_cap = std::chrono::seconds(15);

// Written by the handlers, read by the stop-signal thread. Set once, before the handlers.
int g_signal_write_fd = -1;

extern "C" void on_stop_signal(int number) {
    const int saved = errno;
    const char what = number == SIGTERM ? 'T' : 'I';
    // Non-blocking: when nobody reads any more (after the first signal) the byte is dropped.
    (void)!::write(g_signal_write_fd, &what, 1);
    errno = saved;
}

void fatal_text(const char* text) {
    (void)!::write(2, text, std::strlen(text));
    (void)!::write(2, "\n", 1);
}

bool install_handler(int number) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(number, &sa, nullptr) == 0;
}

std::mutex g_tick_mutex;
RuntimeTick g_tick;  // guarded by g_tick_mutex; set once

}  // namespace

bool StopReceiver::stop_requested() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->value;
}

bool StopReceiver::sender_gone() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->gone;
}

std::stop_token StopReceiver::token() const {
    return m_state->source.get_token();
}

void StopReceiver::wait() const {
    std::unique_lock lock(m_state->mutex);
    m_state->cv.wait(lock, [&] { return m_state->value || m_state->gone; });
}

StopSignal::StopSignal() : m_state(std::make_shared<detail::StopState>()) {}

StopSignal& StopSignal::operator=(StopSignal&& other) noexcept {
    if (this != &other) {
        vanish();
        m_state = std::move(other.m_state);
    }
    return *this;
}

StopSignal::~StopSignal() {
    vanish();
}

StopReceiver StopSignal::receiver() const {
    return StopReceiver(m_state);
}

void StopSignal::send() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->value = true;
    }
    m_state->source.request_stop();
    m_state->cv.notify_all();
}

void StopSignal::vanish() {
    if (!m_state) return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->gone = true;
    }
    m_state->source.request_stop();
    m_state->cv.notify_all();
    m_state.reset();
}

std::string open_steps_text(const std::vector<std::string>& steps) {
    std::string out = "[";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : steps[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ']';
    return out;
}

void start_stop_signal_thread(StopSignal sender) {
    // Without a working stop channel the service must still run: the sender is kept for the
    // life of the process so that nothing counts its absence as a stop.
    auto keep = [](StopSignal s) {
        static StopSignal* kept = new StopSignal(std::move(s));
        (void)kept;
    };
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
        fatal_text("signal runtime");
        keep(std::move(sender));
        return;
    }
    g_signal_write_fd = fds[1];
    // A reader or peer that went away (a closed log pipe, a dropped socket) must surface as a
    // failed write with EPIPE, never end the service before it can stop cleanly. Programs it
    // starts get the default back.
    (void)::signal(SIGPIPE, SIG_IGN);
    if (!install_handler(SIGTERM)) {
        fatal_text("SIGTERM");
        keep(std::move(sender));
        return;
    }
    // A failed interrupt set-up counts as an interrupt: the stop follows at once.
    if (!install_handler(SIGINT)) on_stop_signal(SIGINT);
    const int read_fd = fds[0];
    try {
        std::thread([read_fd, sender = std::move(sender)]() mutable {
            char what = 'I';
            while (true) {
                const ssize_t n = ::read(read_fd, &what, 1);
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            const char* text = what == 'T' ? "a stop request (SIGTERM, from the service manager)"
                                           : "an interrupt (Ctrl-C)";
            trace_line(std::string(text) +
                       " arrived; open steps: " + open_steps_text(list_open_steps()));
            sender.send();
        }).detach();
    } catch (const std::system_error&) {
        fatal_text("failed to spawn thread");
        std::_Exit(1);
    }
}

WaitOutcome await_stop_or_15s(const StopReceiver& stop, const Clock& clock) {
    return await_stop_or_remaining(k_wait_cap, stop, clock);
}

WaitOutcome await_stop_or_remaining(Clock::Duration remaining, const StopReceiver& stop,
                                    const Clock& clock) {
    const Clock::Duration timer = remaining < Clock::Duration::zero()
                                      ? Clock::Duration::zero()
                                      : std::min<Clock::Duration>(remaining, k_wait_cap);
    const bool stopped = clock.wait_until(clock.steady_now() + timer, stop.token());
    return stopped ? WaitOutcome::Stop : WaitOutcome::Timer;
}

bool place_runtime_tick(RuntimeTick tick) {
    std::lock_guard lock(g_tick_mutex);
    if (g_tick) return false;
    g_tick = std::move(tick);
    return true;
}

RuntimeTick runtime_tick() {
    std::lock_guard lock(g_tick_mutex);
    return g_tick;
}

}  // namespace quil
