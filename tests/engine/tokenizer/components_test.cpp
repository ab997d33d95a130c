// Normalizers, pre-tokenizers, patterns and decoders, each built directly and run on texts whose
// expected results come from the reference implementation.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "engine/tokenizer/decoders.hpp"
#include "helpers.hpp"

namespace quil::tokenizer {
namespace {

using testing::normalized;
using testing::pieces;
using V = std::vector<std::string>;
using namespace std::string_literals;

// Turns an expression that must compile into a plain Pattern. A compile error is recorded against
// the running test together with the expression. Expressions expected to be rejected go to
// Pattern::regex directly, since passing through here would fail the test.
Pattern regex(std::string_view r) {
    auto p = Pattern::regex(r);
    EXPECT_TRUE(p) << r;
    return std::move(*p);
}

TEST(Normalizers, RewriteAsTheReferenceDoes) {
    // Both switches are turned off so the cased rows show just the cleaning and the spacing of
    // ideographs. The default options used for the other BERT normalizer lower-case and strip
    // accents as well.
    BertNormalizerOptions cased;
    cased.lowercase = false;
    cased.strip_accents = false;
    const auto bert_cased = make_bert_normalizer(cased);
    const auto bert = make_bert_normalizer({});
    std::vector<NormalizerPtr> seq;
    // Steps run in the order pushed: "Hello  world" first gains the leading U+2581, then each of
    // its two blanks is replaced by one more.
    seq.push_back(make_prepend("\xE2\x96\x81"));
    seq.push_back(make_replace(Pattern::literal(" "), "\xE2\x96\x81"));
    const auto llama_like = make_normalizer_sequence(std::move(seq));
    // Rows borrow the normalizers through raw pointers, so the owning locals must be declared
    // before the table and outlive the loop. The input is a std::string because one row holds a
    // NUL; its "s" suffix keeps the text after that byte.
    struct Case {
        const Normalizer* n;
        std::string in;
        std::string out;
    };
    const auto nfc = make_unicode_normalizer(unicode::NormalForm::Nfc);
    const auto nfd = make_unicode_normalizer(unicode::NormalForm::Nfd);
    const auto nfkc = make_unicode_normalizer(unicode::NormalForm::Nfkc);
    const auto nfkd = make_unicode_normalizer(unicode::NormalForm::Nfkd);
    const auto strip_accents = make_strip_accents();
    const auto lowercase = make_lowercase();
    const auto strip_both = make_strip(true, true);
    const auto strip_right = make_strip(false, true);
    // An empty literal matches before every character and once more at the end, hence four
    // insertions for three letters.
    const auto empty_literal = make_replace(Pattern::literal(""), "X");
    // Matches are taken from the left and do not overlap: "aaaaa" gives matches at 0 and 2, and
    // the fifth letter is left over.
    const auto overlapping = make_replace(Pattern::literal("aa"), "b");
    const auto spaces = make_replace(regex(" {2,}"), "_");
    // Prepending depends on there being text: an empty input stays empty instead of becoming ">".
    const auto prepend = make_prepend(">");
    const Case cases[] = {
        // Control and format characters go, white space becomes a blank; characters unassigned
        // in the tables the format was built on stay.
        {bert_cased.get(), "a\tb\u00ADc\u200Bd\uFFFDe\0f\u0085g\u3000h"s, "a bcdefg h"},
        {bert_cased.get(), "a\u0378b a\U000110CDb a\u061Cb", "a\u0378b a\U000110CDb ab"},
        // CJK ideographs are set apart; the extension block gap 2B820..2B91F is not CJK here.
        {bert_cased.get(), "\u4E2D\u6587x\U0002B820y\U0002B920",
         " \u4E2D  \u6587 x\U0002B820y \U0002B920 "},
        // Lower-casing strips accents too unless told otherwise; non-spacing marks as of
        // Unicode 8 only.
        {bert.get(), "Cr\u00C8me \u0130 A\u0301 a\u08D4b", "creme i a a\u08D4b"},
        {nfc.get(), "e\u0301 \u00E9\u0301 a\u1DF6\u0316", "\u00E9 \u00E9\u0301 a\u1DF6\u0316"},
        {nfd.get(), "\u00E9 \uFB01 \U00011391", "e\u0301 \uFB01 \U00011391"},
        {nfkc.get(), "\uFB01 \u2460 \U0001D400 \u0F77", "fi 1 A \u0FB2\u0F71\u0F80"},
        {nfkd.get(), "\u00E9\uFB01", "e\u0301fi"},
        {strip_accents.get(), "a\u0300b\u0903c\u20DDd\U0001E944e\u1DF6", "abcde\u1DF6"},
        {lowercase.get(), "\u0130\u03A3\u0391\u03A3 \u1E9E \u00C9",
         "i\u0307\u03C3\u03B1\u03C3 \u00DF \u00E9"},
        {strip_both.get(), " \t\u00A0a b\u3000\n", "a b"},
        {strip_right.get(), "  a  ", "  a"},
        {strip_both.get(), " \u2003 ", ""},
        {empty_literal.get(), "abc", "XaXbXcX"},
        {overlapping.get(), "aaaaa", "bba"},
        {spaces.get(), "a  b   c d", "a_b_c d"},
        {prepend.get(), "", ""},
        {prepend.get(), "x", ">x"},
        {llama_like.get(), "Hello  world", "\xE2\x96\x81Hello\xE2\x96\x81\xE2\x96\x81world"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalized(*c.n, c.in), c.out) << c.in;
}

TEST(Normalizers, LongRunsOfCombiningMarksAreOrderedInLinearTime) {
    // Classes 230 and 220 alternating: each 220 must move before every 230. Sorting this run by
    // insertion takes minutes; in canonical order it is ordinary work.
    constexpr int k_pairs = 100'000;
    std::string marks = "a";
    // The decomposed expectation is the base letter, then all class 220 marks, then all class 230
    // marks.
    std::string nfd = "a";
    // Composition joins the base letter with the first acute accent even though class 220 marks
    // stand between them, because a lower class does not block a higher one.
    std::string nfc = "\u00E1";
    for (int i = 0; i < k_pairs; ++i)
        marks += "\u0301\u0316";
    for (int i = 0; i < k_pairs; ++i)
        nfd += "\u0316";
    // Must run while nfd holds just the letter and the class 220 marks; substr(1) drops the
    // letter, which U+00E1 already stands for.
    nfc += nfd.substr(1);
    for (int i = 0; i < k_pairs; ++i) {
        nfd += "\u0301";
        // The first acute is skipped because it was absorbed into U+00E1, so the composed form
        // ends with 99,999 of them.
        if (i > 0) nfc += "\u0301";
    }
    EXPECT_EQ(unicode::normalize(marks, unicode::NormalForm::Nfd), nfd);
    EXPECT_EQ(unicode::normalize(marks, unicode::NormalForm::Nfkd), nfd);
    EXPECT_EQ(unicode::normalize(marks, unicode::NormalForm::Nfc), nfc);
    EXPECT_EQ(unicode::normalize(marks, unicode::NormalForm::Nfkc), nfc);
    // A long run of several classes: a stable sort by class, equal classes keeping their order.
    std::string mixed = "a";
    // One string per combining class, filled in the order the marks appear in the input. Joined by
    // rising class they form the stable sort, and this first one also carries the base letter.
    std::string low = "a";
    std::string mid;
    std::string high;
    std::string top;
    for (int i = 0; i < 40; ++i) {
        mixed += "\u0301\u0323\u0316\u0300\u05B0\u0345";
        low += "\u05B0";         // class 10
        // Two different marks share this class, so their alternation shows whether equal classes
        // keep their order; the class 230 pair does the same.
        mid += "\u0323\u0316";   // class 220
        high += "\u0301\u0300";  // class 230
        top += "\u0345";         // class 240
    }
    EXPECT_EQ(unicode::normalize(mixed, unicode::NormalForm::Nfd), low + mid + high + top);
}

// The blob starts with the trie's byte length as a little-endian 32-bit number, then the trie,
// then the replacement text. Lengths are passed to std::string explicitly because the blobs
// contain NUL bytes, at which a plain literal would be cut off.
TEST(Normalizers, PrecompiledCharsmapIsCheckedWhenBuilt) {
    EXPECT_FALSE(make_precompiled(""));
    EXPECT_FALSE(make_precompiled(
        std::string("\x10\x00\x00\x00\x01\x00\x00\x00", 8)));  // 16-byte trie, 4 held
    EXPECT_FALSE(make_precompiled(std::string("\x00\x00\x00\x00\xff\xfe", 6)));  // not UTF-8
    // An empty trie matches nothing: the text stays.
    auto empty = make_precompiled(std::string("\x04\x00\x00\x00\x00\x00\x00\x00", 8));
    ASSERT_TRUE(empty);
    EXPECT_EQ(normalized(**empty, "abc"), "abc");
    // A trie whose offsets point outside it finds nothing rather than reading past its end.
    auto broken = make_precompiled(std::string("\x04\x00\x00\x00\xff\xff\xff\xff", 8));
    // Building succeeds here, so the bounds check on offsets has to happen during look-up. ASSERT
    // is needed because the next line dereferences twice, once for the result and once for the
    // pointer it holds.
    ASSERT_TRUE(broken);
    EXPECT_EQ(normalized(**broken, "abc"), "abc");
}

TEST(PreTokenizers, SplitAsTheReferenceDoes) {
    const auto bert = make_bert_pre_tokenizer();
    const auto whitespace = make_whitespace();
    const auto whitespace_split = make_whitespace_split();
    // The first flag adds a leading blank, the second splits by the byte-level expression. Bytes
    // are then spelt as printable characters: a blank becomes U+0120, and U+0085, the bytes C2 85,
    // becomes U+00C2 U+0127. In "  'll" the second blank takes the apostrophe with it, so the
    // contraction is not recognised and "ll" stands alone.
    const auto byte_level = make_byte_level(true, true);
    const auto byte_level_plain = make_byte_level(false, false);
    const auto meta_always = make_metaspace(U'\u2581', PrependScheme::Always, true);
    const auto meta_first = make_metaspace(U'\u2581', PrependScheme::First, true);
    // With Never and no splitting, the leading mark in the result comes from the input's own
    // blank, and the whole text stays one piece.
    const auto meta_never_whole = make_metaspace(U'\u2581', PrependScheme::Never, false);
    const auto punct = make_punctuation(SplitBehavior::Contiguous);
    const auto digits = make_digits(false);
    const auto single_digits = make_digits(true);
    struct Case {
        const PreTokenizer* p;
        std::string in;
        V out;
    };
    const Case cases[] = {
        {bert.get(), "Hello, world!  $5^2", {"Hello", ",", "world", "!", "$", "5", "^", "2"}},
        // U+2E43 became punctuation after Unicode 8; U+00A7 was already.
        {bert.get(), "a\u2E43b a\u00A7b", {"a\u2E43b", "a", "\u00A7", "b"}},
        {whitespace.get(),
         "h\u00E9llo, w\u00F6rld!! 12_3 a\u00B2b \u0663",
         {"h\u00E9llo", ",", "w\u00F6rld", "!!", "12_3", "a", "\u00B2", "b", "\u0663"}},
        {whitespace_split.get(), " a\u3000b\tc ", {"a", "b", "c"}},
        {byte_level.get(),
         "  hi  there\u0085x 'S  'll",
         {"\u0120", "\u0120hi", "\u0120", "\u0120there", "\u00C2\u0127", "x", "\u0120'", "S",
          "\u0120", "\u0120'", "ll"}},
        {byte_level.get(), "hi", {"\u0120hi"}},
        {byte_level.get(), "a\u0085\u0085b", {"\u0120a", "\u00C2\u0127", "\u00C2\u0127", "b"}},
        {byte_level_plain.get(), "\u00E9 x", {"\u00C3\u00A9\u0120x"}},
        {meta_always.get(), "Hey   friend!", {"\u2581Hey", "\u2581", "\u2581", "\u2581friend!"}},
        {meta_first.get(), "hi  there", {"\u2581hi", "\u2581", "\u2581there"}},
        {meta_never_whole.get(), " hi  there", {"\u2581hi\u2581\u2581there"}},
        {punct.get(), "a,,b!?c", {"a", ",,", "b", "!?", "c"}},
        {digits.get(), "a123b4\u00BD5", {"a", "123", "b", "4\u00BD5"}},
        {single_digits.get(), "a12", {"a", "1", "2"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pieces(*c.p, c.in), c.out) << c.in;
}

TEST(PreTokenizers, SplitBehaviours) {
    struct Case {
        SplitBehavior behavior;
        // Swaps the roles of matches and gaps: Removed then drops "a", "b" and "c" and keeps the
        // three matches, still as separate pieces.
        bool invert;
        V out;
    };
    const Case cases[] = {
        {SplitBehavior::Removed, false, {"a", "b", "c"}},
        {SplitBehavior::Isolated, false, {"a", "x", "x", "b", "x", "c"}},
        {SplitBehavior::MergedWithPrevious, false, {"ax", "x", "bx", "c"}},
        {SplitBehavior::MergedWithNext, false, {"a", "x", "xb", "xc"}},
        {SplitBehavior::Contiguous, false, {"a", "xx", "b", "x", "c"}},
        {SplitBehavior::Removed, true, {"x", "x", "x"}},
    };
    for (const Case& c : cases) {
        // In "axxbxc" the doubled "x" tells the behaviours apart: MergedWithPrevious attaches the
        // first to "a" and leaves the second alone, while Contiguous joins both.
        const auto split = make_split(Pattern::literal("x"), c.behavior, c.invert);
        EXPECT_EQ(pieces(*split, "axxbxc"), c.out) << static_cast<int>(c.behavior);
    }
}

TEST(Patterns, FollowTheOnigurumaDialect) {
    struct Case {
        std::string regex;
        std::string text;
        V kept;  // what Removed leaves
    };
    const Case cases[] = {
        {"^x", "x\nx", {"\n"}},  // ^ and $ work per line
        {"x$", "x\nx", {"\n"}},
        {"a.b", "a\nb a\rb", {"a\nb "}},                // only \n stops "."
        {R"(\h)", "a1 g", {" g"}},                      // \h: a hexadecimal digit
        {R"(\s)", "a\u0085b\u00A0c", {"a", "b", "c"}},  // \s: White_Space
        {R"(\w+)", "a\u00B2b", {"\u00B2"}},             // \w: no other numbers
        {"(?i:'s)", "x'S", {"x"}},
        {"x*", "abxxc", {"a", "b", "c"}},  // empty matches cut nothing
    };
    for (const Case& c : cases) {
        // Removed discards what matched, so the remaining pieces show exactly what the expression
        // missed. For "a.b" the part "a\rb" disappears, while "a\nb " survives.
        const auto split = make_split(regex(c.regex), SplitBehavior::Removed, false);
        EXPECT_EQ(pieces(*split, c.text), c.kept) << c.regex;
    }
    EXPECT_FALSE(Pattern::regex("(unclosed"));
}

TEST(Patterns, BacktrackingIsBoundedByTheTextLength) {
    // Exponential in the length of the run: without a bound this never ends.
    const Pattern runaway = regex("(a|aa)+$");
    // The final "b" keeps "$" from holding after the run, so a backtracking matcher would try
    // every way of cutting 64 letters into ones and twos.
    auto stopped = runaway.find_matches(std::string(64, 'a') + "b");
    ASSERT_FALSE(stopped);
    // Checks for ICU's own time-out code, so that an unrelated error is not taken for the bound.
    EXPECT_NE(stopped.error().chain_text().find("U_REGEX_TIME_OUT"), std::string::npos)
        << stopped.error().chain_text();
    // The costliest ordinary input measured for the byte-level pattern still goes through.
    const Pattern byte_level =
        regex(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
    std::string spaced;
    for (int i = 0; i < 300'000; ++i)
        spaced += "  x";
    auto matches = byte_level.find_matches(spaced);
    ASSERT_TRUE(matches) << matches.error().chain_text();
    // Each "  x" gives two matches: the first blank through the look-ahead branch, which gives
    // back the second, then " x" as a word.
    EXPECT_EQ(matches->size(), 600'000u);
}

TEST(Decoders, JoinTokensAsTheReferenceDoes) {
    const auto byte_level = make_byte_level_decoder();
    const auto meta_always = make_metaspace_decoder(U'\u2581', PrependScheme::Always);
    const auto meta_never = make_metaspace_decoder(U'\u2581', PrependScheme::Never);
    // The flag turns on clean-up, which removes the blank before "!" but leaves "do not ' s"
    // apart.
    const auto word_piece = make_word_piece_decoder("##", true);
    // The suffix turns into a blank except on the last token, so the text has no trailing blank.
    const auto bpe = make_bpe_decoder("</w>");
    // A run of byte tokens is decoded as a whole: if it is not valid UTF-8, every byte becomes a
    // replacement character, even the valid 0x41. Spellings such as "<0xZZ>" stay as text.
    const auto byte_fallback = make_byte_fallback_decoder();
    const auto fuse = make_fuse_decoder();
    // The numbers are the most characters to take from the start and from the end of each token: "
    // b" loses one blank and keeps the other.
    const auto strip_one = make_strip_decoder(U' ', 1, 0);
    const auto strip_both = make_strip_decoder(U'\u2581', 1, 1);
    const auto strip_far = make_strip_decoder(U'x', 0, 5);
    const auto replace = make_replace_decoder(Pattern::literal("\u2581"), " ");
    std::vector<DecoderPtr> chain;
    chain.push_back(make_replace_decoder(Pattern::literal("\u2581"), " "));
    chain.push_back(make_byte_fallback_decoder());
    chain.push_back(make_fuse_decoder());
    chain.push_back(make_strip_decoder(U' ', 1, 0));
    const auto llama = make_decoder_sequence(std::move(chain));
    struct Case {
        const Decoder* d;
        V tokens;
        std::string out;
    };
    const Case cases[] = {
        {byte_level.get(),
         {"\u0120", "a", "\u00C3", "\u00A9", "<x>", "\u00E9", "\u00FF", "\u00C3"},
         " a\u00E9<x>\uFFFD\uFFFD\uFFFD"},
        {byte_level.get(), {}, ""},
        // The first token loses every replacement character, the others turn them into blanks.
        {meta_always.get(), {"\u2581\u2581a\u2581b", "\u2581c"}, "ab c"},
        {meta_never.get(), {"\u2581\u2581a\u2581b", "\u2581c"}, "  a b c"},
        {word_piece.get(), {"hello", "##s", "!", "do", "not", "'", "s"}, "hellos! do not ' s"},
        {bpe.get(), {"hel", "lo</w>", "wor", "ld</w>"}, "hello world"},
        {byte_fallback.get(),
         {"<0x+F>", "<0x41>", "<0xe2>", "<0x82>", "x", "<0xE2>", "<0x82>", "<0xAC>"},
         "\uFFFD\uFFFD\uFFFD\uFFFDx\u20AC"},
        {byte_fallback.get(), {"<0xZZ>", "<0x41"}, "<0xZZ><0x41"},
        {fuse.get(), {"a", "b", "c"}, "abc"},
        {strip_one.get(), {" a", "  b"}, "a b"},
        {strip_both.get(), {"\u2581"}, ""},  // both ends want the same character: nothing left
        {strip_far.get(), {"ab", "xx"}, "ab"},
        {replace.get(), {"\u2581a", "b\u2581"}, " ab "},
        {llama.get(),
         {"\u2581Hello", "\u2581", "<0xE2>", "<0x82>", "<0xAC>", "!"},
         "Hello \u20AC!"},
    };
    for (const Case& c : cases) {
        auto out = c.d->decode(c.tokens);
        ASSERT_TRUE(out);
        // The first token labels a failing row; the guard is for the row without tokens, where
        // front() would be undefined.
        EXPECT_EQ(*out, c.out) << (c.tokens.empty() ? "" : c.tokens.front());
    }
}

TEST(Decoders, Utf8LossyReplacesEachBadSequenceOnce) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A cut-off but well-begun sequence counts as one error. C0 cannot begin a sequence, ED may
    // not be followed by A0, nor F4 by 90, so in those rows every byte is replaced separately.
    const Case cases[] = {
        {"ok", "ok"},
        {"\xE2\x82", "\uFFFD"},  // truncated three-byte sequence: one replacement
        {"\xE2\x82x", "\uFFFDx"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong lead: each byte
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x9F\x98\x80", "\U0001F600"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lossy_utf8(c.in), c.out);
}

}  // namespace
}  // namespace quil::tokenizer
