// The real program as a child process, and what its tests and benchmarks share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/hang_deadline.hpp"

extern char** environ;

namespace quil::run::testing {

using nlohmann::json;

// The waits for the program (its start, its stop) end at the event; the one test deadline only
// stops a hang.
using quil::testing::k_hang_deadline;

inline constexpr std::string_view k_operator_key = "qd_live_node_test_7Qd9Lx2Vw4";

inline std::string models_root() {
    const char* dir = std::getenv("QUIL_TEST_MODELS");
    if (dir != nullptr && *dir != '\0') return dir;
#ifdef QUIL_TEST_MODELS_DIR
    return QUIL_TEST_MODELS_DIR;
#else
    return "";
#endif
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a program's output from the first sanitizer report on (at most 40), or "" when
// there is none. A report can come from a thread that outlives the process's normal end, so the
// exit status alone does not show it.
inline std::string sanitizer_report(const std::string& output) {
    std::size_t first = std::string::npos;
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "ERROR: UndefinedBehaviorSanitizer"}) {
        first = std::min(first, output.find(mark));
    }
    if (first == std::string::npos) return "";
    std::size_t start = output.rfind('\n', first);
    start = start == std::string::npos ? 0 : start + 1;
    std::size_t end = start;
    for (int lines = 0; lines < 40 && end != std::string::npos; ++lines) {
        end = output.find('\n', end + 1);
    }
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class Node {
  public:
    Node(const std::string& data_dir, const std::vector<std::string>& env_extra) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        for (const auto& e : env_extra) env.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = data_dir + "/program.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        char program[] = QUIL_PROGRAM;
        char run[] = "run";
        char* argv[] = {program, run, nullptr};
        m_rc = posix_spawn(&m_pid, program, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Node() {
        if (m_pid > 0 && !m_waited) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    [[nodiscard]] bool started() const { return m_rc == 0; }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    // SIGKILL, as a crash or the out-of-memory killer ends a process: nothing of its own runs.
    void kill_now() {
        if (m_pid <= 0 || m_waited) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_waited = true;
    }
    // Whether the process still runs (it has not ended by itself).
    [[nodiscard]] bool running() {
        if (m_pid <= 0 || m_waited) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_waited = true;
            return false;
        }
        return true;
    }
    // SIGTERM, then the exit status within `limit`; -1 when it did not end.
    int stop(std::chrono::seconds limit) {
        terminate();
        return wait(limit);
    }
    // Asks for the stop without waiting for it.
    void terminate() const { ::kill(m_pid, SIGTERM); }
    // The exit status within `limit`; -1 when it did not end.
    int wait(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_waited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

  private:
    pid_t m_pid = -1;
    int m_rc = -1;
    bool m_waited = false;
};

}  // namespace quil::run::testing
