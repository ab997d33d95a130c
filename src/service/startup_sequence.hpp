// The start-up sequence: from a freshly started service process to one that is ready to serve.
// Settings (waiting for an operator key under the service manager), the diagnostic log, the
// folders, the version reset, identity and device key, the hand-back and the privilege drop, the
// work folder, the system, hardware, accelerator and runtime checks, and the async runtime, HTTP
// clients and protected area. Most steps are timed steps in the trace, so the trace shows what
// the start was doing when it hung or failed; a fatal step names itself by its failure key.
//
// Thread-safety: runs once per process on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "config/settings_resolution.hpp"
#include "records/accelerator.hpp"
#include "registry/http_client.hpp"
#include "service/io_runtime.hpp"
#include "service/service_env.hpp"
#include "service/startup_results.hpp"
#include "service/startup_services.hpp"
#include "service/stop_signal.hpp"
#include "trace/diagnostic_log.hpp"

namespace quil {

// Everything the run needs, handed over by a successful start.
struct StartupHandover {
    ResolvedSettings settings;
    HostFacts hardware;
    ProtectedArea protected_area;
    LoadedIdentity identity;  // without the device key, which went to the protected area
    std::vector<std::string> fallback_reasons;
    Selection selection;
    records::GpuCompute llama_compute;
    std::string delivery_kind;
    registry::HttpClients http_clients;
    std::uint64_t speed_score = 0;
    std::uint64_t task_slots = 1;
    std::string key_storage;
    // Not yet running anything; its workers start when the process blocks on it.
    std::unique_ptr<IoRuntime> async_runtime;
    // The same runtime once the service process holds it, for the run's own tasks.
    IoRuntime* runtime_view = nullptr;
};

using StartupResult = StartupOutcome<StartupHandover>;

// "always", "idle-only", "scheduled".
[[nodiscard]] std::string_view resource_policy_word(ResourcePolicyKind policy);

// The start's line about where the environment came from and who started the process:
// "environment production (set), resource policy always, started by a terminal".
[[nodiscard]] std::string start_line_text(const ResolvedSettings& settings,
                                          bool started_by_service_manager);

// Tasks at once: the physical cores, at most 8 under "always", half of them (at most 4) under
// the other policies, at least 1; `max_parallel_tasks` replaces that; then 1..32.
[[nodiscard]] std::uint64_t task_slots_for(std::uint64_t physical_cores, ResourcePolicyKind policy,
                                           std::optional<std::uint32_t> max_parallel_tasks);

// When the state folder's "version" file does not hold this version: writes it, resets the
// runtime state and traces what was removed.
void reset_after_version_change(const Paths& paths, const platform::Accounts& accounts);

// Holds the start while logs/debug-stall holds "startup" (a test of the watcher), looking again
// every second.
void debug_stall(const std::string& logs_folder, const Clock& clock);

[[nodiscard]] StartupResult start_up(const Settings& caller_layer, const Paths& paths,
                                     const StopReceiver& stop, bool started_by_service_manager,
                                     std::string& environment,
                                     std::optional<diag::WriterGuard>& writer_guard,
                                     const StartupServices& services, const ServiceEnv& env);

}  // namespace quil
