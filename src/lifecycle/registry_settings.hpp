// The registry's steering settings (`configSettings` of a registration answer): the connection
// object's reconnect, ping and re-registration values, and the guardrails' several-tasks-at-once
// settings, guard limits and conditions recording. The readers are total: a missing key, a
// value of another JSON type, NaN, infinity or a number out of range gives that key's default.
//
// Thread-safety: the readers are pure; RegistrySettingsState belongs to the run sequence's task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lifecycle/cpu_priority.hpp"
#include "lifecycle/runtime_state.hpp"
#include "records/json/json.hpp"

namespace quil::lifecycle {

using Seconds = std::chrono::duration<double>;

struct ConnectionSettings {
    Seconds ping_interval{30};
    bool fixed_strategy = false;
    double initial_delay_ms = 1000;
    double multiplier = 2;
    double max_delay_ms = 30000;
    double jitter_ms = 500;
    std::uint32_t give_up_after_attempts = 0;
    Seconds max_staleness{86400};
    Seconds on_refusal_retry{600};
    bool retry_slow_on_auth_failure = false;
    bool present = false;
    bool operator==(const ConnectionSettings&) const = default;
};

[[nodiscard]] ConnectionSettings read_connection_settings(const json::Value* connection);

// The "connection" object of `configSettings`: the "macos-app" section's, else the "native"
// section's, else the top-level one. Null when there is none.
[[nodiscard]] const json::Value* find_connection_object(const json::Value& config_settings);

// The key as written, else its camelCase form; only a JSON number counts.
[[nodiscard]] std::optional<double> camel_case_key(const json::Object& object,
                                                   std::string_view snake_key);

struct Guardrails {
    ConcurrencySettings concurrency;
    GuardLimits limits;
    ConditionsSetting conditions;
};

// The "guardrails" value read whole; anything but an object reads as an empty one.
[[nodiscard]] Guardrails read_guardrails(const json::Value* guardrails);

// What read_concurrency_settings keeps between calls, and what it reaches beyond RuntimeState.
struct RegistrySettingsState {
    std::optional<bool> guard_known;
    bool guard_thread_started = false;
    std::optional<std::uint64_t> threads_sent;
    std::optional<std::string> cpu_share_text;
};

struct RegistrySettingsDeps {
    std::optional<std::uint32_t> owner_max_parallel_tasks;  // the settings' max_parallel_tasks
    std::uint64_t start_threads = 1;                        // chosen at start-up
    // The owner's max_cpu_threads: no threads per task above it, whatever else says more (0 or
    // none: no limit).
    std::optional<std::uint32_t> owner_max_cpu_threads{};
    std::uint64_t logical_cores = 1;
    std::function<void(const std::string&)> activity;  // one activity line
    std::function<void()> start_guard_thread;          // the "heat-guard" thread
    std::function<void(std::uint64_t)> set_threads_per_task;
    std::function<void(bool)> set_several_at_once;
    SetThreadPriority set_priority = [](bool lowered) { return set_thread_priority(lowered); };
};

// Applies an accepted registration's guardrails: RuntimeState, the conditions setting, the
// guard's on/off lines, the guard thread's one start, the lowered priority, the CPU-share text,
// the threads per task and the several-tasks-at-once switch.
void read_concurrency_settings(RegistrySettingsState& state, PriorityState& priority,
                               RuntimeState& runtime, const json::Value* guardrails,
                               const RegistrySettingsDeps& deps);

// 0.85 → "85 %".
[[nodiscard]] std::string percent_text(double fraction);

}  // namespace quil::lifecycle
