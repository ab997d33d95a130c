// How the protected area turns a loaded model into a runner pool. The area is given the builder
// at start, so tests can hand in their own; the service's is `runner_pool_builder()`
// (build_runner_pool on this machine, the start-up test's elapsed time counted from the call).
//
// Thread-safety: the builder runs on the protected-area thread.
#pragma once

#include <cstdint>
#include <functional>
#include <tl/expected.hpp>

#include "engine/engine.hpp"
#include "engine/model_record.hpp"
#include "engine/pool/pool_builder.hpp"
#include "engine/pool/runner_pool.hpp"
#include "records/json/value.hpp"

namespace quil::protected_area {

using engine::BuiltPool;
using engine::PoolAnswer;
using engine::PoolBuildFailure;
using engine::PoolSizing;
using engine::request_runner;
using engine::RunnerPool;
using engine::SlowdownPoint;
using engine::StartupTestOutcome;
using engine::TestStep;
using PoolHandle = engine::RunnerPoolHandle;

// Takes the engine whatever happens. `threads` is the host's threads per task.
using PoolBuilder = std::function<tl::expected<BuiltPool, PoolBuildFailure>(
    engine::EngineBox engine, const engine::ModelRecord& record, const json::Value& sample,
    const PoolSizing& sizing, std::uint64_t threads)>;

// The builder of the service: build_runner_pool with the real machine.
[[nodiscard]] PoolBuilder runner_pool_builder();

}  // namespace quil::protected_area
