// What the start-up sequence asks of the other subsystems, as one table of operations, and the
// records those operations answer.
//
// The composition root (this_build_services) fills the table with what this build has. An
// operation whose subsystem is not part of the build yet gives the smallest true answer of its
// type and says so in the trace (for example: no accelerator was probed, so the CPU is chosen
// untested); none of them claims work it did not do. Tests fill the table with their own.
//
// Thread-safety: the table is read-only once built; each operation is called from the start-up
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "config/paths.hpp"
#include "config/settings_resolution.hpp"
#include "platform/host_info.hpp"
#include "platform/system_info.hpp"
#include "protected/area.hpp"
#include "records/accelerator.hpp"
#include "registry/http_client.hpp"
#include "sealing/event_log.hpp"
#include "sealing/identity.hpp"
#include "service/host_facts.hpp"
#include "service/stop_signal.hpp"

namespace quil {

// The device identity and where its seal key is kept, without the key material.
struct LoadedIdentity {
    std::string device_id;
    std::string key_id;
    std::string key_storage;  // "tpm", "os_keystore", "file"; "none" without a device key
    std::vector<std::string> fallback_reasons;
    std::optional<std::string> new_identity_reason;  // why an identity was made at this start
    bool minted_now = false;
    std::vector<std::uint8_t> public_key;  // 65-byte uncompressed P-256 point
    // The device key for the protected area; opaque here, none without a device key.
    std::shared_ptr<const void> device_key;
};

// The accelerator decision (accelerator.json).
using Selection = records::Selection;

// The llama.cpp runtime folder that has a usable GPU, with its compute.
struct LlamaSelected {
    std::string runtime_folder;
    records::GpuCompute compute;
};

// The protected area's handle: its request channel and thread. Empty when no area was started
// (no device key).
struct ProtectedArea {
    std::shared_ptr<protected_area::ProtectedArea> state;
    [[nodiscard]] bool running() const { return state != nullptr; }
};

struct StartupServices {
    // Fails with the identity subsystem's own failure key (device_key or identity) attached.
    std::function<Result<LoadedIdentity>(const Paths& paths, bool started_by_service_manager)>
        load_or_create_identity;
    // Cannot fail: what it does not find stays empty.
    std::function<HostFacts(const std::string& models_folder)> detect_hardware;
    // At least 2 s of work; answers the speed score.
    std::function<std::uint64_t()> cpu_speed_kernel;
    // Fails when the inference test passed on no processor.
    std::function<Result<Selection>(
        const std::string& runtime_folder, const std::string& accelerator_json,
        const std::vector<GpuInfo>& gpus, const ResolvedSettings& settings)>
        accelerator_probe;
    std::function<std::optional<LlamaSelected>(const std::string& runtime_folder)> llama_probe;
    std::function<void(const LlamaSelected& selected)> remember_runtime_selection;
    std::function<VoidResult(const std::string& runtime_folder, records::RuntimeVariant variant)>
        load_onnx_runtime;
    std::function<Result<registry::HttpClients>(const ResolvedSettings& settings)>
        build_http_clients;
    // Makes the engine host for the selection and task slots and starts the protected area,
    // which fetches tracking pixels with the clients' transfer client. Fails with "spawn
    // protected-area thread" when its thread cannot start.
    std::function<Result<ProtectedArea>(const Selection& selection, std::uint64_t task_slots,
                                        const LoadedIdentity& identity,
                                        const registry::HttpClients& clients)>
        spawn_protected_area;
    // Starts the liveness thread (named "liveness") that beats the file `alive_path` on `clock`;
    // an empty handle when it was not started. The service process holds the handle until its
    // end, which stops and joins the thread.
    std::function<std::jthread(const std::string& alive_path, RuntimeTick tick, const Clock& clock,
                               const platform::SystemInfo& system)>
        start_liveness;
};

// Distinct (physical id, core id) pairs in a /proc/cpuinfo text; none when it names no core id.
[[nodiscard]] std::optional<std::uint64_t> physical_core_count(std::string_view cpuinfo);

// Multiplies two fixed 128 x 128 single-precision matrices into a third again and again (C = C
// + A x B), looking before each product whether 2 whole seconds have passed since it began;
// answers the millions of floating-point operations per second (4,194,304 per product).
[[nodiscard]] std::uint64_t cpu_speed_kernel(const Clock& clock = system_clock());
// operations / 10^6 / seconds rounded half away from zero: 0 when not positive (or not a
// number), the largest value when beyond the 64-bit range.
[[nodiscard]] std::uint64_t speed_score(std::uint64_t operations, double seconds);

// Where the sealing layer's reports (identity, device key, operator key) go in the service: the
// trace and the diagnostic log.
[[nodiscard]] sealing::EventLog& service_sealing_log();

// The start's view of the identity subsystem's answer.
[[nodiscard]] LoadedIdentity loaded_identity_of(const sealing::Identity& identity);

// The accelerator setting as the probe names it: "auto", "cpu", "cuda", "directml", "coreml".
[[nodiscard]] std::string accelerator_setting_word(AcceleratorChoice choice);

// The operations of this build.
[[nodiscard]] StartupServices this_build_services();

}  // namespace quil
