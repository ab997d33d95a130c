/*
 * Turns the JSON description of a tokenizer into a ready Tokenizer. tokenizer_from_json parses the
 * text and passes the tree to tokenizer_from_value, which hands each top-level member to the
 * builder for that kind of component; a builder picks a factory by the `type` string and calls
 * itself again for the steps of a nested Sequence. Below the builders sit small readers that
 * return a typed value or an error, and the path of the current place is passed down as a string
 * so that errors can quote it. Order matters at the end: the post-processor builder only collects
 * the special tokens it meets, and they are looked up after Tokenizer::create has joined the model
 * and the added tokens.
 */
#include "engine/tokenizer/tokenizer_json.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>

#include "base/base64.hpp"
#include "records/json/error.hpp"
#include "records/json/reader.hpp"

namespace quil::tokenizer {
namespace {

using json::Object;
using json::Value;

// ---- reading helpers: every failure names its place in the file -----------------------------

std::string member_path(std::string_view path, std::string_view key) {
    // An empty path adds no leading dot: ("", "model") gives "model", and ("model", "vocab") gives
    // "model.vocab".
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}
std::string element_path(std::string_view path, std::size_t index) {
    // The index counts from zero, so ("model.merges", 2) gives "model.merges[2]", the third merge.
    return fmt::format("{}[{}]", path, index);
}
// The message goes in as an argument, not as a format string, so braces in it, as in the pattern
// and template errors below, are printed as they stand.
Error error_at(std::string_view path, std::string message) {
    return format_error("{}: {}", path, message);
}
Error wrong_kind(std::string_view path, const Value& v, std::string_view expected) {
    return error_at(path, fmt::format("expected {}, found {}", expected, json::found_value(v)));
}

// On success the pointer is not null, so callers use it unchecked. It points into `v`, which has
// to outlive it; array_at works the same way.
Result<const Object*> object_at(const Value& v, std::string_view path) {
    if (const Object* o = v.as_object()) return o;
    return fail(wrong_kind(path, v, "an object"));
}

Result<const Value::Array*> array_at(const Value& v, std::string_view path) {
    if (const Value::Array* a = v.as_array()) return a;
    return fail(wrong_kind(path, v, "an array"));
}

// A member that is absent or null counts as absent.
const Value* present(const Object& o, std::string_view key) {
    // Callers thus treat `"pair": null` and a file without `pair` alike: both lead to the
    // fallback, or to the missing-field error when there is none.
    const Value* v = o.find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

// The error carries the path of the enclosing object, since a missing member has no place of its
// own; the key is named in the message instead.
Result<const Value*> required(const Object& o, std::string_view path, std::string_view key) {
    const Value* v = present(o, key);
    if (v == nullptr) return fail(error_at(path, fmt::format("missing field `{}`", key)));
    return v;
}

// An empty string is accepted here; a caller that needs content has to check for it, as char_field
// does.
Result<std::string> text_field(const Object& o, std::string_view path, std::string_view key) {
    QUIL_TRY(const Value* v, required(o, path, key));
    if (const std::string* s = v->as_string()) return *s;
    return fail(wrong_kind(member_path(path, key), *v, "a string"));
}

// Three outcomes: an absent member succeeds with an empty optional, a string succeeds with its
// value, and any other kind is an error rather than being taken as absent. An empty string stays
// distinct from an absent member, which matters to callers that use value_or.
Result<std::optional<std::string>> optional_text(const Object& o, std::string_view path,
                                                 std::string_view key) {
    const Value* v = present(o, key);
    if (v == nullptr) return std::optional<std::string>();
    if (const std::string* s = v->as_string()) return std::optional<std::string>(*s);
    return fail(wrong_kind(member_path(path, key), *v, "a string"));
}

// Without a fallback the member is mandatory. The fallback covers only an absent or null member:
// `"split": "yes"` fails even where a default exists.
Result<bool> bool_field(const Object& o, std::string_view path, std::string_view key,
                        std::optional<bool> fallback = std::nullopt) {
    const Value* v = present(o, key);
    if (v == nullptr) {
        if (fallback) return *fallback;
        return fail(error_at(path, fmt::format("missing field `{}`", key)));
    }
    // This tests whether a boolean was found, not what it is; a stored false is returned like a
    // stored true.
    if (const auto b = v->as_bool()) return *b;
    return fail(wrong_kind(member_path(path, key), *v, "a boolean"));
}

// `max` itself is allowed: with a limit of 4294967295 that number passes and 4294967296 is
// refused, with the range spelt out in the message.
Result<std::uint64_t> count_of(const Value& v, std::string_view path, std::uint64_t max) {
    const auto n = v.as_u64();
    if (!n || *n > max) {
        return fail(wrong_kind(path, v, fmt::format("an integer from 0 to {}", max)));
    }
    return *n;
}

// The fallback is returned without being compared with `max`, so a caller has to pass a default
// that is already in range.
Result<std::uint64_t> count_field(const Object& o, std::string_view path, std::string_view key,
                                  std::uint64_t max, std::optional<std::uint64_t> fallback = {}) {
    const Value* v = present(o, key);
    if (v == nullptr) {
        if (fallback) return *fallback;
        return fail(error_at(path, fmt::format("missing field `{}`", key)));
    }
    return count_of(*v, member_path(path, key), max);
}

// The limit given to count_of makes the narrowing cast lossless. The parameters (value, path) are
// those sequence_of expects of its `build` argument, so a list of ids can be read by passing this
// function directly.
Result<std::uint32_t> id_of(const Value& v, std::string_view path) {
    QUIL_TRY(std::uint64_t n, count_of(v, path, std::numeric_limits<std::uint32_t>::max()));
    return static_cast<std::uint32_t>(n);
}

// The length is measured in characters, not bytes: "▁" takes three bytes in UTF-8 and is still
// accepted, while "ab" is refused.
Result<char32_t> char_field(const Object& o, std::string_view path, std::string_view key) {
    QUIL_TRY(std::string s, text_field(o, path, key));
    if (s.empty() || unicode::count_chars(s) != 1) {
        return fail(error_at(member_path(path, key),
                             fmt::format("expected a single character, found {:?}", s)));
    }
    // next_char moves `i` past the character it reads. The check above guarantees there is exactly
    // one, so the new position is not needed.
    std::size_t i = 0;
    return unicode::next_char(s, i);
}

Result<std::string> type_of(const Object& o, std::string_view path) {
    return text_field(o, path, "type");
}

// The type is printed quoted and escaped, so a stray blank or control character in the file shows
// up in the message.
Error unknown_type(std::string_view path, std::string_view what, std::string_view type) {
    return error_at(path, fmt::format("unknown {} type {:?}", what, std::string(type)));
}

// A pattern is an object with a `String` or a `Regex` member, not a bare string. `String` is tried
// first and wins if both are there.
Result<Pattern> pattern_field(const Object& o, std::string_view path, std::string_view key) {
    const std::string here = member_path(path, key);
    QUIL_TRY(const Value* v, required(o, path, key));
    QUIL_TRY(const Object* p, object_at(*v, here));
    if (const Value* s = present(*p, "String")) {
        if (const std::string* text = s->as_string()) return Pattern::literal(*text);
        return fail(wrong_kind(member_path(here, "String"), *s, "a string"));
    }
    if (const Value* r = present(*p, "Regex")) {
        const std::string* text = r->as_string();
        if (text == nullptr) return fail(wrong_kind(member_path(here, "Regex"), *r, "a string"));
        // A failure to build the regex knows nothing of the file, so the member's path is attached
        // here. The path is passed as a lambda, so the string is made only if with_context calls
        // it.
        return with_context(Pattern::regex(*text), [&] { return member_path(here, "Regex"); });
    }
    return fail(error_at(here, "expected {\"String\": ...} or {\"Regex\": ...}"));
}

// The two callers differ in the fallback: a Split pre-tokenizer has to state its behavior, whereas
// Punctuation falls back to Isolated.
Result<SplitBehavior> behavior_field(const Object& o, std::string_view path,
                                     std::optional<SplitBehavior> fallback = std::nullopt) {
    const Value* v = present(o, "behavior");
    if (v == nullptr) {
        if (fallback) return *fallback;
        return fail(error_at(path, "missing field `behavior`"));
    }
    // Names are matched exactly, capitals included. The table is static and its views refer to
    // string literals, so it is built once and stays valid.
    static const std::pair<std::string_view, SplitBehavior> names[] = {
        {"Removed", SplitBehavior::Removed},
        {"Isolated", SplitBehavior::Isolated},
        {"MergedWithPrevious", SplitBehavior::MergedWithPrevious},
        {"MergedWithNext", SplitBehavior::MergedWithNext},
        {"Contiguous", SplitBehavior::Contiguous}};
    if (const std::string* s = v->as_string()) {
        for (const auto& [name, behavior] : names) {
            if (*s == name) return behavior;
        }
        return fail(error_at(member_path(path, "behavior"),
                             fmt::format("unknown split behavior {:?}", *s)));
    }
    return fail(wrong_kind(member_path(path, "behavior"), *v, "a string"));
}

// "prepend_scheme", or the older "add_prefix_space" (true: always).
Result<PrependScheme> prepend_scheme_field(const Object& o, std::string_view path) {
    // When this member is present, `add_prefix_space` is not looked at, even if the two disagree.
    // The accepted values are lower case, unlike the split behaviors above.
    if (const Value* v = present(o, "prepend_scheme")) {
        const std::string* s = v->as_string();
        if (s == nullptr)
            return fail(wrong_kind(member_path(path, "prepend_scheme"), *v, "a string"));
        if (*s == "always") return PrependScheme::Always;
        if (*s == "first") return PrependScheme::First;
        if (*s == "never") return PrependScheme::Never;
        return fail(
            error_at(member_path(path, "prepend_scheme"),
                     fmt::format("expected \"always\", \"first\" or \"never\", found {:?}", *s)));
    }
    // With neither member present the fallback of true applies, so the scheme is Always; Never
    // takes an explicit `"add_prefix_space": false`. First can only be reached through
    // `prepend_scheme`.
    QUIL_TRY(bool add_prefix_space, bool_field(o, path, "add_prefix_space", true));
    return add_prefix_space ? PrependScheme::Always : PrependScheme::Never;
}

// A list member of a Sequence: each element built by `build`.
template <class T, class Build>
Result<std::vector<T>> sequence_of(const Object& o, std::string_view path, std::string_view key,
                                   Build&& build) {
    // The member itself is required, but an empty list is fine and gives an empty vector. Elements
    // keep their order, and the first one that fails ends the reading, which destroys those
    // already built. When `build` is the builder that called this function, nested Sequences
    // recurse, and paths grow like "normalizer.normalizers[1].normalizers[0]".
    const std::string here = member_path(path, key);
    QUIL_TRY(const Value* v, required(o, path, key));
    QUIL_TRY(const Value::Array* items, array_at(*v, here));
    std::vector<T> out;
    out.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        QUIL_TRY(T item, build((*items)[i], element_path(here, i)));
        // T can be a unique_ptr, which cannot be copied, so the item has to be moved.
        out.push_back(std::move(item));
    }
    return out;
}

// ---- components ------------------------------------------------------------------------------

Result<NormalizerPtr> build_normalizer(const Value& v, std::string_view path) {
    // Members that the chosen type does not read are ignored, so a misspelt optional member
    // silently takes its default; a misspelt `type` ends in the error at the bottom. The other
    // component builders follow the same pattern.
    QUIL_TRY(const Object* o, object_at(v, path));
    QUIL_TRY(std::string type, type_of(*o, path));
    if (type == "BertNormalizer") {
        BertNormalizerOptions options;
        QUIL_TRY(options.clean_text, bool_field(*o, path, "clean_text", true));
        QUIL_TRY(options.handle_chinese_chars, bool_field(*o, path, "handle_chinese_chars", true));
        // This setting has three states, which is why bool_field does not fit: true and false are
        // stored, while absent or null leaves the option as BertNormalizerOptions initialises it.
        if (const Value* s = present(*o, "strip_accents")) {
            const auto b = s->as_bool();
            if (!b)
                return fail(
                    wrong_kind(member_path(path, "strip_accents"), *s, "a boolean or null"));
            options.strip_accents = *b;
        }
        QUIL_TRY(options.lowercase, bool_field(*o, path, "lowercase", true));
        return make_bert_normalizer(options);
    }
    if (type == "Lowercase") return make_lowercase();
    if (type == "NFC") return make_unicode_normalizer(unicode::NormalForm::Nfc);
    if (type == "NFD") return make_unicode_normalizer(unicode::NormalForm::Nfd);
    if (type == "NFKC") return make_unicode_normalizer(unicode::NormalForm::Nfkc);
    if (type == "NFKD") return make_unicode_normalizer(unicode::NormalForm::Nfkd);
    if (type == "StripAccents") return make_strip_accents();
    if (type == "Strip") {
        QUIL_TRY(bool left, bool_field(*o, path, "strip_left", true));
        QUIL_TRY(bool right, bool_field(*o, path, "strip_right", true));
        return make_strip(left, right);
    }
    if (type == "Replace") {
        QUIL_TRY(Pattern pattern, pattern_field(*o, path, "pattern"));
        QUIL_TRY(std::string content, text_field(*o, path, "content"));
        return make_replace(std::move(pattern), std::move(content));
    }
    if (type == "Prepend") {
        QUIL_TRY(std::string prepend, text_field(*o, path, "prepend"));
        return make_prepend(std::move(prepend));
    }
    if (type == "Precompiled") {
        QUIL_TRY(std::string encoded, text_field(*o, path, "precompiled_charsmap"));
        const std::string here = member_path(path, "precompiled_charsmap");
        auto charsmap = decode_base64(encoded, k_base64_lenient);
        // Two different failures share this path: text that does not decode, reported here, and
        // decoded bytes with a wrong layout, reported by make_precompiled below.
        if (!charsmap) return fail(error_at(here, "is not valid base64"));
        // The decoded bytes start with the trie's size as a little-endian 32-bit number. If they
        // begin 08 00 00 00, the trie is two 4-byte units, and the replacement strings start at
        // byte 12.
        return with_context(make_precompiled(std::move(*charsmap)), [&] { return here; });
    }
    if (type == "Sequence") {
        QUIL_TRY(auto steps, sequence_of<NormalizerPtr>(*o, path, "normalizers", build_normalizer));
        return make_normalizer_sequence(std::move(steps));
    }
    return fail(unknown_type(path, "normalizer", type));
}

Result<PreTokenizerPtr> build_pre_tokenizer(const Value& v, std::string_view path) {
    QUIL_TRY(const Object* o, object_at(v, path));
    QUIL_TRY(std::string type, type_of(*o, path));
    if (type == "BertPreTokenizer") return make_bert_pre_tokenizer();
    if (type == "Whitespace") return make_whitespace();
    if (type == "WhitespaceSplit") return make_whitespace_split();
    if (type == "ByteLevel") {
        QUIL_TRY(bool add_prefix_space, bool_field(*o, path, "add_prefix_space", true));
        QUIL_TRY(bool use_regex, bool_field(*o, path, "use_regex", true));
        return make_byte_level(add_prefix_space, use_regex);
    }
    if (type == "Metaspace") {
        // The replacement character has no default and must be given, while the scheme and `split`
        // can be left out.
        QUIL_TRY(char32_t replacement, char_field(*o, path, "replacement"));
        QUIL_TRY(PrependScheme scheme, prepend_scheme_field(*o, path));
        QUIL_TRY(bool split, bool_field(*o, path, "split", true));
        return make_metaspace(replacement, scheme, split);
    }
    if (type == "Split") {
        QUIL_TRY(Pattern pattern, pattern_field(*o, path, "pattern"));
        QUIL_TRY(SplitBehavior behavior, behavior_field(*o, path));
        QUIL_TRY(bool invert, bool_field(*o, path, "invert", false));
        return make_split(std::move(pattern), behavior, invert);
    }
    if (type == "Punctuation") {
        QUIL_TRY(SplitBehavior behavior, behavior_field(*o, path, SplitBehavior::Isolated));
        return make_punctuation(behavior);
    }
    if (type == "Digits") {
        QUIL_TRY(bool individual, bool_field(*o, path, "individual_digits", false));
        return make_digits(individual);
    }
    if (type == "Sequence") {
        QUIL_TRY(auto steps,
                 sequence_of<PreTokenizerPtr>(*o, path, "pretokenizers", build_pre_tokenizer));
        return make_pre_tokenizer_sequence(std::move(steps));
    }
    return fail(unknown_type(path, "pre-tokenizer", type));
}

Result<Vocabulary> vocab_map(const Object& o, std::string_view path) {
    // The vocabulary is one object from token to id. Only the range of each id is checked here,
    // not how the entries relate to each other.
    const std::string here = member_path(path, "vocab");
    QUIL_TRY(const Value* v, required(o, path, "vocab"));
    QUIL_TRY(const Object* entries, object_at(*v, here));
    Vocabulary vocab;
    vocab.reserve(entries->size());
    for (const json::Member& m : *entries) {
        // The entry's path is spelt out only when it is needed: for each of a large
        // vocabulary's entries it would cost more than reading the entry.
        const auto n = m.value.as_u64();
        // This condition has to refuse exactly what id_of refuses. On a bad value id_of fails and
        // QUIL_TRY returns its error, so `*n` below is read only when it holds a value; if id_of
        // accepted something refused here, control would go on to that read.
        if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
            QUIL_TRY(std::uint32_t id,
                     id_of(m.value, member_path(here, fmt::format("{:?}", m.key))));
            static_cast<void>(id);  // id_of refuses what the check above let through
        }
        // Assignment, unlike emplace, lets a later entry with the same key replace the earlier
        // one.
        vocab[m.key] = static_cast<std::uint32_t>(*n);
    }
    return vocab;
}

Result<std::vector<std::pair<std::string, std::string>>> merges_of(const Object& o,
                                                                   std::string_view path) {
    // Each item may take either form, and one list may mix them. The order of the file is kept,
    // because in BPE the position of a merge is its priority.
    const std::string here = member_path(path, "merges");
    QUIL_TRY(const Value* v, required(o, path, "merges"));
    QUIL_TRY(const Value::Array* items, array_at(*v, here));
    std::vector<std::pair<std::string, std::string>> merges;
    merges.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        const Value& item = (*items)[i];
        if (const std::string* s = item.as_string()) {
            // "a b": exactly one blank between the two tokens.
            const std::size_t blank = s->find(' ');
            // "h e" gives the pair "h" and "e". "he" has no blank and "a b c" has a second one at
            // index 3, so both are refused: the split would be missing or ambiguous.
            if (blank == std::string::npos || s->find(' ', blank + 1) != std::string::npos) {
                return fail(error_at(
                    element_path(here, i),
                    fmt::format("expected two tokens separated by one blank, found {:?}", *s)));
            }
            merges.emplace_back(s->substr(0, blank), s->substr(blank + 1));
            continue;
        }
        // Only this form can hold a token that contains a blank. The tests run left to right, so
        // the elements are read only once the item is known to be an array of two.
        const Value::Array* pair = item.as_array();
        if (pair != nullptr && pair->size() == 2 && (*pair)[0].is_string() &&
            (*pair)[1].is_string()) {
            merges.emplace_back(*(*pair)[0].as_string(), *(*pair)[1].as_string());
            continue;
        }
        return fail(wrong_kind(element_path(here, i), item, "\"a b\" or [\"a\", \"b\"]"));
    }
    return merges;
}

Result<ModelPtr> build_model(const Value& v, std::string_view path) {
    QUIL_TRY(const Object* o, object_at(v, path));
    // A file may leave out the model's type, in which case it is inferred from members that tell
    // the kinds apart. `merges` points to BPE; a `vocab` that is an array points to Unigram, since
    // the other two use an object; `max_input_chars_per_word` points to WordPiece. An object
    // `vocab` with none of the other signs is not enough and fails.
    std::string type;
    if (present(*o, "type") != nullptr) {
        QUIL_TRY(type, type_of(*o, path));
    } else if (present(*o, "merges") != nullptr) {
        type = "BPE";
    } else if (const Value* vocab = present(*o, "vocab"); vocab != nullptr && vocab->is_array()) {
        type = "Unigram";
    } else if (present(*o, "max_input_chars_per_word") != nullptr) {
        type = "WordPiece";
    } else {
        return fail(error_at(path, "missing field `type`"));
    }
    if (type == "WordPiece") {
        WordPieceOptions options;
        // The unknown token is mandatory for WordPiece, while BPE below can do without one.
        QUIL_TRY(options.unk_token, text_field(*o, path, "unk_token"));
        QUIL_TRY(auto prefix, optional_text(*o, path, "continuing_subword_prefix"));
        // An absent prefix leaves the default of WordPieceOptions in place; an explicit empty
        // string overrides it.
        if (prefix) options.continuing_subword_prefix = *prefix;
        QUIL_TRY(options.max_input_chars_per_word,
                 count_field(*o, path, "max_input_chars_per_word",
                             std::numeric_limits<std::uint32_t>::max(), 100));
        // The options are read before the vocabulary, so a wrong option is reported before the
        // large map is built.
        QUIL_TRY(Vocabulary vocab, vocab_map(*o, path));
        return with_context(make_word_piece(std::move(vocab), std::move(options)),
                            [&] { return std::string(path); });
    }
    if (type == "BPE") {
        BpeOptions options;
        if (const Value* dropout = present(*o, "dropout")) {
            // Dropout only randomises training; encoding here always merges fully.
            const auto p = dropout->as_f64();
            // The value is checked but stored nowhere: 0.1 is accepted and changes nothing in the
            // model, while 1.5 is refused.
            if (!p || *p < 0.0 || *p > 1.0) {
                return fail(
                    wrong_kind(member_path(path, "dropout"), *dropout, "a number from 0 to 1"));
            }
        }
        // These three optionals are stored as they are, so an absent member reaches make_bpe as
        // "none" instead of turning into a default string.
        QUIL_TRY(options.unk_token, optional_text(*o, path, "unk_token"));
        QUIL_TRY(options.continuing_subword_prefix,
                 optional_text(*o, path, "continuing_subword_prefix"));
        QUIL_TRY(options.end_of_word_suffix, optional_text(*o, path, "end_of_word_suffix"));
        QUIL_TRY(options.fuse_unk, bool_field(*o, path, "fuse_unk", false));
        QUIL_TRY(options.byte_fallback, bool_field(*o, path, "byte_fallback", false));
        QUIL_TRY(options.ignore_merges, bool_field(*o, path, "ignore_merges", false));
        QUIL_TRY(Vocabulary vocab, vocab_map(*o, path));
        // `merges` is required even when `ignore_merges` is set; an empty list satisfies this
        // reader.
        QUIL_TRY(auto merges, merges_of(*o, path));
        return with_context(make_bpe(std::move(vocab), std::move(merges), std::move(options)),
                            [&] { return std::string(path); });
    }
    if (type == "Unigram") {
        // Here `vocab` is a list of [piece, score] pairs. A piece has no id other than its
        // position, so the order must be kept, and `unk_id` refers to a position in this same
        // list.
        const std::string here = member_path(path, "vocab");
        QUIL_TRY(const Value* vocab_value, required(*o, path, "vocab"));
        QUIL_TRY(const Value::Array* items, array_at(*vocab_value, here));
        std::vector<UnigramPiece> vocab;
        vocab.reserve(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            const Value::Array* entry = (*items)[i].as_array();
            const auto score =
                entry != nullptr && entry->size() == 2 ? (*entry)[1].as_f64() : std::nullopt;
            // `score` stays empty if the item is not an array, does not have two elements, or has
            // a second element that is no number. Once it holds a value, `entry` is therefore
            // known to be non-null with two elements, and only then is its first element read; the
            // order of the two tests matters.
            if (!score || !(*entry)[0].is_string()) {
                return fail(wrong_kind(element_path(here, i), (*items)[i], "[\"piece\", score]"));
            }
            vocab.push_back({*(*entry)[0].as_string(), *score});
        }
        // Left empty when absent, since 0 is a valid position and could not double as "no unknown
        // piece".
        std::optional<std::size_t> unk_id;
        if (const Value* unk = present(*o, "unk_id")) {
            QUIL_TRY(std::uint64_t id, count_of(*unk, member_path(path, "unk_id"),
                                                std::numeric_limits<std::uint32_t>::max()));
            unk_id = static_cast<std::size_t>(id);
        }
        QUIL_TRY(bool byte_fallback, bool_field(*o, path, "byte_fallback", false));
        return with_context(make_unigram(std::move(vocab), unk_id, byte_fallback),
                            [&] { return std::string(path); });
    }
    return fail(unknown_type(path, "model", type));
}

// Special tokens named by a post-processor, with where they were named; checked against the
// vocabulary once the tokenizer stands.
struct NamedId {
    // The path is kept as a string because the check runs after the builders have returned.
    std::string path;
    // Used for the error message; the lookup itself goes by `id`.
    std::string token;
    std::uint32_t id;
};

Result<SpecialTokenRef> token_and_id(const Object& o, std::string_view path, std::string_view key,
                                     std::vector<NamedId>& named) {
    // Reads a ["token", id] pair and puts it to two uses: the returned reference goes into the
    // post-processor, and a copy goes into `named` for the later vocabulary check.
    const std::string here = member_path(path, key);
    QUIL_TRY(const Value* v, required(o, path, key));
    const Value::Array* pair = v->as_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string()) {
        return fail(wrong_kind(here, *v, "[\"token\", id]"));
    }
    // The path names the second element, as in "post_processor.sep[1]", while the record below
    // keeps the path of the whole pair.
    QUIL_TRY(std::uint32_t id, id_of((*pair)[1], element_path(here, 1)));
    named.push_back({here, *(*pair)[0].as_string(), id});
    return SpecialTokenRef{*(*pair)[0].as_string(), id};
}

Result<std::vector<TemplatePiece>> template_of(const Value& v, std::string_view path) {
    QUIL_TRY(const Value::Array* items, array_at(v, path));
    std::vector<TemplatePiece> pieces;
    for (std::size_t i = 0; i < items->size(); ++i) {
        const std::string here = element_path(path, i);
        QUIL_TRY(const Object* item, object_at((*items)[i], here));
        TemplatePiece piece;
        // Each accepted branch sets `body` and `body_path`, and the last one returns, so the
        // shared reading of `type_id` after the branches never meets a null pointer.
        const Object* body = nullptr;
        std::string body_path;
        if (const Value* s = present(*item, "Sequence")) {
            body_path = member_path(here, "Sequence");
            QUIL_TRY(body, object_at(*s, body_path));
            auto id = text_field(*body, body_path, "id");
            if (!id) return fail(std::move(id).error());
            if (*id != "A" && *id != "B") {
                return fail(error_at(member_path(body_path, "id"),
                                     fmt::format("expected \"A\" or \"B\", found {:?}", *id)));
            }
            piece.is_sequence = true;
            // "A" is the first text and "B" the second one of a pair; the check above has excluded
            // other names, so a boolean is enough.
            piece.sequence_b = *id == "B";
        } else if (const Value* t = present(*item, "SpecialToken")) {
            body_path = member_path(here, "SpecialToken");
            QUIL_TRY(body, object_at(*t, body_path));
            // Only the token's name is kept here. Its ids come from the `special_tokens` table,
            // which build_post_processor hands to the same factory.
            QUIL_TRY(piece.special, text_field(*body, body_path, "id"));
        } else {
            return fail(error_at(here, "expected {\"Sequence\": ...} or {\"SpecialToken\": ...}"));
        }
        // A piece without a type id gets 0, so a template that wants 1 for the second text has to
        // say so. The limit keeps the cast below lossless.
        QUIL_TRY(std::uint64_t type_id, count_field(*body, body_path, "type_id",
                                                    std::numeric_limits<std::uint32_t>::max(), 0));
        piece.type_id = static_cast<std::uint32_t>(type_id);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

Result<PostProcessorPtr> build_post_processor(const Value& v, std::string_view path,
                                              std::vector<NamedId>& named) {
    // `named` is only appended to, never cleared, so the records of several nested processors add
    // up in one list that tokenizer_from_value owns.
    QUIL_TRY(const Object* o, object_at(v, path));
    QUIL_TRY(std::string type, type_of(*o, path));
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        QUIL_TRY(SpecialTokenRef sep, token_and_id(*o, path, "sep", named));
        QUIL_TRY(SpecialTokenRef cls, token_and_id(*o, path, "cls", named));
        // Both factories take the separator first and the classifier token second. The two
        // arguments have the same type, so swapping them would still compile.
        return type == "BertProcessing" ? make_bert_processing(std::move(sep), std::move(cls))
                                        : make_roberta_processing(std::move(sep), std::move(cls));
    }
    if (type == "ByteLevel") return make_byte_level_processing();
    if (type == "TemplateProcessing") {
        QUIL_TRY(const Value* single_value, required(*o, path, "single"));
        QUIL_TRY(auto single, template_of(*single_value, member_path(path, "single")));
        // An absent `pair` template is passed on as an empty optional, which stays distinct from a
        // template with no pieces.
        std::optional<std::vector<TemplatePiece>> pair;
        if (const Value* p = present(*o, "pair")) {
            QUIL_TRY(pair, template_of(*p, member_path(path, "pair")));
        }
        // The transparent comparator std::less<> allows lookups with a string_view, without
        // building a std::string for each.
        std::map<std::string, TemplateSpecialToken, std::less<>> special;
        if (const Value* table = present(*o, "special_tokens")) {
            const std::string here = member_path(path, "special_tokens");
            QUIL_TRY(const Object* entries, object_at(*table, here));
            for (const json::Member& m : *entries) {
                // The key is quoted in the path, as in post_processor.special_tokens."[CLS]", so
                // brackets that belong to a token do not read as an index.
                const std::string entry_path = member_path(here, fmt::format("{:?}", m.key));
                QUIL_TRY(const Object* entry, object_at(m.value, entry_path));
                TemplateSpecialToken token;
                QUIL_TRY(auto ids, sequence_of<std::uint32_t>(*entry, entry_path, "ids", id_of));
                QUIL_TRY(auto tokens,
                         sequence_of<std::string>(
                             *entry, entry_path, "tokens",
                             [](const Value& t, std::string_view p) -> Result<std::string> {
                                 if (const std::string* s = t.as_string()) return *s;
                                 return fail(wrong_kind(p, t, "a string"));
                             }));
                // Ids and texts are matched by position, and the loop ends with the shorter list:
                // two ids with one text give one record. The factory still receives both lists in
                // full.
                for (std::size_t k = 0; k < ids.size() && k < tokens.size(); ++k) {
                    named.push_back(
                        {element_path(member_path(entry_path, "ids"), k), tokens[k], ids[k]});
                }
                // The lists can be moved only now, because the loop above copies from them.
                token.ids = std::move(ids);
                token.tokens = std::move(tokens);
                special.emplace(m.key, std::move(token));
            }
        }
        return with_context(
            make_template_processing(std::move(single), std::move(pair), std::move(special)),
            [&] { return std::string(path); });
    }
    if (type == "Sequence") {
        QUIL_TRY(auto steps,
                 sequence_of<PostProcessorPtr>(*o, path, "processors",
                                               [&](const Value& item, std::string_view p) {
                                                   // A lambda is needed because sequence_of passes just
                                                   // the value and its path; the capture by reference
                                                   // makes nested steps write into the caller's
                                                   // `named`.
                                                   return build_post_processor(item, p, named);
                                               }));
        return make_post_processor_sequence(std::move(steps));
    }
    return fail(unknown_type(path, "post-processor", type));
}

Result<DecoderPtr> build_decoder(const Value& v, std::string_view path) {
    QUIL_TRY(const Object* o, object_at(v, path));
    QUIL_TRY(std::string type, type_of(*o, path));
    if (type == "ByteLevel") return make_byte_level_decoder();
    if (type == "Metaspace") {
        QUIL_TRY(char32_t replacement, char_field(*o, path, "replacement"));
        QUIL_TRY(PrependScheme scheme, prepend_scheme_field(*o, path));
        return make_metaspace_decoder(replacement, scheme);
    }
    if (type == "WordPiece") {
        QUIL_TRY(auto prefix, optional_text(*o, path, "prefix"));
        QUIL_TRY(bool cleanup, bool_field(*o, path, "cleanup", true));
        // The default applies only when `prefix` is absent or null; an explicit empty string stays
        // empty. The suffix of BPEDecoder below follows the same rule.
        return make_word_piece_decoder(prefix.value_or("##"), cleanup);
    }
    if (type == "BPEDecoder") {
        QUIL_TRY(auto suffix, optional_text(*o, path, "suffix"));
        return make_bpe_decoder(suffix.value_or("</w>"));
    }
    if (type == "ByteFallback") return make_byte_fallback_decoder();
    if (type == "Fuse") return make_fuse_decoder();
    if (type == "Strip") {
        QUIL_TRY(char32_t content, char_field(*o, path, "content"));
        // Neither count has a fallback, so a Strip decoder must state both `start` and `stop`,
        // even when one of them is 0.
        QUIL_TRY(std::uint64_t start,
                 count_field(*o, path, "start", std::numeric_limits<std::uint32_t>::max()));
        QUIL_TRY(std::uint64_t stop,
                 count_field(*o, path, "stop", std::numeric_limits<std::uint32_t>::max()));
        return make_strip_decoder(content, static_cast<std::size_t>(start),
                                  static_cast<std::size_t>(stop));
    }
    if (type == "Replace") {
        QUIL_TRY(Pattern pattern, pattern_field(*o, path, "pattern"));
        QUIL_TRY(std::string content, text_field(*o, path, "content"));
        return make_replace_decoder(std::move(pattern), std::move(content));
    }
    if (type == "Sequence") {
        QUIL_TRY(auto steps, sequence_of<DecoderPtr>(*o, path, "decoders", build_decoder));
        return make_decoder_sequence(std::move(steps));
    }
    return fail(unknown_type(path, "decoder", type));
}

Result<std::vector<AddedToken>> added_tokens_of(const Object& root) {
    // A file without added tokens is valid and gives an empty list. Only the text and flags of
    // each token are read here; Tokenizer::create then passes them to AddedVocabulary::build
    // together with the model and the normalizer.
    const Value* list = present(root, "added_tokens");
    if (list == nullptr) return std::vector<AddedToken>();
    QUIL_TRY(const Value::Array* items, array_at(*list, "added_tokens"));
    std::vector<AddedToken> tokens;
    tokens.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        const std::string path = element_path("added_tokens", i);
        QUIL_TRY(const Object* o, object_at((*items)[i], path));
        AddedToken t;
        QUIL_TRY(t.content, text_field(*o, path, "content"));
        QUIL_TRY(t.special, bool_field(*o, path, "special", false));
        QUIL_TRY(t.single_word, bool_field(*o, path, "single_word", false));
        QUIL_TRY(t.lstrip, bool_field(*o, path, "lstrip", false));
        QUIL_TRY(t.rstrip, bool_field(*o, path, "rstrip", false));
        // The default depends on `special`, so that member has to be read first: with `"special":
        // true` and no `normalized` the result is false, and for an ordinary token it is true.
        QUIL_TRY(t.normalized, bool_field(*o, path, "normalized", !t.special));
        tokens.push_back(std::move(t));
    }
    return tokens;
}

}  // namespace

Result<Tokenizer> tokenizer_from_value(const Value& root_value) {
    const Object* root = root_value.as_object();
    if (root == nullptr) {
        return fail(
            format_error("expected a JSON object, found {}", json::found_value(root_value)));
    }
    // A missing version is accepted. One that is present has to be the string "1.0"; the number
    // 1.0 is refused, because it is not a string.
    if (const Value* version = present(*root, "version")) {
        const std::string* v = version->as_string();
        if (v == nullptr || *v != "1.0") {
            return fail(
                format_error("unknown tokenizer.json version {}", json::found_value(*version)));
        }
    }
    // Components that the file leaves out stay null here, and the Tokenizer's encode and decode
    // methods test for that and skip the step or use a plain substitute.
    TokenizerParts parts;
    if (const Value* v = present(*root, "normalizer")) {
        QUIL_TRY(parts.normalizer, build_normalizer(*v, "normalizer"));
    }
    if (const Value* v = present(*root, "pre_tokenizer")) {
        QUIL_TRY(parts.pre_tokenizer, build_pre_tokenizer(*v, "pre_tokenizer"));
    }
    // The model is the one mandatory component. The root has no path of its own, so the file's
    // usual name stands in: "tokenizer.json: missing field `model`".
    QUIL_TRY(const Value* model, required(*root, "tokenizer.json", "model"));
    QUIL_TRY(parts.model, build_model(*model, "model"));
    // Holds its own copies of paths and texts, so it stays usable after `parts` has been moved
    // into the tokenizer.
    std::vector<NamedId> named;
    if (const Value* v = present(*root, "post_processor")) {
        QUIL_TRY(parts.post_processor, build_post_processor(*v, "post_processor", named));
    }
    if (const Value* v = present(*root, "decoder")) {
        QUIL_TRY(parts.decoder, build_decoder(*v, "decoder"));
    }
    QUIL_TRY(parts.added_tokens, added_tokens_of(*root));
    // This has to come before the check below: id_to_token asks the added tokens first and then
    // the model, and a special token may exist only among the added ones.
    QUIL_TRY(Tokenizer tokenizer, Tokenizer::create(std::move(parts)));
    for (const NamedId& n : named) {
        // A [CLS] named with id 101 passes if either source holds 101. A missing id thus fails
        // while the file is loaded, instead of turning up later in encoded output that decode
        // would refuse.
        if (!tokenizer.id_to_token(n.id)) {
            return fail(error_at(
                n.path, fmt::format("special token {:?} has id {}, which is not in the vocabulary",
                                    n.token, n.id)));
        }
    }
    return tokenizer;
}

Result<Tokenizer> tokenizer_from_json(std::string_view text) {
    // The parsed tree lives only until this function returns. The builders' pointers into it are
    // temporary, and the strings a component needs are copied out while it is built.
    QUIL_TRY(Value root, json::parse_json_text(text));
    return tokenizer_from_value(root);
}

}  // namespace quil::tokenizer
