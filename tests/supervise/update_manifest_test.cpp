// The signed manifest: the version comparison, the rollout bucket, the address,
// and a table of envelopes and manifests against the decision they must lead to.
#include "supervise/update_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "signing_key.hpp"

namespace quil::supervise {
namespace {

using quil::testing::base64_of;
using quil::testing::SigningKey;

// The rows fix the rules: leading small v's are dropped, a piece that is no number counts as 0,
// and when all shared pieces are equal the longer version is newer. So "V1.0" reads as 0.0 and
// loses to 0.7.5, "1..2" reads as 1.0.2 and beats 1.0.1, and "0.7.5-rc1" has one piece more than
// 0.7.5 and counts as newer.
TEST(UpdateVersion, ComparesPiecesAsNumbers) {
    const struct {
        const char* candidate;
        const char* running;
        bool newer;
    } cases[] = {
        {"0.7.10", "0.7.9", true},   {"0.7.9", "0.7.10", false}, {"v0.7.6", "0.7.5", true},
        {"vv0.7.6", "0.7.5", true},  {"V1.0", "0.7.5", false}, {"0.7.5-1", "0.7.5", true},
        {"0.7.5-rc1", "0.7.5", true}, {"1.0.0", "1.0", true},    {"1.0", "1.0.0", false},
        {"0.7.5", "0.7.5", false},   {"+1.0", "0.9", true},      {"0.7.4", "0.7.5", false},
        {"99999999999999999999.0", "0.1", false},  // a piece past 64 bits counts as 0
        {"1..2", "1.0.1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer_version(c.candidate, c.running), c.newer)
            << c.candidate << " vs " << c.running;
    }
}

// The bucket must not change between checks, or a device would drift in and out of a rollout. A
// change to the hash or to how its input is joined would move devices already placed, and these
// numbers would show it.
TEST(UpdateRollout, BucketIsFixedPerDeviceAndVersion) {
    // Worked out with an independent SHA-256 (Python's hashlib).
    EXPECT_EQ(rollout_bucket("dev-a", "0.7.6"), 42u);
    // The decision table builds on these values: dev-a's 42 sits at the edge of a 42 and a 43
    // percent rollout, dev-b's 1 is tried against 0 percent and dev-d's 96 against 255.
    EXPECT_EQ(rollout_bucket("dev-b", "0.7.6"), 1u);
    EXPECT_EQ(rollout_bucket("dev-d", "0.7.6"), 96u);
    // An empty device name still gets a bucket of its own.
    EXPECT_EQ(rollout_bucket("", "0.7.6"), 27u);
}

TEST(UpdateAddress, BaseChannelAndTrailingSlashes) {
    UpdateSettings s;
    EXPECT_EQ(manifest_address(s), "https://updates.quillon.ai/dudo/stable/manifest.json");
    s.update_channel = "beta";
    EXPECT_EQ(manifest_address(s), "https://updates.quillon.ai/dudo/beta/manifest.json");
    // A configured address replaces the base and the channel folder: "beta" is still set but no
    // longer appears. All slashes at its end are cut before the file name is added.
    s.update_manifest_url = "https://mirror.example.test/x///";
    EXPECT_EQ(manifest_address(s), "https://mirror.example.test/x/manifest.json");
}

// `extra` goes in unchanged before the closing brace, so it has to begin with a comma.
std::string manifest(const std::string& version, const std::string& extra = "",
                     const std::string& channel = "stable") {
    // The order and spacing of the fields matter to the table: in the case with 256 percent, 62
    // characters come before the number and its last digit is at column 65, which the expected
    // error names.
    return R"({"v":1,"channel":")" + channel + R"(","version":")" + version + "\"" + extra + "}";
}

// The Mac entry comes first with another url and size, so the loop's checks on the chosen artifact
// would catch a pick by position instead of by platform name.
const std::string k_artifact =
    R"(,"artifacts":{"macos-universal-pkg":{"url":"https://h.test/p.pkg","sha256":"cd","size":4},)"
    R"("linux-amd64-deb":{"url":"https://h.test/p.deb","sha256":"ab","size":3}})";

TEST(UpdateDecision, TableOfManifests) {
    const SigningKey key;
    const SigningKey stranger;
    const std::string good = manifest("0.7.6", k_artifact);
    // A signature by the right key over the wrong text: the base64 form instead of the bytes it
    // decodes to.
    const std::string over_text = [&] {
        const std::string b64 = base64_of(good);
        return R"({"v":1,"manifest":")" + b64 + R"(","sig":")" + base64_of(key.sign(b64)) + "\"}";
    }();
    const std::string respaced = [&] {
        // Valid JSON with the same meaning as the signed bytes, but not those bytes.
        std::string other = good;
        // One space after the opening brace changes the bytes but not the meaning, so a check that
        // parsed and rewrote the JSON before verifying would wrongly accept it.
        other.insert(1, " ");
        return R"({"v":1,"manifest":")" + base64_of(other) + R"(","sig":")" +
               base64_of(key.sign(good)) + "\"}";
    }();
    // 400 brackets. In the envelope they follow 11 characters and are followed by one brace, which
    // makes the 412 in the expected column.
    const std::string deep = std::string(200, '[') + std::string(200, ']');

    using K = UpdateCheck::Kind;
    // The rows count on a running version of 0.7.5 and on the stable channel. A pin to the offered
    // version passes over the version order and the rollout percentage but not over a pause; a pin
    // to another version gives up_to_date. A device is in when its bucket is below the percentage,
    // so bucket 42 is in at 43 and out at 42.
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> pinned;
        // Left empty in rows that fail before a rollout could matter.
        std::string device;
        // The error texts are compared in full, columns included, so a change of wording or of the
        // order of checks shows up. For example, envelope version 2 comes with an empty signature,
        // yet the version is what gets reported.
        std::string expect;  // "available 0.7.6", "up_to_date", "not_eligible <reason>", or
                             // "error: <chain>"
    } cases[] = {
        {"newer, signed", key.envelope(good), {}, "dev-a", "available 0.7.6"},
        {"signed by another key", stranger.envelope(good), {}, "dev-a",
         "error: manifest signature does not verify"},
        {"signature over the base64 text", over_text, {}, "dev-a",
         "error: manifest signature does not verify"},
        {"signature over other bytes of the same JSON", respaced, {}, "dev-a",
         "error: manifest signature does not verify"},
        {"wrong channel", key.envelope(manifest("0.7.6", k_artifact, "beta")), {}, "dev-a",
         "error: manifest is for channel 'beta', this device follows 'stable'"},
        {"older", key.envelope(manifest("0.7.4", k_artifact)), {}, "dev-a", "up_to_date"},
        {"equal", key.envelope(manifest("0.7.5", k_artifact)), {}, "dev-a", "up_to_date"},
        {"equal and pinned", key.envelope(manifest("0.7.5", k_artifact)), "0.7.5", "dev-a",
         "up_to_date"},
        {"pinned downgrade", key.envelope(manifest("0.7.4", k_artifact)), "0.7.4", "dev-a",
         "available 0.7.4"},
        {"pinned elsewhere", key.envelope(manifest("0.7.6", k_artifact)), "0.7.4", "dev-a",
         "up_to_date"},
        {"paused", key.envelope(manifest("0.7.6", R"(,"paused":true)" + k_artifact)), {}, "dev-a",
         "not_eligible rollout paused"},
        {"paused and pinned", key.envelope(manifest("0.7.6", R"(,"paused":true)" + k_artifact)),
         "0.7.6", "dev-a", "not_eligible rollout paused"},
        {"inside the rollout (bucket 42)",
         key.envelope(manifest("0.7.6", R"(,"rollout_percent":43)" + k_artifact)), {}, "dev-a",
         "available 0.7.6"},
        {"outside the rollout (bucket 42)",
         key.envelope(manifest("0.7.6", R"(,"rollout_percent":42)" + k_artifact)), {}, "dev-a",
         "not_eligible outside the 42% rollout"},
        {"rollout 0", key.envelope(manifest("0.7.6", R"(,"rollout_percent":0)" + k_artifact)), {},
         "dev-b", "not_eligible outside the 0% rollout"},
        {"rollout 0 but pinned",
         key.envelope(manifest("0.7.6", R"(,"rollout_percent":0)" + k_artifact)), "0.7.6",
         "dev-b", "available 0.7.6"},
        {"rollout 255", key.envelope(manifest("0.7.6", R"(,"rollout_percent":255)" + k_artifact)),
         {}, "dev-d", "available 0.7.6"},
        {"rollout 256 is not a percent",
         key.envelope(manifest("0.7.6", R"(,"rollout_percent":256)" + k_artifact)), {}, "dev-d",
         "error: invalid value: integer `256`, expected u8 at line 1 column 65"},
        {"no artifact", key.envelope(manifest("0.7.6")), {}, "dev-a",
         "not_eligible no linux-amd64-deb artifact"},
        {"another platform's artifact",
         key.envelope(manifest("0.7.6", R"(,"artifacts":{"win":{"url":"u","sha256":"s"}})")), {},
         "dev-a", "not_eligible no linux-amd64-deb artifact"},
        {"the Mac package alone",
         key.envelope(manifest("0.7.6", R"(,"artifacts":{"macos-universal-pkg":)"
                                        R"({"url":"https://h.test/p.pkg","sha256":"cd","size":4}})")),
         {}, "dev-a", "not_eligible no linux-amd64-deb artifact"},
        {"envelope version 2", R"({"v":2,"manifest":"","sig":""})", {}, "", 
         "error: unsupported envelope version 2"},
        {"manifest version 2", key.envelope(R"({"v":2,"channel":"stable","version":"0.7.6"})"), {},
         "", "error: unsupported manifest version 2"},
        {"not an envelope", "[]", {}, "",
         "error: manifest file is not a signed envelope: invalid length 0, expected struct "
         "Envelope with 3 elements at line 1 column 2"},
        {"not JSON", "<html>", {}, "",
         "error: manifest file is not a signed envelope: expected value at line 1 column 1"},
        {"envelope without sig", R"({"v":1,"manifest":""})", {}, "",
         "error: manifest file is not a signed envelope: missing field `sig` at line 1 column 21"},
        {"envelope key twice", R"({"v":1,"v":1,"manifest":"","sig":""})", {}, "",
         "error: manifest file is not a signed envelope: duplicate field `v` at line 1 column 10"},
        {"trailing text", key.envelope(good) + "x", {}, "",
         "error: manifest file is not a signed envelope: trailing characters at line 1 column " +
             std::to_string(key.envelope(good).size() + 1)},
        // Skipped without recursion, so depth costs no stack; the envelope is still refused.
        {"deeply nested", R"({"v":1,"x":)" + deep + "}", {}, "",
         "error: manifest file is not a signed envelope: missing field `manifest` at line 1 "
         "column 412"},
        {"deeply nested where a text belongs", R"({"v":1,"manifest":)" + deep + "}", {}, "",
         "error: manifest file is not a signed envelope: invalid type: sequence, expected a "
         "string at line 1 column 18"},
        {"manifest not base64", R"({"v":1,"manifest":"a*==","sig":""})", {}, "",
         "error: manifest is not base64: Invalid symbol 42, offset 1."},
        {"sig not base64", R"({"v":1,"manifest":"","sig":"abc"})", {}, "",
         "error: signature is not base64: Invalid input length."},
        {"short signature", R"({"v":1,"manifest":"","sig":"AAAA"})", {}, "",
         "error: malformed signature"},
        {"signed manifest key twice",
         key.envelope(R"({"v":1,"v":1,"channel":"stable","version":"0.7.6"})"), {}, "",
         "error: duplicate field `v` at line 1 column 10"},
        {"signed bytes that are not a manifest", key.envelope("hello"), {}, "",
         "error: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        UpdateSettings settings;
        // Everything else keeps its default, so the rows differ in body, pin and device alone.
        settings.pinned_version = c.pinned;
        // `key` verifies every row; the stranger's envelope differs only in who signed it.
        auto got = decide_update(c.body, key.public_text(), settings, c.device);
        std::string seen;
        if (!got) {
            // Each outcome is turned into one line of text, so errors and decisions share a single
            // comparison at the end.
            seen = "error: " + got.error().chain_text();
        } else if (got->kind == K::Available) {
            seen = "available " + got->version;
            EXPECT_EQ(got->artifact.url, "https://h.test/p.deb") << c.name;
            EXPECT_EQ(got->artifact.size, 3u) << c.name;
        } else if (got->kind == K::UpToDate) {
            seen = "up_to_date";
        } else {
            seen = "not_eligible " + got->reason;
            // A device that is held back still learns which version is on offer.
            EXPECT_FALSE(got->version.empty()) << c.name;
        }
        EXPECT_EQ(seen, c.expect) << c.name;
    }
}

TEST(UpdateDecision, NoUsableKeyRefusesEverything) {
    const SigningKey key;
    // Correctly signed and newer than the running version, so nothing but the key handed in can be
    // the reason for a refusal.
    const std::string body = key.envelope(manifest("0.7.6", k_artifact));
    // An empty text, a valid base64 text of just 3 bytes, a text that is not base64, and 31 bytes,
    // one short of an Ed25519 key. All four must give the same error, so a caller can treat any
    // unusable key as no key.
    for (const std::string& bad : {std::string(), std::string("AAAA"), std::string("not base64"),
                                   base64_of(std::string(31, 'k'))}) {
        auto got = decide_update(body, bad, UpdateSettings{}, "dev-a");
        // An assertion, not an expectation: reading the error of a result that holds a decision
        // would make no sense.
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().chain_text(), k_no_update_key_text) << bad;
    }
    // The build's own key is empty.
    auto got = decide_update(body, k_update_public_key, UpdateSettings{}, "dev-a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain_text(), k_no_update_key_text);
}

}  // namespace
}  // namespace quil::supervise
