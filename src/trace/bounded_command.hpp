// Outside programs run with a time limit: the service must go on when a system tool hangs.
//
// Thread-safety: run_bounded_command may be called from several threads at once; each call has
// its own pipes and threads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/child_process.hpp"
#include "platform/system_info.hpp"

namespace quil {

struct CommandOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    int status = 0;  // the raw wait status
};

// "gone" when no process with that id exists, else its state word ("Run", "Sleep", "Idle",
// "Stop", "Zombie" or "Unknown(<code>)"), its resident size and its processor time:
// "Sleep, 3 MB, cpu time 12 ms".
[[nodiscard]] std::string process_gone(pid_t pid,
                                       const platform::SystemInfo& info = platform::system_info());

// Runs `program` (a path, not searched in PATH) with `args` on the program runner: standard input
// from the null device, no other descriptor of this process, a process group of its own, and
// both outputs read while it runs (the first 16 MiB of each kept). Answers its output and wait
// status when it ends within `limit_seconds`; a non-zero status is an answer like any other.
//
// No answer (an error) when the program cannot be started, waiting for it fails (it is then
// killed), or it runs past the limit. Past the limit the trace gets "<program> <args> did not
// answer in <limit> s (<process_gone>): it is stopped, and the service goes on without its
// answer", the program's group is killed, and a thread of its own reaps it so that no zombie
// stays.
//
// The call blocks for at most about the limit plus 20 ms, or one second past the program's end
// when that came at the very end of the limit: when the program ends in time but something it
// started keeps its output open, what was read up to then is the answer.
[[nodiscard]] Result<CommandOutput> run_bounded_command(
    const std::string& program, const std::vector<std::string>& args, unsigned limit_seconds,
    const Clock& clock = system_clock(),
    const platform::ProcessLauncher& launcher = platform::system_launcher(),
    const platform::SystemInfo& info = platform::system_info());

// What a child's environment changes: variables set on top of the inherited ones, and inherited
// variables left out by the beginning of their names.
struct ChildEnvironment {
    std::vector<std::pair<std::string, std::string>> additions;
    std::vector<std::string> drop_prefixes;
};

// The same, with standard output and standard error both going to `out_fd` (the null device for
// -1) as the program writes them, so their order is kept and nothing waits in memory; answers
// the raw wait status.
[[nodiscard]] Result<int> run_bounded_command_into(
    const std::string& program, const std::vector<std::string>& args, unsigned limit_seconds,
    int out_fd, const Clock& clock = system_clock(),
    const platform::ProcessLauncher& launcher = platform::system_launcher(),
    const platform::SystemInfo& info = platform::system_info(),
    const ChildEnvironment& environment = {});

}  // namespace quil
