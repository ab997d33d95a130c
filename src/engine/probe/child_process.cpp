/*
 * Runs one copy of the program to its end or its limit and turns the ending into exited, timed out
 * or failed. A ChildKind supplies the hidden command and the times, and run_child_process puts
 * these and the request into a run for the platform runner. The runner calls back at the start, at
 * polls and at the limit. The start hook fills the watch that the poll hook and the outcome lines
 * share, so nothing may use the watch before the child has started. The functions at the end turn
 * a finished child's text and raw status into words for callers.
 */
#include "engine/probe/child_process.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "base/text.hpp"
#include "platform/process.hpp"
#include "platform/program_run.hpp"
#include "trace/bounded_command.hpp"
#include "trace/steps.hpp"
#include "trace/stuck_alarm.hpp"
#include "trace/trace.hpp"

namespace quil::engine {
namespace {

using namespace std::chrono_literals;

// The answer is one line at the end: a child that floods its output keeps only its last part.
constexpr std::size_t k_output_keep = 1 << 20;
// The error tail is six lines of at most 600 characters together.
constexpr std::size_t k_error_keep = 64 << 10;
// How long the reader gets, after the child ended, to take what it left in the pipes; something
// the child started may hold them open.
constexpr auto k_drain_after_end = 2s;

// Text that is not valid UTF-8 is dropped whole, not repaired, so a caller sees an empty answer.
std::string utf8_or_empty(std::string text) {
    if (!is_valid_utf8(text)) return {};
    return text;
}

// Cuts the fraction off, so 10.9 s gives 10. A negative span gives 0, because the cast to an
// unsigned type would turn it into a huge number.
std::uint64_t whole_seconds(Clock::Duration d) {
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// The times are usual, snapshot and limit, in that order. They must rise, so that progress lines
// come first and the snapshot is asked for while the child still runs.
ChildKind accelerator_probe_kind(std::string_view variant) {
    return ChildKind{"probe", fmt::format("accelerator probe ({})", variant), 10s, 45s, 120s,
                     false};
}

// The label shows only the last path component, which is empty for a path that ends in a slash.
ChildKind llama_probe_kind(const std::filesystem::path& folder) {
    return ChildKind{"probe-llama", fmt::format("llama.cpp probe ({})", folder.filename().string()),
                     10s, 45s, 90s, true};
}

ChildKind gpu_trial_kind(std::string_view model_key) {
    return ChildKind{"probe-model", fmt::format("GPU trial of {}", model_key), 20s, 90s, 300s,
                     false};
}

void warn_slow_child(ChildWatch& watch, const Clock& clock, const platform::SystemInfo& info) {
    const auto elapsed = clock.steady_now() - watch.started;
    const std::uint64_t secs = whole_seconds(elapsed);
    // Dividing by ten numbers the ten-second marks. With a usual time of 10 s, a poll at 10.3 s
    // reports mark 1, polls up to 19.9 s stay silent and 20 s reports mark 2. If polls stall from
    // 19 s to 41 s, one line is written and the mark jumps to 4.
    if (elapsed >= watch.usual && secs / 10 > watch.tens_reported) {
        watch.tens_reported = secs / 10;
        trace_line(fmt::format("{}: still waiting for child {} after {} s ({})", watch.label,
                               watch.pid, secs, process_gone(watch.pid, info)));
    }
    if (!watch.snapshot_asked && elapsed >= watch.snapshot_after) {
        // Set before the trace check, so a process without a trace does not come back here at each
        // later poll.
        watch.snapshot_asked = true;
        if (!trace_started()) return;
        const std::string what = fmt::format("{} has run for {} s (usually under {} s)",
                                             watch.label, secs, watch.usual.count());
        (void)post_stuck_alarm(
            what, 0,
            {static_cast<std::uint32_t>(watch.pid), static_cast<std::uint32_t>(::getpid())},
            false);
        trace_line(fmt::format("{}: the watcher is asked for a snapshot of where process {} is",
                               what, watch.pid));
    }
}

// Call this once the child has ended: besides writing the line, it takes back an alarm that names
// this pid.
void note_child_outcome(const ChildWatch& watch, std::string_view text, const Clock& clock) {
    const auto elapsed = clock.steady_now() - watch.started;
    const double secs =
        elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
    trace_line(fmt::format("{}: child {} {} after {:.1f} s", watch.label, watch.pid, text, secs));
    (void)withdraw_stuck_alarm_for(static_cast<std::uint32_t>(watch.pid));
}

const std::vector<std::string>& child_env_drop_prefixes() {
    static const std::vector<std::string> prefixes{"QUIL_", "QL_"};
    return prefixes;
}

ChildOutcome run_child_process(const ChildKind& kind, const ChildRequest& request,
                               const ChildRunEnv& env) {
    const Clock& clock = *env.clock;
    platform::ProgramRun run;
    run.program = env.program.empty() ? platform::executable_path() : env.program;
    if (run.program.empty()) {
        return ChildFailed{ChildFailed::Stage::FindProgram,
                           error_from_static("the path of this program cannot be found")};
    }
    run.args.push_back(kind.subcommand);
    run.args.insert(run.args.end(), request.args.begin(), request.args.end());
    // These prefixes also cover variables that the parent passes on purpose, such as
    // QUIL_TRACE_FILE, so those are put in as additions.
    run.env_drop_prefixes = child_env_drop_prefixes();
    if (const auto trace = trace_path()) run.env_additions.emplace_back("QUIL_TRACE_FILE", *trace);
    run.env_additions.insert(run.env_additions.end(), request.env.begin(), request.env.end());
    if (!request.input.empty()) run.input = request.input;
    run.output = platform::OutputTarget::capture(k_output_keep, platform::Keep::Last);
    run.error = kind.keep_stderr
                    ? platform::OutputTarget::capture(k_error_keep, platform::Keep::Last)
                    : platform::OutputTarget::discard();
    run.limit = kind.limit;
    run.poll = env.poll;
    run.read_after_end = k_drain_after_end;
    // A killed child's text is not used: the pipes close with its group, and the reading thread
    // then ends by itself.
    run.read_after_kill = {};

    // The watch starts with the child, and the child is on the list of this process's children
    // from then until its outcome.
    std::optional<ChildWatch> watch;
    // The hooks hold references to locals of this function, so they must not be called after
    // run_program has returned.
    run.on_start = [&](pid_t pid) {
        register_child_pid(pid);
        trace_line(fmt::format("{}: child process {} started", kind.label, pid));
        watch = ChildWatch{kind.label, clock.steady_now(), kind.usual, kind.snapshot_after, 0, pid,
                           false};
    };
    run.on_poll = [&] { warn_slow_child(*watch, clock, *env.info); };
    // Filled at the limit, because the timed-out line is written after the kill, when the child
    // can no longer be looked at.
    std::string state_at_limit;
    run.on_limit = [&](pid_t pid) { state_at_limit = process_gone(pid, *env.info); };

    auto end = platform::run_program(run, clock, *env.launcher);
    if (!end) {
        // The watch is set only if the child started, so it tells whether there is a list entry to
        // remove.
        if (watch) forget_child_pid(watch->pid);
        return ChildFailed{ChildFailed::Stage::Start, std::move(end).error()};
    }
    const pid_t pid = watch->pid;
    switch (end->how) {
        case platform::ProgramEnd::How::Exited:
            break;
        case platform::ProgramEnd::How::TimedOut:
            note_child_outcome(*watch,
                               fmt::format("did not finish in {} s ({}) and was killed",
                                           kind.limit.count(), state_at_limit),
                               clock);
            forget_child_pid(pid);
            return ChildTimedOut{};
        case platform::ProgramEnd::How::WaitFailed:
            forget_child_pid(pid);
            return ChildFailed{ChildFailed::Stage::Wait, std::move(*end->wait_error)};
    }

    // A nonzero status or death by a signal also gives a ChildExited, so callers must look at the
    // status or the answer. The outcome is built before its line is written because
    // request.outcome_text reads it.
    ChildExited outcome{end->status, utf8_or_empty(std::move(end->output)),
                        kind.keep_stderr ? stderr_tail(utf8_or_empty(std::move(end->error)))
                                         : std::string()};
    note_child_outcome(*watch,
                       request.outcome_text
                           ? request.outcome_text(outcome)
                           : fmt::format("exited ({})", exit_status_text(outcome.status)),
                       clock);
    forget_child_pid(pid);
    return outcome;
}

std::string last_line(std::string_view text) {
    // Only one line end is removed: "a\nb\r\n" gives "b", while "a\n\n" gives an empty line.
    if (text.ends_with('\n')) text.remove_suffix(1);
    const auto nl = text.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

// The collected lines are views into the argument and are copied only when joined. With eight
// non-blank lines, joining starts at index 2.
std::string stderr_tail(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = trim_text(text.substr(0, nl));
        if (!line.empty()) lines.push_back(line);
        // Ends the loop after a last line without a line end; npos + 1 would wrap to 0, remove
        // nothing and loop forever.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    const std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
    std::string joined;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) joined += " | ";
        joined += lines[i];
    }
    // The cut keeps the front, so when the lines are long it is the newest text that is lost.
    return first_characters(joined, 600);
}

std::string exit_status_text(int raw_status) {
    if (WIFSIGNALED(raw_status)) {
        const int sig = WTERMSIG(raw_status);
        // sigabbrev_np gives null for a number it does not know, and then the number stands alone.
        // A raw status of 139 reads "signal: 11 (SIGSEGV) (core dumped)", and 256 reads "exit
        // status: 1".
        const char* abbrev = ::sigabbrev_np(sig);
        return fmt::format("signal: {}{}{}", sig,
                           abbrev != nullptr ? fmt::format(" (SIG{})", abbrev) : std::string(),
                           WCOREDUMP(raw_status) ? " (core dumped)" : "");
    }
    if (WIFEXITED(raw_status)) return fmt::format("exit status: {}", WEXITSTATUS(raw_status));
    return fmt::format("exit status: {}", raw_status);
}

}  // namespace quil::engine
