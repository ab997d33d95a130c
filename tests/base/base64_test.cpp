// Base64 under each set of rules a reader holds its text to: which texts decode, to what, and the
// fault named for those that do not; and that every writer's text reads back under its rules.
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quil {
namespace {

using namespace std::string_literals;

// Ties a set of rules to the name that the failure labels print, so a failing row says which of
// the four readings it was held to.
struct Rule {
    const char* name;
    Base64Rules rules;
};
constexpr Rule k_canonical{"canonical", k_base64_canonical};
constexpr Rule k_trimmed{"trimmed", k_base64_trimmed};
constexpr Rule k_url{"url", k_base64url};
constexpr Rule k_lenient{"lenient", k_base64_lenient};

// Each row goes through decode_base64, base64_decoded_size and decode_base64_into, and a refused
// row through decode_base64_bytes as well, so the ways of decoding must agree with each other and
// not just with the table.
TEST(Base64, EachRuleAcceptsItsTextsAndNamesTheFault) {
    const struct {
        Rule rule;
        // Some texts recur under several rules. The tail "bG9=" of "aGVsbG9=" holds two bytes in
        // three symbols, 18 bits for 16, so the low two bits of the last symbol are spare. "9" has
        // the value 61, binary 111101, which sets a spare bit: canonical and trimmed refuse it,
        // while lenient drops the bit and reads "hello", just as it would from "8", value 60.
        std::string text;
        // An empty string means a successful decode to nothing, which differs from nullopt. Values
        // holding a zero byte are built with the s suffix or from a count, because a plain literal
        // turned into a std::string stops at the first zero: the five bytes of the "-_-_ABA" rows
        // would shrink to three.
        std::optional<std::string> decoded;  // none: refused with `error`
        // The number in a message is the character's code, not its base64 value: "-" is 45 and "9"
        // is 57. Where a text has two faults, the row fixes which is named: " aGk=" starts with a
        // blank but is five characters long, so the length is reported.
        const char* error = nullptr;         // nullptr: only the refusal matters
    } cases[] = {
        // Canonical standard base64 with its padding.
        {k_canonical, "aGVsbG8=", "hello"},
        {k_canonical, "aGk=", "hi"},
        {k_canonical, "aGVs", "hel"},
        {k_canonical, "", ""},
        {k_canonical, "+/+/", "\xfb\xff\xbf"},
        {k_canonical, "-_-_", std::nullopt, "Invalid symbol 45, offset 0."},
        {k_canonical, "aGk", std::nullopt, "Invalid input length."},
        {k_canonical, "aGk==", std::nullopt, "Invalid input length."},
        {k_canonical, "a===", std::nullopt, "Invalid padding"},
        {k_canonical, "====", std::nullopt, "Invalid padding"},
        {k_canonical, "aG=sbG8=", std::nullopt, "Invalid padding"},
        {k_canonical, "aGVsbG9=", std::nullopt, "Invalid last symbol 57, offset 6."},
        {k_canonical, "aGp=", std::nullopt, "Invalid last symbol 112, offset 2."},
        {k_canonical, " aGk=", std::nullopt, "Invalid input length."},
        {k_canonical, "aGVs    ", std::nullopt, "Invalid symbol 32, offset 4."},

        // The same with white space around the text: offsets count from what is left.
        {k_trimmed, "aGVsbG8=", "hello"},
        {k_trimmed, "  aGVsbG8=\n", "hello"},
        {k_trimmed, "aGk=", "hi"},
        {k_trimmed, "\xc2\xa0\taGk=\r\n", "hi"},  // no-break space is white space too
        {k_trimmed, "", ""},
        {k_trimmed, " \n ", ""},
        {k_trimmed, "aGVsbG8", std::nullopt, "Invalid input length."},
        {k_trimmed, "aGVsbG9=", std::nullopt, "Invalid last symbol 57, offset 6."},
        {k_trimmed, "aG-sbG8=", std::nullopt, "Invalid symbol 45, offset 2."},
        {k_trimmed, "aG_sbG8=", std::nullopt, "Invalid symbol 95, offset 2."},
        {k_trimmed, "\t aG-sbG8=", std::nullopt, "Invalid symbol 45, offset 2."},
        {k_trimmed, "aG=sbG8=", std::nullopt, "Invalid padding"},
        {k_trimmed, "a===", std::nullopt, "Invalid padding"},
        {k_trimmed, "aGVs\nbG8=", std::nullopt, "Invalid input length."},
        {k_trimmed, "aGVs bG8", std::nullopt, "Invalid symbol 32, offset 4."},

        // URL-safe, canonical, "=" at the end ignored however many.
        {k_url, "-_-_ABA", "\xfb\xff\xbf\x00\x10"s},
        {k_url, "-_-_ABA=", "\xfb\xff\xbf\x00\x10"s},
        {k_url, "-_-_ABA===", "\xfb\xff\xbf\x00\x10"s},
        {k_url, "aGk", "hi"},
        {k_url, "", ""},
        {k_url, "==", ""},
        {k_url, "+/+/ABA", std::nullopt, "Invalid symbol 43, offset 0."},
        {k_url, "-_-_ABB", std::nullopt, "Invalid last symbol 66, offset 6."},
        {k_url, "-_-_A", std::nullopt, "Invalid input length."},
        {k_url, "-_-_A=BA", std::nullopt, "Invalid padding"},
        {k_url, "-_-_AB A", std::nullopt},
        {k_url, " aGk", std::nullopt},

        // Standard alphabet, up to two "=" whatever the length, unused low bits ignored.
        {k_lenient, "aGk=", "hi"},
        {k_lenient, "aGk", "hi"},
        {k_lenient, "aGk==", "hi"},
        {k_lenient, "AAAA==", std::string(3, '\0')},
        {k_lenient, "=", ""},
        {k_lenient, "==", ""},
        {k_lenient, "aGVsbG9=", "hello"},
        {k_lenient, "aGp", "hj"},
        {k_lenient, "aGk===", std::nullopt},
        {k_lenient, "===", std::nullopt},
        {k_lenient, "aG=k", std::nullopt},
        {k_lenient, "aGVsb", std::nullopt},
        {k_lenient, "-_-_", std::nullopt},
        {k_lenient, "%%", std::nullopt},
        {k_lenient, "aG k", std::nullopt},
        {k_lenient, "aGk=\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes keep leading and trailing blanks visible in the output, which is all that
        // tells some rows apart.
        const std::string label = std::string(c.rule.name) + " \"" + c.text + "\"";
        auto got = decode_base64(c.text, c.rule.rules);
        // Taken before the branch because both outcomes size a buffer from it.
        auto size = base64_decoded_size(c.text, c.rule.rules);
        if (c.decoded) {
            // ASSERT leaves the whole test, so it guards the dereference below but also ends the
            // table at that row; the EXPECT lines let later rows run.
            ASSERT_TRUE(got) << label << ": " << got.error().chain_text();
            EXPECT_EQ(*got, *c.decoded) << label;
            ASSERT_TRUE(size) << label;
            // The size must be exact, not an upper bound: "aGk=" has to give 2, although four
            // symbols can hold 3 bytes. The buffer below is cut to this size, and spare bytes in
            // it would spoil the comparison.
            EXPECT_EQ(*size, c.decoded->size()) << label;
            std::vector<unsigned char> into(*size);
            ASSERT_TRUE(decode_base64_into(c.text, c.rule.rules, into)) << label;
            EXPECT_EQ(std::string(into.begin(), into.end()), *c.decoded) << label;
        } else {
            ASSERT_FALSE(got) << label;
            if (c.error != nullptr) {
                EXPECT_EQ(got.error().chain_text(), c.error) << label;
            }
            // A refused text is refused whichever way it is decoded.
            std::vector<unsigned char> into(size ? *size : 0);
            // No claim is made about the size of a refused text: it may be a number or an error,
            // and an error leaves the buffer empty.
            EXPECT_FALSE(decode_base64_into(c.text, c.rule.rules, into)) << label;
            EXPECT_FALSE(decode_base64_bytes(c.text, c.rule.rules)) << label;
        }
    }
}

TEST(Base64, WhatIsWrittenReadsBackUnderTheSameRules) {
    const std::string hello = "hello";
    // A view of the bytes of `hello`, which must therefore outlive it. The cast is needed because
    // char and unsigned char are distinct types.
    const std::span<const unsigned char> hello_bytes(
        reinterpret_cast<const unsigned char*>(hello.data()), hello.size());
    EXPECT_EQ(encode_base64(hello_bytes, k_base64_canonical), "aGVsbG8=");
    EXPECT_EQ(encode_base64(hello_bytes, k_base64url), "aGVsbG8");
    // The first three bytes split into the six-bit values 62, 63, 62, 63, the two places where the
    // alphabets differ: "+/+/" against "-_-_". The last two bytes give "ABA" in both.
    const std::vector<unsigned char> high = {0xfb, 0xff, 0xbf, 0x00, 0x10};
    EXPECT_EQ(encode_base64(high, k_base64_canonical), "+/+/ABA=");
    EXPECT_EQ(encode_base64(high, k_base64url), "-_-_ABA");

    for (const Rule& rule : {k_canonical, k_trimmed, k_url, k_lenient}) {
        // Lengths 0 to 69 pass through each remainder by 3 many times, so endings with no, one and
        // two spare places are covered.
        for (std::size_t n = 0; n < 70; ++n) {
            std::vector<unsigned char> bytes(n);
            // The pattern shifts with the length and wraps at 256: for n = 3 it is 3, 40, 77. As
            // 37 is odd and n is below 256, no byte repeats within one input, so a swapped or lost
            // byte shows.
            for (std::size_t i = 0; i < n; ++i)
                bytes[i] = static_cast<unsigned char>(i * 37 + n);
            const std::string text = encode_base64(bytes, rule.rules);
            const auto back = decode_base64_bytes(text, rule.rules);
            ASSERT_TRUE(back) << rule.name << " " << n;
            EXPECT_EQ(*back, bytes) << rule.name << " " << n;
        }
    }
}

}  // namespace
}  // namespace quil
