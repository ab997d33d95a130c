// The program's own child processes: risky work (an accelerator test, loading a llama.cpp build,
// a model's GPU trial) runs in a copy of this executable started with a hidden command, so that a
// crashing or hanging GPU driver costs only the child. The parent watches the child, writes
// progress lines while it runs long, asks the watcher for a snapshot when it looks stuck, kills
// it at its limit and reads the one JSON record it prints as the last line of its output.
//
// The child runs on the program runner: in a process group of its own (a kill takes whatever it
// started too), with standard input from the null device (or a pipe carrying a request too long
// for an argument), no descriptor of this process but its three streams, and without the
// service's settings variables: none of the service's secrets reach it. Its output and error
// streams are both read while it runs, so a chatty child never blocks on a full pipe; a killed
// child is reaped by a thread of its own, so no zombie stays. The watch lines and the alarm are
// this file's, written from the runner's hooks.
//
// Thread-safety: run_child_process may be called from several threads at once; each call has
// its own pipes, watch and reader thread, and the child list and alarm cell have their own locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/child_process.hpp"
#include "platform/system_info.hpp"

namespace quil::engine {

// What one kind of child is and the times it is held to.
struct ChildKind {
    std::string subcommand;  // "probe", "probe-llama", "probe-model"
    std::string label;
    std::chrono::seconds usual{10};
    std::chrono::seconds snapshot_after{45};
    std::chrono::seconds limit{120};
    bool keep_stderr = false;  // the llama.cpp probe reports its error tail
};

// "accelerator probe (V)": 10 s, 45 s, 120 s, standard error discarded.
[[nodiscard]] ChildKind accelerator_probe_kind(std::string_view variant);
// "llama.cpp probe (K)" with the folder's last component: 10 s, 45 s, 90 s, standard error kept.
[[nodiscard]] ChildKind llama_probe_kind(const std::filesystem::path& folder);
// "GPU trial of KEY": 20 s, 90 s, 300 s, standard error discarded.
[[nodiscard]] ChildKind gpu_trial_kind(std::string_view model_key);

// Follows one running child for its progress lines and the snapshot request.
struct ChildWatch {
    std::string label;
    Clock::SteadyTime started;
    std::chrono::seconds usual{10};
    std::chrono::seconds snapshot_after{45};
    std::uint64_t tens_reported = 0;
    pid_t pid = 0;
    bool snapshot_asked = false;
};

// Once the usual time has passed, "L: still waiting for child P after S s (STATE)" at each new
// ten-second mark; once the snapshot time has passed (once per child, and only in a process
// with a trace), an alarm for the watcher naming the child and then this process, and
// "L has run for S s (usually under U s): the watcher is asked for a snapshot of where process P
// is".
void warn_slow_child(ChildWatch& watch, const Clock& clock,
                     const platform::SystemInfo& info = platform::system_info());
// "L: child P TEXT after S.s s"; withdraws the alarm when it is about this child.
void note_child_outcome(const ChildWatch& watch, std::string_view text, const Clock& clock);

struct ChildExited {
    int status = 0;             // the raw wait status
    std::string output;         // standard output (its last MiB), empty when not UTF-8
    std::string error_tail;     // the standard error tail; empty when discarded
};
struct ChildTimedOut {};
struct ChildFailed {
    enum class Stage { FindProgram, Start, Wait };
    Stage stage = Stage::Start;
    Error error;
};
using ChildOutcome = std::variant<ChildExited, ChildTimedOut, ChildFailed>;

// How children are started and watched; tests put their own program, clock or launcher here.
struct ChildRunEnv {
    const Clock* clock = &system_clock();
    const platform::ProcessLauncher* launcher = &platform::system_launcher();
    const platform::SystemInfo* info = &platform::system_info();
    // The program to start; empty: the running executable (/proc/self/exe).
    std::string program;
    std::chrono::milliseconds poll{100};
};

struct ChildRequest {
    std::vector<std::string> args;  // the words after the subcommand
    std::vector<std::pair<std::string, std::string>> env;  // variables added for the child
    // Written to the child's standard input (which is then a pipe) when not empty.
    std::string input;
    // The text of the outcome line of a child that ended; "exited (STATUS)" when not set.
    std::function<std::string(const ChildExited&)> outcome_text;
};

// Runs one child to its end or its limit. QUIL_TRACE_FILE names this process's trace file
// when it has one.
[[nodiscard]] ChildOutcome run_child_process(const ChildKind& kind, const ChildRequest& request,
                                             const ChildRunEnv& env = {});

// The last line of a text, without its "\n" or "\r\n"; a line end at the very end opens no
// empty line; an empty text gives an empty line.
[[nodiscard]] std::string last_line(std::string_view text);
// The last 6 non-blank lines, trimmed, joined with " | ", cut to 600 characters.
[[nodiscard]] std::string stderr_tail(std::string_view text);
// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
[[nodiscard]] std::string exit_status_text(int raw_status);

// The environment prefixes a child does not inherit: the settings variables.
[[nodiscard]] const std::vector<std::string>& child_env_drop_prefixes();

}  // namespace quil::engine
