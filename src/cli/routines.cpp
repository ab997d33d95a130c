/*
 * Builds the table of functions behind the commands. build_routines starts from
 * unavailable_routines, where the commands fail with a message, and then replaces entries with
 * lambdas that call the subsystems, so an entry nobody replaces still gives a clear error. The
 * entry's own commands (reset, keys, folder repair and the like) come last, because they take a
 * copy of the restart routine already in the table. Folders are resolved when a command runs, not
 * when the table is built. FdOutput is the output that writes to a descriptor.
 */
#include "cli/routines.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

#include "cli/configure_command.hpp"
#include "cli/dev_infer.hpp"
#include "run/run.hpp"
#include "cli/doctor_command.hpp"
#include "cli/service_restart.hpp"
#include "cli/status_command.hpp"
#include "config/paths.hpp"
#include "engine/probe/accelerator_probe.hpp"
#include "engine/probe/gpu_trial.hpp"
#include "engine/probe/llama_probe.hpp"
#include "platform/environment.hpp"
#include "cli/update_command.hpp"
#include "sealing/entry_commands.hpp"
#include "supervise/service_control.hpp"
#include "supervise/watchdog_check.hpp"
#include "service/service_account.hpp"
#include "service/service_process.hpp"
#include "service/system_checks.hpp"
#include "trace/trace.hpp"

namespace quil::cli {

void FdOutput::write(std::string_view text) {
    // A reader that went away must not end the process by SIGPIPE: the write fails with EPIPE
    // instead and the text is dropped. SIGPIPE is blocked for this thread only while writing,
    // and one the write raised is taken off again before the mask is restored, so the process's
    // signal dispositions stay untouched.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE that was already waiting before this write belongs to someone else. It is
    // remembered here so that the cleanup below does not swallow it.
    const bool pending_before = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    bool broken = false;
    // A write may take only part of the text, so the loop goes on with the rest. An interrupted
    // write is tried again; any other error drops what is left.
    while (!text.empty()) {
        const ssize_t n = ::write(m_fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            broken = errno == EPIPE;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Only a write that failed with EPIPE can have left a signal of ours. The zero timeout makes
    // sigtimedwait take a waiting signal or return at once, so this does not block even where
    // SIGPIPE is ignored and none was queued. Without it, restoring the mask would deliver the
    // signal.
    if (broken && !pending_before) {
        const timespec no_wait{};
        while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

namespace {

// R and Args are named by the caller because they cannot be deduced from the command name; they
// must match the table entry's signature. The arguments are accepted and ignored.
template <class R, class... Args>
std::function<R(Args...)> not_available(std::string_view command) {
    // The message is built once and owned by the closure, so the view passed in need not outlive
    // this call. For "doctor" it reads "`doctor` is not available in this build".
    return [text = "`" + std::string(command) + "` is not available in this build"](Args...) -> R {
        return fail(error_from_string(text));
    };
}

}  // namespace

Routines unavailable_routines() {
    Routines r;
    r.run_service_process = not_available<VoidResult, Settings, StopReceiver, bool>("run");
    // Keeps the sender for the life of the process, so the service never sees a stop.
    r.start_stop_signal_thread = [](StopSignal sender) {
        // Allocated once and never deleted, so no destructor drops the senders while the process
        // exits.
        static auto* kept = new std::vector<StopSignal>();
        kept->push_back(std::move(sender));
    };
    r.start_service_command = not_available<VoidResult>("service run");
    r.service_start = not_available<VoidResult>("service start");
    r.service_stop = not_available<VoidResult>("service stop");
    r.restart_service = not_available<VoidResult>("service restart");
    r.service_status = not_available<Result<std::string>>("service status");
    r.run_configure = not_available<VoidResult, ConfigureArgs, Output&>("configure");
    r.print_status = not_available<VoidResult, bool, Output&>("status");
    r.run_doctor = not_available<VoidResult, bool, Output&>("doctor");
    r.run_update_command = not_available<VoidResult, UpdateAction, Output&>("update");
    r.reset = not_available<VoidResult, Reset, Output&>("reset");
    r.keys = not_available<VoidResult, KeysAction, Output&>("keys");
    r.uninstall_cleanup = not_available<VoidResult, Output&>("uninstall-cleanup");
    r.repair_folders = not_available<VoidResult, Output&>("repair-folders");
    r.watchdog = not_available<VoidResult, Output&>("watchdog");
    r.dev_infer = not_available<VoidResult, DevInfer, Output&>("dev-infer");
    r.probe_model = not_available<VoidResult, ProbeModel, Output&>("probe-model");
    r.probe = not_available<VoidResult, Probe, Output&>("probe");
    r.probe_llama = not_available<VoidResult, ProbeLlama, Output&>("probe-llama");
    // Returns nothing and so has no way to report an error; it does nothing instead of failing.
    r.start_trace = [](const std::string&, std::string_view) {};
    return r;
}

// The subsystems that carry out the commands replace their entries here as they join the build.
namespace {

// What the entry's own commands call of the service and the supervisor.
sealing::EntryServices entry_services(const Routines& r) {
    sealing::EntryServices s;
    s.reset_runtime_state = [](const Paths& paths) { return reset_runtime_state(paths); };
    // The counts are copied field by field into the sealing side's own type, so a field added to
    // one does not reach the other by itself.
    s.hand_back_folders = [](const Paths& paths) {
        const HandBackCounts counts = hand_back_folders(paths);
        return sealing::HandedBack{counts.handed_back, counts.left};
    };
    s.restart_service = r.restart_service;
    s.watchdog_check = [](const Paths& paths) { return supervise::watchdog_check(paths); };
    return s;
}

// Runs one of the entry's own commands with this process's folders and output.
template <class F>
VoidResult entry_command(const sealing::EntryServices& services, Output& out, F&& command) {
    // Resolved on each call. The paths, and the output captured by reference below, live only as
    // long as this call, so a command must not keep the environment it is given.
    const Paths paths = resolve_paths();
    return command(
        sealing::EntryEnv{paths, [&out](std::string_view text) { out.write(text); }, services});
}

// Sets the entry's own commands; they use the routines already in `r` (the service restart),
// so this runs after those are set.
void add_entry_commands(Routines& r) {
    // Each lambda below captures its own copy of the services, so the entries stay valid after
    // this function returns and when the table is copied or moved.
    const sealing::EntryServices services = entry_services(r);
    r.reset = [services](Reset args, Output& out) {
        return entry_command(services, out, [&](const sealing::EntryEnv& env) {
            return sealing::run_reset(args.restart, env);
        });
    };
    r.keys = [services](KeysAction action, Output& out) {
        return entry_command(services, out, [&](const sealing::EntryEnv& env) {
            // Anything other than rotate is treated as show, so a new action would show the keys
            // until it gets a case here.
            return sealing::run_keys(action == KeysAction::rotate ? sealing::KeysAction::Rotate
                                                                  : sealing::KeysAction::Show,
                                     env);
        });
    };
    r.uninstall_cleanup = [services](Output& out) {
        return entry_command(services, out, sealing::run_uninstall_cleanup);
    };
    r.repair_folders = [services](Output& out) {
        return entry_command(services, out, sealing::run_repair_folders);
    };
    r.watchdog = [services](Output& out) {
        return entry_command(services, out, sealing::run_watchdog);
    };
}

}  // namespace

// The node's run: registration, serving and the clean stop, on the service's async runtime.
VoidResult node_run_sequence(RunContext& context) {
    run::RunDeps deps;
    // The run uses the runtime's io context when the handover carries one; with a null view,
    // deps.io keeps its default.
    if (context.handover.runtime_view != nullptr) deps.io = &context.handover.runtime_view->context();
    return run::run_service(context, std::move(deps));
}

// Entries set here overwrite the failing ones from unavailable_routines. A routine added to the
// table needs an entry there too, as calling an empty std::function throws std::bad_function_call.
Routines build_routines() {
    Routines r = unavailable_routines();
    // The service process and the service command below are both given node_run_sequence, so a
    // change to that function reaches both ways of running the node.
    r.run_service_process = [](Settings caller_layer, StopReceiver stop,
                               bool started_by_service_manager) {
        return quil::run_service_process(caller_layer, stop, started_by_service_manager,
                                         this_build_services(), ServiceEnv{}, node_run_sequence);
    };
    r.start_service_command = [] { return quil::start_service_command(node_run_sequence); };
    r.start_stop_signal_thread = [](StopSignal sender) {
        start_stop_signal_thread(std::move(sender));
    };
    r.start_trace = [](const std::string& path, std::string_view kind) { start_trace(path, kind); };
    r.dev_infer = [](DevInfer args, Output& out) {
        return run_dev_infer(args, out, STDIN_FILENO, platform::process_environment());
    };
    r.run_update_command = [](UpdateAction action, Output& out) {
        return run_update_command(action, out);
    };
    // The environment is made anew for each call. Its restart goes through
    // restart_through_service_control, not through the table's restart_service entry, so replacing
    // that entry does not change what configure does.
    r.run_configure = [](ConfigureArgs args, Output& out) {
        ConfigureEnv env;
        env.stdin_fd = STDIN_FILENO;
        // The restart's progress goes to standard error, its result line to the output.
        env.restart_service = [] {
            FdOutput progress(STDERR_FILENO);
            return restart_through_service_control(progress);
        };
        return run_configure(std::move(args), out, resolve_paths(), env);
    };
    r.print_status = [](bool json, Output& out) { return print_status(json, out, resolve_paths()); };
    r.run_doctor = [](bool json, Output& out) {
        return run_doctor(json, out, resolve_paths(), DoctorEnv{});
    };
    // Start and restart go to two different supervisor calls, restart_service_unit and
    // restart_service. The entry's own commands receive the second.
    r.service_start = [] { return supervise::restart_service_unit(); };
    r.service_stop = [] { return supervise::ask_service_to_stop(); };
    r.service_status = [] { return supervise::service_unit_status(); };
    r.restart_service = [] { return supervise::restart_service(); };
    // A failed probe returns its error before anything is written, so the output holds either one
    // complete result or nothing.
    r.probe = [](Probe args, Output& out) -> VoidResult {
        QUIL_TRY(const records::ProbeResult result,
                 engine::run_probe_child(args.variant, args.device, args.runtime_dir));
        out.write(engine::probe_result_line(result));
        return {};
    };
    r.probe_llama = [](ProbeLlama args, Output& out) -> VoidResult {
        QUIL_TRY(const records::ProbeReport report, engine::run_probe_llama_child(args.dir));
        out.write(engine::probe_report_line(report));
        return {};
    };
    // Unlike the two probes above, the trial call hands back a plain record, not a Result. The
    // record is written and the routine reports success whatever it says, so a reader must look
    // inside the record for the outcome.
    r.probe_model = [](ProbeModel args, Output& out) -> VoidResult {
        const auto& env = platform::process_environment();
        // The llama runtime and the thread setting come from the environment, while the other
        // inputs are arguments and standard input.
        const auto llama_runtime = env.get("QUIL_LLAMA_RUNTIME");
        const std::uint64_t threads =
            engine::trial_threads(env.get(engine::k_trial_threads_variable));
        const records::TrialResult result =
            engine::run_probe_model_child(args.trial, args.variant, args.device, args.runtime_dir,
                                          llama_runtime, STDIN_FILENO, threads);
        out.write(records::write_trial_result(result) + "\n");
        return {};
    };
    // Must stay after the restart_service assignment. The restart is copied at this point, so
    // running it earlier would leave these commands holding the version that fails as not
    // available.
    add_entry_commands(r);
    return r;
}

}  // namespace quil::cli
