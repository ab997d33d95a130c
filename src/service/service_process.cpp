/*
 * Carries one service process from its first lock to its exit result. run_service_process resolves
 * the paths, takes the lock, starts trace and liveness, and calls start_up, whose outcome is a
 * stop, an error or a handover. Only a handover leads on to the async runtime, where service_main
 * turns it into a RunContext and passes that to the run sequence. A stop counts as success
 * wherever it is noticed. The locals of run_service_process are destroyed in reverse order, so
 * their order of declaration is part of the design.
 */
#include "service/service_process.hpp"

#include <chrono>
#include <thread>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"
#include "config/activity_log.hpp"
#include "config/work_folders.hpp"
#include "records/public_status.hpp"
#include "service/failed_start.hpp"
#include "service/io_runtime.hpp"
#include "service/instance_lock.hpp"
#include "service/start_status.hpp"
#include "service/startup_sequence.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil {
namespace {

constexpr std::size_t k_previous_status_cap = 1'048'576;

// Up to `cap` bytes from the file's start.
std::string read_up_to(int fd, std::size_t cap) {
    std::string out;
    char buf[65536];
    while (out.size() < cap) {
        const std::size_t want = std::min(sizeof buf, cap - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A failed save is only traced, so it does not turn a stop into an error.
void save_ledger(const RunContext& context) {
    auto saved = write_file_atomically(join_path(context.paths.state_dir, "init-state.json"),
                                       records::write_state(context.ledger), FileAccess::Service);
    if (!saved) trace_line("stop: the ledger could not be saved: " + saved.error().chain_text());
}

}  // namespace

VoidResult run_until_stop(RunContext& context) {
    trace_line(
        "run sequence: registration and serving are not part of this build; the service waits "
        "for a stop");
    context.stop.wait();

    trace_line("stop: unloading the models");
    trace_memory_line("before unload");
    const auto t0 = trace_clock().steady_now();
    {
        // The guard's block closes before the duration is traced, so the wait for the area's
        // thread belongs to this step.
        StepGuard unload(begin_step("stop: unload the models"));
        if (auto& area = context.handover.protected_area; area.running()) {
            const auto unloaded = area.state->unload_all(std::chrono::seconds(10));
            if (!unloaded) trace_line("stop: " + unloaded.error().chain_text());
            // The area's thread ends once the last handle is gone; its closing lines belong
            // before the process's own.
            const auto ended = area.state->ended_flag();
            area.state.reset();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Polls every 10 ms for at most 10 seconds; when the time is up the stop carries on
            // without the thread having reported its end.
            while (!ended->load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    trace_line("stop: models unloaded in " + std::to_string(millis_since(t0)) + " ms");

    // Recorded only after the unload, so a process that dies during it does not leave this mark.
    context.ledger.phase.reset();
    context.ledger.clean_shutdown = "host_stop";
    save_ledger(context);
    trace_line("stop: clean shutdown recorded");
    return {};
}

// A missing file, one that may not be opened and one with bad content all give nullopt, so a
// damaged status cannot hold up the start.
std::optional<PreviousStatus> read_previous_status(const std::string& public_folder,
                                                   const platform::Accounts& accounts) {
    auto fd = open_checked_log(join_path(public_folder, "status.json"), LogAccess::Read, accounts);
    if (!fd) return std::nullopt;
    const std::string text = read_up_to(fd->get(), k_previous_status_cap);
    if (!is_valid_utf8(text)) return std::nullopt;
    auto status = records::read_public_status(text);
    if (!status) return std::nullopt;
    return PreviousStatus{status->phase, status->environment, status->activity, status->recent};
}

VoidResult service_main(StartupHandover handover, const Paths& paths, const StopReceiver& stop,
                        const ServiceEnv& env, const RunSequence& run) {
    // Checked before prepare_service, so a stop that came during the start-up builds no run
    // context; the handover is simply destroyed on return.
    if (stop.stop_requested()) return {};
    RunContext context = prepare_service(std::move(handover), paths, stop, env);
    return run(context);
}

VoidResult run_service_process(const Settings& caller_layer, const StopReceiver& stop,
                               bool started_by_service_manager, const StartupServices& services,
                               const ServiceEnv& env, const RunSequence& run) {
    // 1, 2.
    const Paths paths = resolve_paths(env.env, env.exe_folder);
    // One service process per data folder, before anything of the folder is touched: a second
    // one would mint another device id, empty the first one's work folder and write its files.
    QUIL_TRY(const InstanceLock instance, lock_state_folder(paths.state_dir, env.accounts));
    (void)::setenv("TMPDIR", join_path(paths.state_dir, "work").c_str(), 1);

    // 3 to 5: without a public folder the process runs without trace and liveness. The liveness
    // thread beats through the whole process and is joined on the way out, before the lock goes
    // and before anything it reads is destroyed.
    std::jthread liveness;
    if (create_folder(paths.public_dir, FileAccess::Public, env.accounts)) {
        start_trace(join_path(paths.public_dir, "trace.log"), "service", env.clock, env.accounts);
        // The counter is shared: the liveness thread holds it through the shared pointer, so it
        // does not depend on this block's scope.
        auto tick = std::make_shared<std::atomic<std::uint64_t>>(0);
        if (place_runtime_tick(tick)) {
            liveness = services.start_liveness(join_path(paths.public_dir, "alive"), tick,
                                               env.clock, env.system);
        }
    }

    // 6. The previous process's status.
    if (auto previous = read_previous_status(paths.public_dir, env.accounts);
        previous && previous->phase == "failed") {
        trace_text("the previous start-up failed; this process tries again");
        write_start_status(
            paths.public_dir,
            StartStatus{previous->environment, "starting",
                        "Starting again. The last start failed: " + previous->activity, "",
                        previous->activity, previous->recent},
            env.clock, env.accounts);
    }

    // 7.
    std::string environment;
    // start_up receives this by reference; it lives here so that the guard lasts through the run,
    // until the reset near the end.
    std::optional<diag::WriterGuard> writer_guard;
    StartupResult outcome = start_up(caller_layer, paths, stop, started_by_service_manager,
                                     environment, writer_guard, services, env);
    if (std::holds_alternative<StartupStop>(outcome)) return {};
    if (auto* error = std::get_if<Error>(&outcome)) {
        if (started_by_service_manager) {
            // True ends the process run as a success; false hands the error to the caller.
            if (wait_after_failed_start(paths, environment, *error, stop, env)) return {};
            return fail(std::move(*error));
        }
        trace_line("start-up failed: " + start_failure_text(*error));
        return fail(std::move(*error));
    }
    // Stops and errors have returned above, so the failures file is removed only after a completed
    // start.
    StartupHandover handover = std::move(std::get<StartupHandover>(outcome));

    // 8. A successful start ends the failed starts in a row.
    (void)::unlink(join_path(paths.state_dir, k_startup_failures_file).c_str());

    // 9.
    std::unique_ptr<IoRuntime> runtime = std::move(handover.async_runtime);
    handover.runtime_view = runtime.get();
    if (RuntimeTick tick = runtime_tick()) spawn_diag_interval_task(*runtime, std::move(tick));
    VoidResult result = runtime->block_on(
        [&]() -> VoidResult { return service_main(std::move(handover), paths, stop, env, run); });

    // 10.
    trace_memory_line("exit", env.system);
    if (result) {
        trace_line("the service process ends (normal return)");
    } else {
        trace_line("the service process ends with an error: " + result.error().chain_text());
    }
    writer_guard.reset();
    runtime->shutdown();
    return result;
}

VoidResult start_service_command(const RunSequence& run) {
    StopSignal signal;
    // The receiver must be taken before the signal is moved into its thread.
    const StopReceiver stop = signal.receiver();
    start_stop_signal_thread(std::move(signal));
    return run_service_process(Settings{}, stop, true, this_build_services(), ServiceEnv{}, run);
}

}  // namespace quil
