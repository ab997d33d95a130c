// The run context: the one record that the run works on until the service stops, built from the
// start's hand-over and what the service keeps between runs (the crash and unfit ledger in
// init-state.json, the last lines of the activity log). Building it cannot fail: a file that is
// missing or unreadable gives its empty form.
//
// Thread-safety: built on the async runtime's main task before any other task of the run
// exists; the run owns it afterwards. The activity log is shared and has its own lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/activity_log.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "lifecycle/environment_fallback.hpp"
#include "records/ledger.hpp"
#include "records/status.hpp"
#include "service/service_env.hpp"
#include "service/startup_sequence.hpp"
#include "service/stop_signal.hpp"

namespace quil {

using lifecycle::EnvironmentMode;
using lifecycle::EnvironmentState;

struct RunContext {
    StartupHandover handover;  // its async runtime stays with the service process
    Paths paths;
    EnvironmentState environment;
    records::State ledger;
    records::Status status;
    std::shared_ptr<ActivityLog> activity;
    StopReceiver stop;
};

// The environment, registry URL and fall-back queue for an environment from this source. An
// automatic start tries staging first, with production queued.
[[nodiscard]] EnvironmentState environment_state_for(DeployEnvironment environment,
                                                     EnvironmentSource source,
                                                     const std::string& registry_url);

// init-state.json's ledger, or the empty ledger when the file is missing, unreadable, not
// UTF-8, not a ledger or followed by anything but white space. Never traced.
[[nodiscard]] records::State load_ledger(const std::string& state_folder);

// The status the run starts from: "starting", this process, the identity, the selection, the
// llama.cpp compute, the pinned anchors and the policy; everything else empty.
[[nodiscard]] records::Status initial_status(const StartupHandover& handover,
                                             const EnvironmentState& environment);

[[nodiscard]] RunContext prepare_service(StartupHandover handover, const Paths& paths,
                                         StopReceiver stop, const ServiceEnv& env);

}  // namespace quil
