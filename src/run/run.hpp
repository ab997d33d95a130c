// The run sequence and its parts: the registration loop with its waits, one registration
// attempt, the connected phase, model preparation and the start-up concurrency test.
//
// Thread-safety: everything here runs on the run sequence's thread with the RunState to itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "lifecycle/outcomes.hpp"
#include "records/slm_config.hpp"
#include "registry/registration.hpp"
#include "run/run_state.hpp"

namespace quil::run {

using lifecycle::RegisterKind;
using lifecycle::RegisterOutcome;

// The whole run: success after a stop, or an error whose text is the reason to start again
// (a new identity is needed).
[[nodiscard]] VoidResult run_service(RunContext& context, RunDeps deps = {});

// The wait before the next attempt after a network failure: `count` reconnects so far.
[[nodiscard]] Clock::Duration reconnect_delay(const lifecycle::ConnectionSettings& settings,
                                              std::uint32_t count, double u);
// The wait before the next attempt after a refusal.
[[nodiscard]] Clock::Duration refusal_delay(const lifecycle::ConnectionSettings& settings,
                                            double u);
// A count of milliseconds as a whole unsigned number: 0 below zero or not a number, the
// largest value beyond the range.
[[nodiscard]] std::uint64_t whole_ms(double ms);

[[nodiscard]] RegisterOutcome try_register(RunState& state);
void remember_environment(RunState& state);
// The registration body's facts for this attempt.
[[nodiscard]] registry::RegisterRequest registration_facts(RunState& state);

[[nodiscard]] RegisterOutcome serve_connected(RunState& state,
                                              registry::RegisterResponse response);
// Once per process, at the first phase with assigned models: removes the model folders that
// nothing refers to any more and nothing touched within the owner's grace period, and reports
// each one removed.
void purge_stale_model_folders(RunState& state, const std::vector<records::SlmConfig>& models);

// The context size a model is prepared with.
[[nodiscard]] std::uint32_t context_tokens_for(const records::SlmConfig& model,
                                               std::optional<std::uint64_t> default_max_input);
void prepare_model(RunState& state, const std::vector<records::SlmConfig>& models);

// floor(cores x cpu fraction), at least 1, lowered to an owner's cap (max_parallel_tasks for
// the tasks at once, max_cpu_threads for the threads they share).
[[nodiscard]] std::uint64_t most_at_once_for(std::uint64_t cores, double cpu_max_fraction,
                                             std::optional<std::uint32_t> owner_setting);
void test_startup_concurrency(RunState& state, std::optional<std::uint64_t> max_input_tokens,
                              const std::vector<records::SlmConfig>& models);
// The telemetry data of a start-up test's result.
[[nodiscard]] json::Value concurrency_event_data(const protected_area::StartupTestOutcome& r);

// Starts the heat and load guard's thread once per run, on the run's shared state; the run's
// record owns it.
void start_guard(RunState& state);

// Clears a pending registration attempt (the attempt came back) and saves the ledger.
void drop_pending_attempt(RunState& state);

// The sample every model gets when the registry gives none.
[[nodiscard]] json::Value default_sample();

}  // namespace quil::run
