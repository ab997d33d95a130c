/*
 * Restarts the service by running the service-control tool step by step and noting each step on
 * the progress output. Tool wraps the calls: run reports only whether the tool could be run,
 * run_ok also demands status 0, and running turns a status query into yes or no. Only the
 * service's own start can fail the restart; the stop request and both stops are best effort.
 */
#include "cli/service_restart.hpp"

#include <sys/wait.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "supervise/package_install.hpp"
#include "supervise/service_control.hpp"

namespace quil::cli {
namespace {

// Holds references only, so it must not outlive the environment and output it was made from.
struct Tool {
    const ServiceRestartEnv& env;
    Output& progress;

    void step(std::string_view text) const {
        progress.write(supervise::restart_note_line(env.clock, text));
    }

    Result<CommandOutput> run(std::vector<std::string> args) const {
        return supervise::service_control_command(env.tools, args);
    }

    // The tool ended with status 0.
    VoidResult run_ok(std::vector<std::string> args) const {
        // Composed before args is moved into run, since both error texts below need it.
        const std::string shown = fmt::format("service-control {}", fmt::join(args, " "));
        QUIL_TRY(CommandOutput out,
                 with_context(run(std::move(args)), [&] { return shown + " failed"; }));
        if (WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) return {};
        // Standard error is preferred; standard output is used only when the first is blank, and
        // the brackets are left out when both are.
        std::string detail(trim_text(lossy_utf8(out.stderr_bytes)));
        if (detail.empty()) detail = std::string(trim_text(lossy_utf8(out.stdout_bytes)));
        return fail(format_error("{} failed: {}{}", shown, supervise::exit_status_text(out.status),
                                 detail.empty() ? "" : " (" + detail + ")"));
    }

    // A query that cannot be run or ends with another status counts as not running, so the wait
    // below ends instead of using up its time.
    bool running() const {
        auto out = run({"status", std::string(supervise::k_service_unit)});
        return out && WIFEXITED(out->status) && WEXITSTATUS(out->status) == 0 &&
               out->stdout_bytes.find("state = running") != std::string::npos;
    }
};

}  // namespace

VoidResult restart_through_service_control(Output& progress, const ServiceRestartEnv& env) {
    const Tool tool{env, progress};
    const std::string service(supervise::k_service_unit);
    tool.step("asking the running service to stop");
    // A service that is not running has nothing to stop: the answer does not matter.
    (void)tool.run({"kill", "TERM", service});
    tool.step("waiting for the old process to end");
    // Measured on the steady clock, so a change of the wall clock does not stretch or cut the
    // wait. By default this allows about 150 checks, 200 ms apart.
    const auto deadline = env.clock.steady_now() + env.stop_wait;
    while (tool.running()) {
        if (env.clock.steady_now() >= deadline) {
            tool.step("the old process is still there; it is stopped with its unit");
            break;
        }
        (void)env.clock.wait_until(env.clock.steady_now() + std::chrono::milliseconds(200), {});
    }
    tool.step("stopping the units");
    (void)tool.run({"stop", service});
    (void)tool.run({"stop", std::string(supervise::k_watchdog_unit)});
    tool.step("starting the units");
    // A failure here returns at once, leaving the watcher's timer stopped as well.
    QUIL_TRY_VOID(tool.run_ok({"start", service}));
    if (auto watchdog = tool.run_ok({"start", std::string(supervise::k_watchdog_unit)});
        !watchdog) {
        // The service runs without its watcher; say so, but the restart itself happened.
        tool.step(fmt::format("the watcher's timer was not started: {}",
                              watchdog.error().chain_text()));
    }
    tool.step("done");
    return {};
}

}  // namespace quil::cli
