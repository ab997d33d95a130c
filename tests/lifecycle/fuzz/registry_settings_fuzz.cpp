// Fuzz target over the registry's steering settings (`configSettings` of a registration answer):
// the connection object found as the run loop finds it, the guardrails of the platform's section,
// and read_concurrency_settings applying them to a fresh runtime state twice (the second time as
// a later registration). The readers are total: every value they give stays in its range.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "lifecycle/registry_settings.hpp"

namespace {

using namespace quil;
using fuzzing::require;

void in_range(double v, double lo, double hi, const char* what) {
    require(std::isfinite(v) && v >= lo && v <= hi, what);
}

void check_connection(const lifecycle::ConnectionSettings& c) {
    in_range(c.ping_interval.count(), 15, 120, "ping interval");
    in_range(c.initial_delay_ms, 250, 60000, "initial delay");
    in_range(c.multiplier, 1, 4, "multiplier");
    in_range(c.max_delay_ms, 5000, 3600000, "largest delay");
    in_range(c.jitter_ms, 0, 30000, "jitter");
    in_range(c.max_staleness.count(), 3600, 604800, "staleness");
    in_range(c.on_refusal_retry.count(), 60, 86400, "retry after a refusal");
}

void check_guardrails(const lifecycle::Guardrails& g) {
    const auto& c = g.concurrency;
    in_range(c.max_slowdown, 1.1, 10, "max slowdown");
    in_range(c.memory_max_fraction, 0, 1, "memory fraction");
    in_range(c.latency_cap_fraction, 0, 1, "latency cap");
    require(c.prefill_chunk_tokens >= 32 && c.prefill_chunk_tokens <= 8192, "prefill chunk");
    const auto& l = g.limits;
    for (const double fraction : {l.gpu_power_max_fraction, l.gpu_busy_max_fraction,
                                  l.cpu_max_fraction, l.cpu_others_max_fraction,
                                  l.cpu_total_max_fraction, l.gpu_others_max_fraction,
                                  l.fan_max_fraction, l.memory_free_min_fraction,
                                  l.settle_fraction}) {
        in_range(fraction, 0, 1, "a guard fraction");
    }
    in_range(l.sample_window_s, 1, 120, "sample window");
    in_range(l.spike_window_s, 1, 60, "spike window");
    in_range(l.settle_s, 0, l.settle_max_s, "settle within its largest");
    in_range(l.settle_max_s, 0, 7200, "largest settle");
    in_range(l.cooldown_s, 0, 3600, "cooldown");
    in_range(l.gpu_busy_window_s, 10, 3600, "GPU busy window");
    in_range(g.conditions.interval.count(), 10, 900, "conditions interval");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = json::parse_json_bytes(fuzzing::as_text(data, size));
    if (!config) return 0;
    if (const json::Value* connection = lifecycle::find_connection_object(*config))
        check_connection(lifecycle::read_connection_settings(connection));

    const json::Value* section = config->get("macos-app");
    if (section == nullptr) section = config->get("native");
    const json::Value* guardrails = section != nullptr ? section->get("guardrails") : nullptr;
    check_guardrails(lifecycle::read_guardrails(guardrails));
    // The value itself as guardrails: the fuzzer need not learn the two levels above first.
    check_guardrails(lifecycle::read_guardrails(&*config));

    auto runtime = lifecycle::RuntimeState::create();
    lifecycle::RegistrySettingsState state;
    lifecycle::PriorityState priority;
    std::uint64_t threads = 0;
    lifecycle::RegistrySettingsDeps deps;
    deps.owner_max_parallel_tasks = 3;
    deps.start_threads = 4;
    deps.logical_cores = 8;
    deps.set_threads_per_task = [&threads](std::uint64_t n) { threads = n; };
    deps.set_priority = [](bool) { return std::optional<std::string>(); };
    for (const json::Value* applied : {guardrails, static_cast<const json::Value*>(&*config)}) {
        lifecycle::read_concurrency_settings(state, priority, *runtime, applied, deps);
        require(threads == 0 || (threads >= 1 && threads <= 4), "threads within the start's");
    }
    return 0;
}
