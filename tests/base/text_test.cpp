/*
 * Checks the small text helpers against tables: trimming, time formats, UTF-8 validity, bearer
 * headers, seal failure messages and the masking of keys. The helpers are independent of each
 * other, and each test hands fixed input to one of them or to a close family and compares the
 * exact result. Many rows sit just on either side of a rule, such as a token one letter off or a
 * prefix one character short.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/common.hpp"

namespace quil {
namespace {

TEST(TrimText, RemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, both, start, end;
    };
    // The truncated row is the start of a real white space character: E2 80 A8 is U+2028. Trimming
    // must match whole sequences, or it would eat the two bytes.
    const Case cases[] = {
        {"  a b \t\n", "a b", "a b \t\n", "  a b"},
        {"\u00a0\u3000x\u2028", "x", "x\u2028", "\u00a0\u3000x"},
        {"\u200bx", "\u200bx", "\u200bx", "\u200bx"},  // zero-width space is not White_Space
        {"\u0085\u1680\u202f\u205f", "", "", ""},
        {"", "", "", ""},
        {" \xff ", "\xff", "\xff ", " \xff"},              // invalid bytes stay
        {"\xe2\x80", "\xe2\x80", "\xe2\x80", "\xe2\x80"},  // truncated sequence stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_text(c.in), c.both) << c.in;
        EXPECT_EQ(trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(trim_end(c.in), c.end) << c.in;
    }
}

TEST(UtcText, WholeSecondsWithZ) {
    using namespace std::chrono;
    // 999 milliseconds must be dropped, not rounded: the text stays at second 09 instead of moving
    // to 10.
    const auto t = system_clock::time_point(seconds(1738310709)) + milliseconds(999);
    EXPECT_EQ(utc_text(t), "2025-01-31T08:05:09Z");
    EXPECT_EQ(utc_text(system_clock::time_point()), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339Text, ShortestFractionAndANumericOffset) {
    using namespace std::chrono;
    const system_clock::time_point t{seconds(1738310709)};
    const struct {
        // Digits come in groups of three, as few as hold the value: half a second prints .500, one
        // microsecond .000001, and zero prints no point at all.
        nanoseconds fraction;
        const char* text;
    } cases[] = {
        {nanoseconds(0), "2025-01-31T08:05:09+00:00"},
        {milliseconds(500), "2025-01-31T08:05:09.500+00:00"},
        {microseconds(1), "2025-01-31T08:05:09.000001+00:00"},
        {nanoseconds(123456789), "2025-01-31T08:05:09.123456789+00:00"},
    };
    for (const auto& c : cases) {
        // The cast is needed because nanoseconds do not convert implicitly to a clock with coarser
        // ticks.
        EXPECT_EQ(rfc3339_utc_text(t + duration_cast<system_clock::duration>(c.fraction)), c.text);
    }
}

TEST(Utf8, Validity) {
    EXPECT_TRUE(is_valid_utf8("h\u00e9llo \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    // E2 announces a three-byte sequence, but the text ends there.
    EXPECT_FALSE(is_valid_utf8("abc\xe2"));
}

TEST(NameOrUnknown, Absent) {
    EXPECT_EQ(name_or_unknown(std::nullopt), "unknown");
    EXPECT_EQ(name_or_unknown(std::string("m")), "m");
}

TEST(BearerToken, Table) {
    struct Case {
        // nullopt stands for a request without the header, which is refused like a wrong one.
        std::optional<std::string> header;
        bool ok;
    };
    const std::string token = "s3cret-token";
    const Case cases[] = {
        {std::nullopt, false},
        {"Bearer s3cret-token", true},
        {"Bearer   s3cret-token  ", true},  // extra blanks around the token
        {"Bearer\ts3cret-token", false},    // the scheme needs exactly one blank
        {"Bearers3cret-token", false},
        {"bearer s3cret-token", false},
        {"BEARER s3cret-token", false},
        {"Bearer", false},
        {"Bearer ", false},
        {"Bearer s3cret-tokem", false},
        {"Bearer s3cret-token2", false},
        {"Basic s3cret-token", false},
    };
    for (const auto& c : cases) {
        // Only a view of the row's string, valid because the row outlives the loop body.
        std::optional<std::string_view> h;
        if (c.header) h = *c.header;
        EXPECT_EQ(check_bearer_token(h, token), c.ok) << c.header.value_or("<none>");
    }
}

TEST(SealFailureText, EveryCase) {
    EXPECT_EQ((SealFailure{SealFailureKind::MalformedPublicKey, {}}.text()),
              "malformed public key");
    EXPECT_EQ((SealFailure{SealFailureKind::MalformedEncapsulatedKey, {}}.text()),
              "malformed encapsulated key");
    // Here the detail follows the message after a colon; the other kinds are given an empty detail
    // and print their fixed text alone.
    EXPECT_EQ((SealFailure{SealFailureKind::KeyAgreementFailed, "point not on curve"}.text()),
              "key agreement failed: point not on curve");
    EXPECT_EQ((SealFailure{SealFailureKind::AuthenticationFailed, {}}.text()),
              "authentication failed");
    EXPECT_EQ((SealFailure{SealFailureKind::MalformedPadding, {}}.text()), "malformed padding");
}

// The prefix matches in either case, and even alone it is masked. A key runs on through quotes and
// stops at a tab, a space or a control character, which is kept: in the \x01 row the first key
// ends there and the second is masked separately.
TEST(OperatorKeyMask, HidesEverythingFromThePrefixToTheNextBlank) {
    const struct {
        std::string in, want;
    } rows[] = {
        {"no key here", "no key here"},
        {"quil-key-ABCDEF", "***"},
        {"got \"quil-key-AB\"CD\" and more", "got \"*** and more"},
        {"QUIL-KEY-abc\tx", "***\tx"},
        {"a=quil-key-1\x01quil-key-2", "a=***\x01***"},
        {"k quil-key-", "k ***"},
        {"quil-ke", "quil-ke"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(mask_operator_keys(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace quil
