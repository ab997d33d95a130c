// What the protected area needs of runner pools: a shared handle that runs one task and answers
// with its output, duration and token counts, the start-up test's outcome, and the builder that
// turns a loaded engine into a pool. The area is given the builder at start; until the service
// has runner pools, `pools_unavailable()` refuses every start-up test and no key is ever pooled.
//
// Thread-safety: a RunnerPool is shared by the area and its task threads; `request` may be called
// from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "engine/host/engine_host.hpp"
#include "records/json/value.hpp"

namespace quil::protected_area {

struct PoolAnswer {
    json::Value output;
    std::chrono::nanoseconds duration{0};
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
};

class RunnerPool {
  public:
    virtual ~RunnerPool() = default;
    // Runs one task; `cancel` may be set meanwhile to stop it.
    [[nodiscard]] virtual engine::EngineResult<PoolAnswer> request(
        const json::Value& input, const engine::CancelFlag& cancel) = 0;
    // Tasks it serves at once.
    [[nodiscard]] virtual std::uint64_t slots() const = 0;
};

using PoolHandle = std::shared_ptr<RunnerPool>;

[[nodiscard]] inline engine::EngineResult<PoolAnswer> request_runner(
    RunnerPool& pool, const json::Value& input, const engine::CancelFlag& cancel) {
    return pool.request(input, cancel);
}

struct TestStep {
    std::uint64_t tasks = 0;
    double ms = 0;
    double x_solo = 0;
    double tasks_per_s = 0;
    std::uint64_t rounds = 0;
    bool ok = false;
};

struct StartupTestOutcome {
    std::uint64_t slots = 0;
    std::optional<double> ms_per_work;
    double sample_work = 0;
    std::vector<double> slowdowns;
    std::vector<TestStep> steps;
    std::optional<std::string> ended;
    std::vector<std::string> notes;
    std::chrono::nanoseconds elapsed{0};
};

struct BuiltPool {
    PoolHandle pool;
    StartupTestOutcome outcome;
};

// An error, or none when the builder ended without a single runner.
struct PoolBuildFailure {
    std::optional<Error> error;
};

// Takes the engine whatever happens.
using PoolBuilder = std::function<tl::expected<BuiltPool, PoolBuildFailure>(
    engine::EngineBox engine, const engine::ModelRecord& record, const json::Value& sample,
    const json::Value& settings, std::uint64_t threads)>;

// A builder that refuses every model: "runner pools are not available".
[[nodiscard]] PoolBuilder pools_unavailable();

}  // namespace quil::protected_area
