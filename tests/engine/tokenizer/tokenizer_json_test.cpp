// tokenizer.json files that must not load, and input a loaded tokenizer must refuse or bound.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/file_io.hpp"
#include "engine/tokenizer/bundle.hpp"
#include "helpers.hpp"

namespace quil::tokenizer {
namespace {

// A small valid file; `patch` replaces one top-level member's value.
std::string file_with(std::string_view key, std::string_view value) {
    // Vocabulary ids run from 0 to 3, and the added token and the post-processor refer to ids 0
    // and 1. A test that replaces the model with a smaller vocabulary therefore leaves those
    // references dangling, and the cause it expects is still the model's own.
    std::string members[][2] = {
        {"version", R"("1.0")"},
        {"added_tokens",
         R"([{"id": 0, "content": "[CLS]", "special": true, "normalized": false}])"},
        {"normalizer", R"({"type": "Lowercase"})"},
        {"pre_tokenizer", R"({"type": "WhitespaceSplit"})"},
        {"post_processor",
         R"({"type": "BertProcessing", "sep": ["[SEP]", 1], "cls": ["[CLS]", 0]})"},
        {"decoder", R"({"type": "WordPiece", "prefix": "##", "cleanup": true})"},
        {"model", R"({"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                      "max_input_chars_per_word": 100, "vocab": {"[CLS]": 0, "[SEP]": 1, "[UNK]": 2, "a": 3}})"},
    };
    // The members are joined as raw JSON text, so a value must bring its own quotes: a version is
    // passed as "\"1.0\"", not "1.0". A key that matches no member changes nothing and raises no
    // error.
    std::string out = "{";
    for (auto& [k, v] : members) {
        // A size of 1 means only the opening brace has been written, so the first member gets no
        // comma before it.
        if (out.size() > 1) out += ", ";
        out += "\"" + k + "\": " + (k == key ? std::string(value) : v);
    }
    return out + "}";
}

TEST(TokenizerJson, LoadFailuresNameTheirCause) {
    struct Case {
        std::string text;
        // Part of the error's chain text, not the whole of it; it usually starts with the path of
        // the member at fault.
        std::string cause;
    };
    // Each text breaks one thing in a file that otherwise loads. Positions are counted in two
    // ways: a path such as model.merges[0] counts from 0, while "BPE merge 1" counts the first
    // merge as 1. "AA==" is valid base64 for a single byte, so it gets past the decoding that "%%"
    // fails and is refused for its length instead.
    const Case cases[] = {
        {"[]", "expected a JSON object, found sequence"},
        {file_with("version", "\"1.0\"") + " x", "trailing characters at line"},
        {file_with("version", "\"2.0\""), "unknown tokenizer.json version string \"2.0\""},
        {file_with("normalizer", R"({"type": "Nmt"})"),
         "normalizer: unknown normalizer type \"Nmt\""},
        {file_with(
             "pre_tokenizer",
             R"({"type": "Sequence", "pretokenizers": [{"type": "Digits"}, {"type": "UnicodeScripts"}]})"),
         "pre_tokenizer.pretokenizers[1]: unknown pre-tokenizer type \"UnicodeScripts\""},
        {file_with("decoder", R"({"type": "CTC"})"), "decoder: unknown decoder type \"CTC\""},
        {file_with("post_processor", R"({"type": "Bogus"})"),
         "post_processor: unknown post-processor type \"Bogus\""},
        {file_with("model", R"({"type": "WordLevel", "vocab": {}})"),
         "model: unknown model type \"WordLevel\""},
        {file_with("model", "null"), "tokenizer.json: missing field `model`"},
        {file_with("normalizer", R"({"lowercase": true})"), "normalizer: missing field `type`"},
        {file_with("model", R"({"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"a": 0}})"),
         "model: WordPiece unknown token \"[UNK]\" is not in the vocabulary"},
        {file_with("model",
                   R"({"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"[UNK]": -1}})"),
         "model.vocab.\"[UNK]\": expected an integer from 0 to 4294967295, found integer `-1`"},
        {file_with("model", R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b"]})"),
         "model: BPE merge 1 makes \"ab\", which is not in the vocabulary"},
        {file_with("model", R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["a  b"]})"),
         "model.merges[0]: expected two tokens separated by one blank"},
        {file_with("model",
                   R"({"type": "BPE", "unk_token": "<unk>", "vocab": {"a": 0}, "merges": []})"),
         "model: BPE unknown token \"<unk>\" is not in the vocabulary"},
        {file_with("model", R"({"type": "Unigram", "unk_id": 5, "vocab": [["a", -1.0]]})"),
         "model: Unigram unk_id 5 lies outside the vocabulary of 1 pieces"},
        {file_with("post_processor",
                   R"({"type": "BertProcessing", "sep": ["[SEP]", 1], "cls": ["[CLS]", 70]})"),
         "post_processor.cls: special token \"[CLS]\" has id 70, which is not in the vocabulary"},
        {file_with("post_processor", R"({"type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
            "special_tokens": {}})"),
         "the single template uses the special token \"<s>\", which is not in special_tokens"},
        {file_with("normalizer",
                   R"({"type": "Replace", "pattern": {"Regex": "(a"}, "content": ""})"),
         "normalizer.pattern.Regex: invalid regular expression"},
        {file_with("normalizer", R"({"type": "Precompiled", "precompiled_charsmap": "AA=="})"),
         "normalizer.precompiled_charsmap: precompiled_charsmap holds 1 bytes"},
        {file_with("normalizer", R"({"type": "Precompiled", "precompiled_charsmap": "%%"})"),
         "normalizer.precompiled_charsmap: is not valid base64"},
        {file_with("pre_tokenizer", R"({"type": "Metaspace", "replacement": "ab"})"),
         "pre_tokenizer.replacement: expected a single character, found \"ab\""},
        {file_with("pre_tokenizer",
                   R"({"type": "Split", "pattern": {"String": "x"}, "behavior": "Sideways"})"),
         "pre_tokenizer.behavior: unknown split behavior \"Sideways\""},
    };
    for (const Case& c : cases) {
        auto t = tokenizer_from_json(c.text);
        // This has to stop the test, because the next check reads the error, which exists only
        // when loading failed.
        ASSERT_FALSE(t) << c.text;
        EXPECT_NE(t.error().chain_text().find(c.cause), std::string::npos)
            << "got: " << t.error().chain_text() << "\nwant: " << c.cause;
    }
    // The counterpart of the " x" case above: white space after the closing brace is accepted, any
    // other trailing character is not. It also shows that the unpatched file loads, so the
    // failures above come from their patches.
    EXPECT_TRUE(tokenizer_from_json(file_with("version", "\"1.0\"") + " \n\t "));
}

TEST(TokenizerJson, BadInputIsRefusedOrBounded) {
    auto t = testing::must_load(file_with("version", "\"1.0\""));
    // Text that is not UTF-8 is refused before anything else.
    auto bad = encode_text(t, "a \xC3 a");
    // 0xC3 opens a two-byte sequence, but a space follows it instead of a continuation byte.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(), "tokenize: the text is not valid UTF-8");
    // These three bytes spell the surrogate U+D800, which UTF-8 forbids although the byte pattern
    // looks well formed. They are given as the second text, so both halves of a pair have to be
    // checked.
    EXPECT_FALSE(encode_text(t, "a", std::string_view("\xED\xA0\x80")));
    // Ids outside the vocabulary cannot be decoded.
    const std::int64_t outside[] = {3, 99};
    // Id 3 is the last valid one ("a"), so the error must name 99 and not simply the first id in
    // the list.
    auto d = decode_ids(t, outside);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().chain_text(), "decode: id 99 is not in the vocabulary");
    const std::int64_t negative[] = {-1};
    // The message must show -1. Had the id been narrowed to 32 unsigned bits first, it would read
    // 4294967295.
    EXPECT_EQ(decode_ids(t, negative).error().chain_text(),
              "decode: id -1 is not in the vocabulary");
    // Megabytes of text: a bounded result.
    t.set_truncation(16);
    std::string big;
    for (int i = 0; i < 150'000; ++i)
        big += "a aaaaaaaaa\t";
    // Both texts together stay well below the size limit tested further down, so this call must
    // succeed and be cut, not refused.
    auto e = encode_text(t, big, big);
    ASSERT_TRUE(e);
    // The 16 ids cover the whole pair, not 16 for each text.
    EXPECT_EQ(e->input_ids.size(), 16u);
    // Beyond the size a tokenizer takes: refused, not worked through.
    const std::string huge(k_max_text_bytes - 10, 'a');
    // Each text is under the limit alone; only their sum exceeds it. The second has 19 bytes (ten
    // letters, nine blanks), so the total is k_max_text_bytes - 10 + 19, the + 9 expected in the
    // message.
    auto refused = encode_text(t, huge, "b b b b b b b b b b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().chain_text(),
        fmt::format("tokenize: the text holds {} bytes, more than the 16 MiB a tokenizer takes",
                    k_max_text_bytes + 9));
}

TEST(TokenizerJson, HugeRunsThroughRegularExpressionsEndCleanly) {
    // A byte-level pre-tokeniser over a megabyte of one word and of white space: both encode,
    // to what the reference library gives ("aa" is id 1, a space id 2).
    auto t = testing::must_load(R"({"version": "1.0", "added_tokens": [],
        "normalizer": null, "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true},
        "post_processor": null, "decoder": {"type": "ByteLevel"},
        "model": {"type": "BPE", "vocab": {"a": 0, "aa": 1, "\u0120": 2, "b": 3}, "merges": ["a a"]}})");
    // Eight ids are enough to compare. Uncut, the first text would give 500,000 ids, since "aa"
    // has no further merge, and the second 1,000,002, since no merge joins spaces.
    t.set_truncation(8);
    const struct {
        std::string text;
        std::vector<std::uint32_t> ids;
    } cases[] = {
        {std::string(1'000'000, 'a'), {1, 1, 1, 1, 1, 1, 1, 1}},
        {"a" + std::string(1'000'000, ' ') + "b", {0, 2, 2, 2, 2, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        auto e = t.encode(c.text);
        ASSERT_TRUE(e) << e.error().chain_text();
        EXPECT_EQ(e->ids, c.ids);
    }
}

}  // namespace
}  // namespace quil::tokenizer

namespace quil::tokenizer {
namespace {

// Four threads call encode on one const tokenizer without a lock, and each result must equal what
// a single thread got beforehand.
TEST(TokenizerJson, ThreadsShareOneTokenizer) {
    const char* dir = std::getenv("QUIL_SOURCE_DIR");
    auto text = read_file_bytes(std::string(dir != nullptr ? dir : ".") +
                                "/tests/engine/tokenizer/data/unigram.json");
    ASSERT_TRUE(text);
    const auto t = testing::must_load(*text);
    const std::vector<std::string> inputs = {
        "Caf\u00E9 au lait \uFB01 \uFF28\uFF45\uFF4C\uFF4C\uFF4F", "[CLS] x  y \U0001F600",
        "\u4ECA\u5929\u5929\u6C14\u5F88\u597D", "tab\there  and   there"};
    // Filled before any thread starts and only read afterwards, so the threads can share it
    // without a lock.
    std::vector<std::vector<std::uint32_t>> expected;
    for (const auto& in : inputs)
        expected.push_back(testing::ids(t, in));
    // Threads only count here, and the one expectation runs after they have finished. The counter
    // is atomic because all four may raise it at once.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        // Captured by reference: the tokenizer, inputs, expected ids and counter are locals of the
        // test, so they must outlive every thread. In all, 4 threads x 50 rounds x 4 inputs make
        // 800 encodings.
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                    auto e = t.encode(inputs[i]);
                    // A failed encoding counts as a mismatch, and the test order keeps its missing
                    // ids from being read.
                    if (!e || e->ids != expected[i]) ++mismatches;
                }
            }
        });
    }
    // Joining must come before the counter is read, and before the vector is destroyed, since
    // destroying a thread that is still joinable ends the program.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quil::tokenizer
