/*
 * Opens a model folder as a ready ONNX engine of the requested kind. load_onnx_bundle checks the
 * listed file names, gathers its arguments in a Bundle and hands that to one of three loaders.
 * Each loader reads config.json first, opens its sessions and tokenizer, and moves them into the
 * engine it returns. The two classification loaders settle their labels before opening a session,
 * so an unusable config fails before the costly work.
 */
#include "engine/onnx/bundle.hpp"

#include "base/text.hpp"
#include "engine/core/model_files.hpp"
#include "engine/onnx/engines.hpp"
#include "engine/tokenizer/bundle.hpp"

namespace quil::onnx {
namespace {

using engine::EngineBox;
using engine::EngineKind;

// Borrows the spec and the accelerator, so it must not outlive the load_onnx_bundle call that
// builds it.
struct Bundle {
    const records::ModelSpec& spec;
    std::string folder;
    const records::Accelerator& accelerator;
    std::uint64_t threads;
};

// Whatever keeps the file from being read, the caller gets this one message.
Result<json::Value> read_config(const Bundle& b) {
    auto config = tokenizer::read_json_file(b.folder + "/config.json");
    if (!config) return fail(error_from_static("config.json missing"));
    return std::move(*config);
}

// `name` is a base name such as "encoder_model"; pick_onnx_file settles the actual path from the
// spec's file list and its quantized flag.
Result<Session> open_model(const Bundle& b, std::string_view name) {
    QUIL_TRY(std::string path, tokenizer::pick_onnx_file(b.folder, b.spec.files, name,
                                                         b.spec.quantized));
    return build_session(path, b.accelerator, b.threads);
}

// A JSON integer from 0 up; anything else counts as absent.
std::optional<std::uint64_t> whole_number(const json::Value& record, std::string_view key) {
    const json::Value* v = record.get(key);
    return v != nullptr && v->is_u64() ? v->as_u64() : std::nullopt;
}

// Used for token ids. A missing key or a value of another type counts as absent, so callers can
// chain fallbacks with value_or.
std::optional<std::int64_t> signed_number(const json::Value& record, std::string_view key) {
    const json::Value* v = record.get(key);
    return v != nullptr && v->is_i64() ? v->as_i64() : std::nullopt;
}

Result<EngineBox> load_seqcls(const Bundle& b) {
    QUIL_TRY(json::Value config, read_config(b));
    const json::Value* id2label = config.get("id2label");
    if (id2label == nullptr || !id2label->is_object() || id2label->as_object()->empty())
        return fail(error_from_static("config.json has no id2label"));
    // The number of entries sets the number of labels, and position i in `labels` names logit i,
    // so the keys are looked up as "0", "1" and so on, not taken in the object's order.
    const std::size_t n = id2label->as_object()->size();
    QUIL_TRY(Session session, open_model(b, "model"));
    QUIL_TRY(tokenizer::Tokenizer tok, tokenizer::load_tokenizer(b.folder));
    std::vector<std::string> labels;
    labels.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const json::Value* name = id2label->get(std::to_string(i));
        // An index without a string name still needs its slot, or later labels would shift onto
        // the wrong logits; index 1 would become "LABEL_1".
        labels.push_back(name != nullptr && name->is_string() ? *name->as_string()
                                                              : "LABEL_" + std::to_string(i));
    }
    // Only this exact value makes the engine score each label on its own; without it the scores
    // share a total of 1.
    const json::Value* problem = config.get("problem_type");
    const bool multi = problem != nullptr && problem->is_string() &&
                       *problem->as_string() == "multi_label_classification";
    return std::make_unique<SeqClsEngine>(TokenClassifier(std::move(session), std::move(tok)),
                                          std::move(labels), multi,
                                          engine::max_input_chars(b.spec));
}

Result<EngineBox> load_zeroshot(const Bundle& b) {
    QUIL_TRY(json::Value config, read_config(b));
    // The entailment index is required because every zero-shot score rests on it. A missing
    // contradiction index falls back to 0.
    const auto entail = tokenizer::label_index(config, "entail");
    if (!entail) return fail(error_from_static("config.json label2id has no entailment label"));
    const std::uint64_t contra = tokenizer::label_index(config, "contra").value_or(0);
    QUIL_TRY(Session session, open_model(b, "model"));
    QUIL_TRY(tokenizer::Tokenizer tok, tokenizer::load_tokenizer(b.folder));
    return std::make_unique<ZeroShotEngine>(TokenClassifier(std::move(session), std::move(tok)),
                                            *entail, contra, engine::max_input_chars(b.spec));
}

Result<EngineBox> load_seq2seq(const Bundle& b, EngineKind kind) {
    QUIL_TRY(json::Value config, read_config(b));
    // This file is optional: an empty object stands in for it, so each lookup in `gen` finds
    // nothing and falls through to config.json or a default.
    const json::Value gen =
        tokenizer::read_json_file(b.folder + "/generation_config.json").value_or(json::Object());
    QUIL_TRY(Session encoder, open_model(b, "encoder_model"));
    // The merged decoder is preferred, as it can serve both the first step and the cached ones. If
    // neither file is found, the error reported is that of the plain decoder.
    auto decoder_path =
        tokenizer::pick_onnx_file(b.folder, b.spec.files, "decoder_model_merged", b.spec.quantized);
    if (!decoder_path)
        decoder_path =
            tokenizer::pick_onnx_file(b.folder, b.spec.files, "decoder_model", b.spec.quantized);
    if (!decoder_path) return fail(std::move(decoder_path).error());
    QUIL_TRY(Session decoder, build_session(*decoder_path, b.accelerator, b.threads));

    Seq2SeqSettings s;
    s.kind = kind;
    // The head count and head size give the shape of the empty cache tensor fed to the decoder, so
    // they have to agree with the exported model.
    s.heads = whole_number(config, "num_heads")
                  .value_or(whole_number(config, "decoder_attention_heads").value_or(8));
    if (const auto d_kv = whole_number(config, "d_kv")) {
        s.head_dim = *d_kv;
    } else {
        // The head size is the model width shared out among the heads; with no heads it has no
        // meaning.
        if (s.heads == 0)
            return fail(error_from_static(
                "config.json gives 0 attention heads and no d_kv: the head size is unknown"));
        // An integer division: a width of 512 over 8 heads gives 64.
        s.head_dim = whole_number(config, "d_model").value_or(512) / s.heads;
    }
    s.decoder_start_id = signed_number(gen, "decoder_start_token_id")
                             .value_or(signed_number(config, "decoder_start_token_id").value_or(0));
    // Generation stops at any of these ids. generation_config.json wins over config.json, and id 1
    // is used when neither gives one.
    s.eos_ids = tokenizer::json_integer_list(gen.get("eos_token_id"));
    if (s.eos_ids.empty()) s.eos_ids = tokenizer::json_integer_list(config.get("eos_token_id"));
    if (s.eos_ids.empty()) s.eos_ids = {1};
    // Summarization and text-to-text have fixed budgets; only the remaining kind takes
    // max_new_tokens from generation_config.json.
    switch (kind) {
        case EngineKind::Summarization:
            s.max_new_tokens = 64;
            break;
        case EngineKind::Text2TextGeneration:
            s.max_new_tokens = 128;
            break;
        default:
            s.max_new_tokens = whole_number(gen, "max_new_tokens").value_or(48);
            break;
    }
    if (const json::Value* prefix = config.get("prefix"); prefix && prefix->is_string())
        s.prefix = *prefix->as_string();
    // The summarization prefix is added after the general one, so a model that sets both gets them
    // joined in that order.
    if (kind == EngineKind::Summarization) {
        const json::Value* params = config.get("task_specific_params");
        const json::Value* summary = params != nullptr ? params->get("summarization") : nullptr;
        const json::Value* prefix = summary != nullptr ? summary->get("prefix") : nullptr;
        if (prefix != nullptr && prefix->is_string()) s.prefix += *prefix->as_string();
    }
    QUIL_TRY(tokenizer::Tokenizer tok, tokenizer::load_tokenizer(b.folder));
    s.max_input_chars = engine::max_input_chars(b.spec);
    return std::make_unique<Seq2SeqEngine>(std::move(encoder), std::move(decoder), std::move(tok),
                                           std::move(s));
}

}  // namespace

Result<EngineBox> load_onnx_bundle(const records::ModelSpec& spec, EngineKind kind,
                                   const records::Accelerator& accelerator,
                                   std::uint64_t threads) {
    // Names come from the registry: none may point outside the folder, whichever is chosen.
    for (const std::string& name : spec.files) QUIL_TRY_VOID(engine::check_model_file_name(spec.dir, name));
    // Built only after the names have passed, so no loader runs with an unchecked one.
    const Bundle b{spec, spec.dir.string(), accelerator, threads};
    switch (kind) {
        case EngineKind::SequenceClassification:
            return load_seqcls(b);
        case EngineKind::ZeroShotClassification:
            return load_zeroshot(b);
        case EngineKind::Seq2SeqGeneration:
        case EngineKind::Summarization:
        case EngineKind::Text2TextGeneration:
            return load_seq2seq(b, kind);
        // Listed rather than covered by a default label, so a compiler that checks enum switches
        // can point out a kind added later.
        case EngineKind::LlamaCpp:
            break;
    }
    return fail(error_from_static("a llama.cpp model is not an ONNX bundle"));
}

}  // namespace quil::onnx
