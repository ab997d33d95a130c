// Runs the service test helper and reads what it prints, line by line, with a time limit.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace quil::testing {

class HelperProcess {
  public:
    explicit HelperProcess(std::vector<std::string> args) {
        platform::SpawnSpec request;
        request.program = QUIL_SERVICE_HELPER;
        request.args = std::move(args);
        request.stdin_mode = platform::ChildStream::Pipe;
        request.stderr_mode = platform::ChildStream::Inherit;
        auto child = platform::system_launcher().spawn(request);
        if (child) {
            m_child = std::move(*child);
            m_in = m_child->take_stdin();
            m_out = m_child->take_stdout();
        }
    }
    ~HelperProcess() {
        if (m_child && !m_waited) {
            (void)m_child->kill(SIGKILL);
            (void)m_child->wait();
        }
    }

    [[nodiscard]] bool started() const { return m_child != nullptr; }
    [[nodiscard]] pid_t pid() const { return m_child->pid(); }

    // The next line it prints, without its line break; empty after 10 s or at its end.
    std::string read_line() {
        while (true) {
            const auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            pollfd p{m_out.get(), POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return {};
            char buf[512];
            const ssize_t n = ::read(m_out.get(), buf, sizeof buf);
            if (n <= 0) return {};
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Stops reading: the helper's next write to its output finds no reader.
    void close_output() { m_out.reset(); }
    // Ends its input: a helper waiting for the test to go on reads the end.
    void close_input() { m_in.reset(); }

    // The wait status.
    int wait() {
        m_waited = true;
        auto status = m_child->wait();
        return status ? *status : -1;
    }

  private:
    std::unique_ptr<platform::ChildProcess> m_child;
    UniqueFd m_in;
    UniqueFd m_out;
    std::string m_buffer;
    bool m_waited = false;
};

}  // namespace quil::testing
