/*
 * Takes a freshly started process through its checks to a record the run can take over. start_up
 * calls the helpers in a fixed order and returns at the first fatal error or at a stop during the
 * settings step; what a step finds (settings, identity, hardware, selection) is kept in its locals
 * and passed on to the later ones. The order matters around the change of user: the identity is
 * loaded and folders are handed back before it, while the work folder, the probes and the runtime
 * come after it. hand_over finally moves the pieces into the handover record.
 */
#include "service/startup_sequence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/version.hpp"
#include "config/work_folders.hpp"
#include "service/service_account.hpp"
#include "service/settings_wait.hpp"
#include "service/system_checks.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil {
namespace {

constexpr std::string_view k_stall_word = "startup";
constexpr std::uint64_t k_small_file_cap = 4096;

std::string accelerator_word(const records::Accelerator& a) {
    return std::string(records::accelerator_words().word(a.kind));
}

// The trimmed content of a small plain file, or none when it cannot be read. These files are
// read while the process may still be root, and the state folder belongs to the service account:
// a link there is not followed and a pipe is not waited on.
std::optional<std::string> small_file_text(const std::string& path) {
    const auto bytes = read_file_bytes(path, k_small_file_cap, FollowLinks::No);
    if (!bytes) return std::nullopt;
    return std::string(trim_text(*bytes));
}

}  // namespace

// There is no default case, so a compiler that checks switches can point out a new enumerator. The
// last return only serves a value outside the enumeration.
std::string_view resource_policy_word(ResourcePolicyKind policy) {
    switch (policy) {
        case ResourcePolicyKind::Always:
            return "always";
        case ResourcePolicyKind::IdleOnly:
            return "idle-only";
        case ResourcePolicyKind::Scheduled:
            return "scheduled";
    }
    return "always";
}

std::string start_line_text(const ResolvedSettings& settings, bool started_by_service_manager) {
    const std::string name(environment_word(settings.environment));
    std::string environment;
    // The source decides the wording. For an assumed environment the name is left out, because the
    // key has not confirmed it yet.
    switch (settings.environment_source) {
        case EnvironmentSource::Configured:
            environment = name + " (set)";
            break;
        case EnvironmentSource::Remembered:
            environment = name + " (found from the key at an earlier start)";
            break;
        case EnvironmentSource::Assumed:
            environment = "not known yet (the key is tried on staging, then production)";
            break;
    }
    return "environment " + environment + ", resource policy " +
           std::string(resource_policy_word(settings.resource_policy)) + ", started by " +
           (started_by_service_manager ? "the service manager" : "a terminal");
}

std::uint64_t task_slots_for(std::uint64_t physical_cores, ResourcePolicyKind policy,
                             std::optional<std::uint32_t> max_parallel_tasks) {
    // With 12 physical cores "always" gives min(12, 8) = 8 and the other policies give min(6, 4) =
    // 4.
    std::uint64_t slots = policy == ResourcePolicyKind::Always
                              ? std::min<std::uint64_t>(physical_cores, 8)
                              : std::min<std::uint64_t>(physical_cores / 2, 4);
    // One core under a halving policy gives 1 / 2 = 0, as does an unknown core count of 0; both
    // become 1.
    if (slots == 0) slots = 1;
    // A configured number replaces the computed one even when it is larger, but not the final
    // bounds: 100 becomes 32 and 0 becomes 1.
    if (max_parallel_tasks) slots = *max_parallel_tasks;
    return std::clamp<std::uint64_t>(slots, 1, 32);
}

void reset_after_version_change(const Paths& paths, const platform::Accounts& accounts) {
    const std::string file = join_path(paths.state_dir, "version");
    const auto current = small_file_text(file);
    // The stored text is trimmed, so a trailing newline does not count as a change. A file that
    // cannot be read does, and so leads to a reset.
    if (current && *current == k_version) return;
    (void)write_file_atomically(file, k_version, FileAccess::Service, accounts);
    // A first start, an unreadable file and an empty one all show as "unknown" in the log and the
    // trace.
    const std::string previous = current && !current->empty() ? *current : "unknown";
    const std::vector<std::string> removed = reset_runtime_state(paths);
    diag::info(diag::k_startup_target, "new version: runtime state reset",
               {{"from", previous}, {"to", k_version}, {"removed", removed}});
    trace_line("new version (was " + previous +
               "): crash counters, blocklists and buffered events reset (" + quote_list(removed) +
               ")");
}

void debug_stall(const std::string& logs_folder, const Clock& clock) {
    const std::string file = join_path(logs_folder, "debug-stall");
    // Reads the file afresh at each call, so removing it or changing its word ends the stall at
    // the next look, about a second later at most.
    const auto holds = [&] {
        const auto text = small_file_text(file);
        return text && *text == k_stall_word;
    };
    if (!holds()) return;
    trace_line("debug: staying at '" + std::string(k_stall_word) + "' while " + file +
               " exists (a test of the watcher)");
    // While this guard lives, the trace names the stall as the step the start is in.
    StepGuard step(begin_named_step("debug stall at " + std::string(k_stall_word)));
    // Deliberately deaf to a stop: the watcher's test needs a start that really hangs.
    do {
        (void)clock.wait_for(std::chrono::seconds(1), std::stop_token());
    } while (holds());
    trace_line("debug: the stall at '" + std::string(k_stall_word) + "' is over");
}

namespace {

// The diagnostic log outlives the start, so it keeps the process's trace clock.
void open_diagnostic_log(const ResolvedSettings& settings, const Paths& paths,
                         bool started_by_service_manager,
                         std::optional<diag::WriterGuard>& writer_guard) {
    const std::string env_name(environment_word(settings.environment));
    const std::string policy(resource_policy_word(settings.resource_policy));
    // The guard belongs to start_up's caller, so the log's writer does not end when start_up
    // returns. This comes before the first diag line, which would otherwise have no log set up by
    // this start.
    writer_guard = diag::start_diagnostic_log(settings.log_level, paths.logs_dir,
                                              started_by_service_manager, trace_clock());
    (void)::unlink(join_path(paths.public_dir, "activity.1.log").c_str());
    diag::info(diag::k_startup_target, "Quillon Dudo starting",
               {{"version", k_version}, {"env", env_name}, {"policy", policy}});
}

// The state and model folders are needed; the public one only shows status.
VoidResult make_folders(const Paths& paths, const ServiceEnv& env) {
    // The failure is wrapped with the Folders reason, so the failed start can later be recorded
    // under that key.
    if (auto made = create_folder(paths.state_dir, FileAccess::Service, env.accounts); !made) {
        return fail(step_failure(FailureKey::Folders, std::move(made).error()));
    }
    if (auto made = create_folder(paths.models_dir, FileAccess::Service, env.accounts); !made) {
        return fail(step_failure(FailureKey::Folders, std::move(made).error()));
    }
    // Without this folder the service can still work, so the failure is only logged. The log is
    // already open at this point.
    if (auto made = create_folder(paths.public_dir, FileAccess::Public, env.accounts); !made) {
        diag::warn(diag::k_startup_target,
                   "public status folder unavailable: " + made.error().chain_text());
    }
    return {};
}

// Temporary files that a killed writer left in the folders this program writes: each carries
// its writer's id, so none is ever taken again, and without this they would stay for good.
void remove_left_temporaries(const Paths& paths, const ServiceEnv& env) {
    // Gathers the full paths across the folders, so the trace gets one line with the total instead
    // of one for each folder.
    std::vector<std::string> removed;
    for (const std::string& folder : {paths.state_dir, paths.public_dir, paths.models_dir,
                                      paths.secrets_dir, updates_dir(paths)}) {
        for (const auto& name : remove_stale_temporaries(folder, env.accounts))
            removed.push_back(join_path(folder, name));
    }
    if (!removed.empty()) {
        trace_line("folders: removed " + std::to_string(removed.size()) +
                   " temporary file(s) that ended writers left: " + quote_list(removed));
    }
}

// The start line, the memory, and other copies of this program.
void trace_start(const ResolvedSettings& settings, bool started_by_service_manager,
                 const ServiceEnv& env) {
    trace_line(start_line_text(settings, started_by_service_manager));
    trace_memory_line("start", env.system);
    // Listing the processes is work that only the trace line uses, so it is skipped when no trace
    // was started.
    if (trace_started()) {
        trace_line(other_processes_line(env.processes.list(), ::getpid()));
    }
}

// Still as the starting user.
Result<LoadedIdentity> load_identity(const Paths& paths, bool started_by_service_manager,
                                     const StartupServices& services) {
    auto identity = timed_step("identity and device key: load or create", [&] {
        return services.load_or_create_identity(paths, started_by_service_manager);
    });
    // Passed on without step_failure: the identity subsystem adds the device_key or identity
    // reason itself, and a second one outside it would hide which of the two failed.
    if (!identity) return identity;
    // A replaced identity is the more important news, so it is told first and alone. The fallback
    // is logged only when the key was made at this start and is not in the TPM; a key that an
    // earlier start stored elsewhere is not announced again here.
    if (identity->new_identity_reason) {
        trace_line("identity: this computer has a new device key and id (" +
                   *identity->new_identity_reason + ")");
    } else if (identity->minted_now && identity->key_storage != "tpm" &&
               !identity->fallback_reasons.empty()) {
        diag::info(diag::k_startup_target,
                   "hardware key store unavailable \u2014 using " + identity->key_storage,
                   {{"reasons", identity->fallback_reasons}});
    }
    diag::info(diag::k_startup_target, "device identity",
               {{"device_id", identity->device_id},
                {"key_storage", identity->key_storage},
                {"key_id", identity->key_id}});
    return identity;
}

// What an administrator's run left goes back to the service account before root is given up.
void hand_back_as_root(const Paths& paths, bool started_by_service_manager, const ServiceEnv& env) {
    // Giving files to another owner needs root, so this applies only to a service manager's start
    // that is still root. The result is dropped: a failed hand-back does not end the start.
    if (started_by_service_manager && env.accounts.effective_uid() == 0) {
        (void)timed_step("folders: hand back what an administrator's run left",
                         [&] { return hand_back_folders(paths, env.accounts); });
    }
}

// Unlike the log line in load_identity, this one is traced at every start, with or without a
// fallback.
void trace_device_key(const LoadedIdentity& identity) {
    trace_line("device key: " + identity.key_storage + " (" +
               (identity.fallback_reasons.empty()
                    ? std::string("no fallback")
                    : "fallback: " + quote_list(identity.fallback_reasons)) +
               ")");
}

VoidResult become_service_account(bool started_by_service_manager, const ServiceEnv& env) {
    // A start from a terminal keeps the user it was started by, and that counts as success.
    if (!started_by_service_manager) return {};
    auto dropped = timed_step("privileges: become the service account", [&] {
        return drop_to_service_account(env.accounts, env.privileges);
    });
    if (!dropped) return fail(step_failure(FailureKey::Account, std::move(dropped).error()));
    return {};
}

// Runs after the change of account, so under the service manager the work folder is made by the
// account that will use it.
VoidResult check_work_folder_and_system(const Paths& paths, const ServiceEnv& env) {
    auto work = timed_step("work folder: empty and create", [&] {
        return prepare_work_folder(paths.state_dir, env.clock, env.accounts);
    });
    if (!work) return fail(step_failure(FailureKey::WorkDir, std::move(work).error()));
    // Each of the two checks has its own key, so a failed start tells a folder problem from a
    // system that is too old.
    auto system = timed_step("system: meets the minimum requirements",
                             [&] { return check_macos_version(paths.runtime_dir, env.system); });
    if (!system) return fail(step_failure(FailureKey::OsVersion, std::move(system).error()));
    return {};
}

// The facts and the score travel together from the measurement to the hand-over.
struct MeasuredHardware {
    HostFacts facts;
    std::uint64_t speed_score = 0;
};

MeasuredHardware measure_hardware(const Paths& paths, const StartupServices& services) {
    // Detection gets the models folder, which make_folders has already created.
    HostFacts hardware = timed_step(
        "hardware: detect", [&] { return services.detect_hardware(paths.models_dir); });
    const std::uint64_t speed_score =
        timed_step("hardware: 2 s speed test", [&] { return services.cpu_speed_kernel(); });
    // Only the names of the GPUs go into the trace and the log; the full facts stay in the result.
    std::vector<std::string> gpu_names;
    for (const GpuInfo& gpu : hardware.gpus) gpu_names.push_back(gpu.name);
    trace_line("hardware: " + hardware.cpu_model + " (" + std::to_string(hardware.cpu_cores) +
               " cores), " + std::to_string(hardware.total_memory_mb) + " MB memory, GPUs " +
               quote_list(gpu_names) + ", speed score " + std::to_string(speed_score));
    diag::info(diag::k_startup_target, "hardware",
               {{"cpu", hardware.cpu_model},
                {"cores", hardware.cpu_cores},
                {"memory_mb", hardware.total_memory_mb},
                {"gpus", gpu_names},
                {"benchmark", speed_score}});
    // The facts are moved out last, since the lines above still read them.
    return {std::move(hardware), speed_score};
}

// The selection serves the inference runtime and the protected area; llama_compute describes
// llama.cpp's GPU separately, as the two may differ.
struct ChosenAccelerators {
    Selection selection;
    records::GpuCompute llama_compute;
};

// The inference runtime's accelerator, which must pass, then llama.cpp's GPU, which may not.
Result<ChosenAccelerators> choose_accelerators(const Paths& paths, const HostFacts& hardware,
                                               const ResolvedSettings& settings,
                                               const StartupServices& services) {
    auto selection = timed_step("accelerator: probe (separate processes)", [&] {
        return services.accelerator_probe(paths.runtime_dir,
                                          join_path(paths.state_dir, "accelerator.json"),
                                          hardware.gpus, settings);
    });
    // No usable result here is fatal, because the runtime loaded later depends on the chosen
    // variant.
    if (!selection) {
        return fail(step_failure(FailureKey::InferenceTest, std::move(selection).error()));
    }
    const auto llama = timed_step("llama.cpp: find a usable GPU (separate processes)",
                                  [&] { return services.llama_probe(paths.runtime_dir); });
    // Starts as the "none" entry, which stays when the probe finds nothing; the start then goes on
    // without a GPU for llama.cpp.
    records::GpuCompute compute = records::new_none_entry();
    if (llama) {
        compute = llama->compute;
        // Only a result that was found is remembered, so an empty probe does not reach the
        // service.
        services.remember_runtime_selection(*llama);
    }
    // A selection without a device name is logged with an empty one.
    diag::info(diag::k_startup_target, "accelerator selected",
               {{"variant", std::string(records::runtime_variant_word(selection->variant))},
                {"accelerator", accelerator_word(selection->accelerator)},
                {"device", selection->device_name.value_or(std::string())}});
    trace_line("accelerator " + accelerator_word(selection->accelerator) + " (" +
               std::string(records::runtime_variant_word(selection->variant)) +
               "), llama.cpp GPU: " + compute.backend + " " + compute.device + " (" +
               std::to_string(compute.vram_mb) + " MB)");
    return ChosenAccelerators{std::move(*selection), std::move(compute)};
}

VoidResult load_inference_runtime(const Paths& paths, const Selection& selection,
                                  const StartupServices& services) {
    // Loads the variant the probe selected, so it has to follow choose_accelerators.
    auto runtime = timed_step("inference runtime: load", [&] {
        return services.load_onnx_runtime(paths.runtime_dir, selection.variant);
    });
    if (!runtime) return fail(step_failure(FailureKey::Runtime, std::move(runtime).error()));
    return {};
}

// The async runtime, the HTTP clients and the protected area, then everything the run takes.
StartupResult hand_over(ResolvedSettings settings, MeasuredHardware hardware,
                        ChosenAccelerators chosen, LoadedIdentity& identity, std::uint64_t slots,
                        const StartupServices& services, const ServiceEnv& env) {
    // A failure here has no step of its own.
    auto async_runtime = new_io_runtime_builder().build();
    // Returned without a reason text, so failure_key_of finds no key and the message begins with
    // "Start-up failed: ".
    if (!async_runtime) return std::move(async_runtime).error();

    // Built before the protected area, which is given the clients when it is spawned.
    auto clients = services.build_http_clients(settings);
    if (!clients) return step_failure(FailureKey::Network, std::move(clients).error());

    // The device key goes to the protected area only.
    auto area = services.spawn_protected_area(chosen.selection, slots, identity, *clients);
    // Cleared before the result is looked at, so the key is gone from this identity on the failure
    // path too, and before the identity is copied into the handover below.
    identity.device_key.reset();
    if (!area) return std::move(area).error();

    // The settings, facts, clients and area are moved, but the identity is a reference to
    // start_up's object and is copied, as are its storage word and fallback reasons. runtime_view
    // stays null, because the runtime's final holder is not known here.
    StartupHandover handover{
        .settings = std::move(settings),
        .hardware = std::move(hardware.facts),
        .protected_area = std::move(*area),
        .identity = identity,
        .fallback_reasons = identity.fallback_reasons,
        .selection = std::move(chosen.selection),
        .llama_compute = std::move(chosen.llama_compute),
        .delivery_kind = delivery_kind(env.env, env.exe_folder),
        .http_clients = std::move(*clients),
        .speed_score = hardware.speed_score,
        .task_slots = slots,
        .key_storage = identity.key_storage,
        .async_runtime = std::move(*async_runtime),
    };
    trace_line("start-up checks done; the device loop begins");
    return handover;
}

}  // namespace

StartupResult start_up(const Settings& caller_layer, const Paths& paths, const StopReceiver& stop,
                       bool started_by_service_manager, std::string& environment,
                       std::optional<diag::WriterGuard>& writer_guard,
                       const StartupServices& services, const ServiceEnv& env) {
    // Comes first because the log level, the accelerator choice and the HTTP clients all depend on
    // the settings. It may block for a long time while it waits for a key.
    SettingsOutcome loaded = load_settings_for_start(caller_layer, paths, stop,
                                                     started_by_service_manager, environment, env);
    // A stop is not an error: it is passed on as its own answer, before any folder is made or the
    // log is opened.
    if (std::holds_alternative<StartupStop>(loaded)) return StartupStop{};
    if (auto* e = std::get_if<Error>(&loaded)) return std::move(*e);
    ResolvedSettings settings = std::move(std::get<ResolvedSettings>(loaded));

    // Opened before the folders are made, so that a missing public folder can be logged.
    open_diagnostic_log(settings, paths, started_by_service_manager, writer_guard);
    if (auto made = make_folders(paths, env); !made) return std::move(made).error();
    trace_start(settings, started_by_service_manager, env);
    remove_left_temporaries(paths, env);

    // From here on the liveness reports name this step.
    StepGuard checks(begin_step("start-up checks"));
    // Stalls inside the step begun above and before anything is reset or loaded, so a watcher's
    // test leaves the identity and the runtime state alone.
    debug_stall(paths.logs_dir, env.clock);
    reset_after_version_change(paths, env.accounts);
    // This object holds the device key until hand_over clears it; any earlier return destroys it
    // with the other locals.
    auto identity = load_identity(paths, started_by_service_manager, services);
    if (!identity) return std::move(identity).error();
    // Has to come before become_service_account, after which the process may no longer change the
    // owner of files.
    hand_back_as_root(paths, started_by_service_manager, env);
    trace_device_key(*identity);
    if (auto done = become_service_account(started_by_service_manager, env); !done) {
        return std::move(done).error();
    }
    if (auto done = check_work_folder_and_system(paths, env); !done) {
        return std::move(done).error();
    }
    // The speed test, the probes and the runtime load run after the cheaper checks, so an
    // unsuitable system fails without waiting for them.
    MeasuredHardware hardware = measure_hardware(paths, services);
    auto chosen = choose_accelerators(paths, hardware.facts, settings, services);
    if (!chosen) return std::move(chosen).error();
    if (auto loaded_runtime = load_inference_runtime(paths, chosen->selection, services);
        !loaded_runtime) {
        return std::move(loaded_runtime).error();
    }
    // Worked out before the call below, which moves the settings and the hardware facts away.
    const std::uint64_t slots = task_slots_for(
        hardware.facts.physical_cores, settings.resource_policy, settings.max_parallel_tasks);
    // The identity goes by reference, not by move, so that the key can be cleared in this very
    // object.
    return hand_over(std::move(settings), std::move(hardware), std::move(*chosen), *identity, slots,
                     services, env);
}

}  // namespace quil
