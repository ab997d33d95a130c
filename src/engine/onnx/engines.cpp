/*
 * Runs the three kinds of ONNX engine: truncated text is encoded to ids, put through the model,
 * and turned into label scores or generated text. Both classifiers go through TokenClassifier,
 * which returns the raw logits of one model call. The sequence-to-sequence engine encodes the
 * source once and then picks one token per decoder call, carrying the decoder's cache from step to
 * step when the model supports it. Each `run` is `run_with_usage` without a cancel flag and
 * without the token counts. Errors from the lower layers become EngineErrors at the run_with_usage
 * level.
 */
#include "engine/onnx/engines.hpp"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "engine/tokenizer/bundle.hpp"

namespace quil::onnx {

using engine::EngineError;
using engine::EngineErrorKind;
using engine::EngineOutput;
using engine::EngineResult;

namespace {

constexpr double k_negative_infinity = -std::numeric_limits<double>::infinity();
// The order matters: token_type_ids comes last, so a model without that input is served by the
// first two entries.
constexpr std::array<const char*, 3> k_token_inputs = {"input_ids", "attention_mask",
                                                       "token_type_ids"};

tl::unexpected<EngineError> engine_failure(const Error& error) {
    return tl::unexpected(engine::engine_error_from(error));
}

tl::unexpected<EngineError> cancelled() {
    return tl::unexpected(EngineError{"cancelled", EngineErrorKind::Cancelled});
}

// A null flag means the run cannot be cancelled, as with `run`. Relaxed order is enough because
// the flag announces no other data.
bool is_set(const engine::CancelFlag& cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Softmax in row order: the largest value (NaN skipped) is taken out before exponentiating.
std::vector<double> softmax(const std::vector<double>& values) {
    // With the largest value taken out, no exponent is above 0 and exp cannot overflow: 1000 and
    // 1001 become exp(-1) and 1, giving about 0.27 and 0.73. A NaN is skipped here but still
    // reaches the sum, which makes every result NaN.
    double m = k_negative_infinity;
    for (const double x : values)
        if (!std::isnan(x) && x > m) m = x;
    std::vector<double> out(values.size());
    double sum = -0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = std::exp(values[i] - m);
        sum += out[i];
    }
    for (double& e : out) e /= sum;
    return out;
}

// Task texts and generated ids are not left behind in freed memory.
void wipe(std::string& text) {
    // explicit_bzero is used because a plain memset just before the memory is freed may be
    // optimised away.
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    text.clear();
    text.shrink_to_fit();
}
// Unlike the string version this keeps the allocation, but the vector is empty afterwards, so any
// count has to be taken first.
void wipe(std::vector<std::int64_t>& ids) {
    if (!ids.empty()) ::explicit_bzero(ids.data(), ids.size() * sizeof(std::int64_t));
    ids.clear();
}

}  // namespace

// The last initialiser asks m_session, not the parameter, which has been moved from by then;
// m_session must therefore be declared before m_has_token_type_ids.
TokenClassifier::TokenClassifier(Session session, tokenizer::Tokenizer tokenizer)
    : m_session(std::move(session)),
      m_tokenizer(std::move(tokenizer)),
      m_has_token_type_ids(m_session.has_input("token_type_ids")) {}

// Runs the model once and returns the first output's values as one flat list. The result is a
// copy, because the output tensors are released when this returns.
Result<std::vector<float>> TokenClassifier::logits(tokenizer::EncodedText& encoded) {
    if (m_session.output_names().empty())
        return fail(error_from_static("the model has no outputs"));
    QUIL_TRY(ValuePtr ids, int64_input_tensor(encoded.input_ids));
    QUIL_TRY(ValuePtr mask, int64_input_tensor(encoded.attention_mask));
    ValuePtr types;
    if (m_has_token_type_ids) {
        QUIL_TRY(types, int64_input_tensor(encoded.token_type_ids));
    }
    // Without token_type_ids the third pointer is null, and `count` keeps it out of the call.
    const std::array<const OrtValue*, 3> inputs = {ids.get(), mask.get(), types.get()};
    const std::size_t count = m_has_token_type_ids ? 3 : 2;
    const std::array<const char*, 1> outputs = {m_session.output_names().front().c_str()};
    QUIL_TRY(std::vector<ValuePtr> out,
             m_session.run(std::span(k_token_inputs.data(), count),
                           std::span(inputs.data(), count), outputs));
    QUIL_TRY(FloatView view, read_floats(m_session.api(), out.front().get(),
                                         m_session.output_names().front()));
    return std::vector<float>(view.values.begin(), view.values.end());
}

// ---- sequence classification --------------------------------------------------------------

SeqClsEngine::SeqClsEngine(TokenClassifier classifier, std::vector<std::string> labels,
                           bool multi_label, std::uint64_t max_input_chars)
    : m_classifier(std::move(classifier)),
      m_labels(std::move(labels)),
      m_multi_label(multi_label),
      m_max_input_chars(max_input_chars) {}

EngineResult<json::Value> SeqClsEngine::run(const engine::TextInput& input) {
    auto out = run_with_usage(input, nullptr);
    if (!out) return tl::unexpected(std::move(out).error());
    return std::move(out->output);
}

// The cancel flag is left unnamed and unread: there is a single model call and no later step at
// which to stop.
EngineResult<EngineOutput> SeqClsEngine::run_with_usage(const engine::TextInput& input,
                                                        const engine::CancelFlag&) {
    const std::string_view text = tokenizer::truncate_input(input.text, m_max_input_chars);
    auto encoded = tokenizer::encode_text(m_classifier.tokenizer(), text);
    if (!encoded) return engine_failure(encoded.error());
    const std::uint64_t input_tokens = encoded->input_ids.size();
    auto logits = m_classifier.logits(*encoded);
    if (!logits) return engine_failure(logits.error());
    // Neither list may be read past its end, so with 3 logits and 2 labels only the first 2 logits
    // are scored.
    const std::size_t n = std::min(logits->size(), m_labels.size());
    std::vector<double> values(logits->begin(), logits->begin() + static_cast<std::ptrdiff_t>(n));
    if (m_multi_label) {
        // The sigmoid scores each label independently, so the scores need not add up to 1; a logit
        // of 0 gives 0.5.
        for (double& x : values) x = 1.0 / (1.0 + std::exp(-x));
    } else {
        values = softmax(values);
    }
    std::vector<std::pair<std::string, double>> pairs;
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(m_labels[i], values[i]);
    // Without a top_k up to 50 labels are returned, and never more than the model has.
    const std::uint64_t limit = input.top_k.value_or(50);
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(m_labels.size(), limit));
    return EngineOutput{tokenizer::label_scores(std::move(pairs), k), input_tokens, std::nullopt};
}

// ---- zero-shot classification ---------------------------------------------------------------

ZeroShotEngine::ZeroShotEngine(TokenClassifier classifier, std::uint64_t entail_id,
                               std::uint64_t contra_id, std::uint64_t max_input_chars)
    : m_classifier(std::move(classifier)),
      m_entail_id(entail_id),
      m_contra_id(contra_id),
      m_max_input_chars(max_input_chars) {}

EngineResult<json::Value> ZeroShotEngine::run(const engine::TextInput& input) {
    auto out = run_with_usage(input, nullptr);
    if (!out) return tl::unexpected(std::move(out).error());
    return std::move(out->output);
}

// Treats each category as a claim about the text and makes one model call per category, so the
// time grows with their number. The entailment logit tells how well the claim follows from the
// text.
EngineResult<EngineOutput> ZeroShotEngine::run_with_usage(const engine::TextInput& input,
                                                          const engine::CancelFlag& cancel) {
    if (input.categories.empty())
        return tl::unexpected(
            EngineError{"categories are required", EngineErrorKind::CategoriesRequired});
    const std::string_view text = tokenizer::truncate_input(input.text, m_max_input_chars);
    std::vector<double> entail_logits;
    std::vector<double> entail_probs;
    std::uint64_t input_tokens = 0;
    for (const std::string& category : input.categories) {
        // Checked before each category, so a cancel takes effect once the current model call has
        // finished.
        if (is_set(cancel)) return cancelled();
        // The category is put into a sentence as the second half of the pair: "sports" becomes
        // "This example is sports."
        const std::string hypothesis = "This example is " + category + ".";
        auto encoded = tokenizer::encode_text(m_classifier.tokenizer(), text, hypothesis);
        if (!encoded) return engine_failure(encoded.error());
        auto logits = m_classifier.logits(*encoded);
        if (!logits) return engine_failure(logits.error());
        // A label index beyond the model's outputs reads as 0.0 instead of running off the end.
        const auto at = [&](std::uint64_t i) {
            return i < logits->size() ? static_cast<double>((*logits)[i]) : 0.0;
        };
        const double e = at(m_entail_id);
        const double c = at(m_contra_id);
        entail_logits.push_back(e);
        // From here to the push, a softmax over just entailment and contradiction, with the larger
        // taken out first and NaN left out of that maximum. For e = 2 and c = 0: m = 2, ee = 1,
        // and 1 / (0.135 + 1) gives 0.88.
        const double c_or = std::isnan(c) ? k_negative_infinity : c;
        double m = std::max(k_negative_infinity, c_or);
        if (!std::isnan(e)) m = std::max(e, m);
        const double ee = std::exp(e - m);
        entail_probs.push_back(ee / (std::exp(c - m) + ee));
        // The text is encoded anew for each category, so its tokens count once per category.
        input_tokens += encoded->input_ids.size();
    }
    // With multi_label each category is weighed against its own contradiction and several can
    // score high. Otherwise the entailment logits compete: 2 and 0 give 0.88 and 0.12, adding up
    // to 1.
    const std::vector<double> scores = input.multi_label ? entail_probs : softmax(entail_logits);
    std::vector<std::pair<std::string, double>> pairs;
    pairs.reserve(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i)
        pairs.emplace_back(input.categories[i], scores[i]);
    // All categories are returned; top_k plays no part here.
    return EngineOutput{tokenizer::label_scores(std::move(pairs), input.categories.size()),
                        input_tokens, std::nullopt};
}

// ---- sequence-to-sequence generation --------------------------------------------------------

Seq2SeqEngine::Seq2SeqEngine(Session encoder, Session decoder, tokenizer::Tokenizer tokenizer,
                             Seq2SeqSettings settings)
    : m_encoder(std::move(encoder)),
      m_decoder(std::move(decoder)),
      m_tokenizer(std::move(tokenizer)),
      m_settings(std::move(settings)),
      m_past_names(tokenizer::past_present_pairs(m_decoder.input_names())),
      m_has_cache_branch(m_decoder.has_input("use_cache_branch")) {}

EngineResult<json::Value> Seq2SeqEngine::run(const engine::TextInput& input) {
    auto out = run_with_usage(input, nullptr);
    if (!out) return tl::unexpected(std::move(out).error());
    return std::move(out->output);
}

// Greedy decoding: each step takes the single most likely token and feeds it back. Returns the new
// ids, without the start and end tokens, and one probability for each. A cancel is not an error
// here: it sets `was_cancelled` and returns the ids so far, which lets the caller wipe them.
Result<std::pair<std::vector<std::int64_t>, std::vector<double>>> Seq2SeqEngine::generate(
    tokenizer::EncodedText& source, const engine::CancelFlag& cancel, bool& was_cancelled) {
    const OrtApi& api = m_encoder.api();
    std::vector<std::int64_t> out_ids;
    std::vector<double> probabilities;
    // Moves both vectors out, so it may be called only once, as the function returns.
    const auto result = [&] { return std::make_pair(std::move(out_ids), std::move(probabilities)); };

    if (!m_encoder.has_output("last_hidden_state"))
        return fail(error_from_static("encoder has no last_hidden_state output"));
    QUIL_TRY(ValuePtr ids, int64_input_tensor(source.input_ids));
    QUIL_TRY(ValuePtr mask, int64_input_tensor(source.attention_mask));
    const std::array<const char*, 2> enc_names = {"input_ids", "attention_mask"};
    const std::array<const OrtValue*, 2> enc_inputs = {ids.get(), mask.get()};
    const std::array<const char*, 1> enc_outputs = {"last_hidden_state"};
    QUIL_TRY(std::vector<ValuePtr> encoded, m_encoder.run(enc_names, enc_inputs, enc_outputs));
    ValuePtr hidden = std::move(encoded.front());

    std::vector<std::int64_t> generated = {m_settings.decoder_start_id};
    // The cache before the first token: batch 1, the heads, a sequence length of 0 and the head
    // size, for example {1, 8, 0, 64}. It holds no elements, and one tensor stands in for every
    // entry.
    const std::array<std::int64_t, 4> empty_shape = {
        1, static_cast<std::int64_t>(m_settings.heads), 0,
        static_cast<std::int64_t>(m_settings.head_dim)};
    QUIL_TRY(ValuePtr empty_past, float_tensor({}, empty_shape));
    // Owns the cache tensors between steps, keyed by the decoder's input name. Each step passes
    // bare pointers into it, so entries are replaced only after the decoder has run.
    std::map<std::string, ValuePtr, std::less<>> stored;

    // Outputs asked of the decoder: the logits, then each cache entry's present value that the
    // decoder has (its position in `outputs` is kept per entry).
    std::vector<const char*> output_names = {"logits"};
    std::vector<std::optional<std::size_t>> present_at(m_past_names.size());
    if (m_has_cache_branch) {
        for (std::size_t i = 0; i < m_past_names.size(); ++i) {
            if (!m_decoder.has_output(m_past_names[i].second)) continue;
            // Taken before the push, so it is the index of the name about to be added; the first
            // entry gets 1, as the logits hold 0.
            present_at[i] = output_names.size();
            output_names.push_back(m_past_names[i].second.c_str());
        }
    }

    // Reaching max_new_tokens without an end token is a normal finish, not an error.
    for (std::uint64_t step = 0; step < m_settings.max_new_tokens; ++step) {
        if (is_set(cancel)) {
            was_cancelled = true;
            return result();
        }
        // With a cache the earlier tokens are already in the stored keys and values, so only the
        // newest is sent. Without one the whole sequence is run again at each step.
        std::vector<std::int64_t> step_ids =
            m_has_cache_branch ? std::vector<std::int64_t>{generated.back()} : generated;
        QUIL_TRY(ValuePtr step_ids_value, int64_input_tensor(step_ids));
        QUIL_TRY(ValuePtr step_mask, int64_input_tensor(source.attention_mask));
        std::vector<const char*> names = {"input_ids", "encoder_attention_mask",
                                          "encoder_hidden_states"};
        std::vector<const OrtValue*> values = {step_ids_value.get(), step_mask.get(), hidden.get()};
        // Step 0 has nothing cached yet, so the decoder is told to compute everything from the
        // encoder's hidden states.
        bool use_cache = step > 0;
        ValuePtr cache_flag;
        if (m_has_cache_branch) {
            QUIL_TRY(cache_flag, bool_tensor(use_cache));
            names.push_back("use_cache_branch");
            values.push_back(cache_flag.get());
            // Every past input has to be given a value at every step, even when the flag is false;
            // the empty tensor fills in at step 0 and for entries never stored.
            for (const auto& [past, present] : m_past_names) {
                names.push_back(past.c_str());
                const auto found = stored.find(past);
                values.push_back(step > 0 && found != stored.end() ? found->second.get()
                                                                   : empty_past.get());
            }
        }
        QUIL_TRY(std::vector<ValuePtr> outputs, m_decoder.run(names, values, output_names));
        QUIL_TRY(FloatView logits, read_floats(api, outputs.front().get(), "logits"));
        if (logits.shape.empty()) return fail(error_from_static("logits shape"));
        const std::int64_t width = logits.shape.back();
        // Guards the subtraction below, which would wrap around if there were fewer values than
        // one row.
        if (width <= 0 || logits.values.size() < static_cast<std::uint64_t>(width))
            return fail(format_error("logits hold no row of {} values", width));
        // The logits hold one row per input token, and the last one predicts the next token: 3
        // rows of 100 values are read from offset 200.
        const std::span<const float> row =
            logits.values.subspan(logits.values.size() - static_cast<std::size_t>(width));
        // The strict comparison gives a tie to the lowest id and passes over NaN.
        std::size_t token = 0;
        double best = k_negative_infinity;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (static_cast<double>(row[i]) > best) {
                best = row[i];
                token = i;
            }
        }
        // The softmax probability of the chosen token alone. Its own term is exp(0) = 1, so the
        // probability is 1 / sum: logits 2 and 0 give 1 / 1.135, about 0.88.
        double sum = 0.0;
        for (const float x : row) sum += std::exp(static_cast<double>(x) - best);
        const auto id = static_cast<std::int64_t>(token);
        const bool is_end = std::find(m_settings.eos_ids.begin(), m_settings.eos_ids.end(), id) !=
                            m_settings.eos_ids.end();
        // Probabilities are kept only up to the first end token, which is where the score stops.
        if (!is_end) probabilities.push_back(1.0 / sum);
        if (m_has_cache_branch) {
            for (std::size_t i = 0; i < m_past_names.size(); ++i) {
                const std::string& past = m_past_names[i].first;
                // The cross-attention keys and values of step 0 serve every later step.
                if (!present_at[i] || (step > 0 && past.find(".encoder.") != std::string::npos))
                    continue;
                // The tensor is moved out of `outputs`, which is dropped at the end of the step.
                // Self-attention entries are replaced every step, since they grow with the
                // sequence.
                stored.insert_or_assign(past, std::move(outputs[*present_at[i]]));
            }
        }
        // Leaves before the end token is added, so it reaches neither the text nor the output
        // count.
        if (is_end) break;
        generated.push_back(id);
        out_ids.push_back(id);
    }
    wipe(generated);
    return result();
}

// Adds the prefix, encodes, generates and decodes. The intermediate text and ids are wiped as soon
// as the next stage has used them, ahead of the error checks, so failed runs wipe them too.
EngineResult<EngineOutput> Seq2SeqEngine::run_with_usage(const engine::TextInput& input,
                                                         const engine::CancelFlag& cancel) {
    std::string source = m_settings.prefix;
    // The limit applies to the task's text alone; the prefix comes on top of it.
    source += tokenizer::truncate_input(input.text, m_settings.max_input_chars);
    auto encoded = tokenizer::encode_text(m_tokenizer, source);
    wipe(source);
    if (!encoded) return engine_failure(encoded.error());
    const std::uint64_t input_tokens = encoded->input_ids.size();
    bool was_cancelled = false;
    auto generated = generate(*encoded, cancel, was_cancelled);
    wipe(encoded->input_ids);
    if (!generated) return engine_failure(generated.error());
    if (was_cancelled) {
        wipe(generated->first);
        return cancelled();
    }
    auto& [ids, probabilities] = *generated;
    // Counted now because wipe empties the vector.
    const std::uint64_t output_tokens = ids.size();
    auto text = tokenizer::decode_ids(m_tokenizer, ids);
    wipe(ids);
    if (!text) return engine_failure(text.error());
    json::Object answer;
    answer.insert("text", json::Value(std::move(*text)));
    if (m_settings.kind == engine::EngineKind::Seq2SeqGeneration) {
        // The score when no token came before the end token, where there is no probability to
        // average.
        double score = 0.5;
        if (!probabilities.empty()) {
            double total = 0.0;
            // Summing logarithms gives the geometric mean, which does not shrink with length as a
            // plain product would: 0.9 and 0.4 score 0.6. The floor of 1e-9 keeps the logarithm
            // finite for a probability of 0.
            for (const double p : probabilities) total += std::log(std::max(p, 1e-9));
            score = std::exp(total / static_cast<double>(probabilities.size()));
        }
        answer.insert("score", json::Value::from_f64(score));
    }
    return EngineOutput{json::Value(std::move(answer)), input_tokens, output_tokens};
}

}  // namespace quil::onnx
