// The trials the pool builder hands to the concurrency fit, the sample timing and the text form
// of engine errors. Internal to the pool library (its tests use them too).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/clock.hpp"
#include "engine/engine.hpp"
#include "engine/model_record.hpp"
#include "engine/pool/concurrency_fit.hpp"
#include "engine/pool/runner_channel.hpp"

namespace quil::engine {

// "NoAdapter", "CategoriesRequired", "Adapter", "Oom", "InputTooLarge", "Cancelled" by kind.
[[nodiscard]] std::string_view engine_error_kind_name(EngineErrorKind kind);
// The kind's name, ": " and the message.
[[nodiscard]] std::string engine_error_text(const EngineError& error);

struct TimedRuns {
    double median_ms = 0.0;
    std::optional<std::uint64_t> generated_tokens;  // of the last run
    std::uint64_t runs = 0;
};
// Runs the sample until at least 3 runs took more than 0.3 s in all, or 25 runs; the median
// (the upper middle for an even count). The first failure ends it.
[[nodiscard]] EngineResult<TimedRuns> time_runs(Engine& engine, const TextInput& sample,
                                                const Clock& clock);

using RunnerLoader = std::function<Result<EngineBox>(const ModelRecord& record, std::uint64_t threads)>;

// Separate runners being sized: `loaded` is the engine loaded first, until taken as a runner.
struct SeparateTrial {
    std::vector<EngineBox> runners;
    std::uint64_t built = 0;
    ModelRecord record;
    TextInput sample;
    EngineBox loaded;
    bool first_is_loaded = false;
    std::uint64_t cap = 1;
    std::uint64_t threads = 1;
    std::optional<std::uint64_t> single_usage;
    RunnerLoader load;
    const Clock* clock = nullptr;
};

[[nodiscard]] tl::expected<void, std::string> build_runners(SeparateTrial& trial, std::uint64_t n);
[[nodiscard]] tl::expected<TaskDurations, std::string> run_runners_at_once(SeparateTrial& trial,
                                                                           std::uint64_t n);

struct SharedTrial {
    RunnerSender sender;
    TextInput sample;
    bool gpu = true;
    std::uint64_t memory_allows = 1;
    std::uint64_t current = 1;
    std::optional<std::uint64_t> single_usage;
    // How long each copy's answer is awaited, counted from when its own wait begins; past it
    // the run fails and every copy is cancelled.
    std::chrono::seconds answer_limit{120};
};

[[nodiscard]] tl::expected<void, std::string> fit_shared_context(SharedTrial& trial,
                                                                 std::uint64_t n);
[[nodiscard]] tl::expected<TaskDurations, std::string> run_shared_context_at_once(
    SharedTrial& trial, std::uint64_t n);

}  // namespace quil::engine
