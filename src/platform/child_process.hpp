// Starting outside programs and the program's own child processes.
//
// A program is always started from an argument vector, never through a shell, and its path is
// used as given (no search of PATH). The child inherits the environment with the SpawnSpec's
// additions applied, every signal at its default disposition and an empty signal mask.
//
// Thread-safety: a launcher may be used from any thread. A ChildProcess belongs to one owner at a
// time; it may be moved to another thread (for example a reaper) but is not shared.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace quil::platform {

enum class ChildStream {
    Null,     // the null device
    Pipe,     // a pipe whose other end the parent reads (or writes, for standard input)
    Inherit,  // the parent's own stream
    Given,    // a descriptor the caller opened (SpawnSpec::given_fds), duplicated onto the stream
};

struct SpawnSpec {
    std::string program;            // the path of the executable, run as given
    std::vector<std::string> args;  // the arguments after the program name
    // Variables set in the child on top of the inherited environment (replacing equal names).
    std::vector<std::pair<std::string, std::string>> env_additions;
    ChildStream stdin_mode = ChildStream::Null;
    ChildStream stdout_mode = ChildStream::Pipe;
    ChildStream stderr_mode = ChildStream::Pipe;
    // For streams in Given mode: the caller's descriptor for standard input, output and error.
    // The caller keeps it open until spawn returns and closes it afterwards.
    int given_fds[3] = {-1, -1, -1};
    // Inherited variables whose names begin with one of these are left out (the additions are
    // still set): a child that needs no settings gets none of the service's secrets.
    std::vector<std::string> env_drop_prefixes;
    // The child leads a process group of its own, and kill() signals that whole group, so that
    // whatever the child started goes with it.
    bool own_process_group = false;
    // The child gets its three standard streams, the handed descriptors and nothing else: every
    // other descriptor of this process is closed in the child before the program starts,
    // including those that a library or another thread opened without close-on-exec.
    bool only_standard_streams = false;
    // Descriptors of this process the child gets as 3, 4, ... in this order, whatever their
    // numbers here. The caller keeps them open until spawn returns.
    std::vector<int> handed_fds;
};

// One started child. Dropping it neither kills nor reaps the child: whoever stops waiting for it
// hands it to a thread that does, or a zombie stays behind.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;
    [[nodiscard]] virtual pid_t pid() const = 0;
    // The parent's ends of the pipes; empty when that stream is not a pipe or was taken already.
    [[nodiscard]] virtual UniqueFd take_stdin() = 0;
    [[nodiscard]] virtual UniqueFd take_stdout() = 0;
    [[nodiscard]] virtual UniqueFd take_stderr() = 0;
    // The raw wait status once the child has ended, none while it runs. Does not block.
    [[nodiscard]] virtual Result<std::optional<int>> try_wait() = 0;
    // Blocks until the child has ended; repeats when a signal interrupts the wait.
    [[nodiscard]] virtual Result<int> wait() = 0;
    // Signals the child (its whole process group when it was started as a group's leader);
    // refused once the child was reaped.
    [[nodiscard]] virtual VoidResult kill(int signal) = 0;
};

class ProcessLauncher {
  public:
    virtual ~ProcessLauncher() = default;
    // Fails with the system's error when the program cannot be started (missing, not
    // executable, no resources).
    [[nodiscard]] virtual Result<std::unique_ptr<ChildProcess>> spawn(
        const SpawnSpec& request) const = 0;
};

// Starts real processes (posix_spawn).
const ProcessLauncher& system_launcher();

}  // namespace quil::platform
