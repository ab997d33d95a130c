// The one interface through which every loaded model is served, whatever runs it (ONNX Runtime
// or llama.cpp), and the task input and failure kinds that all engines share.
//
// An engine has one owner at a time: the engine host's map, or a runner pool built from it.
// Dropping it releases its sessions, tokenizer and buffers.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "records/json/value.hpp"
#include "records/model_description.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quil::engine {

// The task input as every engine reads it. Copies, not views: an input outlives no task, and
// copies keep the engines free of lifetime rules on the caller's JSON.
struct TextInput {
    std::optional<std::uint64_t> top_k;
    std::vector<std::string> categories;
    std::string text;
    std::string usecase;
    bool multi_label = false;
};

// Reads a task's input JSON; never fails (unusable members take their defaults).
[[nodiscard]] TextInput parse_text_input(const json::Value& input);

enum class EngineErrorKind {
    ModelNotReady,
    CategoriesRequired,
    InferenceFailed,
    OutOfMemory,
    InputTooLarge,
    Cancelled,
};

struct EngineError {
    std::string message;
    EngineErrorKind kind = EngineErrorKind::InferenceFailed;
};

template <class T>
using EngineResult = tl::expected<T, EngineError>;

// True when a failure's text names memory exhaustion: "out of memory", "bad_alloc" or "failed to
// allocate", in any ASCII letter case.
[[nodiscard]] bool is_out_of_memory(std::string_view text);
// An inference failure as the engines report it: OutOfMemory when the whole chain names memory
// exhaustion, else InferenceFailed; the message is the chain's first 200 characters.
[[nodiscard]] EngineError engine_error_from(const Error& error);
// The same for a failure known only by its text.
[[nodiscard]] EngineError engine_error_from_text(std::string_view text);

// A run's answer with the token counts the engine knows.
struct EngineOutput {
    json::Value output;
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
};

// Shared between a task's owner and the engine running it; set to ask the run to stop at its
// next checkpoint.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

enum class EngineKind {
    Seq2SeqGeneration,
    Summarization,
    Text2TextGeneration,
    SequenceClassification,
    ZeroShotClassification,
    LlamaCpp,
};

// "seq2seq_generation", "summarization", "text2text_generation", "sequence_classification",
// "zero_shot_classification", "llama_cpp".
[[nodiscard]] std::string_view engine_kind_name(EngineKind kind);

// True when the text is present and holds "gguf" in any ASCII letter case.
[[nodiscard]] bool is_gguf(const std::optional<std::string>& format);
// The engine for a model: GGUF files go to llama.cpp; another framework must name ONNX or
// transformers; then the inference kind, then the task type decide. None when nothing serves it.
[[nodiscard]] std::optional<EngineKind> engine_kind_for(
    std::string_view task_type, const std::optional<std::string>& inference_framework,
    const std::optional<std::string>& inference_kind);
[[nodiscard]] std::optional<EngineKind> engine_kind_for(const records::ModelSpec& model);
// "no_adapter_factory: TASK_TYPE / None" or ".. / Some(\"kind\")".
[[nodiscard]] Error no_adapter_error(const records::ModelSpec& model);
// The number of characters of a task's text the ONNX engines tokenise: the model's
// dudo.maxInputChars when set and not 0, else 1024.
[[nodiscard]] std::uint64_t max_input_chars(const records::ModelSpec& model);

class Engine {
  public:
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    virtual ~Engine() = default;

    // The task run without a cancel flag.
    [[nodiscard]] virtual EngineResult<json::Value> run(const TextInput& input) = 0;
    // The context size of a loaded llama.cpp context; none for the ONNX engines.
    [[nodiscard]] virtual std::optional<std::uint32_t> context_tokens() const { return std::nullopt; }
    // The same run with token counts; `cancel` may be null.
    [[nodiscard]] virtual EngineResult<EngineOutput> run_with_usage(const TextInput& input,
                                                                    const CancelFlag& cancel) = 0;
    // True for the llama.cpp engine, which a runner pool takes over whole (see into_llama in
    // llama/llama_engine.hpp).
    [[nodiscard]] virtual bool is_llama() const { return false; }
};

using EngineBox = std::unique_ptr<Engine>;

// What a freshly loaded engine answered to its sample input: the last output and the fastest of
// the timed runs.
struct SampleRun {
    json::Value output;
    std::chrono::nanoseconds fastest{0};
};

// Runs the sample once to warm up ("sample run 1 (warm-up)"), then max(runs, 1) timed runs
// ("sample run 2", ...), each a timed trace step when the process keeps a trace. The first
// failing run ends it with that run's error. The runs are timed on the trace clock, or on
// `clock` when one is given.
[[nodiscard]] EngineResult<SampleRun> run_sample(Engine& engine, const TextInput& input,
                                                 std::uint64_t runs);
[[nodiscard]] EngineResult<SampleRun> run_sample(Engine& engine, const TextInput& input,
                                                 std::uint64_t runs, const Clock& clock);
// A failed sample as an error value: the engine failure's message, unchanged.
[[nodiscard]] Error sample_run_error(const EngineError& error);

}  // namespace quil::engine
