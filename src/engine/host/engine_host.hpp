// The engine host: the loaded models of one process, by model key. It loads a model (choosing
// its engine kind and accelerator, opening it, running its sample), runs one task on a loaded
// model, tells whether a key is loaded, and unloads everything.
//
// Thread-safety: none; one thread owns the host (the protected area in the service, the main
// thread of a command) and is the only caller of its operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "engine/model_record.hpp"
#include "engine/pool/runner_pool.hpp"
#include "records/accelerator.hpp"
#include "records/model_description.hpp"

namespace quil::engine {

struct LoadReport {
    std::optional<std::uint32_t> context_tokens;
    std::string kind_name;
    std::string accelerator_name;
    std::uint64_t load_ms = 0;    // from the start of the load to the end of the sample runs
    std::uint64_t sample_ms = 0;  // the fastest timed sample run
    // Why the GPU was turned down for this model, when it was.
    std::optional<std::string> gpu_rejected;
};

struct RunOutcome {
    json::Value output;
    std::chrono::nanoseconds duration{0};
};

struct EngineHost {
    records::Accelerator accelerator;  // for ONNX models allowed on the GPU
    std::unordered_map<std::string, EngineBox> engines;
    // Models served by a runner pool in place of a direct engine (the protected area's start-up
    // test moves a model here); a direct engine under the same key is preferred.
    std::unordered_map<std::string, RunnerPoolHandle> pools;
    std::unordered_map<std::string, ModelRecord> records;
    std::uint64_t threads = 1;      // intra-op threads, or llama.cpp threads, of models loaded next
    std::uint64_t sample_runs = 2;  // timed sample runs after the warm-up
};

[[nodiscard]] EngineHost new_engine_host(const records::Accelerator& accelerator,
                                         std::uint64_t threads);

// Loads the model under its key, replacing what the key held only once the new engine ran its
// sample; a failure leaves the host as it was. Fails with no_adapter_error when no engine kind
// serves the model. With a `sample_budget` every sample run is stopped once it is over it
// (run_sample).
[[nodiscard]] Result<LoadReport> load_model(
    EngineHost& host, const records::ModelSpec& spec, const json::Value& sample, bool gpu_allowed,
    std::optional<std::chrono::milliseconds> sample_budget = std::nullopt);
// Runs one task on the key's direct engine, else on its runner pool (request_runner with a
// fresh cancel flag); ModelNotReady "model KEY not loaded" for a key that has neither.
[[nodiscard]] EngineResult<RunOutcome> run_model(EngineHost& host, const std::string& key,
                                                 const json::Value& input);
[[nodiscard]] bool is_model_loaded(const EngineHost& host, const std::string& key);
void unload_all(EngineHost& host);

// Whether llama.cpp models are kept off the GPU in this process (set once by whoever decides it).
void hold_llama_to_cpu(bool held);
[[nodiscard]] bool llama_held_to_cpu();

}  // namespace quil::engine
