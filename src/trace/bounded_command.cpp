#include "trace/bounded_command.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "platform/program_run.hpp"
#include "trace/trace.hpp"

namespace quil {
namespace {

using namespace std::chrono_literals;

// Output kept of one stream; a system tool's answer is far smaller.
constexpr std::size_t k_stream_keep = 16 << 20;

std::string state_word(char code) {
    switch (code) {
        case 'R':
            return "Run";
        case 'S':
            return "Sleep";
        case 'I':
            return "Idle";
        case 'T':
        case 't':
            return "Stop";
        case 'Z':
            return "Zombie";
        default:
            return fmt::format("Unknown({})", code);
    }
}

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) text += ' ';
        text += args[i];
    }
    return text;
}

}  // namespace

std::string process_gone(pid_t pid, const platform::SystemInfo& info) {
    const auto snap = info.process(pid);
    if (!snap) return "gone";
    return fmt::format("{}, {} MB, cpu time {} ms", state_word(snap->state),
                       snap->resident_bytes >> 20, snap->cpu_time_ms);
}

namespace {

// Runs the program to its end or its limit; past the limit the trace says so before the kill,
// and the answer is an error.
Result<platform::ProgramEnd> run_bounded(platform::ProgramRun run, unsigned limit_seconds,
                                         const Clock& clock,
                                         const platform::ProcessLauncher& launcher,
                                         const platform::SystemInfo& info) {
    run.limit = std::chrono::seconds(limit_seconds);
    run.poll = 20ms;
    // Normally the pipes close with the program. Something it started may hold them open: read
    // until the limit, then answer with what came. An end seen on the last poll still leaves its
    // final output in the pipes, so the reading always gets a moment past the end to take it.
    run.read_after_end = 1s;
    run.read_up_to_limit = true;
    run.read_after_kill = {};
    const std::string& program = run.program;
    run.on_limit = [&](pid_t pid) {
        trace_line(
            fmt::format("{} {} did not answer in {} s ({}): it is stopped, and the service "
                        "goes on without its answer",
                        program, joined(run.args), limit_seconds, process_gone(pid, info)));
    };
    auto end = platform::run_program(run, clock, launcher);
    if (!end) {
        return fail(error_with_cause(std::move(end).error(),
                                     [&] { return "cannot start " + program; }));
    }
    switch (end->how) {
        case platform::ProgramEnd::How::Exited:
            return end;
        case platform::ProgramEnd::How::TimedOut:
            return fail(format_error("{} did not answer in {} s", program, limit_seconds));
        case platform::ProgramEnd::How::WaitFailed:
            break;
    }
    return fail(error_with_cause(std::move(*end->wait_error),
                                 [&] { return "cannot wait for " + program; }));
}

}  // namespace

Result<CommandOutput> run_bounded_command(const std::string& program,
                                          const std::vector<std::string>& args,
                                          unsigned limit_seconds, const Clock& clock,
                                          const platform::ProcessLauncher& launcher,
                                          const platform::SystemInfo& info) {
    platform::ProgramRun run;
    run.program = program;
    run.args = args;
    run.output = platform::OutputTarget::capture(k_stream_keep, platform::Keep::First);
    run.error = platform::OutputTarget::capture(k_stream_keep, platform::Keep::First);
    QUIL_TRY(platform::ProgramEnd end, run_bounded(std::move(run), limit_seconds, clock,
                                                   launcher, info));
    return CommandOutput{std::move(end.output), std::move(end.error), end.status};
}

Result<int> run_bounded_command_into(const std::string& program,
                                     const std::vector<std::string>& args,
                                     unsigned limit_seconds, int out_fd, const Clock& clock,
                                     const platform::ProcessLauncher& launcher,
                                     const platform::SystemInfo& info,
                                     const ChildEnvironment& environment) {
    platform::ProgramRun run;
    run.program = program;
    run.args = args;
    run.env_additions = environment.additions;
    run.env_drop_prefixes = environment.drop_prefixes;
    run.output = platform::OutputTarget::into(out_fd);
    run.error = platform::OutputTarget::into(out_fd);
    QUIL_TRY(platform::ProgramEnd end, run_bounded(std::move(run), limit_seconds, clock,
                                                   launcher, info));
    return end.status;
}

}  // namespace quil
