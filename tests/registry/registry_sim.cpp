/*
 * Talks to a Node child process through two pipes, one JSON object per line in each direction. The
 * constructor spawns the child and waits for its ready line; after that listen, script, fallback
 * and requests each build an object and pass it to command, which numbers it, writes it and reads
 * lines until the answer with the same number arrives. The read buffer and the counter are shared
 * without a lock, so one thread at a time may use an object. Separately, map_names_to_loopback
 * replaces /etc/hosts for the calling process.
 */
#include "registry_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

// POSIX leaves this declaration to the program; the child gets the same environment as the test.
extern char** environ;

namespace quil::testing {
namespace {

std::string simulator_script() {
    const char* src = std::getenv("QUIL_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".") + "/tools/registry-sim/sim.js";
}

}  // namespace

RegistrySim::RegistrySim() {
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps these descriptors out of the child. If it inherited the write end of its
    // own standard input, closing m_in would never give it an end of file. The copies that dup2
    // makes at 0 and 1 lose the flag and survive.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    const std::string script = simulator_script();
    std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                               nullptr};
    // Returns the error number itself instead of setting errno, hence strerror(rc) below.
    const int rc = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    // While the parent held this write end, read_line could not see the end of file when the child
    // exits.
    close(out_pipe[1]);
    m_in = in_pipe[1];
    m_out = out_pipe[0];
    if (rc != 0) throw std::runtime_error("cannot start node: " + std::string(std::strerror(rc)));
    const std::string ready = read_line(20000);
    if (ready.find("\"ready\"") == std::string::npos) {
        throw std::runtime_error(
            "the registry simulator did not start (did scripts/setup.sh run `npm ci` in "
            "tools/registry-sim?): " +
            ready);
    }
}

RegistrySim::~RegistrySim() {
    // The end of file asks the child to leave. It gets about 100 * 20 ms = 2 s, then SIGKILL;
    // m_pid = -1 marks it as already reaped.
    if (m_in >= 0) close(m_in);
    if (m_pid > 0) {
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            usleep(20000);
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
    if (m_out >= 0) close(m_out);
}

// Returns an empty text on timeout, end of file or a read error. Bytes after the first newline, or
// of an unfinished line, stay in m_buffer for the next call.
std::string RegistrySim::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Must come before poll, which would take a negative timeout as waiting forever.
        if (left <= 0) return {};
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        const ssize_t n = read(m_out, buf, sizeof buf);
        if (n <= 0) return {};
        m_buffer.append(buf, static_cast<std::size_t>(n));
    }
}

nlohmann::json RegistrySim::command(nlohmann::json cmd) {
    const int id = m_next_id++;
    cmd["id"] = id;
    // dump() without an indent escapes newlines inside strings, so the added one is the only line
    // end.
    const std::string line = cmd.dump() + "\n";
    if (write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("the registry simulator is gone");
    }
    for (;;) {
        const std::string answer = read_line(20000);
        if (answer.empty()) throw std::runtime_error("no answer from the registry simulator");
        auto j = nlohmann::json::parse(answer);
        // Skips lines that answer something else: if command 4 timed out, its late answer is
        // passed over while command 5 waits.
        if (!j.contains("id") || j["id"] != id) continue;
        if (!j.value("ok", false)) {
            throw std::runtime_error("simulator: " + j.value("error", std::string("failed")));
        }
        return j;
    }
}

int RegistrySim::listen(nlohmann::json options) {
    options["op"] = "listen";
    return command(std::move(options))["port"].get<int>();
}

void RegistrySim::script(const std::string& method, const std::string& path, nlohmann::json answers,
                         const std::string& server) {
    command({{"op", "script"},
             {"server", server},
             {"method", method},
             {"path", path},
             {"answers", std::move(answers)}});
}

void RegistrySim::fallback(const std::string& method, const std::string& path,
                           nlohmann::json answer, const std::string& server) {
    command({{"op", "fallback"},
             {"server", server},
             {"method", method},
             {"path", path},
             {"answer", std::move(answer)}});
}

nlohmann::json RegistrySim::requests(const std::string& server) {
    return command({{"op", "requests"}, {"server", server}})["requests"];
}

std::string map_names_to_loopback(const std::vector<std::string>& names) {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // A new namespace can inherit shared mounts; without this step the bind mount below could
    // spread back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making mounts private: ") + std::strerror(errno);
    }
    char path[] = "/tmp/quil-hosts-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
    close(fd);
    {
        std::ofstream out(path, std::ios::trunc);
        // The mount hides the whole real file, so localhost has to be listed again.
        out << "127.0.0.1 localhost\n::1 localhost\n";
        for (const auto& n : names)
            out << "127.0.0.1 " << n << "\n";
    }
    // mkstemp creates the file as 0600; other users must be able to read a hosts file.
    chmod(path, 0644);
    const bool mounted = mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    // Saved at once, since unlink may overwrite errno.
    const int err = errno;
    // The bind mount keeps the file alive; its name is not needed any more.
    unlink(path);
    if (!mounted) return std::string("bind-mounting /etc/hosts: ") + std::strerror(err);
    return {};
}

}  // namespace quil::testing
