#include "platform/child_pipes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace quil::platform {
namespace {

// Appends within the cap. A tail is cut only once the text is twice the cap, so that a flood
// costs few copies; collect() cuts it to the cap. A cut that found no line start inside the tail
// leaves the reader inside a line, whose rest is dropped too (`mid_line`).
void append_kept(std::string& buffer, bool& cut, bool& mid_line, std::string_view data,
                 StreamCap cap) {
    if (cap.keep == Keep::First) {
        const std::size_t room = cap.bytes > buffer.size() ? cap.bytes - buffer.size() : 0;
        if (data.size() > room) cut = true;
        buffer.append(data.substr(0, room));
        return;
    }
    if (mid_line) {
        const auto nl = data.find('\n');
        if (nl == std::string_view::npos) return;
        data.remove_prefix(nl + 1);
        mid_line = false;
    }
    buffer.append(data);
    if (buffer.size() > 2 * cap.bytes) {
        const bool ends_a_line = buffer.back() == '\n';
        keep_text_tail(buffer, cap.bytes);
        cut = true;
        mid_line = buffer.empty() && !ends_a_line;
    }
}

void cut_to_cap(std::string& buffer, bool& cut, StreamCap cap) {
    if (cap.keep != Keep::Last || buffer.size() <= cap.bytes) return;
    keep_text_tail(buffer, cap.bytes);
    cut = true;
}

template <class State>
void serve(const std::shared_ptr<State>& state, UniqueFd in, std::string input, UniqueFd out,
           UniqueFd err) {
    // A child that ends without reading its input must not take this process with a SIGPIPE:
    // blocked here, the signal stays pending on this thread and the write fails with EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    (void)::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    bool output_mid_line = false;
    bool error_mid_line = false;
    std::size_t written = 0;
    if (in.ok()) {
        const int flags = ::fcntl(in.get(), F_GETFL);
        if (flags >= 0) (void)::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK);
        if (input.empty()) in.reset();
    }
    char buf[65536];
    while (in.ok() || out.ok() || err.ok()) {
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = pollfd{state->wake.get(), POLLIN, 0};
        int in_slot = -1;
        int out_slot = -1;
        int err_slot = -1;
        if (in.ok()) {
            in_slot = static_cast<int>(n);
            fds[n++] = pollfd{in.get(), POLLOUT, 0};
        }
        if (out.ok()) {
            out_slot = static_cast<int>(n);
            fds[n++] = pollfd{out.get(), POLLIN, 0};
        }
        if (err.ok()) {
            err_slot = static_cast<int>(n);
            fds[n++] = pollfd{err.get(), POLLIN, 0};
        }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Told to stop: the pipes close as this returns, whoever holds their other ends.
        if (fds[0].revents != 0) break;
        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            const ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // All sent, or the child does not read: either way it sees the end.
            if ((w < 0 && errno != EINTR && errno != EAGAIN) || written >= input.size()) in.reset();
        }
        const auto drain = [&](int slot, UniqueFd& fd, bool is_output) {
            if (slot < 0 || fds[slot].revents == 0) return;
            const ssize_t r = ::read(fd.get(), buf, sizeof buf);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
            if (r <= 0) {
                fd.reset();
                return;
            }
            std::lock_guard lock(state->mutex);
            auto& texts = state->texts;
            const std::string_view data(buf, static_cast<std::size_t>(r));
            if (is_output) {
                append_kept(texts.output, texts.output_cut, output_mid_line, data,
                            state->output_cap);
            } else {
                append_kept(texts.error, texts.error_cut, error_mid_line, data, state->error_cap);
            }
        };
        drain(out_slot, out, true);
        drain(err_slot, err, false);
    }
    state->done.request_stop();
}

}  // namespace

void keep_text_tail(std::string& text, std::size_t keep) {
    if (text.size() <= keep) return;
    const auto nl = text.find('\n', text.size() - keep);
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
}

Result<ChildPipes> ChildPipes::start(ChildProcess& child, std::string input,
                                     StreamCap output_cap, StreamCap error_cap) {
    ChildPipes pipes;
    pipes.m_state = std::make_shared<State>();
    pipes.m_state->output_cap = output_cap;
    pipes.m_state->error_cap = error_cap;
    pipes.m_state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!pipes.m_state->wake.ok()) {
        return fail(error_with_cause(Error::from_errno(),
                                     [] { return "cannot read the output of the child"; }));
    }
    try {
        pipes.m_thread = std::thread(serve<State>, pipes.m_state, child.take_stdin(),
                                     std::move(input), child.take_stdout(), child.take_stderr());
    } catch (const std::system_error& e) {
        return fail(format_error("cannot read the output of the child: {}", e.what()));
    }
    return pipes;
}

ChildPipes::~ChildPipes() {
    stop_and_join();
}

void ChildPipes::stop_and_join() {
    if (!m_thread.joinable()) return;
    if (!finished()) {
        const std::uint64_t one = 1;
        // Only a counter at its maximum refuses a write, and one write per stop cannot get it
        // there.
        (void)!::write(m_state->wake.get(), &one, sizeof one);
    }
    m_thread.join();
}

bool ChildPipes::finished() const {
    return m_state && m_state->done.stop_requested();
}

bool ChildPipes::wait_until(const Clock& clock, Clock::SteadyTime deadline) const {
    if (!m_state) return true;
    if (finished()) return true;
    (void)clock.wait_until(deadline, m_state->done.get_token());
    return finished();
}

ChildPipes::Texts ChildPipes::collect() {
    if (!m_state) return {};
    stop_and_join();
    std::lock_guard lock(m_state->mutex);
    Texts texts = std::move(m_state->texts);
    m_state->texts = {};
    cut_to_cap(texts.output, texts.output_cut, m_state->output_cap);
    cut_to_cap(texts.error, texts.error_cut, m_state->error_cap);
    return texts;
}

}  // namespace quil::platform
