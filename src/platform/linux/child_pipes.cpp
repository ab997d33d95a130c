#include "platform/child_pipes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quil::platform {
namespace {

// Appends, cutting only once the text is twice the cap, so that a flood costs few copies.
void append_kept(std::string& buffer, const char* data, std::size_t n, std::size_t keep) {
    buffer.append(data, n);
    if (buffer.size() > 2 * keep) keep_text_tail(buffer, keep);
}

template <class State>
void serve(const std::shared_ptr<State>& state, UniqueFd in, std::string input, UniqueFd out,
           UniqueFd err, std::size_t out_keep, std::size_t err_keep) {
    std::size_t written = 0;
    if (in.ok()) {
        const int flags = ::fcntl(in.get(), F_GETFL);
        if (flags >= 0) (void)::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK);
        if (input.empty()) in.reset();
    }
    char buf[65536];
    while (out.ok() || err.ok()) {
        pollfd fds[3];
        nfds_t n = 0;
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
            if (is_output) {
                append_kept(state->texts.output, buf, static_cast<std::size_t>(r), out_keep);
            } else {
                append_kept(state->texts.error, buf, static_cast<std::size_t>(r), err_keep);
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
                                     std::size_t output_keep, std::size_t error_keep) {
    ChildPipes pipes;
    pipes.m_state = std::make_shared<State>();
    try {
        pipes.m_thread = std::thread(serve<State>, pipes.m_state, child.take_stdin(),
                                     std::move(input), child.take_stdout(), child.take_stderr(),
                                     output_keep, error_keep);
    } catch (const std::system_error& e) {
        return fail(format_error("cannot read the output of the child: {}", e.what()));
    }
    return pipes;
}

ChildPipes::~ChildPipes() {
    detach();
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
    if (finished() && m_thread.joinable()) m_thread.join();
    std::lock_guard lock(m_state->mutex);
    Texts texts = std::move(m_state->texts);
    m_state->texts = {};
    return texts;
}

void ChildPipes::detach() {
    if (m_thread.joinable()) m_thread.detach();
}

}  // namespace quil::platform
