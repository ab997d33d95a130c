// Processes that a test's shell line starts and notes by process id in a file: the test waits
// for the note (written whole, with its line end) to know the line got that far, and ends the
// process when it is done with it, so that nothing the test started outlives it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "hang_deadline.hpp"
#include "temp_dir.hpp"

namespace quil::testing {

// The process id noted in `path`, once the whole line is there; none when the test deadline
// passed first.
inline std::optional<pid_t> await_pid_note(const std::string& path) {
    std::string text;
    if (!eventually([&] {
            text = read_file(path);
            return !text.empty() && text.back() == '\n';
        })) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(text));
}

// A `sleep 600` that a shell line starts and notes; ended by end() or when this goes.
class NotedSleep {
  public:
    explicit NotedSleep(std::string note) : m_note(std::move(note)) {}
    ~NotedSleep() { end(); }
    NotedSleep(const NotedSleep&) = delete;
    NotedSleep& operator=(const NotedSleep&) = delete;

    // Shell text: the sleep runs in the background, holding the shell's output open.
    [[nodiscard]] std::string in_background() const {
        return "sleep 600 & echo $! > '" + m_note + "'";
    }
    // Shell text: the shell notes itself and becomes the sleep, a program that never answers.
    [[nodiscard]] std::string in_place() const {
        return "echo $$ > '" + m_note + "'; exec sleep 600";
    }
    [[nodiscard]] std::optional<pid_t> await_note() const { return await_pid_note(m_note); }

    // Kills the sleep if it still runs (and is still that sleep, not a process that took its
    // number since).
    void end() const {
        const std::string text = read_file(m_note);
        if (text.empty() || text.back() != '\n') return;
        const auto pid = static_cast<pid_t>(std::stol(text));
        if (pid <= 0) return;
        const std::string sleep_line = std::string("sleep") + '\0' + "600" + '\0';
        if (read_file("/proc/" + std::to_string(pid) + "/cmdline") != sleep_line) return;
        (void)::kill(pid, SIGKILL);
    }

  private:
    std::string m_note;
};

}  // namespace quil::testing
