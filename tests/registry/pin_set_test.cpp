// The parts of pinning that need no connection: DER wrapping, extra pins and pinned names.
#include "registry/pin_set.hpp"

#include <gtest/gtest.h>

#include "registry/tls_settings.hpp"
#include "test_ca.hpp"

namespace quil::registry {
namespace {

// Builds a binary text from numbers, one character per value. A string literal would stop at the
// first zero byte, while bytes({0x30, 0x00}) gives a text of length 2. Values above 127, such as
// 0xC8, keep their bit pattern through the cast.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list)
        out.push_back(static_cast<char>(b));
    return out;
}

// An input passes unchanged when it starts with 0x30 and its length field covers exactly the rest;
// otherwise the whole input becomes the content of a new sequence. So 30 01 05 00, which declares
// one byte but has two, comes back behind 30 04.
TEST(AsDerSequence, KeepsCompleteSequencesAndWrapsTheRest) {
    // The two sizes need different long forms of the length: 200 is 0xC8, written 81 C8, and 70000
    // is 0x011170, written 83 01 11 70. Neither body starts with 0x30, so neither can pass for a
    // sequence.
    const std::string body200(200, 'a');
    const std::string body70000(70000, 'b');
    struct Case {
        const char* label;
        std::string input;
        std::string expected;
    } cases[] = {
        {"empty", "", bytes({0x30, 0x00})},
        {"complete, short form", bytes({0x30, 0x02, 0x05, 0x00}), bytes({0x30, 0x02, 0x05, 0x00})},
        {"complete, long form", bytes({0x30, 0x81, 0xC8}) + body200,
         bytes({0x30, 0x81, 0xC8}) + body200},
        {"length too short for the rest", bytes({0x30, 0x01, 0x05, 0x00}),
         bytes({0x30, 0x04, 0x30, 0x01, 0x05, 0x00})},
        {"length beyond the input", bytes({0x30, 0x05, 0x05}),
         bytes({0x30, 0x03, 0x30, 0x05, 0x05})},
        {"not a sequence", bytes({0x31, 0x00}), bytes({0x30, 0x02, 0x31, 0x00})},
        {"five length octets are not accepted", bytes({0x30, 0x85, 0, 0, 0, 0, 0}),
         bytes({0x30, 0x07, 0x30, 0x85, 0, 0, 0, 0, 0})},
        {"content of 200 bytes", body200, bytes({0x30, 0x81, 0xC8}) + body200},
        {"content of 70000 bytes", body70000, bytes({0x30, 0x83, 0x01, 0x11, 0x70}) + body70000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_der_sequence(c.input), c.expected) << c.label;
    }
}

// The length of the text cannot decide these cases: 31, 32 and 33 bytes all encode to 44
// characters and differ in having two, one or no "=". The URL-safe row would decode to 32 bytes in
// its own alphabet, so its characters alone make it fail.
TEST(ExtraPins, OnlyCanonicalBase64OfThirtyTwoBytes) {
    const std::string digest(32, '\x11');
    // The last group is "ERE=", whose third character carries four data bits and two unused zero
    // bits. The row with "R=" puts 17 (010001) there, which leaves the unused bits at 01.
    const std::string b64 = quil::testing::base64_of(digest);  // 44 characters, one "="
    struct Case {
        const char* label;
        std::string text;
        bool valid;
    } cases[] = {
        {"plain", b64, true},
        {"with prefix", "sha256/" + b64, true},
        {"prefix twice", "sha256/sha256/" + b64, true},
        {"surrounding blanks", " \t sha256/" + b64 + "\n", true},
        {"padding missing", b64.substr(0, 43), false},
        {"31 bytes", quil::testing::base64_of(std::string(31, '\x11')), false},
        {"33 bytes", quil::testing::base64_of(std::string(33, '\x11')), false},
        {"URL-safe alphabet", "sha256/" + std::string(42, '_') + "8=", false},
        {"blank inside", b64.substr(0, 20) + " " + b64.substr(20), false},
        {"non-zero unused bits", b64.substr(0, 42) + "R=", false},
        {"prefix in capitals", "SHA256/" + b64, false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const auto pin = parse_extra_pin(c.text);
        EXPECT_EQ(pin.has_value(), c.valid) << c.label;
        if (pin) {
            EXPECT_EQ(std::string(pin->begin(), pin->end()), digest) << c.label;
        }
    }
}

// A match must begin at a label boundary, so "notquillon.ai" fails although it ends in the pinned
// text. Letter case and trailing dots, even two of them, make no difference.
TEST(PinnedNames, DomainAndItsSubdomainsOnly) {
    struct Case {
        const char* name;
        bool pinned;
    } cases[] = {
        {"quillon.ai", true},
        {"QUILLON.AI", true},
        {"quillon.ai.", true},
        {"Registry.Quillon.Ai..", true},
        {"a.b.quillon.ai", true},
        {"notquillon.ai", false},
        {"quillon.ai.example.com", false},
        {"quillon.aix", false},
        {"example.com", false},
        {"127.0.0.1", false},
        {"::1", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_pinned_server_name(c.name), c.pinned) << c.name;
}

// Debian's ca-certificates bundle holds roots of the pinned names, so the service can start here.
TEST(PinSetFromTheSystemStore, FindsPinnedAnchors) {
    auto settings = build_pin_set(TlsPinMode::Enforce, {});
    ASSERT_TRUE(settings) << settings.error().chain_text();
    // The exact count depends on the installed bundle, so one anchor is enough.
    EXPECT_GT(settings->anchor_count, 0u);
    const std::string debug = settings->https->verifier()->debug_text();
    // Fixed fragments are looked up separately because the hashes and subjects between them vary
    // with the store. Their order is not checked.
    for (const char* part :
         {"PinnedVerifier { inner: ", "pins: PinSet { spki_sha256: [", "anchor_subjects: [",
          "stats: PinStats { violations: 0 }", "mode: Enforce }"}) {
        EXPECT_NE(debug.find(part), std::string::npos) << part;
    }
}

}  // namespace
}  // namespace quil::registry
