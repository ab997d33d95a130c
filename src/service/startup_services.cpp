/*
 * Fills the start-up table with lambdas that turn the table's plain types into what the identity,
 * probe, engine, HTTP and liveness subsystems take, and turn their answers back. Building the
 * table only stores the lambdas: nothing is loaded, probed or started until the caller invokes an
 * entry. The device key passes between two of them type-erased: loaded_identity_of stores it and
 * the protected-area entry casts it back. Beside the table stand a timed CPU benchmark with its
 * scoring and a core counter that works on text handed to it.
 */
#include "service/startup_services.hpp"

#include "engine/core/runtime_selection.hpp"
#include "engine/onnx/runtime.hpp"
#include "engine/probe/accelerator_probe.hpp"
#include "engine/probe/llama_probe.hpp"
#include "supervise/liveness_thread.hpp"

#include <unistd.h>

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "platform/keychain.hpp"
#include "sealing/device_key_store.hpp"
#include "trace/trace.hpp"

namespace quil {
namespace {

// Side of the square matrices and also their row stride, so one matrix is 16,384 floats. The
// operation count below is written out by hand and must change together with this.
constexpr std::size_t k_n = 128;
// Each innermost step is one multiplication and one addition, and a product has 128^3 = 2,097,152
// such steps.
constexpr std::uint64_t k_ops_per_product = 4'194'304;  // 2 * 128^3

// C = C + A x B row by row: each row of C takes A[r][k] times row k of B, a whole row of 128
// floats at a time, which the compiler keeps in vector registers.
void multiply_add(const float* a, const float* b, float* c) {
    for (std::size_t r = 0; r < k_n; ++r) {
        float* row = c + r * k_n;
        // With k outside j, the inner loop walks one row of b and one row of c in sequence;
        // swapping them would jump 128 floats through b at every step.
        for (std::size_t k = 0; k < k_n; ++k) {
            const float ark = a[r * k_n + k];
            const float* brow = b + k * k_n;
            for (std::size_t j = 0; j < k_n; ++j)
                row[j] += ark * brow[j];
        }
    }
    // The products are never read; this keeps every pass from being optimised away.
    asm volatile("" : : "r"(c) : "memory");
}

}  // namespace

std::string accelerator_setting_word(AcceleratorChoice choice) {
    switch (choice) {
        case AcceleratorChoice::Auto:
            return "auto";
        case AcceleratorChoice::Cpu:
            return "cpu";
        case AcceleratorChoice::Cuda:
            return "cuda";
        case AcceleratorChoice::DirectMl:
            return "directml";
        case AcceleratorChoice::CoreMl:
            return "coreml";
    }
    // Reached only by a value that is none of the enumerators above.
    return "auto";
}

sealing::EventLog& service_sealing_log() {
    // Made on the first call and shared by all later ones; initialisation of a local static is
    // thread-safe. The returned reference must not be used once static objects are being destroyed
    // at exit.
    static const std::unique_ptr<sealing::EventLog> log =
        sealing::process_event_log("quillon_dudo::sealing");
    return *log;
}

LoadedIdentity loaded_identity_of(const sealing::Identity& identity) {
    LoadedIdentity out;
    out.device_id = identity.device_id;
    out.key_id = identity.key.key_id;
    out.key_storage = std::string(sealing::key_storage_text(identity.key.storage));
    out.fallback_reasons = identity.key.notes;
    // The reason and minted_now are filled independently, so a new identity may come without a
    // reason.
    if (identity.reset_reason) {
        out.new_identity_reason = std::string(sealing::reset_reason_text(*identity.reset_reason));
    }
    out.minted_now = identity.new_identity;
    // Without a key, public_key stays empty and device_key null, which the protected-area entry
    // takes as the sign not to start an area.
    if (identity.key.key) {
        const auto pub = identity.key.key->public_key();
        out.public_key.assign(pub.begin(), pub.end());
        // Shares ownership, so the key stays alive after `identity` is gone.
        out.device_key = identity.key.key;
    }
    return out;
}

// Hardware threads of one core repeat the same pair and the set keeps it once: blocks with (0,0),
// (0,1), (0,0), (0,1) give 2.
std::optional<std::uint64_t> physical_core_count(std::string_view cpuinfo) {
    std::set<std::pair<std::string, std::string>> cores;
    // Carried from its own line to the "core id" line of the same block, so it has to come first
    // there; otherwise the pair is stored with an empty first half.
    std::string physical_id;
    bool any_core_id = false;
    while (!cpuinfo.empty()) {
        const auto nl = cpuinfo.find('\n');
        const std::string_view line = cpuinfo.substr(0, nl);
        // A last line without a newline consumes the rest, which ends the loop.
        cpuinfo.remove_prefix(nl == std::string_view::npos ? cpuinfo.size() : nl + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            // A blank line ends one processor's block.
            if (trim_text(line).empty()) physical_id.clear();
            continue;
        }
        const std::string_view key = trim_text(line.substr(0, colon));
        const std::string value(trim_text(line.substr(colon + 1)));
        if (key == "physical id") {
            physical_id = value;
        } else if (key == "core id") {
            any_core_id = true;
            cores.emplace(physical_id, value);
        }
    }
    // Tells "not stated" apart from a count; past this line the set holds at least one pair.
    if (!any_core_id) return std::nullopt;
    return cores.size();
}

std::uint64_t cpu_speed_kernel(const Clock& clock) {
    std::vector<float> a(k_n * k_n);
    std::vector<float> b(k_n * k_n);
    std::vector<float> c(k_n * k_n, 0.0f);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Fixed patterns, 0 to 1.2 here and 0 to 1.0 below, give every run the same input without
        // a random source.
        a[i] = 0.1f * static_cast<float>((7 * i) % 13);
        b[i] = 0.1f * static_cast<float>((5 * i) % 11);
    }
    multiply_add(a.data(), b.data(), c.data());  // untimed: caches and pages warm
    std::uint64_t operations = 0;
    const auto start = clock.steady_now();
    // A clock that reads earlier than the start does not end the loop.
    while (!(clock.steady_now() - start >= std::chrono::seconds(2))) {
        multiply_add(a.data(), b.data(), c.data());
        operations += k_ops_per_product;
    }
    // Read again after the loop, so that the time of the last product, which may run past the 2
    // seconds, is counted along with its operations.
    const auto now = clock.steady_now();
    const double elapsed = now > start ? std::chrono::duration<double>(now - start).count() : 0.0;
    return speed_score(operations, elapsed);
}

std::uint64_t speed_score(std::uint64_t operations, double seconds) {
    // 1,000 products in 2 seconds are 4,194,304,000 operations, giving 2097.152 and a score of
    // 2097. Zero seconds divide to infinity, which ends at the largest value, or to NaN when there
    // were no operations either, which ends at 0.
    const double score = static_cast<double>(operations) / 1'000'000.0 / seconds;
    if (std::isnan(score) || score <= 0.0) return 0;
    const double rounded = std::round(score);
    // The literal is 2^64, exact as a double. Casting a double that large to 64 bits is undefined,
    // so the test must come before the cast.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

StartupServices this_build_services() {
    StartupServices s;
    s.load_or_create_identity = [](const Paths& paths,
                                   bool started_by_service_manager) -> Result<LoadedIdentity> {
        const auto keychain = platform::file_keychain(sealing::keychain_folder(paths.secrets_dir));
        auto identity = sealing::load_or_create_identity(
            paths,
            started_by_service_manager ? sealing::Starter::ServiceManager
                                       : sealing::Starter::Terminal,
            {.keychain = *keychain, .log = service_sealing_log()});
        // Only the inner error goes up to the start-up sequence.
        if (!identity) return fail(std::move(identity.error().error));
        return loaded_identity_of(*identity);
    };
    s.detect_hardware = [](const std::string& models_folder) {
        return detect_hardware(models_folder);
    };
    // The lambda is needed because a default argument is not part of a function's type: the
    // function itself could not be stored as one that takes no clock.
    s.cpu_speed_kernel = [] { return cpu_speed_kernel(); };
    s.accelerator_probe = [](const std::string& runtime_folder, const std::string& selection_path,
                             const std::vector<GpuInfo>& gpus,
                             const ResolvedSettings& settings) -> Result<Selection> {
        engine::AcceleratorProbeInput input;
        input.runtime_folder = runtime_folder;
        input.selection_path = selection_path;
        // Only name and vendor cross over, in the same order; an empty vendor is left unset.
        for (const GpuInfo& device : gpus) {
            engine::GpuInfo gpu;
            gpu.name = device.name;
            if (!device.vendor.empty()) gpu.vendor = device.vendor;
            input.gpus.push_back(std::move(gpu));
        }
        input.accelerator_setting = accelerator_setting_word(settings.accelerator);
        input.gpu_index = settings.gpu_index;
        return engine::accelerator_probe(input);
    };
    s.llama_probe = [](const std::string& runtime_folder) -> std::optional<LlamaSelected> {
        auto selected = engine::llama_probe(runtime_folder);
        if (!selected) return std::nullopt;
        return LlamaSelected{selected->dir, selected->compute};
    };
    // The reverse of the mapping above: folder first, compute second, matched by position.
    s.remember_runtime_selection = [](const LlamaSelected& selected) {
        engine::remember_runtime_selection({selected.runtime_folder, selected.compute});
    };
    s.load_onnx_runtime = [](const std::string& runtime_folder,
                             records::RuntimeVariant variant) -> VoidResult {
        QUIL_TRY_VOID(onnx::load_onnx_runtime(runtime_folder, variant));
        return {};
    };
    s.build_http_clients = [](const ResolvedSettings& settings) {
        return registry::build_http_clients(settings);
    };
    s.spawn_protected_area = [](const Selection& selection, std::uint64_t,
                                const LoadedIdentity& identity,
                                const registry::HttpClients& clients) -> Result<ProtectedArea> {
        // Undoes the type erasure and shares ownership. The cast is unchecked, so device_key must
        // hold nothing but a sealing::DeviceKey.
        auto key = std::static_pointer_cast<const sealing::DeviceKey>(identity.device_key);
        // A missing key is not a failure: the caller gets a success whose running() is false.
        if (!key) {
            trace_line("protected area: not started: there is no device key");
            return ProtectedArea{};
        }
        protected_area::AreaParts parts;
        parts.host = engine::new_engine_host(selection.accelerator, 1);
        parts.device_key = std::move(key);
        // Without a transfer client the area gets no pixel fetcher.
        if (clients.transfer) {
            parts.pixels = std::make_shared<protected_area::HttpPixelFetcher>(clients.transfer);
        }
        QUIL_TRY(auto area, protected_area::spawn_protected_area(std::move(parts)));
        return ProtectedArea{std::make_shared<protected_area::ProtectedArea>(std::move(area))};
    };
    s.start_liveness = [](const std::string& alive_path, RuntimeTick tick, const Clock& clock,
                          const platform::SystemInfo& system) {
        return supervise::start_liveness_thread(alive_path, std::move(tick), clock, system);
    };
    return s;
}

}  // namespace quil
