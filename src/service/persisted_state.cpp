/*
 * Turns the start's hand-over into the context that the run works on. prepare_service first
 * settles the environment and writes it back into the settings, then opens the activity log, loads
 * the ledger and builds the first status, and finally moves all of it into one RunContext.
 * Problems with the ledger file end in an empty ledger instead of an error, so the start goes on
 * without its history.
 */
#include "service/persisted_state.hpp"

#include <unistd.h>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace quil {
namespace {

// Far beyond any real ledger; a bigger file is not read into memory at all.
constexpr std::uint64_t k_ledger_cap = 16 << 20;

}  // namespace

// How the environment became known decides the mode. A configured one is pinned and gets no
// fall-back here; a remembered one gets the queue that fallback_after gives; an assumed one
// ignores the environment and URL passed in and starts at staging with that environment's default
// URL.
EnvironmentState environment_state_for(DeployEnvironment environment, EnvironmentSource source,
                                       const std::string& registry_url) {
    EnvironmentState s;
    s.environment = environment;
    s.registry_url = registry_url;
    switch (source) {
        case EnvironmentSource::Configured:
            s.mode = EnvironmentMode::Pinned;
            break;
        case EnvironmentSource::Remembered:
            s.mode = EnvironmentMode::Remembered;
            s.fallback = lifecycle::fallback_after(environment);
            break;
        case EnvironmentSource::Assumed:
            s.mode = EnvironmentMode::Automatic;
            s.environment = DeployEnvironment::Staging;
            s.registry_url = std::string(default_registry_url(DeployEnvironment::Staging));
            s.fallback = {DeployEnvironment::Production};
            break;
    }
    // An automatic start has not settled on an environment yet, so nothing is noted as remembered.
    if (s.mode != EnvironmentMode::Automatic) {
        s.remembered = std::string(environment_word(s.environment));
    }
    return s;
}

records::State load_ledger(const std::string& state_folder) {
    auto text = read_file_bytes(join_path(state_folder, "init-state.json"), k_ledger_cap);
    // The bytes are checked for UTF-8 before parsing; each failure here gives the same empty
    // ledger, so callers cannot tell a first run from a damaged file.
    if (!text || !is_valid_utf8(*text)) return {};
    auto state = records::read_state(*text);
    if (!state) return {};
    return std::move(*state);
}

records::Status initial_status(const StartupHandover& handover,
                               const EnvironmentState& environment) {
    records::Status s;
    s.version = std::string(k_version);
    s.pid = static_cast<std::uint32_t>(::getpid());
    s.state = "starting";
    s.device_id = handover.identity.device_id;
    // While the environment is still being looked for, the status leaves it out, although the
    // registry URL below already names the one tried first.
    if (environment.mode != EnvironmentMode::Automatic) {
        s.environment = std::string(environment_word(environment.environment));
    }
    s.registry = environment.registry_url;
    s.runtime_variant = std::string(records::runtime_variant_word(handover.selection.variant));
    s.accelerator =
        std::string(records::accelerator_words().word(handover.selection.accelerator.kind));
    s.accelerator_device = handover.selection.device_name;
    s.key_storage = handover.key_storage;
    s.key_id = handover.identity.key_id;
    s.gpu_compute = handover.llama_compute;
    s.pinned_tls_anchors = handover.http_clients.anchor_count;
    s.pin_violations = 0;
    s.resource_policy = std::string(resource_policy_word(handover.settings.resource_policy));
    // Without a configured limit task_cap keeps its default.
    if (handover.settings.max_parallel_tasks) s.task_cap = *handover.settings.max_parallel_tasks;
    return s;
}

RunContext prepare_service(StartupHandover handover, const Paths& paths, StopReceiver stop,
                           const ServiceEnv& env) {
    // 2. Environment.
    EnvironmentState environment =
        environment_state_for(handover.settings.environment, handover.settings.environment_source,
                              handover.settings.registry_url);
    // For an assumed environment these values differ from what the settings held, so they are
    // written back to keep the settings and the EnvironmentState in agreement.
    handover.settings.environment = environment.environment;
    handover.settings.registry_url = environment.registry_url;

    // 4, 5. Activity log and the run's first line.
    auto activity = std::make_shared<ActivityLog>(join_path(paths.public_dir, "activity.log"),
                                                  env.clock, env.accounts);
    // The earlier lines are read before this run's first line is appended, so the recent lines
    // handed over come from before this start.
    activity->set_recent(read_text_lines(activity->path()));
    activity->append_timestamped_line(
        "service " + std::string(k_version) + " starting (" +
        (environment.mode == EnvironmentMode::Automatic
             ? std::string("finding the environment of the key")
             : std::string(environment_word(environment.environment))) +
        ")");

    // 7, 8.
    records::State ledger = load_ledger(paths.state_dir);
    // This has to come before the moves below, since it reads both the hand-over and the
    // environment.
    records::Status status = initial_status(handover, environment);

    return RunContext{
        .handover = std::move(handover),
        .paths = paths,
        .environment = std::move(environment),
        .ledger = std::move(ledger),
        .status = std::move(status),
        .activity = std::move(activity),
        .stop = std::move(stop),
    };
}

}  // namespace quil
