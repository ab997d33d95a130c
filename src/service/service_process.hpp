// The service process from the command line's hand-over to its end: the lock that keeps a second
// process off the same data folder, folders, TMPDIR, the trace,
// the liveness thread, a look at the status the previous process left, the start-up sequence,
// then either the failed-start bookkeeping or the run on the async runtime until a stop.
//
// `run` (from a terminal) and `service` (from the service manager) take this same road; the
// flag `started_by_service_manager` decides whether the start waits for an operator key, drops
// to the service account, and waits out a failed start (service) or returns it at once (run).
//
// Thread-safety: run_service_process runs on the main thread, once per process.
#pragma once

#include <functional>

#include "base/error.hpp"
#include "config/settings.hpp"
#include "service/persisted_state.hpp"
#include "service/service_env.hpp"
#include "service/startup_services.hpp"
#include "service/stop_signal.hpp"

namespace quil {

// The run sequence: owns the run context until it returns; success after a stop, or an error
// whose message is the reason to start again.
using RunSequence = std::function<VoidResult(RunContext& context)>;

// This build's run sequence: it says in the trace that the run loop is not part of the build,
// waits for the stop, and then stops cleanly (nothing is loaded to unload; the clean shutdown
// is recorded in the ledger).
[[nodiscard]] VoidResult run_until_stop(RunContext& context);

// What the previous process left in the public folder's status.json: read without following a
// link and only from a plain file with one name, at most its first 1,048,576 bytes, which must
// be UTF-8 and a valid public status; none otherwise.
struct PreviousStatus {
    std::string phase;
    std::string environment;
    std::string activity;
    std::vector<std::string> recent;
};
[[nodiscard]] std::optional<PreviousStatus> read_previous_status(
    const std::string& public_folder,
    const platform::Accounts& accounts = platform::system_accounts());

// The service's main task on the async runtime: ends at once when a stop came already, else
// builds the run context and runs the run sequence on it.
[[nodiscard]] VoidResult service_main(StartupHandover handover, const Paths& paths,
                                      const StopReceiver& stop, const ServiceEnv& env,
                                      const RunSequence& run);

[[nodiscard]] VoidResult run_service_process(const Settings& caller_layer, const StopReceiver& stop,
                                             bool started_by_service_manager,
                                             const StartupServices& services,
                                             const ServiceEnv& env = ServiceEnv{},
                                             const RunSequence& run = run_until_stop);

// The `service` command without an action: the stop signal and its thread, then the service
// process with every settings key unset, started by the service manager.
[[nodiscard]] VoidResult start_service_command(const RunSequence& run = run_until_stop);

}  // namespace quil
