// The bundle helpers around the tokenizer: maximum length, input cut, label maps and scores,
// ONNX file choice, cache name pairs, and loading a tokenizer from a bundle folder.
#include "engine/tokenizer/bundle.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fakes/temp_dir.hpp"
#include "records/json/reader.hpp"

namespace quil::tokenizer {
namespace {

// Checks how the JSON files of a bundle become tokenizer settings, and how raw scores and file
// lists become answers and paths. Most tests run a table of cases through one helper that needs no
// files. The last two write a bundle to a temporary folder and follow it through loading, encoding
// and decoding, or to the error text. This function gives the tables their JSON: empty text means
// an absent file and yields no value, and any other text must be valid JSON.
std::optional<json::Value> parsed(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto v = json::parse_json_text(text);
    EXPECT_TRUE(v) << text;
    return std::move(*v);
}

TEST(MaxLength, FromTokenizerConfigAndConfig) {
    struct Case {
        std::string tokenizer_config;
        std::string config;
        std::size_t length;
    };
    // The tokenizer's length counts only as a number above 0 and below 1000000000; otherwise 512
    // is used. Fractions are dropped, so 384.7 gives 384. The model's max_position_embeddings can
    // only lower the result: 514 leaves 512, 128 gives 128. It must be a positive integer, so -1
    // and 100.0 are ignored. A root that is not an object acts like an absent file, which makes
    // the "[]" case the smaller of 512 and 64.
    const Case cases[] = {
        {R"({"model_max_length": 1e30})", "", 512},
        {R"({"model_max_length": 1e30})", R"({"max_position_embeddings": 514})", 512},
        {R"({"model_max_length": 1e30})", R"({"max_position_embeddings": 128})", 128},
        {R"({"model_max_length": 384.7})", "", 384},
        {R"({"model_max_length": 0})", "", 512},
        {R"({"model_max_length": -5})", "", 512},
        {R"({"model_max_length": "1024"})", "", 512},
        {R"({"model_max_length": 999999999})", "", 999999999},
        {R"({"model_max_length": 1000000000})", "", 512},
        {R"({"model_max_length": 512})", R"({"max_position_embeddings": 128})", 128},
        {R"({"model_max_length": 256})", R"({"max_position_embeddings": -1})", 256},
        {R"({"model_max_length": 256})", R"({"max_position_embeddings": 100.0})", 256},
        {"[]", R"({"max_position_embeddings": 64})", 64},
        {"", "", 512},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(max_length_from(parsed(c.tokenizer_config), parsed(c.config)), c.length)
            << c.tokenizer_config << " " << c.config;
    }
}

TEST(TruncateInput, CutsBetweenCharacters) {
    // One byte per character, so the byte-based substr below cuts at the same place as a cut by
    // characters.
    const std::string long_text(2000, 'x');
    struct Case {
        std::string text;
        std::size_t limit;
        std::string out;
    };
    // The limit counts characters, not bytes: three characters keep 4 bytes in the first case and
    // 3 + 3 + 4 = 10 in the second. A limit of 0 does not mean an empty result but the default of
    // 1024 characters.
    const Case cases[] = {
        {"h\u00E9llo w\u00F6rld", 3, "h\u00E9l"},
        {"\u4E2D\u6587\U0001F600x", 3, "\u4E2D\u6587\U0001F600"},
        {"short", 100, "short"},
        {"", 5, ""},
        {long_text, 0, long_text.substr(0, 1024)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(truncate_input(c.text, c.limit), c.out);
}

// The answer object's members in order; nothing for a null score.
std::vector<std::pair<std::string, std::optional<double>>> members(const json::Value& v) {
    std::vector<std::pair<std::string, std::optional<double>>> out;
    // Keeps the order of the object, so comparing the lists checks the ranking as well as the
    // values.
    for (const json::Member& m : *v.as_object())
        out.emplace_back(m.key, m.value.as_f64());
    return out;
}

TEST(LabelScores, SortedCutRoundedNamed) {
    using Members = std::vector<std::pair<std::string, std::optional<double>>>;
    struct Case {
        std::vector<std::pair<std::string, double>> scores;
        std::size_t top_k;
        Members out;
    };
    const double nan = std::nan("");
    // A top_k of 0 still returns the best label, and one larger than the list returns them all.
    // Scores are rounded to six decimals with halves going away from zero: 0.1234565 becomes
    // 0.123457 and -0.0000005 becomes -0.000001. Equal scores keep their input order, so x and y
    // stay and z is cut.
    const Case cases[] = {
        {{{"a", 0.2}, {"b", 0.7}, {"c", 0.1}}, 0, {{"b", 0.7}}},
        {{{"a", 0.1234565}, {"b", -0.0000005}}, 5, {{"a", 0.123457}, {"b", -0.000001}}},
        {{{"x", 0.5}, {"y", 0.5}, {"z", 0.5}}, 2, {{"x", 0.5}, {"y", 0.5}}},
        // A repeated label keeps its first place and takes the later (lower) score.
        {{{"a", 0.9}, {"b", 0.3}, {"a", 0.1}}, 3, {{"a", 0.1}, {"b", 0.3}}},
        // Not-a-number sorts last; scores that are not finite are written as null.
        {{{"nan", nan}, {"low", -1.0}, {"inf", INFINITY}},
         3,
         {{"inf", std::nullopt}, {"low", -1.0}, {"nan", std::nullopt}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(members(label_scores(c.scores, c.top_k)), c.out);
}

TEST(LabelIndex, FirstMatchingKeyDecides) {
    struct Case {
        std::string config;
        std::string prefix;
        std::optional<std::uint64_t> index;
    };
    // Keys are compared by prefix without regard to case, in the order of the file. The first
    // match settles it even when its value is unusable: "Entailment": "2" is a string, so the
    // result is nothing although a later key holds 0. A key shorter than the prefix, such as
    // "ent", is no match and the search goes on to "Entail-ish". The id2label map is not
    // consulted.
    const Case cases[] = {
        {R"({"label2id": {"ENTAILMENT": 2, "entailed": 7}})", "entail", 2},
        {R"({"label2id": {"neutral": 1, "Entailment": "2", "entailment": 0}})", "entail",
         std::nullopt},
        {R"({"label2id": {"contradiction": 0, "entail": 2}})", "contra", 0},
        {R"({"label2id": {"ent": 0, "entailment": -1}})", "entail", std::nullopt},
        {R"({"label2id": {"ent": 0, "Entail-ish": 3}})", "entail", 3},
        {R"({"label2id": []})", "entail", std::nullopt},
        {R"({"id2label": {"0": "entailment"}})", "entail", std::nullopt},
        {R"([1, 2])", "entail", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(label_index(*parsed(c.config), c.prefix), c.index) << c.config;
}

TEST(JsonIntegerList, IntegersOnly) {
    struct Case {
        std::string value;
        std::vector<std::int64_t> out;
    };
    // A single integer counts as a list of one, and unusable elements are skipped without dropping
    // the rest. The way a number is written matters: 3.0 is not an integer here. Values must fit a
    // signed 64-bit integer, so 9223372036854775807 is kept, while one more, or the largest
    // unsigned value, is left out.
    const Case cases[] = {
        {R"([2, "3", 3.0, -1])", {2, -1}},
        {"7", {7}},
        {"-7", {-7}},
        {"18446744073709551615", {}},
        {"[9223372036854775807, 9223372036854775808]", {9223372036854775807}},
        {"null", {}},
        {"1.5", {}},
        {R"("1")", {}},
        {R"({"a": 1})", {}},
    };
    for (const Case& c : cases) {
        const auto v = parsed(c.value);
        // The helper takes a pointer, and &*v points into the optional, so v has to stay alive
        // during the call.
        EXPECT_EQ(json_integer_list(&*v), c.out) << c.value;
    }
    // A null pointer, as for a setting that is absent, gives an empty list.
    EXPECT_TRUE(json_integer_list(nullptr).empty());
}

TEST(PickOnnxFile, PlainQuantizedOrContaining) {
    struct Case {
        std::vector<std::string> listed;
        std::string base;
        std::optional<bool> quantized;
        std::string picked;  // empty: none
    };
    // With no preference given the quantized file is taken first, as with true; false prefers the
    // plain one. Either choice falls back to the other file when its own is not listed. Only then
    // does a name that merely contains the base count, such as decoder_model_merged for
    // decoder_model. The name must end in .onnx, which rules out encoder_model.onnx.data, and lie
    // under onnx/, which rules out a model.onnx at the top.
    const Case cases[] = {
        {{"/onnx/model.onnx", "onnx/model_quantized.onnx"},
         "model",
         std::nullopt,
         "onnx/model_quantized.onnx"},
        {{"/onnx/model.onnx", "onnx/model_quantized.onnx"}, "model", false, "onnx/model.onnx"},
        {{"/onnx/model.onnx", "onnx/model_quantized.onnx"},
         "model",
         true,
         "onnx/model_quantized.onnx"},
        {{"onnx/model.onnx"}, "model", true, "onnx/model.onnx"},
        {{"onnx/model_quantized.onnx"}, "model", false, "onnx/model_quantized.onnx"},
        {{"config.json", "onnx/decoder_model_merged.onnx"},
         "decoder_model",
         std::nullopt,
         "onnx/decoder_model_merged.onnx"},
        {{"onnx/encoder_model.onnx.data", "onnx/my_encoder_model_fp16.onnx"},
         "encoder_model",
         false,
         "onnx/my_encoder_model_fp16.onnx"},
        {{"model.onnx", "onnx/other.onnx"}, "model", std::nullopt, ""},
        // A listed name that climbs out of the bundle is never chosen.
        {{"onnx/../../../etc/model.onnx"}, "model", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        auto path = pick_onnx_file("/models/m1", c.listed, c.base, c.quantized);
        if (c.picked.empty()) {
            ASSERT_FALSE(path);
            // The error names the base that was asked for, so the message tells which part of the
            // model is lacking.
            EXPECT_EQ(path.error().chain_text(), "bundle has no onnx/" + c.base + "*.onnx");
        } else {
            ASSERT_TRUE(path) << c.picked;
            // Some listed names begin with a slash; it is removed before joining, so the path has
            // no double slash and stays under the bundle folder.
            EXPECT_EQ(*path, "/models/m1/" + c.picked);
        }
    }
}

TEST(PastPresentPairs, OnlyCacheInputs) {
    // Only names that go on after "past_key_values." are cache inputs; the bare "past_key_values"
    // and the other inputs are left out. That prefix becomes "present." and the rest of the name
    // is kept, in input order.
    const std::vector<std::string> inputs = {"input_ids",
                                             "past_key_values.0.decoder.key",
                                             "encoder_hidden_states",
                                             "past_key_values.0.encoder.value",
                                             "past_key_values",
                                             "use_cache_branch"};
    const std::vector<std::pair<std::string, std::string>> want = {
        {"past_key_values.0.decoder.key", "present.0.decoder.key"},
        {"past_key_values.0.encoder.value", "present.0.encoder.value"}};
    EXPECT_EQ(past_present_pairs(inputs), want);
}

TEST(ErrorTexts, CarryTheCause) {
    // Context is put in front of its cause, so the chain reads from the outermost step to the
    // innermost reason.
    const Error cause =
        error_with_cause(format_error("No such file"), [] { return "cannot read x"; });
    EXPECT_EQ(tokenizer_load_error(cause).chain_text(),
              "cannot load tokenizer.json: cannot read x: No such file");
    EXPECT_EQ(tokenize_error(format_error("bad")).chain_text(), "tokenize: bad");
    EXPECT_EQ(decode_error(format_error("bad")).chain_text(), "decode: bad");
}

// A whole WordPiece tokenizer small enough to work out by hand. Its normalizer puts text in lower
// case, which is how "This" finds the id of "this", 3. The post-processor adds [CLS] (0) in front
// and [SEP] (1) after each text.
constexpr std::string_view k_tokenizer = R"({"version": "1.0",
    "added_tokens": [{"id": 0, "content": "[CLS]", "special": true, "normalized": false},
                     {"id": 1, "content": "[SEP]", "special": true, "normalized": false}],
    "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                   "strip_accents": null, "lowercase": true},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 1], "cls": ["[CLS]", 0]},
    "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 100,
              "vocab": {"[CLS]": 0, "[SEP]": 1, "[UNK]": 2, "this": 3, "example": 4, "is": 5, "good": 6, ".": 7}}})";

TEST(LoadTokenizer, FromABundleFolder) {
    quil::testing::TempDir dir;
    quil::testing::write_file(dir / "tokenizer.json", k_tokenizer);
    quil::testing::write_file(dir / "tokenizer_config.json", R"({"model_max_length": 1e30})");
    quil::testing::write_file(dir / "config.json", R"({"max_position_embeddings": 6})");
    auto t = load_tokenizer(dir.path());
    ASSERT_TRUE(t) << t.error().chain_text();
    // The 1e30 is too large to use, which gives 512, and the model's 6 positions lower that to 6.
    EXPECT_EQ(t->truncation(), 6u);
    // The texts have 5 and 3 tokens, and [CLS] with two [SEP] makes 11 where 6 are allowed. Three
    // places remain for words, and the longer text is shortened first: 3 4 stay of the first and 3
    // of the second. The type ids turn to 1 after the first [SEP].
    auto e = encode_text(*t, "This example is good.", "This is.");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->input_ids, (std::vector<std::int64_t>{0, 3, 4, 1, 3, 1}));
    EXPECT_EQ(e->token_type_ids, (std::vector<std::int64_t>{0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(e->attention_mask, (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1}));
    // Decoding leaves out the special tokens 0 and 1, and the cleanup step removes the space
    // before the full stop.
    const std::int64_t generated[] = {0, 3, 4, 5, 6, 7, 1};
    auto text = decode_ids(*t, generated);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "this example is good.");

    // Broken configuration files count as absent.
    quil::testing::write_file(dir / "config.json", "{not json");
    // The object itself is complete, but the text after it makes the whole file invalid. Its 384
    // is therefore not used, and with config.json broken too the length falls back to 512.
    quil::testing::write_file(dir / "tokenizer_config.json",
                              R"({"model_max_length": 384.7} trailing)");
    auto fallback = load_tokenizer(dir.path());
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->truncation(), 512u);
    EXPECT_FALSE(read_json_file(dir / "config.json"));
    EXPECT_FALSE(read_json_file(dir / "absent.json"));
}

TEST(LoadTokenizer, FailuresNameTokenizerJson) {
    quil::testing::TempDir dir;
    // The folder is still empty, so the chain ends with the system's own message for a missing
    // file.
    auto missing = load_tokenizer(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain_text(), "cannot load tokenizer.json: cannot read " +
                                                (dir / "tokenizer.json") +
                                                ": No such file or directory (os error 2)");
    // Valid JSON this time, so reading succeeds and the failure comes from building the model; the
    // chain names that step and the unknown type.
    quil::testing::write_file(dir / "tokenizer.json", R"({"model": {"type": "Mystery"}})");
    auto unknown = load_tokenizer(dir.path());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().chain_text(),
              "cannot load tokenizer.json: model: unknown model type \"Mystery\"");
}

}  // namespace
}  // namespace quil::tokenizer
