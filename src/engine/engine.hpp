// The one interface through which every loaded model is served, whatever runs it (ONNX Runtime
// or llama.cpp), and the task input and failure kinds that all engines share.
//
// An engine has one owner at a time: the engine host's map, or a runner pool built from it.
// Dropping it releases its sessions, tokenizer and buffers.
#pragma once

#include "records/json/value.hpp"

#include <atomic>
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

}  // namespace quil::engine
