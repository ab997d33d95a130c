// The reader against a table of documents: each row is an input and either the value it reads
// as (written back compact) or the exact message with its position.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "fakes/run_program.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"

namespace quil::json {
namespace {

// Exercises the JSON reader on accepted documents, exact failures, object lookup and skipped
// values. The first part is a table: outcome() turns each input into a single string, either the
// compact rewriting or the error text, and one parameterised test compares it with the row. The
// later tests look inside parsed objects and numbers, count the index's probes for keys built to
// collide, and start the test binary again to compare key hashes between processes. The last two
// drive the Reader step by step, to show that skipping goes deeper than parsing does and checks
// syntax by slightly different rules.
struct Case {
    std::string input;
    std::string expected;  // compact text of the value, or "error: " and the message
};

// The "error: " prefix lets values and failures share one expected column. Compact writing drops
// the input's spacing, so a row compares content and not layout.
std::string outcome(std::string_view input) {
    auto v = parse_json_bytes(input);
    if (!v) return "error: " + v.error().chain_text();
    return to_text(*v, Layout::Compact);
}

// Builds depth arrays around the inner text: nested(2, "1") gives [[1]].
std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Holds no state of its own; it exists so that the value and failure tables below can share one
// test body.
class DocumentTable : public ::testing::TestWithParam<Case> {};

TEST_P(DocumentTable, ReadsOrFailsExactly) {
    EXPECT_EQ(outcome(GetParam().input), GetParam().expected) << "input: " << GetParam().input;
}

// The rows sit on the edges of the number types. 18446744073709551615 is the largest u64 and stays
// an integer; one more becomes a float. The lowest i64 behaves the same way on the negative side.
// -0 is read as a float because an integer would lose its sign. Tiny exponents collapse to a
// signed zero without failing. 127 nested arrays are the deepest accepted, and the failure table
// has 128.
INSTANTIATE_TEST_SUITE_P(
    Values, DocumentTable,
    ::testing::Values(Case{R"( {"a": [1, -2, 3.5, true, false, null, "x"], "b": {}} )",
                           R"({"a":[1,-2,3.5,true,false,null,"x"],"b":{}})"},
                      // A repeated key keeps its first place and takes the last value.
                      Case{R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
                      Case{"18446744073709551615", "18446744073709551615"},
                      Case{"18446744073709551616", "1.8446744073709552e19"},
                      Case{"-9223372036854775808", "-9223372036854775808"},
                      Case{"-9223372036854775809", "-9.223372036854776e18"}, Case{"-0", "-0.0"},
                      Case{"0.1", "0.1"}, Case{"1E2", "100.0"}, Case{"1e-400", "0.0"},
                      Case{"-1e-400", "-0.0"}, Case{"0e999999999999", "0.0"},
                      Case{"123456789012345678901234567890e-10", "1.2345678901234567e19"},
                      Case{R"("\u0070")", R"("p")"},
                      Case{R"("c\u0070u\/\b\f\n\r\t\"\\")", R"("cpu/\b\f\n\r\t\"\\")"},
                      Case{R"("\ud83d\ude00 é")", "\"\xF0\x9F\x98\x80 \xC3\xA9\""},
                      Case{nested(127), nested(127)}),
    [](const auto& param) { return "value_" + std::to_string(param.index); });

INSTANTIATE_TEST_SUITE_P(
    Failures, DocumentTable,
    ::testing::Values(
        Case{"", "error: EOF while parsing a value at line 1 column 0"},
        Case{"   ", "error: EOF while parsing a value at line 1 column 3"},
        Case{"[", "error: EOF while parsing a list at line 1 column 1"},
        Case{"[1,", "error: EOF while parsing a value at line 1 column 3"},
        Case{R"({"a":)", "error: EOF while parsing a value at line 1 column 5"},
        Case{R"({"a")", "error: EOF while parsing an object at line 1 column 4"},
        Case{R"({"a":1)", "error: EOF while parsing an object at line 1 column 6"},
        Case{R"("abc)", "error: EOF while parsing a string at line 1 column 4"},
        Case{"tru", "error: EOF while parsing a value at line 1 column 3"},
        Case{"nulx", "error: expected ident at line 1 column 4"},
        Case{"{} x", "error: trailing characters at line 1 column 4"},
        Case{"[1,]", "error: trailing comma at line 1 column 4"},
        Case{R"({"a":1,})", "error: trailing comma at line 1 column 8"},
        Case{"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
        Case{R"({"a":1 "b":2})", "error: expected `,` or `}` at line 1 column 8"},
        Case{R"({"a" 1})", "error: expected `:` at line 1 column 6"},
        Case{"{1:2}", "error: key must be a string at line 1 column 2"},
        Case{"{\n  \"a\": 1,\n  \"b\" 2\n}", "error: expected `:` at line 3 column 7"},
        Case{"\xEF\xBB\xBF{}", "error: expected value at line 1 column 1"},
        Case{".5", "error: expected value at line 1 column 1"},
        Case{"01", "error: invalid number at line 1 column 2"},
        Case{"1.", "error: EOF while parsing a value at line 1 column 2"},
        Case{"1.x", "error: invalid number at line 1 column 3"},
        Case{"-", "error: EOF while parsing a value at line 1 column 1"},
        Case{"-x", "error: invalid number at line 1 column 2"},
        Case{"1e", "error: EOF while parsing a value at line 1 column 2"},
        Case{"1ex", "error: invalid number at line 1 column 3"},
        Case{"1e400", "error: number out of range at line 1 column 5"},
        Case{"[-1e400]", "error: number out of range at line 1 column 7"},
        Case{"1e999999999999", "error: number out of range at line 1 column 12"},
        Case{R"("\x")", "error: invalid escape at line 1 column 3"},
        Case{R"("\u12")", "error: EOF while parsing a string at line 1 column 6"},
        Case{R"("\u12G4")", "error: invalid escape at line 1 column 6"},
        Case{R"("\uDE00")", "error: lone leading surrogate in hex escape at line 1 column 7"},
        Case{R"("\uD83D")", "error: unexpected end of hex escape at line 1 column 8"},
        Case{R"("\uD83D\n")", "error: unexpected end of hex escape at line 1 column 9"},
        Case{R"("\uD83D\u0041")",
             "error: lone leading surrogate in hex escape at line 1 column 13"},
        Case{"\"\xFF\"", "error: invalid unicode code point at line 1 column 3"},
        Case{"\"\xC0\xAF\"", "error: invalid unicode code point at line 1 column 4"},
        Case{"\"\xED\xA0\x80\"", "error: invalid unicode code point at line 1 column 5"},
        Case{"\"a\tb\"",
             "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
             "column 3"},
        Case{"\"a\nb\"",
             "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 "
             "column 0"},
        Case{nested(128), "error: recursion limit exceeded at line 1 column 128"},
        Case{"{\"a\":" + nested(127) + "}",
             "error: recursion limit exceeded at line 1 column 132"}),
    [](const auto& param) { return "failure_" + std::to_string(param.index); });

TEST(Reader, KeepsObjectKeysInFileOrderAndFindsThemInLargeObjects) {
    std::string doc = "{";
    // Keys are written from k999 down to k0, so neither sorted order nor hash order could pass for
    // the file's order.
    for (int i = 999; i >= 0; --i) {
        doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
        // No comma after k0, the last member, since a trailing one would be refused.
        if (i > 0) doc += ',';
    }
    doc += '}';
    const auto v = parse_json_bytes(doc);
    ASSERT_TRUE(v) << v.error().chain_text();
    const Object& o = *v->as_object();
    ASSERT_EQ(o.size(), 1000u);
    EXPECT_EQ(o.at(0).key, "k999");
    EXPECT_EQ(o.at(999).key, "k0");
    // Each key's number is also its value, so a lookup that landed on a neighbour would show.
    EXPECT_EQ(o.find("k500")->as_u64(), 500u);
    EXPECT_EQ(o.find("k1000"), nullptr);
}

// Keys that someone could work out beforehand: they share the low bits of the standard library's
// unseeded string hash, so an index filing them by that hash puts them all in one run.
std::vector<std::string> keys_sharing_low_std_hash_bits(std::size_t count, unsigned bits) {
    // Selects the low bits: 12 bits give the mask 4095.
    const std::size_t mask = (std::size_t{1} << bits) - 1;
    std::vector<std::string> keys;
    // The leading k stays in place while each number overwrites the digits after it. A u64 has at
    // most 20 digits, so k and number fit in 24 characters. No terminator is needed because the
    // view carries its length.
    char text[24] = "k";
    for (std::uint64_t i = 0; keys.size() < count; ++i) {
        const std::string_view key(text, std::to_chars(text + 1, text + sizeof text, i).ptr - text);
        // If the hash spreads evenly, about one candidate in 4096 passes for 12 bits, so 1000 keys
        // take roughly four million tries. The keys are distinct because i never repeats.
        if ((std::hash<std::string_view>{}(key)&mask) == 0) keys.emplace_back(key);
    }
    return keys;
}

// Gives each key the value 0 and then overwrites the last comma with the closing brace. It needs
// at least one key, or the opening brace would be overwritten, and keys must need no escaping
// because they are copied as they are.
std::string object_of(const std::vector<std::string>& keys) {
    std::string doc = "{";
    for (const std::string& key : keys)
        doc += "\"" + key + "\":0,";
    doc.back() = '}';
    return doc;
}

TEST(ObjectIndex, KeysChosenToCollideCostAFewSlotsEachLikeOrdinaryOnes) {
    // 1000 members get a table of 2048 slots: the low 11 bits decide a key's first slot.
    constexpr std::size_t k_members = 1000;
    // The baseline: ordinary keys must meet the same bound as the chosen ones.
    std::vector<std::string> ordinary;
    for (std::size_t i = 0; i < k_members; ++i)
        ordinary.push_back("key" + std::to_string(i));
    // The chosen keys share 12 bits, one more than the 11 that pick a slot. Filed by the plain
    // standard hash, they would all start at the same slot.
    const struct {
        const char* name;
        std::vector<std::string> keys;
    } cases[] = {
        {"ordinary keys", ordinary},
        {"keys sharing the low 12 bits of std::hash",
         keys_sharing_low_std_hash_bits(k_members, 12)},
    };
    for (const auto& c : cases) {
        const auto v = parse_json_bytes(object_of(c.keys));
        ASSERT_TRUE(v) << c.name;
        const Object& o = *v->as_object();
        // Confirms that no key was merged as a duplicate; fewer members would make the probe bound
        // easier to meet.
        ASSERT_EQ(o.size(), k_members) << c.name;
        // A half-full table averages one and a half slots per member; one run of all the keys
        // would average 500.
        EXPECT_LE(o.lookup_probes(), 3 * k_members) << c.name;
        // Looks up a key from the middle, so that the index is shown to find members as well as to
        // keep its runs short.
        EXPECT_EQ(o.find(c.keys[k_members / 2])->as_u64(), 0u) << c.name;
    }
}

TEST(ObjectIndex, EachProcessHashesKeysUnderASecretOfItsOwn) {
    // Parent and child format their hash of the same key with this lambda, so the two lines can
    // differ only in the hash.
    const auto line = [] {
        char text[64];
        std::snprintf(text, sizeof text, "key hash %016llx\n",
                      static_cast<unsigned long long>(object_key_hash("model")));
        return std::string(text);
    };
    // With the variable set, this process is the child: it prints its line and returns. Without
    // the early return it would start a child of its own, and so on without end.
    if (std::getenv("QUIL_PRINT_KEY_HASH") != nullptr) {
        std::fputs(line().c_str(), stdout);
        return;
    }
    // On Linux this link names the running executable, so the child is the same binary.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    quil::testing::RunOptions options;
    options.set_env = {{"QUIL_PRINT_KEY_HASH", "1"}};
    // The filter limits the child to this one test, and the variable sends it into the printing
    // branch.
    const auto child = quil::testing::run_program(
        self, {self, "--gtest_filter=ObjectIndex.EachProcessHashesKeysUnderASecretOfItsOwn"},
        options);
    ASSERT_EQ(child.status, 0) << child.out << child.err;
    // Requires that the child printed a hash line at all; otherwise the next check would also pass
    // on empty output.
    ASSERT_NE(child.out.find("key hash "), std::string::npos) << child.out;
    EXPECT_EQ(child.out.find(line()), std::string::npos) << child.out;
}

TEST(Reader, NumbersKeepTheirKind) {
    const auto v = parse_json_bytes("[7, -7, 7.0, 18446744073709551615]");
    ASSERT_TRUE(v);
    const auto& a = *v->as_array();
    EXPECT_EQ(a[0].kind(), Kind::PosInt);
    EXPECT_EQ(a[1].kind(), Kind::NegInt);
    EXPECT_EQ(a[2].kind(), Kind::Float);
    EXPECT_EQ(a[3].as_u64(), 18446744073709551615u);
    // The value is above the largest i64, so the signed accessor gives nothing and does not wrap
    // to a negative number.
    EXPECT_FALSE(a[3].as_i64());
    EXPECT_NE(a[0], a[2]);  // 7 and 7.0 differ
}

TEST(Reader, SkipsAnUnknownValueNestedFarBeyondTheLimitWithoutRecursion) {
    // A hundred thousand levels is far past the 127 that parsing accepts. A skipper that called
    // itself for each level would risk exhausting the stack.
    const std::string doc = "{\"x\":" + nested(100000, "{\"y\":[1,\"z\",null]}") + ",\"y\":1}";
    Reader r(doc);
    ASSERT_TRUE(r.begin_object());
    std::string_view key;
    bool has = false;
    // The return value says whether reading succeeded and has says whether there was another
    // member, so both must hold.
    ASSERT_TRUE(r.next_key(key, has) && has);
    // The caller steps over the colon itself, between the key and its value.
    ASSERT_TRUE(r.colon());
    ASSERT_TRUE(r.skip_value()) << r.take_error().chain_text();
    // Reaching y shows that the skip ended exactly at the end of x's value and consumed nothing
    // after it.
    ASSERT_TRUE(r.next_key(key, has) && has);
    EXPECT_EQ(key, "y");
}

TEST(Reader, SkippingStillChecksTheSyntax) {
    // Skipped text is checked like read text, with the skipper's own view of a few edges:
    // a trailing comma is a missing value, and a skipped string is not checked for UTF-8.
    const struct {
        // Expected texts have no "error: " prefix here, and an empty one means that the skip
        // succeeded. nested(5) + "]" succeeds because skipping stops after one complete value and
        // leaves the extra bracket unread. 1e400 succeeds because a skipped number is checked for
        // form but not for range.
        std::string input;
        std::string expected;
    } cases[] = {
        {"[1,]", "expected value at line 1 column 4"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {nested(5) + "]", ""},
        {"[\"\xFF\"]", ""},
        {"[\"a\tb\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[[1]", "EOF while parsing a list at line 1 column 4"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e400", ""},
    };
    for (const auto& c : cases) {
        // A new reader for each row, so that no position or error carries over.
        Reader r(c.input);
        const bool ok = r.skip_value();
        // The error is taken only after a failed skip.
        EXPECT_EQ(ok ? std::string() : r.take_error().chain_text(), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace quil::json
