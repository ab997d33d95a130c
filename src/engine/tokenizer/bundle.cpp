/*
 * Loads a tokenizer from a bundle folder and provides the conversions around a model run: text to
 * input arrays, ids back to text, and raw scores to a JSON object. Loading requires
 * tokenizer.json, while the two configuration files beside it only adjust the truncation length
 * and may be absent or malformed. Encoding and decoding work on the loaded tokenizer and wrap its
 * failures in a message naming the stage. The other helpers read labels and integers from
 * configuration JSON, choose a model file and pair cache inputs with outputs. No state is kept
 * between calls.
 */
#include "engine/tokenizer/bundle.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "base/file_io.hpp"
#include "engine/tokenizer/tokenizer_json.hpp"
#include "records/json/reader.hpp"

namespace quil::tokenizer {
namespace {

// tokenizer.json files of large vocabularies run to tens of megabytes; a file beyond this is not
// one.
constexpr std::uint64_t k_max_tokenizer_bytes = 1ull << 30;
// config.json, tokenizer_config.json, generation_config.json: small files.
constexpr std::uint64_t k_max_config_bytes = 64ull << 20;
// Used when the tokenizer configuration gives no usable length, and then also the ceiling for the
// value from config.json.
constexpr std::size_t k_default_max_length = 512;
constexpr std::size_t k_default_input_chars = 1024;

// Compares whole path segments, so "onnx/../x.onnx" is caught but "onnx/a..b.onnx" is not. Only
// '/' separates segments.
bool has_parent_step(std::string_view name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
        if (name.substr(start, end - start) == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

}  // namespace

Error tokenizer_load_error(const Error& cause) {
    return format_error("cannot load tokenizer.json: {}", cause.chain_text());
}
Error tokenize_error(const Error& cause) {
    return format_error("tokenize: {}", cause.chain_text());
}
Error decode_error(const Error& cause) {
    return format_error("decode: {}", cause.chain_text());
}

// `model_max_length` replaces the default, whereas `max_position_embeddings` can only lower the
// result. With 8192 and 512 the answer is 512; with only `max_position_embeddings` at 2048, the
// default of 512 stands.
std::size_t max_length_from(const std::optional<json::Value>& tokenizer_config,
                            const std::optional<json::Value>& config) {
    std::size_t length = k_default_max_length;
    if (tokenizer_config) {
        if (const json::Value* v = tokenizer_config->get("model_max_length"); v && v->is_number()) {
            if (const auto n = v->as_u64()) {
                // Zero and values from a billion up are ignored, leaving the default in place.
                if (*n > 0 && *n < 1'000'000'000) length = static_cast<std::size_t>(*n);
            } else if (const auto d = v->as_f64(); d && *d > 0.0 && *d < 1e9) {
                length = static_cast<std::size_t>(std::trunc(*d));
            }
        }
    }
    if (config) {
        if (const json::Value* v = config->get("max_position_embeddings"); v && v->is_u64()) {
            length = static_cast<std::size_t>(std::min<std::uint64_t>(*v->as_u64(), length));
        }
    }
    return length;
}

Result<Tokenizer> load_tokenizer(const std::string& bundle_folder) {
    const std::string path = (std::filesystem::path(bundle_folder) / "tokenizer.json").string();
    auto text = with_context(read_file_bytes(path, k_max_tokenizer_bytes),
                             [&] { return "cannot read " + path; });
    if (!text) return fail(tokenizer_load_error(text.error()));
    auto tokenizer = tokenizer_from_json(*text);
    if (!tokenizer) return fail(tokenizer_load_error(tokenizer.error()));
    const auto folder = std::filesystem::path(bundle_folder);
    // Done after parsing, since it needs a tokenizer to act on. An unreadable configuration file
    // arrives here as an empty optional and does not fail the load.
    tokenizer->set_truncation(
        max_length_from(read_json_file((folder / "tokenizer_config.json").string()),
                        read_json_file((folder / "config.json").string())));
    return std::move(*tokenizer);
}

// Encodes one text, or a pair when `second` is given. The mask is all ones and as long as the ids,
// because no padding is added here.
Result<EncodedText> encode_text(const Tokenizer& tokenizer, std::string_view text,
                                std::optional<std::string_view> second) {
    auto encoding = tokenizer.encode(text, second);
    if (!encoding) return fail(tokenize_error(encoding.error()));
    EncodedText out;
    out.input_ids.assign(encoding->ids.begin(), encoding->ids.end());
    out.token_type_ids.assign(encoding->type_ids.begin(), encoding->type_ids.end());
    out.attention_mask.assign(encoding->ids.size(), 1);
    return out;
}

Result<std::string> decode_ids(const Tokenizer& tokenizer, std::span<const std::int64_t> ids) {
    std::vector<std::uint32_t> narrow;
    narrow.reserve(ids.size());
    for (const std::int64_t id : ids) {
        // Checked before narrowing, because the cast would wrap: 4294967296 would become id 0 and
        // decode to the wrong token. One such id fails the whole call.
        if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) {
            return fail(decode_error(format_error("id {} is not in the vocabulary", id)));
        }
        narrow.push_back(static_cast<std::uint32_t>(id));
    }
    auto text = tokenizer.decode(narrow, true);
    if (!text) return fail(decode_error(text.error()));
    return std::move(*text);
}

// Keeps at most `limit` characters, where 0 selects the default. The result is a view into `text`,
// so it must not outlive it.
std::string_view truncate_input(std::string_view text, std::size_t limit) {
    if (limit == 0) limit = k_default_input_chars;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are not counted, so a cut falls only at the start of a character. For
        // "héllo" and limit 2, the third character starts at byte 3 and "hé" is returned in full.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == limit) return text.substr(0, i);
        ++chars;
    }
    return text;
}

// A missing, oversized or malformed file all give an empty optional, so callers cannot tell these
// cases apart.
std::optional<json::Value> read_json_file(const std::string& path) {
    auto bytes = read_file_bytes(path, k_max_config_bytes);
    if (!bytes) return std::nullopt;
    auto value = json::parse_json_text(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Accepts a single integer or an array. Array items that are not integers are skipped, so [1, "x",
// 3] gives 1 and 3; a null pointer or another kind of value gives an empty list.
std::vector<std::int64_t> json_integer_list(const json::Value* value) {
    std::vector<std::int64_t> out;
    if (value == nullptr) return out;
    if (const auto n = value->as_i64()) {
        out.push_back(*n);
        return out;
    }
    if (const json::Value::Array* items = value->as_array()) {
        for (const json::Value& item : *items) {
            if (const auto n = item.as_i64()) out.push_back(*n);
        }
    }
    return out;
}

// Finds the first label that starts with `prefix`, ignoring ASCII case in the label only, so
// `prefix` must be lower case: "entail" matches "ENTAILMENT".
std::optional<std::uint64_t> label_index(const json::Value& config, std::string_view prefix) {
    const json::Value* map = config.get("label2id");
    if (map == nullptr) return std::nullopt;
    const json::Object* entries = map->as_object();
    if (entries == nullptr) return std::nullopt;
    for (const json::Member& m : *entries) {
        if (m.key.size() < prefix.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = m.key[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != prefix[i]) {
                match = false;
                break;
            }
        }
        if (!match) continue;
        // The first matching label decides: if its value is not an unsigned integer, the search
        // ends without trying later labels.
        if (m.value.is_u64()) return m.value.as_u64();
        return std::nullopt;
    }
    return std::nullopt;
}

json::Value label_scores(std::vector<std::pair<std::string, double>> scores, std::size_t top_k) {
    // Highest first; a score that is not a number sorts after every number, so the order stays a
    // proper one.
    std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
        // Two such scores compare as equal, and the stable sort keeps equal scores in the order
        // given.
        if (std::isnan(a.second)) return false;
        if (std::isnan(b.second)) return true;
        return a.second > b.second;
    });
    // At least one entry is kept even when `top_k` is 0, unless there are no scores at all.
    const std::size_t keep = std::min(scores.size(), std::max<std::size_t>(top_k, 1));
    json::Object out;
    out.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        const double s = scores[i].second;
        json::Value v;  // null unless finite
        // Rounds to six decimals, so 0.12345678 becomes 0.123457. An infinite score keeps its
        // place in the order but is written as null.
        if (std::isfinite(s)) v = json::Value::from_f64(std::round(s * 1'000'000.0) / 1'000'000.0);
        out.insert(scores[i].first, std::move(v));
    }
    return json::Value(std::move(out));
}

// Prefers the two exact names and falls back to the first listed file that resembles them. The
// preference in `quantized` matters only when both exact files are listed.
Result<std::string> pick_onnx_file(const std::string& bundle_folder,
                                   const std::vector<std::string>& listed, std::string_view base,
                                   std::optional<bool> quantized) {
    std::vector<std::string_view> names;
    names.reserve(listed.size());
    for (const std::string& name : listed) {
        std::string_view n = name;
        // Listed names may start with slashes; without them they compare equal to the relative
        // names built below.
        while (!n.empty() && n.front() == '/')
            n.remove_prefix(1);
        names.push_back(n);
    }
    const std::string plain = "onnx/" + std::string(base) + ".onnx";
    const std::string small = "onnx/" + std::string(base) + "_quantized.onnx";
    const bool has_plain = std::find(names.begin(), names.end(), plain) != names.end();
    const bool has_small = std::find(names.begin(), names.end(), small) != names.end();
    std::string chosen;
    if (has_plain && has_small) {
        // An unset `quantized` does not equal false, so the quantized file is the default and only
        // an explicit false selects the plain one.
        chosen = quantized == false ? plain : small;
    } else if (has_plain) {
        chosen = plain;
    } else if (has_small) {
        chosen = small;
    } else {
        for (const std::string_view n : names) {
            // `base` may appear anywhere in the name. Names with a ".." segment are refused
            // because the result is joined to the bundle folder and could lead out of it.
            if (n.starts_with("onnx/") && n.ends_with(".onnx") &&
                n.find(base) != std::string_view::npos && !has_parent_step(n)) {
                chosen = std::string(n);
                break;
            }
        }
    }
    if (chosen.empty()) return fail(format_error("bundle has no onnx/{}*.onnx", base));
    return (std::filesystem::path(bundle_folder) / chosen).string();
}

// Pairs each cache input with the output that holds its next value, in input order:
// "past_key_values.0.key" goes with "present.0.key". Other inputs are skipped.
std::vector<std::pair<std::string, std::string>> past_present_pairs(
    const std::vector<std::string>& input_names) {
    static constexpr std::string_view k_past = "past_key_values";
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& name : input_names) {
        if (!name.starts_with("past_key_values.")) continue;
        std::string present = name;
        present.replace(present.find(k_past), k_past.size(), "present");
        out.emplace_back(name, std::move(present));
    }
    return out;
}

}  // namespace quil::tokenizer
