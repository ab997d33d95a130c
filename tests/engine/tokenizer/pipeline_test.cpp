// Models, added tokens, post-processors and truncation on small vocabularies, with results taken
// from the reference implementation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace quil::tokenizer {
namespace {

using testing::ids;
using testing::must_load;
using Ids = std::vector<std::uint32_t>;

std::vector<std::uint32_t> run(const Model& m, std::string_view piece) {
    std::vector<std::uint32_t> out;
    const auto r = m.tokenize(piece, out);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain_text());
    return out;
}

Vocabulary vocab_of(std::initializer_list<std::string_view> tokens) {
    Vocabulary v;
    std::uint32_t id = 0;
    for (const auto t : tokens)
        v.emplace(std::string(t), id++);
    return v;
}

TEST(WordPiece, LongestMatchFirstAndWholeWordUnknown) {
    WordPieceOptions options;
    options.max_input_chars_per_word = 9;
    auto model =
        make_word_piece(vocab_of({"[UNK]", "un", "##aff", "##able", "##a", "a", "unaff"}), options);
    ASSERT_TRUE(model);
    struct Case {
        std::string word;
        Ids ids;
    };
    const Case cases[] = {
        {"unaffable", {6, 3}},  // "unaff" beats "un" + "##aff"
        {"unaffablex", {0}},    // one piece missing: the whole word is unknown
        {"aaaa", {5, 4, 4, 4}},
        {"aaaaaaaaaa", {0}},  // longer than the word limit
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(**model, c.word), c.ids) << c.word;
    EXPECT_FALSE(make_word_piece(vocab_of({"a"}), {}));  // "[UNK]" missing
}

TEST(Bpe, MergesByRankThenLeftmost) {
    auto plain = make_bpe(vocab_of({"a", "b", "c", "ab", "bc", "abc", "aa"}),
                          {{"b", "c"}, {"a", "b"}, {"a", "bc"}, {"a", "a"}}, {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(run(**plain, "abc"), (Ids{5}));  // b+c first (rank 0), then a+bc
    EXPECT_EQ(run(**plain, "abab"), (Ids{3, 3}));
    EXPECT_EQ(run(**plain, "aaa"), (Ids{6, 0}));  // equal ranks: the leftmost pair first
    EXPECT_EQ(run(**plain, "axb"), (Ids{3}));     // no unknown token: "x" is dropped, a+b merge

    BpeOptions fallback;
    fallback.byte_fallback = true;
    fallback.unk_token = "<unk>";
    auto bytes = make_bpe(vocab_of({"<unk>", "a", "<0xC3>", "<0xA9>"}), {}, fallback);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(run(**bytes, "a\u00E9"), (Ids{1, 2, 3}));
    EXPECT_EQ(run(**bytes, "a\u00E8"), (Ids{1, 0}));  // <0xA8> missing: unknown instead

    BpeOptions fuse;
    fuse.unk_token = "<unk>";
    fuse.fuse_unk = true;
    auto fused = make_bpe(vocab_of({"<unk>", "a"}), {}, fuse);
    fuse.fuse_unk = false;
    auto separate = make_bpe(vocab_of({"<unk>", "a"}), {}, fuse);
    ASSERT_TRUE(fused && separate);
    EXPECT_EQ(run(**fused, "xyza"), (Ids{0, 1}));
    EXPECT_EQ(run(**separate, "xyza"), (Ids{0, 0, 0, 1}));

    BpeOptions affixes;
    affixes.continuing_subword_prefix = "##";
    affixes.end_of_word_suffix = "</w>";
    auto affixed = make_bpe(vocab_of({"a", "##b", "##c</w>", "a##b", "ab", "abc</w>"}),
                            {{"a", "##b"}, {"ab", "##c</w>"}}, affixes);
    ASSERT_TRUE(affixed);
    EXPECT_EQ(run(**affixed, "abc"), (Ids{5}));

    BpeOptions ignore;
    ignore.ignore_merges = true;
    auto whole = make_bpe(vocab_of({"a", "b", "c", "ab", "abc"}), {{"a", "b"}}, ignore);
    ASSERT_TRUE(whole);
    EXPECT_EQ(run(**whole, "abc"), (Ids{4}));          // in the vocabulary: taken as it is
    EXPECT_EQ(run(**whole, "abcab"), (Ids{3, 2, 3}));  // not in it: merged as usual
    ignore.ignore_merges = false;
    auto merged = make_bpe(vocab_of({"a", "b", "c", "ab", "abc"}), {{"a", "b"}}, ignore);
    ASSERT_TRUE(merged);
    EXPECT_EQ(run(**merged, "abc"), (Ids{3, 2}));

    EXPECT_FALSE(make_bpe(vocab_of({"a"}), {{"a", "b"}}, {}));       // merge of a missing token
    EXPECT_FALSE(make_bpe(vocab_of({"a", "b"}), {{"a", "b"}}, {}));  // makes a missing token
    BpeOptions bad_unk;
    bad_unk.unk_token = "<unk>";
    EXPECT_FALSE(make_bpe(vocab_of({"a"}), {}, bad_unk));
}

TEST(Unigram, BestSegmentationUnknownsFused) {
    auto model = make_unigram({{"<unk>", 0.0},
                               {"a", 0.0},
                               {"b", 0.0},
                               {"c", 0.0},
                               {"d", 0.0},
                               {"cd", 1.0},
                               {"ab", 2.0},
                               {"abc", 5.0},
                               {"abcd", 10.0}},
                              0, false);
    ASSERT_TRUE(model);
    EXPECT_EQ(run(**model, "abcdacdxx"), (Ids{8, 1, 5, 0}));

    auto bytes = make_unigram({{"<unk>", 0.0}, {"a", -1.0}, {"<0x78>", -1.0}}, 0, true);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(run(**bytes, "axx"), (Ids{1, 2, 2}));  // the fused unknown "xx" spelt in bytes
    EXPECT_EQ(run(**bytes, "ay"), (Ids{1, 0}));      // no byte token for "y"

    auto no_unk = make_unigram({{"a", 0.0}}, std::nullopt, false);
    ASSERT_TRUE(no_unk);
    std::vector<std::uint32_t> out;
    // The message never quotes the text, which is task input.
    for (const std::string_view text : {"ab", "a private b"}) {
        auto r = (*no_unk)->tokenize(text, out);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().chain_text(), "Encountered an unknown token but `unk_id` is missing");
    }
    EXPECT_FALSE(make_unigram({{"a", 0.0}}, 3, false));  // unk_id outside the vocabulary
}

// A WordPiece tokenizer where each blank-separated letter of "a"/"b" is one token, and "aaa..."
// is one word of several tokens.
std::string letters_tokenizer(std::string_view post_processor, std::string_view added = "[]") {
    return std::string(R"({"version": "1.0", "added_tokens": )") + std::string(added) +
           R"(, "normalizer": null, "pre_tokenizer": {"type": "WhitespaceSplit"},
              "post_processor": )" +
           std::string(post_processor) + R"(, "decoder": null,
              "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                        "max_input_chars_per_word": 100,
                        "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "a": 3, "b": 4, "##a": 5}}})";
}

std::string words(std::size_t n, std::string_view w) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) s += ' ';
        s += w;
    }
    return s;
}

TEST(Truncation, LongestFirstKeepsWhatTheReferenceKeeps) {
    const std::string bert_pp =
        R"({"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]})";
    auto plain = must_load(letters_tokenizer("null"));
    auto bert = must_load(letters_tokenizer(
        bert_pp, R"([{"id": 6, "content": "[X]", "single_word": false, "lstrip": false,
                     "rstrip": false, "normalized": false, "special": true}])"));
    struct Case {
        Tokenizer* t;
        std::size_t limit;
        std::string a;
        std::string b;
        std::size_t keep_a;
        std::size_t keep_b;
    };
    std::string with_long_word_inside = words(5, "a") + " aaaa " + words(8, "a");  // crosses 8
    std::string with_long_word_before = words(4, "a") + " aaaa " + words(9, "a");  // ends at 8
    const Case cases[] = {
        {&plain, 7, words(12, "a"), words(10, "b"), 3, 4},
        {&plain, 7, words(5, "a"), words(4, "b"), 4, 3},
        {&plain, 7, words(2, "a"), words(10, "b"), 2, 5},
        {&plain, 7, words(10, "a"), words(2, "b"), 5, 2},
        {&plain, 6, words(10, "a"), words(3, "b"), 3, 3},
        {&plain, 7, words(3, "a"), words(3, "b"), 3, 3},
        {&bert, 10, words(12, "a"), words(9, "b"), 4, 3},
        {&bert, 12, words(20, "a"), words(13, "b"), 4, 5},
        // Both texts beyond the limit: each counts only up to the end of the word in which it
        // reaches the limit, so the one whose word runs past the limit counts as longer...
        {&bert, 8, with_long_word_inside, words(17, "b"), 3, 2},
        {&bert, 8, with_long_word_before, words(17, "b"), 2, 3},
        // ... and an added token that reaches the limit does not end the count: the next word
        // still counts, though the second text is longer in full.
        {&bert, 8, words(7, "a") + " [X] a a", words(12, "b"), 3, 2},
        {&bert, 8, words(7, "a") + " [X] [X] a a", words(12, "b"), 3, 2},
        {&bert, 8, words(8, "a") + " [X] a", words(12, "b"), 2, 3},
        // A limit at or below the special tokens leaves no room for text.
        {&bert, 3, words(4, "a"), words(4, "b"), 0, 0},
        {&bert, 1, words(4, "a"), words(4, "b"), 0, 0},
    };
    for (const Case& c : cases) {
        c.t->set_truncation(c.limit);
        const Ids got = ids(*c.t, c.a, c.b);
        std::size_t a = 0, b = 0;
        for (const auto id : got) {
            a += id == 3 || id == 5 || id == 6;
            b += id == 4;
        }
        EXPECT_EQ(std::make_pair(a, b), std::make_pair(c.keep_a, c.keep_b))
            << c.limit << " " << c.a << " | " << c.b;
    }
    bert.set_truncation(5);
    EXPECT_EQ(ids(bert, words(9, "a")), (Ids{1, 3, 3, 3, 2}));
}

TEST(PostProcessors, SpecialTokensAndTypeIds) {
    struct Case {
        std::string post_processor;
        Ids single;
        Ids pair;
        Ids pair_types;
    };
    const Case cases[] = {
        {R"({"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]})",
         {1, 3, 2},
         {1, 3, 2, 4, 2},
         {0, 0, 0, 1, 1}},
        {R"({"type": "RobertaProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1],
             "trim_offsets": true, "add_prefix_space": false})",
         {1, 3, 2},
         {1, 3, 2, 2, 4, 2},
         {0, 0, 0, 0, 0, 0}},
        {R"({"type": "TemplateProcessing",
             "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
             "pair": [{"Sequence": {"id": "A", "type_id": 2}}, {"SpecialToken": {"id": "[SEP]", "type_id": 1}},
                      {"Sequence": {"id": "B", "type_id": 3}}, {"Sequence": {"id": "A", "type_id": 4}}],
             "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [1], "tokens": ["[CLS]"]},
                                "[SEP]": {"id": "[SEP]", "ids": [2, 2], "tokens": ["[SEP]", "[SEP]"]}}})",
         {1, 3},
         {3, 2, 2, 4, 3},
         {2, 1, 1, 3, 4}},
        {R"({"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": false, "use_regex": true})",
         {3},
         {3, 4},
         {0, 1}},
        {R"({"type": "Sequence", "processors": [
              {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": false, "use_regex": true},
              {"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]}]})",
         {1, 3, 2},
         {1, 3, 2, 4, 2},
         {0, 0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        auto t = must_load(letters_tokenizer(c.post_processor));
        EXPECT_EQ(ids(t, "a"), c.single) << c.post_processor;
        auto pair = t.encode("a", "b");
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->ids, c.pair) << c.post_processor;
        EXPECT_EQ(pair->type_ids, c.pair_types) << c.post_processor;
    }
}

// WordPiece over a lower-casing BERT normaliser, with added tokens of every kind.
std::string bert_like(std::string_view added, std::string_view normalizer = "") {
    const std::string norm =
        normalizer.empty()
            ? R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true})"
            : std::string(normalizer);
    return std::string(R"({"version": "1.0", "added_tokens": )") + std::string(added) + R"(,
        "normalizer": )" +
           norm + R"(, "pre_tokenizer": {"type": "BertPreTokenizer"}, "post_processor": null,
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100,
                  "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "hello": 3, "world": 4, "##s": 5,
                            "h": 6, "##ello": 7, "!": 8, "a": 9}}})";
}

std::string added(std::string_view content, bool special, bool normalized,
                  std::string_view flags = "") {
    return fmt::format(R"({{"id": 0, "content": "{}", "special": {}, "normalized": {}{}}})",
                       content, special, normalized,
                       flags.empty() ? "" : ", " + std::string(flags));
}

TEST(AddedTokens, MatchingRulesAndIds) {
    const std::string list =
        "[" + added("[CLS]", true, false) + "," + added("HELLO", false, true) + "," +
        added("FOO", false, true) + "," + added("Foo", false, true) + "," +
        added("hello", false, false) + "," + added("[MASK]", true, false, R"("lstrip": true)") +
        "," + added("<x>", false, false, R"("rstrip": true, "single_word": true)") + "]";
    auto t = must_load(bert_like(list));
    // New tokens take ids after the vocabulary; tokens already in it keep theirs.
    EXPECT_EQ(t.token_to_id("HELLO"), 10u);
    EXPECT_EQ(t.token_to_id("FOO"), 11u);
    EXPECT_EQ(t.token_to_id("Foo"), 12u);
    EXPECT_EQ(t.token_to_id("hello"), 3u);
    EXPECT_EQ(t.token_to_id("[MASK]"), 13u);
    EXPECT_EQ(t.vocab_size(true), 10u + 7u);
    // Normalised tokens are known by their normalised text.
    EXPECT_EQ(t.id_to_token(10), "hello");
    struct Case {
        std::string text;
        Ids ids;
    };
    const Case cases[] = {
        {"hello Foo fOO HELLO", {3, 12, 12, 10}},  // a repeated pattern belongs to the last token
        {"[CLS]hello[CLS]", {1, 3, 1}},
        {"hello  [MASK]  world", {3, 13, 4}},  // lstrip takes the blanks before it
        {"a<x>  a", {9, 0, 0, 0, 9}},          // single_word: not inside a word
        {"a <x>  a", {9, 14, 9}},              // rstrip takes the blanks after it
        {"[cls]", {0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids(t, c.text), c.ids) << c.text;
    // Skipping special tokens goes by the decoded text: "[CLS]" goes, the normalised tokens stay.
    auto text = t.decode(Ids{1, 3, 10, 13, 4}, true);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "hello hello world");
    EXPECT_FALSE(t.decode(Ids{3, 999}, false));
}

TEST(AddedTokens, LeftmostLongestThenPiecesNormalisedOnTheirOwn) {
    auto t =
        must_load(bert_like("[" + added("ab", false, false) + "," + added("abc", false, false) +
                                "," + added("bcd", false, false) + "]",
                            R"({"type": "Prepend", "prepend": "h"})"));
    // "abc" wins at the first position; the rest gets its own prepended "h".
    EXPECT_EQ(ids(t, "abcd"), (Ids{11, 0}));
    EXPECT_EQ(ids(t, "xbcdab"), (Ids{0, 12, 10}));
    EXPECT_EQ(ids(t, "ab!"), (Ids{10, 6, 8}));  // "!" becomes "h!" on its own: "h", "!"
}

TEST(Metaspace, FirstSchemeLooksAtThePlaceInTheInput) {
    const std::string json = R"({"version": "1.0",
        "added_tokens": [{"id": 0, "content": "<s>", "special": true, "normalized": false}],
        "normalizer": null,
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": false},
        "post_processor": null, "decoder": null,
        "model": {"type": "BPE", "vocab": {"<s>": 0, "\u2581hi": 1, "hi": 2, "\u2581": 3, "h": 4, "i": 5, "\u2581h": 6},
                  "merges": [["\u2581", "h"], ["\u2581h", "i"], ["h", "i"]]}})";
    auto t = must_load(json);
    EXPECT_EQ(ids(t, "hi"), (Ids{1}));
    EXPECT_EQ(ids(t, "<s>hi"), (Ids{0, 2}));  // not at the start of the input: nothing prepended
}

}  // namespace
}  // namespace quil::tokenizer
