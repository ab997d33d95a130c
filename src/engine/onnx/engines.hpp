// The three ONNX engines; load_onnx_bundle (bundle.hpp) is how the rest of the program gets one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/onnx/session.hpp"
#include "engine/tokenizer/bundle.hpp"
#include "engine/tokenizer/tokenizer.hpp"

namespace quil::onnx {

// What a classification engine feeds its single session and reads back: the first output's
// values as floats, in row order.
class TokenClassifier {
  public:
    // Session hands its runtime handles over on a move, so the caller moves one in; afterwards the
    // classifier alone releases it.
    TokenClassifier(Session session, tokenizer::Tokenizer tokenizer);
    // Takes a mutable reference because int64_input_tensor wraps a mutable vector in place,
    // without a copy; the encoded text has to stay put while the session runs.
    [[nodiscard]] Result<std::vector<float>> logits(tokenizer::EncodedText& encoded);
    [[nodiscard]] const tokenizer::Tokenizer& tokenizer() const { return m_tokenizer; }
    [[nodiscard]] bool has_token_type_ids() const { return m_has_token_type_ids; }

  private:
    Session m_session;
    tokenizer::Tokenizer m_tokenizer;
    // Kept as a flag, so asking costs no search of the input names, as Session::has_input would.
    bool m_has_token_type_ids;
};

class SeqClsEngine final : public engine::Engine {
  public:
    SeqClsEngine(TokenClassifier classifier, std::vector<std::string> labels, bool multi_label,
                 std::uint64_t max_input_chars);
    engine::EngineResult<json::Value> run(const engine::TextInput& input) override;
    engine::EngineResult<engine::EngineOutput> run_with_usage(
        const engine::TextInput& input, const engine::CancelFlag& cancel) override;

  private:
    TokenClassifier m_classifier;
    std::vector<std::string> m_labels;
    bool m_multi_label;
    std::uint64_t m_max_input_chars;
};

class ZeroShotEngine final : public engine::Engine {
  public:
    // The two ids and the character limit share one type, so the compiler does not notice swapped
    // arguments; keep the order when calling.
    ZeroShotEngine(TokenClassifier classifier, std::uint64_t entail_id, std::uint64_t contra_id,
                   std::uint64_t max_input_chars);
    engine::EngineResult<json::Value> run(const engine::TextInput& input) override;
    engine::EngineResult<engine::EngineOutput> run_with_usage(
        const engine::TextInput& input, const engine::CancelFlag& cancel) override;

  private:
    TokenClassifier m_classifier;
    std::uint64_t m_entail_id;
    std::uint64_t m_contra_id;
    std::uint64_t m_max_input_chars;
};

// Defaults apply to the fields a caller leaves alone: 8 heads of 64 come to 512 values per
// position. eos_ids has no default entry.
struct Seq2SeqSettings {
    std::vector<std::int64_t> eos_ids;
    std::uint64_t heads = 8;
    std::uint64_t head_dim = 64;
    std::int64_t decoder_start_id = 0;
    std::uint64_t max_new_tokens = 48;
    std::uint64_t max_input_chars = 1024;
    engine::EngineKind kind = engine::EngineKind::Seq2SeqGeneration;
    std::string prefix;
};

class Seq2SeqEngine final : public engine::Engine {
  public:
    Seq2SeqEngine(Session encoder, Session decoder, tokenizer::Tokenizer tokenizer,
                  Seq2SeqSettings settings);
    engine::EngineResult<json::Value> run(const engine::TextInput& input) override;
    engine::EngineResult<engine::EngineOutput> run_with_usage(
        const engine::TextInput& input, const engine::CancelFlag& cancel) override;

  private:
    // Cancellation is reported through `cancelled`, apart from the Result, so that a caller can
    // tell a stopped run from a failed one.
    [[nodiscard]] Result<std::pair<std::vector<std::int64_t>, std::vector<double>>> generate(
        tokenizer::EncodedText& source, const engine::CancelFlag& cancel, bool& cancelled);

    // Each Session registers its own user of the process's compute threads and leases them per
    // run, so the encoder and the decoder compete for cores as separate users.
    Session m_encoder;
    Session m_decoder;
    tokenizer::Tokenizer m_tokenizer;
    Seq2SeqSettings m_settings;
    std::vector<std::pair<std::string, std::string>> m_past_names;
    bool m_has_cache_branch;
};

}  // namespace quil::onnx
