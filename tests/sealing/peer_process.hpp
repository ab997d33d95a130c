// The HPKE test peer (tools/hpke-peer) as a real node process: one JSON line in, one JSON line
// out. Tests skip when node is not installed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "test_support.hpp"

// Runs the peer script under node as a child process whose stdin and stdout are two pipes held by
// this side. A caller takes a path from find_node, constructs PeerProcess with it, checks that
// error() is empty and only then calls ask, once per command; the same child serves them all. The
// object owns both streams and the child, and its destructor closes the streams and reaps the
// process.
extern char** environ;

namespace quil::testing {

// The node executable on PATH, or none.
inline std::optional<std::string> find_node() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // Past the last colon find gives npos, which min turns into the length, so the last directory
    // is tried too: "a:b" runs with start 0 and 2, then stops at 4.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

class PeerProcess {
  public:
    // Starts the peer; empty `error()` on success.
    explicit PeerProcess(const std::string& node) {
        const std::string folder = source_dir() + "/tools/hpke-peer";
        if (::access((folder + "/node_modules/@hpke/core/package.json").c_str(), F_OK) != 0) {
            m_error =
                "the peer's packages are not installed: run scripts/setup.sh (or npm ci "
                "--ignore-scripts in " +
                folder + ")";
            return;
        }
        int in[2];
        int out[2];
        // Close-on-exec keeps the child from inheriting in[1]; with its own copy of that write end
        // it would never see end of input. The dup2 copies on 0 and 1 stay open across the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            m_error = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        const std::string script = folder + "/peer.mjs";
        char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()),
                        nullptr};
        const int rc = posix_spawn(&m_pid, node.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_to = ::fdopen(in[1], "w");
        m_from = ::fdopen(out[0], "r");
        if (rc != 0) m_error = "cannot start node";
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() {
        // The write end closes before the wait: end of input is what tells the peer to finish, and
        // waitpid blocks until it exits.
        if (m_to != nullptr) std::fclose(m_to);
        if (m_from != nullptr) std::fclose(m_from);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    [[nodiscard]] const std::string& error() const { return m_error; }

    nlohmann::json ask(const nlohmann::json& command) {
        const std::string line = command.dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), m_to);
        // Without the flush the line could stay in the stdio buffer while both sides wait for each
        // other.
        std::fflush(m_to);
        std::string answer;
        int c;
        while ((c = std::fgetc(m_from)) != EOF && c != '\n')
            answer.push_back(static_cast<char>(c));
        if (answer.empty()) return nlohmann::json{{"ok", false}, {"error", "peer ended"}};
        return nlohmann::json::parse(answer);
    }

  private:
    pid_t m_pid = -1;
    std::FILE* m_to = nullptr;
    std::FILE* m_from = nullptr;
    std::string m_error;
};

}  // namespace quil::testing
