// The run's own record: the service's run context plus what only the run loop keeps (the
// telemetry handle, the shared RuntimeState, the connection settings and the reconnect count,
// the model table, the start-up test results, the crash ledger with its file).
//
// Thread-safety: belongs to the run sequence's thread; the few parts that other threads read
// (RuntimeState, telemetry, the activity log, the download progress) carry their own locks.
#pragma once

// clang-format off
#include <utility>  // Asio with g++ 12 needs it before its own headers
// clang-format on

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "guard/heat_guard.hpp"
#include "lifecycle/environment_fallback.hpp"
#include "lifecycle/ledger.hpp"
#include "lifecycle/memory_guardrail.hpp"
#include "lifecycle/outcomes.hpp"
#include "lifecycle/registry_settings.hpp"
#include "lifecycle/runtime_state.hpp"
#include "models/model_files.hpp"
#include "platform/guard_sensors.hpp"
#include "platform/host_info.hpp"
#include "platform/owner_presence.hpp"
#include "platform/system_info.hpp"
#include "protected/area.hpp"
#include "registry/telemetry.hpp"
#include "service/persisted_state.hpp"
#include "status/model_table.hpp"
#include "status/status_files.hpp"

namespace quil::run {

struct ModelEntry {
    records::ModelStatus status;
    std::vector<std::string> files;
    std::uint32_t context_tokens = 0;
};

// What the run reaches of the machine and the network besides the run context; tests replace
// parts of it.
struct RunState;

struct RunDeps {
    const platform::HostInfo* host = &platform::system_host_info();
    const platform::SystemInfo* system = &platform::system_info();
    const platform::Environment* env = &platform::process_environment();
    const models::ModelHub* hub = &models::default_model_hub();
    const Clock* clock = &system_clock();
    // Starts the session and other background work; none: the service's async runtime.
    boost::asio::io_context* io = nullptr;
    // Draws u in [0, 1) for the jitter.
    std::function<double()> uniform;
    // Sees every status write (after the files are written); for tests.
    std::function<void(const records::Status&)> write_status;
    // The owner's power source and idle time for the resource policy; none: the machine's own.
    const platform::OwnerPresence* presence = nullptr;
    // What the heat and load guard reads; none: this machine's own sensors.
    const platform::GuardSensors* guard_sensors = nullptr;
    // Reads the operator key again during the key wait; none: operator.key in the secrets folder.
    lifecycle::OperatorKeyReader read_operator_key;
    // The service's resident memory and the machine's, for the memory guardrail.
    const lifecycle::MemoryReader* memory = &lifecycle::proc_memory_reader();
};

// The heat and load guard of a run: its host on the shared state, the sensors it reads when the
// run was given none, and its thread, declared last so that it is stopped and joined before the
// others go.
struct RunGuard {
    std::unique_ptr<guard::GuardHost> host;
    std::unique_ptr<platform::GuardSensors> own_sensors;
    std::jthread thread;
};

struct RunState {
    RunState(RunContext& context, RunDeps deps);

    RunContext& context;
    RunDeps deps;
    const Clock& clock;
    lifecycle::Ledger ledger;
    lifecycle::RunStatus run;
    std::shared_ptr<lifecycle::RuntimeState> runtime;
    std::optional<registry::Telemetry> telemetry;
    lifecycle::ConnectionSettings connection;
    std::uint32_t reconnect_count = 0;
    bool attempt_pending = false;
    std::map<std::string, ModelEntry> model_table;
    std::map<std::string, protected_area::StartupTestOutcome> startup_results;
    std::shared_ptr<models::DownloadProgress> progress = std::make_shared<models::DownloadProgress>();
    std::optional<std::uint64_t> default_max_input_tokens;
    std::optional<std::uint64_t> default_sample_budget_ms;
    std::optional<Clock::SteadyTime> registered_at;
    std::string identity_instance;  // one random UUID per process
    bool purge_done = false;
    lifecycle::RegistrySettingsState registry_settings;
    lifecycle::PriorityState priority;
    // The memory guardrail's level and the machine's memory, taken when the run starts: a level
    // reached in one connected phase holds in the next.
    lifecycle::MemoryGuardrailState memory;
    std::uint64_t running = 0;
    std::optional<records::Refusal> refusal;
    // The last model whose files could not be fetched or checked in this assignment, and why:
    // the status keeps it as its last error once the registry has acknowledged the hello.
    std::optional<std::string> model_files_error;
    // The models the local API serves, kept by the status writer.
    std::shared_ptr<status::LocalModelTable> local_models = std::make_shared<status::LocalModelTable>();
    status::StatusWriter status_writer;
    // Once the registry's settings turned the guard on. Its thread reaches nothing else of this
    // record; the clock and the context's activity log outlive it.
    std::optional<RunGuard> guard;

    [[nodiscard]] const protected_area::ProtectedArea* area() const;
    [[nodiscard]] const StopReceiver& stop() const { return context.stop; }
    // One activity line (timestamped, kept in the activity log).
    void activity(const std::string& line) const;
    void event(std::string_view name, registry::EventFields fields = {}) const;
    // Copies the run's figures into the status record and writes the files.
    void write_status_files();
    void save_ledger();
    [[nodiscard]] double uniform();
    [[nodiscard]] const platform::OwnerPresence& presence();

  private:
    std::unique_ptr<platform::OwnerPresence> m_own_presence;
};

// 16 bytes from the system's random source as a version-4 UUID text.
[[nodiscard]] std::string random_uuid();

// The model key of a registry entry: modelId "@" modelVersion, "1" for an empty version.
[[nodiscard]] std::string key_of(const records::SlmConfig& model);

}  // namespace quil::run
