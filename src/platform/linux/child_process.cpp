/*
 * Turns a SpawnSpec into one posix_spawn call and wraps the resulting pid in an object that waits
 * for the child and signals it. The launcher records the stream and descriptor work as file
 * actions, which the child carries out in the order they were added: standard streams first, then
 * handed descriptors, then the closing of the rest. Signals and process group go in as attributes,
 * and the argument and environment arrays are built last. The parent's pipe ends move into the
 * child object, while the child's ends close here when spawn returns.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <set>

extern char** environ;

namespace quil::platform {
namespace {

class SystemChild final : public ChildProcess {
  public:
    SystemChild(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err, bool group)
        : m_pid(pid),
          m_in(std::move(in)),
          m_out(std::move(out)),
          m_err(std::move(err)),
          m_group(group) {}

    pid_t pid() const override { return m_pid; }
    UniqueFd take_stdin() override { return std::move(m_in); }
    UniqueFd take_stdout() override { return std::move(m_out); }
    UniqueFd take_stderr() override { return std::move(m_err); }

    // A successful waitpid reaps the child, and a second one for the same pid would fail or meet
    // another process. The status is therefore kept in m_status, which later calls to try_wait and
    // wait answer from and kill checks.
    Result<std::optional<int>> try_wait() override {
        if (m_status) return m_status;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(m_pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return fail(Error::from_errno());
        // With WNOHANG, 0 means the child is still running, which is a success holding no status
        // rather than an error.
        if (r == 0) return std::optional<int>();
        m_status = status;
        return m_status;
    }

    Result<int> wait() override {
        if (m_status) return *m_status;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(m_pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return fail(Error::from_errno());
        m_status = status;
        return status;
    }

    VoidResult kill(int signal) override {
        // A reaped pid may already belong to another process: never signal it.
        if (m_status) return fail(Error::from_os(ESRCH));
        // A negative pid addresses a process group: for a group leader with pid 500, kill(-500)
        // reaches the child and whatever still belongs to its group.
        if (::kill(m_group ? -m_pid : m_pid, signal) != 0) return fail(Error::from_errno());
        return {};
    }

  private:
    pid_t m_pid;
    UniqueFd m_in, m_out, m_err;
    bool m_group;
    // Set once the child was reaped, by whichever of try_wait and wait saw its end first; from
    // then on the pid must not be used.
    std::optional<int> m_status;
};

struct Pipe {
    UniqueFd read_end, write_end;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec is set as the pipe is created, not by a later fcntl, so a spawn on another
    // thread cannot slip in between and inherit an end. A stray copy of a write end would keep the
    // reader from seeing the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
  public:
    FileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~FileActions() {
        if (m_ok) posix_spawn_file_actions_destroy(&m_actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }
    [[nodiscard]] bool ok() const { return m_ok; }

  private:
    posix_spawn_file_actions_t m_actions{};
    bool m_ok = false;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { m_ok = posix_spawnattr_init(&m_attr) == 0; }
    ~SpawnAttributes() {
        if (m_ok) posix_spawnattr_destroy(&m_attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &m_attr; }
    [[nodiscard]] bool ok() const { return m_ok; }

  private:
    posix_spawnattr_t m_attr{};
    bool m_ok = false;
};

// Builds the child's environment as NAME=value strings: inherited entries first, without those
// replaced or dropped by prefix, then the additions. With A=1, B=2 and AB=3 inherited, the
// addition B=5 and the drop prefix AB, the result is A=1, B=5. Leaving out the old B matters, as
// the child would otherwise find two entries of one name.
std::vector<std::string> child_environment(const SpawnSpec& request) {
    std::set<std::string> replaced;
    for (const auto& [name, value] : request.env_additions)
        replaced.insert(name);
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        // An entry without an equals sign gives npos here, so the whole entry counts as its name.
        const std::string_view name = entry.substr(0, eq);
        if (replaced.count(std::string(name)) > 0) continue;
        if (std::any_of(request.env_drop_prefixes.begin(), request.env_drop_prefixes.end(),
                        [&](const std::string& prefix) { return name.starts_with(prefix); })) {
            continue;
        }
        env.emplace_back(entry);
    }
    for (const auto& [name, value] : request.env_additions)
        env.push_back(name + "=" + value);
    return env;
}

class SystemLauncher final : public ProcessLauncher {
  public:
    Result<std::unique_ptr<ChildProcess>> spawn(const SpawnSpec& request) const override {
        FileActions actions;
        SpawnAttributes attr;
        if (!actions.ok() || !attr.ok()) return fail(Error::from_os(ENOMEM));

        // Our own pipe ends are close-on-exec; the child's ends are duplicated onto 0, 1, 2,
        // which clears that flag for them only.
        UniqueFd parent_ends[3];
        // Kept open until posix_spawn has run, since the child duplicates from these numbers, then
        // closed on every way out. If this process kept a write end, reading the child's output
        // would never reach its end.
        UniqueFd child_ends[3];
        const ChildStream modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
        for (int fd = 0; fd < 3; ++fd) {
            switch (modes[fd]) {
                case ChildStream::Null:
                    if (posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null",
                                                         fd == 0 ? O_RDONLY : O_WRONLY, 0) != 0) {
                        return fail(Error::from_os(ENOMEM));
                    }
                    break;
                case ChildStream::Pipe: {
                    QUIL_TRY(Pipe p, make_pipe());
                    if (fd == 0) {
                        parent_ends[fd] = std::move(p.write_end);
                        child_ends[fd] = std::move(p.read_end);
                    } else {
                        parent_ends[fd] = std::move(p.read_end);
                        child_ends[fd] = std::move(p.write_end);
                    }
                    if (posix_spawn_file_actions_adddup2(actions.get(), child_ends[fd].get(), fd) !=
                        0) {
                        return fail(Error::from_os(ENOMEM));
                    }
                    break;
                }
                case ChildStream::Inherit:
                    break;
                case ChildStream::Given:
                    if (request.given_fds[fd] < 0) return fail(Error::from_os(EBADF));
                    if (posix_spawn_file_actions_adddup2(actions.get(), request.given_fds[fd],
                                                         fd) != 0) {
                        return fail(Error::from_os(ENOMEM));
                    }
                    break;
            }
        }

        // Each handed descriptor is first copied above every target number, so that placing
        // one on 3, 4, ... never overwrites another still to be placed. The copies are
        // close-on-exec here; their duplicates on the targets are not.
        const int first_free = 3 + static_cast<int>(request.handed_fds.size());
        std::vector<UniqueFd> handed;
        handed.reserve(request.handed_fds.size());
        for (std::size_t i = 0; i < request.handed_fds.size(); ++i) {
            const int copy = ::fcntl(request.handed_fds[i], F_DUPFD_CLOEXEC, first_free);
            if (copy < 0) return fail(Error::from_errno());
            handed.emplace_back(copy);
            if (posix_spawn_file_actions_adddup2(actions.get(), copy, 3 + static_cast<int>(i)) !=
                0) {
                return fail(Error::from_os(ENOMEM));
            }
        }

        // After the streams and the handed descriptors are in place, so that a given
        // descriptor above 2 has been copied.
        if (request.only_standard_streams &&
            posix_spawn_file_actions_addclosefrom_np(actions.get(), first_free) != 0) {
            return fail(Error::from_os(ENOMEM));
        }

        // Handlers and blocked signals of the service (its stop signal, an ignored SIGPIPE)
        // must not leak into the programs it runs.
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(attr.get(), &all);
        posix_spawnattr_setsigmask(attr.get(), &none);
        // The signal sets stored above take effect only when their flags are set here; the same
        // holds for the process group below.
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (request.own_process_group) {
            // Group 0 makes the child leader of a new group whose id equals its pid, which is what
            // lets SystemChild::kill signal the group as -pid.
            posix_spawnattr_setpgroup(attr.get(), 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(attr.get(), flags);

        std::vector<std::string> args;
        args.reserve(request.args.size() + 1);
        args.push_back(request.program);
        args.insert(args.end(), request.args.begin(), request.args.end());
        // These pointers lead into the strings of args, so args must be complete before the loop
        // and stay unchanged until posix_spawn returns; env and envp follow the same rule.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = child_environment(request);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, request.program.c_str(), actions.get(), attr.get(),
                                     argv.data(), envp.data());
        // posix_spawn returns the error number itself instead of setting errno.
        if (rc != 0) return fail(Error::from_os(rc));
        std::unique_ptr<ChildProcess> child = std::make_unique<SystemChild>(
            pid, std::move(parent_ends[0]), std::move(parent_ends[1]), std::move(parent_ends[2]),
            request.own_process_group);
        return child;
    }
};

}  // namespace

const ProcessLauncher& system_launcher() {
    // Built on first use, which C++ makes safe for concurrent callers, and never deleted, so it
    // outlasts statics that may still start programs at exit.
    static const SystemLauncher* launcher = new SystemLauncher;
    return *launcher;
}

}  // namespace quil::platform
