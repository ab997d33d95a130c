// Running an outside program (or a copy of this one) to its end or its time limit: the one place
// that starts a child, feeds its standard input, captures what it writes, kills it at the limit
// and reaps it.
//
// The child leads a process group of its own, so that the kill at the limit takes whatever it
// started too. It gets its three standard streams and the descriptors the caller hands over, and
// no other descriptor of this process, whoever opened it and however. Its output and error are
// read while it runs (a chatty child never blocks on a full pipe) and each keeps at most its cap,
// or they go straight to a descriptor of the caller's.
//
// What a caller writes about the child (start and end lines, progress, the state it was in when
// it was stopped) is written from the hooks and from the answer, on top of the runner.
//
// Thread-safety: run_program may be called from several threads at once; each call has its own
// pipes and reading thread. When the reading stops (the child's end, or its kill, and the time
// given for the output after it), the call closes its ends of the pipes and waits for the
// reading thread, so neither outlives the call even when something the child started outside
// its group holds the pipes. A child killed at its limit that the kernel does not let go at once
// is reaped by a thread of its own, which ends with that child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/child_pipes.hpp"
#include "platform/child_process.hpp"

namespace quil::platform {

// Where one of the child's output streams goes.
struct OutputTarget {
    enum class Kind {
        Discard,     // the null device
        Capture,     // read into the answer, at most `cap`
        Descriptor,  // written straight to the caller's descriptor `fd`
    };
    Kind kind = Kind::Discard;
    StreamCap cap{};
    int fd = -1;

    [[nodiscard]] static OutputTarget discard() { return {}; }
    [[nodiscard]] static OutputTarget capture(std::size_t bytes, Keep keep) {
        return {Kind::Capture, StreamCap{bytes, keep}, -1};
    }
    // The caller keeps the descriptor open until run_program returns; -1 discards.
    [[nodiscard]] static OutputTarget into(int fd) {
        return fd >= 0 ? OutputTarget{Kind::Descriptor, {}, fd} : discard();
    }
};

struct ProgramRun {
    std::string program;            // the path of the executable, run as given
    std::vector<std::string> args;  // the arguments after the program name
    // Variables set on top of the inherited environment, and inherited ones left out by the
    // beginning of their names.
    std::vector<std::pair<std::string, std::string>> env_additions;
    std::vector<std::string> env_drop_prefixes;
    // Written to standard input, which is then closed; none: standard input is the null device.
    std::optional<std::string> input;
    OutputTarget output;
    OutputTarget error;
    // Descriptors of this process the child gets as 3, 4, ... in this order.
    std::vector<int> handed_fds;

    // Past this time after the start (not at it), the child's group is killed.
    Clock::Duration limit = std::chrono::seconds(10);
    // How often the child is looked at while it runs.
    Clock::Duration poll = std::chrono::milliseconds(100);
    // How long the output is still read after the child ended, when something it started keeps
    // the pipes open; with `read_up_to_limit`, no earlier than the limit either.
    Clock::Duration read_after_end = std::chrono::seconds(1);
    bool read_up_to_limit = false;
    // The same after it was killed (at the limit, or when it could not be waited for); zero
    // answers at once with what was read by then.
    Clock::Duration read_after_kill = std::chrono::seconds(1);

    // Called once the child runs, with its process id.
    std::function<void(pid_t)> on_start;
    // Called at each look while it runs on.
    std::function<void()> on_poll;
    // Called at the limit, before the kill, while the child can still be looked at.
    std::function<void(pid_t)> on_limit;
};

struct ProgramEnd {
    enum class How {
        Exited,      // ended by itself; `status` holds its raw wait status
        TimedOut,    // killed with its group at the limit
        WaitFailed,  // the wait for it failed (`wait_error`); it was killed, unreaped
    };
    How how = How::Exited;
    int status = 0;
    std::optional<Error> wait_error;
    pid_t pid = 0;
    // What the captured streams wrote, each within its cap, and whether a cap cut it.
    std::string output;
    std::string error;
    bool output_cut = false;
    bool error_cut = false;
};

// Fails only when the program cannot be started (the launcher's error, as it gave it, before
// `on_start`) or its pipes cannot be served (after `on_start`; it is then killed and reaped);
// every way the program itself ends is an answer. Blocks for at most about the limit, one poll
// and the longer of `read_after_end` and `read_after_kill`.
[[nodiscard]] Result<ProgramEnd> run_program(const ProgramRun& run,
                                             const Clock& clock = system_clock(),
                                             const ProcessLauncher& launcher = system_launcher());

}  // namespace quil::platform
