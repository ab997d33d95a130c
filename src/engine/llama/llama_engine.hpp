// The llama.cpp engine: a chat model in a GGUF file, one context of its own and a sampler chain,
// answering one task at a time through the model's chat template and the use case's prompt plan.
//
// load_llama_model opens the first ".gguf" file among the model's files, places no layer on the GPU
// unless asked, and creates the largest context it can, halving from the asked size down to 2048
// tokens when llama.cpp has no room. A run clears the context, decodes the whole prompt in one
// call and samples until the model ends its turn, writes the plan's stop marker or spends its
// token budget.
//
// The sampler chain's state (the repetition window, the random draw) would carry one task's
// tokens into the next task's answer, so a chain that keeps state is built afresh for every run;
// the greedy chain keeps none and is built once.
//
// Thread-safety: an engine is used by one thread at a time; only the cancel flag is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "engine/llama/llama_runtime.hpp"
#include "records/dudo_settings.hpp"
#include "records/model_description.hpp"

namespace quil::engine {

inline constexpr std::uint32_t k_llama_min_context = 2048;
inline constexpr std::uint32_t k_llama_max_context = 32768;

// The chain for the sampling values: penalties (window 64) when repeatPenalty is set, above 0
// and not 1; with a positive temperature top-k (when set and not 0), top-p (when strictly between
// 0 and 1), temperature and a randomly seeded draw; otherwise greedy.
[[nodiscard]] SamplerChain build_sampler_chain(
    const LlamaRuntime& runtime, const llama_vocab* vocab,
    const std::optional<records::DudoSampling>& sampling);

// The context sizes load_llama_model tries: context_tokens clamped to 2048..32768 (2048 when
// absent), then each half rounded up to a multiple of 256, down to 2048.
[[nodiscard]] std::uint32_t first_context_size(std::optional<std::uint32_t> context_tokens);
[[nodiscard]] std::uint32_t next_context_size(std::uint32_t n);

class LlamaEngine final : public Engine {
  public:
    struct Parts {
        std::optional<records::MaxNewTokens> max_new_tokens;
        std::string task_type;
        std::optional<records::DudoSampling> sampling;
        std::string chat_template;
        const llama_vocab* vocab = nullptr;
        SamplerChain sampler;
        LlamaContext context;
        LlamaModel model;
        std::uint64_t threads = 1;
        std::uint64_t file_bytes = 0;
        std::uint32_t context_size = 0;
        const LlamaRuntime* runtime = nullptr;
    };

    explicit LlamaEngine(Parts parts);
    ~LlamaEngine() override;

    [[nodiscard]] EngineResult<json::Value> run(const TextInput& input) override;
    [[nodiscard]] std::optional<std::uint32_t> context_tokens() const override {
        return m.context_size;
    }
    [[nodiscard]] EngineResult<EngineOutput> run_with_usage(const TextInput& input,
                                                            const CancelFlag& cancel) override;
    [[nodiscard]] bool is_llama() const override { return true; }

    [[nodiscard]] const Parts& parts() const { return m; }
    // Hands the model, context and sampler over (to a runner); the engine is empty afterwards.
    [[nodiscard]] Parts take_parts() &&;

  private:
    // Releases the sampler chain, the context, the template text and then the model.
    void release();

    Parts m;
};

// The engine a runner pool takes over; none (the engine dropped) for any other kind of engine.
[[nodiscard]] std::unique_ptr<LlamaEngine> into_llama(EngineBox engine);

// Loads with the process's llama.cpp runtime: the selected folder's, initialised once. Fails with
// "no llama.cpp runtime installed (runtime/llama)" while none was selected.
[[nodiscard]] Result<std::unique_ptr<LlamaEngine>> load_llama_model(const records::ModelSpec& spec,
                                                                    bool use_gpu,
                                                                    std::uint64_t threads);

// The same with a given runtime table (which must outlive the engine) and its folder;
// `compute`, where the context asks for its threads, is the process's own when null.
[[nodiscard]] Result<std::unique_ptr<LlamaEngine>> load_llama_model_with(
    const LlamaRuntime& runtime, const std::filesystem::path& runtime_folder,
    const records::ModelSpec& spec, bool use_gpu, std::uint64_t threads,
    ComputeThreads* compute = nullptr);

// One task on the engine (the body of run and run_with_usage); `cancel` may be null.
[[nodiscard]] EngineResult<EngineOutput> generate_llama(LlamaEngine::Parts& engine,
                                                        const TextInput& input,
                                                        const CancelFlag& cancel);

}  // namespace quil::engine
