// The llama.cpp runner: one thread, named "protected-llama", that owns a chat model and one
// context with room for N sequences, and serves up to N tasks at once. Tasks arrive on the
// runner's request channel (runner_channel.hpp); the thread admits them into free sequence
// slots, advances every admitted task by one shared llama_decode per step (prompt chunks and
// generated tokens of different tasks in one batch), samples each task's next token with the
// task's own sampler chain, and answers each task on its own reply channel as soon as it is done.
// The prompt rules, stop rules and answer cleaning are the direct engine's.
//
// Resize orders rebuild the context for another number of tasks while no task is held: the new
// context is made while the old one still stands; only when that fails is the old one released
// and the new size, then the old size, tried again. Should every creation fail, the runner is
// marked without a context (RunnerPool::usable turns false), tries once more to make one for the
// old size whenever tasks arrive, and answers them "the model has no context" while it cannot.
//
// Thread-safety: only the runner thread touches the model, context, batch and slots.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>

#include "base/error.hpp"
#include "base/sized_thread.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/pool/runner_channel.hpp"

namespace quil::engine {

inline constexpr std::uint32_t k_most_tasks_at_once = 32;

// What a runner starts from. `engine` gives the model, vocabulary, chat template, sampling and
// generation values, runtime table and thread count; its own context and sampler are released
// before the runner starts. `context`, when set, was created for `tasks_at_once` sequences of
// `slot_context_tokens` with `prefill_budget` (create_llama_context); when empty the runner
// creates it.
struct RunnerSetup {
    RunnerSetup() = default;
    RunnerSetup(RunnerSetup&&) noexcept = default;
    RunnerSetup& operator=(RunnerSetup&&) noexcept = default;
    RunnerSetup(const RunnerSetup&) = delete;
    RunnerSetup& operator=(const RunnerSetup&) = delete;
    // Contexts and samplers before the model; the chat template is zeroed.
    ~RunnerSetup();

    LlamaEngine::Parts engine;
    LlamaContext context;
    std::uint32_t tasks_at_once = 1;        // 1..32
    std::uint32_t slot_context_tokens = 0;  // T: one sequence's share of the context
    std::uint32_t prefill_budget = 512;     // most prompt tokens one step decodes
};

struct StartedRunner {
    RunnerSender sender;
    SizedThread thread;
    // True while the runner holds a context (see RunnerPool::usable).
    std::shared_ptr<std::atomic<bool>> has_context;
};

// "llama.cpp could not create a context for the model again": the model's own context is gone
// (released for the runner) and none for the runner could be made.
[[nodiscard]] Error no_context_again_error();

// Checks the batch entry points ("this llama.cpp build has no batch API"), creates the context
// when none was given (no_context_again_error), and starts the thread with a 2 MiB stack
// ("scheduler thread: " and the system's text). The setup is released on failure.
[[nodiscard]] Result<StartedRunner> start_llama_runner(RunnerSetup setup);

// True when the runtime table holds llama_batch_init, llama_batch_free and llama_memory_seq_rm.
[[nodiscard]] bool has_batch_api(const LlamaRuntime& runtime);

}  // namespace quil::engine
