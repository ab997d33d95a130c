/*
 * Decides which engine kind serves a model and supplies the related names, error text and input
 * limit. The choice narrows in steps: the framework can settle it or rule the model out, then the
 * inference kind is tried, then the task type. Comparisons ignore ASCII case only, and a model
 * that matches nothing yields no kind, for which no_adapter_error builds the message.
 */
#include <algorithm>

#include "base/text.hpp"
#include "engine/engine.hpp"
#include "engine/model_record.hpp"
#include "trace/trace.hpp"

namespace quil::engine {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

}  // namespace

std::string_view engine_kind_name(EngineKind kind) {
    switch (kind) {
        case EngineKind::Seq2SeqGeneration:
            return "seq2seq_generation";
        case EngineKind::Summarization:
            return "summarization";
        case EngineKind::Text2TextGeneration:
            return "text2text_generation";
        case EngineKind::SequenceClassification:
            return "sequence_classification";
        case EngineKind::ZeroShotClassification:
            return "zero_shot_classification";
        case EngineKind::LlamaCpp:
            return "llama_cpp";
    }
    // Reached only by a value outside the enumerators; it keeps the function returning a valid
    // name.
    return "llama_cpp";
}

bool is_gguf(const std::optional<std::string>& format) {
    return format && ascii_lower(*format).find("gguf") != std::string::npos;
}

std::optional<EngineKind> engine_kind_for(std::string_view task_type,
                                          const std::optional<std::string>& inference_framework,
                                          const std::optional<std::string>& inference_kind) {
    // Tested first, so a GGUF framework wins over whatever the inference kind and task type say.
    if (is_gguf(inference_framework)) return EngineKind::LlamaCpp;
    if (inference_framework) {
        // The match is by substring, so "ONNX Runtime" goes on to the steps below, while "pytorch"
        // ends with no engine even when the inference kind is a known one.
        const std::string framework = ascii_lower(trim_text(*inference_framework));
        // A blank framework says nothing, as if it were absent.
        if (!framework.empty() && framework.find("onnx") == std::string::npos &&
            framework.find("transformers") == std::string::npos)
            return std::nullopt;
    }
    // An unlisted kind is not a refusal: "summarization", for instance, is not matched here and
    // leaves the decision to the task type.
    if (inference_kind) {
        const std::string kind = ascii_lower(trim_text(*inference_kind));
        if (kind == "seq2seq_generation") return EngineKind::Seq2SeqGeneration;
        if (kind == "sequence_classification") return EngineKind::SequenceClassification;
        if (kind == "zero_shot_classification") return EngineKind::ZeroShotClassification;
    }
    // Unlike the two fields above, the task type is not trimmed, so " summary" with a leading
    // space matches nothing.
    const std::string task = ascii_lower(task_type);
    if (task == "summary") return EngineKind::Summarization;
    if (task == "text_generation") return EngineKind::Text2TextGeneration;
    if (task == "iab_classify") return EngineKind::SequenceClassification;
    if (task == "classification") return EngineKind::ZeroShotClassification;
    return std::nullopt;
}

std::optional<EngineKind> engine_kind_for(const records::ModelSpec& model) {
    return engine_kind_for(model.task_type, model.inference_framework, model.inference_kind);
}

Error no_adapter_error(const records::ModelSpec& model) {
    const std::string kind =
        model.inference_kind ? "Some(" + quote_text(*model.inference_kind) + ")" : "None";
    return format_error("no_adapter_factory: {} / {}", model.task_type, kind);
}

std::uint64_t max_input_chars(const records::ModelSpec& model) {
    // A stored 0 counts as unset and gives 1024, so the limit returned is never 0.
    if (model.dudo && model.dudo->max_input_chars && *model.dudo->max_input_chars != 0)
        return *model.dudo->max_input_chars;
    return 1024;
}

std::string_view accelerator_name(const records::Accelerator& accelerator) {
    switch (accelerator.kind) {
        case records::Accelerator::Kind::Cuda:
            return "cuda";
        case records::Accelerator::Kind::Directml:
            return "directml";
        case records::Accelerator::Kind::Coreml:
            return "coreml";
        case records::Accelerator::Kind::Cpu:
            return "cpu";
    }
    return "cpu";
}

}  // namespace quil::engine
