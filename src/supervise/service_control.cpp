/*
 * Drives the service's unit by running service-control and judging how each run ended. Every
 * command except the raw service_control_command goes through control_run, which turns a run into
 * text or an error and marks failures that retrying cannot cure. The public wrappers drop that
 * mark; restart_service uses it to end its start attempts early. The restart depends on its order:
 * read the old pid, stop, wait for unit and process to go, then start. Waits and note times come
 * from the environment's clock.
 */
#include "supervise/service_control.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/fd_write.hpp"
#include "base/text.hpp"
#include "supervise/package_install.hpp"
#include "supervise/service_control_tool.hpp"
#include "trace/bounded_command.hpp"
#include "trace/trace.hpp"

namespace quil::supervise {

using namespace std::chrono_literals;

bool process_exists(pid_t pid) {
    // Signal 0 delivers nothing and only checks the target. Zero and negative values address
    // process groups, so callers must pass a positive pid.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

// A failed write to standard error is ignored, so that losing a note does not stop a restart.
void note(const ServiceControlEnv& env, std::string_view text) {
    const std::string line = restart_note_line(env.clock, text);
    if (env.note_line) {
        env.note_line(line);
    } else {
        (void)write_all(STDERR_FILENO, line);
    }
}

void sleep_for(const ServiceControlEnv& env, Clock::Duration d) {
    // A default stop token can never be signalled, so nothing cuts this wait short.
    env.clock.wait_for(d, std::stop_token());
}

std::optional<pid_t> read_pid(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::int32_t pid = 0;
    const char* end = value->data() + value->size();
    const auto [p, ec] = std::from_chars(value->data(), end, pid);
    // The whole value must be a number: "412" is read, "412 x" gives none. A minus sign is
    // accepted, so the caller still has to check for a positive pid.
    if (ec != std::errc() || p != end) return std::nullopt;
    return pid;
}

}  // namespace

Result<CommandOutput> service_control_command(const platform::ToolPaths& tools,
                                              const std::vector<std::string>& args) {
    return run_bounded_command(tools.path(platform::Tool::ServiceControl), args,
                               k_service_control_limit_seconds);
}

bool is_lasting_failure(int wait_status) {
    // A run ended by a signal has no exit status to judge and counts as passing.
    return WIFEXITED(wait_status) && is_lasting_control_failure(WEXITSTATUS(wait_status));
}

std::string restart_note_line(const Clock& clock, std::string_view text) {
    return fmt::format("[{}] service restart: {}\n", utc_millis_text(clock.system_now()), text);
}

namespace {

// The run's text, or its error; `lasting` tells whether the failure can pass.
struct ControlRun {
    Result<std::string> text;
    // False by default, so a failure is retried unless a branch below marks it otherwise.
    bool lasting = false;
};

ControlRun control_run(const std::vector<std::string>& args, const ServiceControlEnv& env) {
    const std::string& program = env.tools.path(platform::Tool::ServiceControl);
    auto ran = service_control_command(env.tools, args);
    if (!ran) {
        if (ran.error().os_error() != 0) {
            // A tool that is not there stays away: the package is not (fully) installed.
            return {fail(Error::from_os(ran.error().os_error()).context("cannot run " + program)),
                    true};
        }
        // No system error code means the tool did start but was stopped, for instance at the time
        // limit; a later attempt may succeed.
        return {fail(format_error("{} {} failed: {}", program, joined(args),
                                  ran.error().chain_text()))};
    }
    std::string text = lossy_utf8(ran->stdout_bytes) + lossy_utf8(ran->stderr_bytes);
    // The exit status has meaning only after a normal exit, so that is tested first.
    if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
        return {fail(format_error("{} {} failed: {}", program, joined(args), trim_text(text))),
                is_lasting_failure(ran->status)};
    }
    return {std::move(text)};
}

}  // namespace

Result<std::string> run_service_control(const std::vector<std::string>& args,
                                        const ServiceControlEnv& env) {
    return control_run(args, env).text;
}

VoidResult ask_service_to_stop(const ServiceControlEnv& env) {
    // Returns once the tool has answered; nothing here waits for the process to end.
    auto r = run_service_control({"kill", "TERM", std::string(k_service_unit)}, env);
    if (!r) return fail(std::move(r).error());
    return {};
}

VoidResult restart_service_unit(const ServiceControlEnv& env) {
    // A single tool call, without the notes, the wait for the old process or the retries of
    // restart_service.
    auto r = run_service_control({"restart", std::string(k_service_unit)}, env);
    if (!r) return fail(std::move(r).error());
    return {};
}

Result<std::string> service_unit_status(const ServiceControlEnv& env) {
    return run_service_control({"status", std::string(k_service_unit)}, env);
}

std::optional<std::string> status_pid_value(std::string_view status_output) {
    while (!status_output.empty()) {
        const auto nl = status_output.find('\n');
        const std::string_view line = trim_text(status_output.substr(0, nl));
        // The line is trimmed first, so an indented "  pid = 412" matches, and skipping the 6
        // characters of the prefix leaves "412".
        if (starts_with(line, "pid = ")) return std::string(trim_text(line.substr(6)));
        if (nl == std::string_view::npos) break;
        status_output.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

VoidResult restart_service(const ServiceControlEnv& env) {
    // 1. What runs now.
    std::optional<pid_t> old_pid;
    // Any failed status run counts as not loaded, a timeout included. old_pid then stays empty and
    // step 3 watches the unit alone.
    if (auto status = service_unit_status(env); !status) {
        note(env, "no service is loaded");
    } else {
        const auto value = status_pid_value(*status);
        old_pid = read_pid(value);
        note(env, fmt::format("a service is loaded (pid {})", value.value_or("none")));
    }

    // 2. Stop.
    if (auto stopped = run_service_control({"stop", std::string(k_service_unit)}, env); stopped) {
        note(env, "stop requested: accepted");
    } else {
        // A refused stop does not end the restart. The error text can carry several lines of tool
        // output, so only the last one goes into the note.
        const std::string chain = stopped.error().chain_text();
        std::string_view last = trim_end(chain);
        if (const auto nl = last.rfind('\n'); nl != std::string_view::npos) {
            last = last.substr(nl + 1);
        }
        note(env, fmt::format("stop requested: systemd answered: {}", trim_text(last)));
    }

    // 3. Wait until the old service is gone: systemd must have stopped the unit, and the old
    // process must have ended, or the new one may meet it (its lock, its port, its files).
    const auto start = env.clock.steady_now();
    auto is_loaded = [&] { return service_unit_status(env).has_value(); };
    // The check for a positive pid keeps zero and negative values away from the signal probe,
    // where they would mean process groups.
    auto old_exists = [&] { return old_pid && *old_pid > 0 && env.process_exists(*old_pid); };
    std::string state;
    // The sleeps alone add up to 35 s; each check also runs the status command, which takes time
    // of its own.
    for (int check = 1; check <= 70; ++check) {
        if (!is_loaded() && !old_exists()) {
            state = "gone";
            break;
        }
        sleep_for(env, 500ms);
    }
    // The state is asked afresh for the note, so it can differ from the last check. The start
    // below is attempted even when the old service is still there.
    if (state.empty()) {
        state = fmt::format("STILL THERE (systemd: {}, process {}: {})",
                            is_loaded() ? "loaded" : "not loaded", old_pid.value_or(0),
                            old_exists() ? "exists" : "gone");
    }
    const double waited = std::chrono::duration<double>(env.clock.steady_now() - start).count();
    note(env, fmt::format("the old service is {} after {:.1f} s", state, waited));

    // 4. Start it again; what cannot change by waiting (no systemd, the unit not installed) is
    // not tried again.
    std::optional<Error> last_error;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        auto started = control_run({"start", std::string(k_service_unit)}, env);
        if (started.text) {
            note(env, fmt::format("start requested (attempt {}): accepted", attempt));
            // Clears the error of an earlier failed attempt, which would otherwise be returned at
            // the end.
            last_error.reset();
            break;
        }
        note(env, fmt::format("start requested (attempt {}): {}", attempt,
                              started.text.error().chain_text()));
        // The note above must read the error before it is moved out here.
        last_error.emplace(std::move(started.text).error());
        // Leaves at once, so step 5 and its note are skipped.
        if (started.lasting) return fail(std::move(*last_error));
        // Ten attempts have nine pauses, 27 s in total.
        if (attempt < 10) sleep_for(env, 3s);
    }

    // 5. The new process, when systemd already knows it.
    sleep_for(env, 700ms);
    // This status run only feeds the note; its failure is silent and does not change the result.
    if (auto status = service_unit_status(env)) {
        note(env, fmt::format("the new service process is pid {}",
                              status_pid_value(*status).value_or("not yet known")));
    }
    // Still set only when all ten attempts failed.
    if (last_error) return fail(std::move(*last_error));
    return {};
}

}  // namespace quil::supervise
