/*
 * Holds the HPKE code to a published test vector and then to malformed and borderline input. A
 * receiver gets its context from dhkem_decap and opens messages with aead_open_locked; a sender
 * gets one from encap, or from encap_with_ephemeral when the ephemeral key is fixed, and seals
 * with context_seal. A context counts its messages and takes each nonce from that count, so
 * messages must be opened in the order they were sealed. That is why the tests that open a message
 * more than once build a new context for each try.
 */
#include "sealing/hpke.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "sealing/device_key.hpp"
#include "test_support.hpp"

namespace quil::sealing {
namespace {

using testing::from_hex;
using testing::to_vector;

// Gives the first entry of the array in the data file. A missing file is reported by the check on
// the stream, after which the parser throws, so no test goes on with an empty vector.
nlohmann::json rfc_vector() {
    std::ifstream in(testing::source_dir() + "/tests/sealing/data/hpke-p256-sha256-aes256gcm.json");
    EXPECT_TRUE(in.good());
    const auto all = nlohmann::json::parse(in);
    return all.at(0);
}

// Decodes one hex field of the vector. A missing name throws and so fails the test.
std::vector<unsigned char> field(const nlohmann::json& j, const char* name) {
    return from_hex(j.at(name).get<std::string>());
}

// The other vector tests mean something only if the vector is for the suite in use: base mode, the
// P-256 KEM with SHA-256, HKDF-SHA256 and AES-256-GCM.
TEST(HpkeVector, SuiteIsOurs) {
    const auto v = rfc_vector();
    EXPECT_EQ(v.at("mode"), 0);
    EXPECT_EQ(v.at("kem_id"), 16);
    EXPECT_EQ(v.at("kdf_id"), 1);
    EXPECT_EQ(v.at("aead_id"), 2);
}

TEST(HpkeVector, ReceiverReproducesScheduleEncryptionsAndExports) {
    const auto v = rfc_vector();
    const auto key = DeviceKey::from_scalar(field(v, "skRm"));
    ASSERT_TRUE(key);
    // The public key is computed from the scalar, so this checks the derivation before anything is
    // built on it.
    EXPECT_EQ(to_vector((*key)->public_key()), field(v, "pkRm"));

    auto ctx = dhkem_decap(field(v, "enc"), **key, field(v, "info"));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(to_vector(ctx->key), field(v, "key"));
    EXPECT_EQ(to_vector(ctx->base_nonce), field(v, "base_nonce"));
    EXPECT_EQ(to_vector(ctx->exporter_secret), field(v, "exporter_secret"));

    const auto& encryptions = v.at("encryptions");
    // The count matters: the messages are numbered 0 to 256, and number 256 (0x0100) is the first
    // to reach the second-lowest byte of the nonce. A counter mixed in as a single byte would pass
    // the first 256 and fail on the last.
    ASSERT_EQ(encryptions.size(), 257u);
    for (std::size_t i = 0; i < encryptions.size(); ++i) {
        const auto& e = encryptions[i];
        // Read before the open, because a successful open moves the context on to the next nonce.
        // One wrong nonce would spoil every later message, so the loop stops here.
        ASSERT_EQ(to_vector(ctx->current_nonce()), field(e, "nonce")) << i;
        auto pt = aead_open_locked(*ctx, field(e, "aad"), field(e, "ct"));
        ASSERT_TRUE(pt) << i;
        EXPECT_EQ(to_vector(pt->bytes()), field(e, "pt")) << i;
    }
    // Exports depend on the exporter secret and not on the message count, so they still match
    // after 257 opens.
    for (const auto& x : v.at("exports")) {
        auto out = export_secret(*ctx, field(x, "exporter_context"), x.at("L").get<std::size_t>());
        ASSERT_TRUE(out);
        EXPECT_EQ(to_vector(*out), field(x, "exported_value"));
    }
}

// The vector's ephemeral key takes the place of a random one, which makes enc and every ciphertext
// repeatable, byte for byte.
TEST(HpkeVector, SenderReproducesEncAndEveryCiphertext) {
    const auto v = rfc_vector();
    auto sender = encap_with_ephemeral(field(v, "pkRm"), field(v, "info"), field(v, "skEm"));
    ASSERT_TRUE(sender) << sender.error().chain_text();
    EXPECT_EQ(to_vector(sender->enc), field(v, "enc"));
    EXPECT_EQ(to_vector(sender->context.key), field(v, "key"));
    for (const auto& e : v.at("encryptions")) {
        auto ct = context_seal(sender->context, field(e, "aad"), field(e, "pt"));
        ASSERT_TRUE(ct);
        EXPECT_EQ(*ct, field(e, "ct"));
    }
}

// Counts calls so a test can tell that a malformed key never reached the key agreement.
class CountingKey final : public RecipientKey {
  public:
    explicit CountingKey(std::shared_ptr<const DeviceKey> key) : m_key(std::move(key)) {}
    std::span<const unsigned char> public_key() const override { return m_key->public_key(); }
    // Counts the call and passes it on to the real key, so the result is the same as without the
    // wrapper. The method is const, hence the mutable counter.
    HpkeResult<platform::LockedBuffer> agree(std::span<const unsigned char> peer) const override {
        ++calls;
        return m_key->agree(peer);
    }
    mutable int calls = 0;

  private:
    std::shared_ptr<const DeviceKey> m_key;
};

TEST(HpkeDecap, MalformedEncapsulatedKeysFailBeforeAgreement) {
    const auto v = rfc_vector();
    CountingKey key(*DeviceKey::from_scalar(field(v, "skRm")));
    const auto enc = field(v, "enc");
    // Keeps the right length of 65 bytes and changes only the first, so the length cannot be what
    // gets these keys refused.
    auto with_prefix = [&](unsigned char first) {
        auto e = enc;
        e[0] = first;
        return e;
    };
    // A valid key here is 65 bytes: 0x04, then x and y at 32 bytes each. The prefixes 0x02 and
    // 0x03 mark compressed points, which are refused as well.
    const std::vector<std::pair<const char*, std::vector<unsigned char>>> cases = {
        {"empty", {}},
        {"64 bytes", std::vector<unsigned char>(enc.begin(), enc.end() - 1)},
        {"66 bytes",
         [&] {
             auto e = enc;
             e.push_back(0);
             return e;
         }()},
        {"compressed 0x02", with_prefix(0x02)},
        {"compressed 0x03", with_prefix(0x03)},
    };
    for (const auto& [name, bad] : cases) {
        auto ctx = dhkem_decap(bad, key, field(v, "info"));
        ASSERT_FALSE(ctx) << name;
        EXPECT_EQ(ctx.error(), HpkeError::DecapsulationFailed) << name;
    }
    // One counter serves all five cases, so a single agreement in any of them would show.
    EXPECT_EQ(key.calls, 0);
}

TEST(HpkeDecap, PointOffTheCurveFails) {
    const auto v = rfc_vector();
    const auto key = *DeviceKey::from_scalar(field(v, "skRm"));
    auto enc = field(v, "enc");
    // Byte 64 is the last byte of y; the prefix and the length stay valid, so the refusal has to
    // come from the point itself.
    enc[64] ^= 0x01;  // y no longer satisfies the curve equation
    auto ctx = dhkem_decap(enc, *key, field(v, "info"));
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error(), HpkeError::DecapsulationFailed);

    // Well formed by length and prefix, but x = 0 and y = 0 do not satisfy the curve equation,
    // whose constant term is not zero.
    std::vector<unsigned char> zeros(65, 0);
    zeros[0] = 0x04;
    EXPECT_FALSE(dhkem_decap(zeros, *key, field(v, "info")));
}

// Makes a new context that stands at the first message, the only position at which encryptions[0]
// opens. The results are used unchecked, so v has to be the valid vector.
HpkeContext first_context(const nlohmann::json& v) {
    const auto key = *DeviceKey::from_scalar(field(v, "skRm"));
    return std::move(*dhkem_decap(field(v, "enc"), *key, field(v, "info")));
}

TEST(HpkeOpen, EveryFlippedBitOfCiphertextTagOrAadFails) {
    const auto v = rfc_vector();
    const auto& e = v.at("encryptions")[0];
    const auto aad = field(e, "aad");
    const auto ct = field(e, "ct");
    {
        // The untouched message must open, or the failures below would prove nothing about the
        // flipped bits.
        auto ctx = first_context(v);
        ASSERT_TRUE(aead_open_locked(ctx, aad, ct));
    }
    // Walks through every bit of the ciphertext, including the tag at its end. Bit 13, for
    // example, is byte 1 with mask 1 << 5, or 0x20.
    for (std::size_t bit = 0; bit < ct.size() * 8; ++bit) {
        auto bad = ct;
        bad[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        auto ctx = first_context(v);
        auto pt = aead_open_locked(ctx, aad, bad);
        ASSERT_FALSE(pt) << "ciphertext bit " << bit;
        EXPECT_EQ(pt.error(), HpkeError::AuthenticationFailed);
    }
    for (std::size_t bit = 0; bit < aad.size() * 8; ++bit) {
        auto bad = aad;
        bad[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        auto ctx = first_context(v);
        ASSERT_FALSE(aead_open_locked(ctx, bad, ct)) << "aad bit " << bit;
    }
}

// An empty plaintext seals to the 16-byte tag alone, so 16 is the shortest input that can open and
// 15 has to fail.
TEST(HpkeOpen, TagOnlyOpensToEmptyAndShorterFails) {
    std::array<unsigned char, 32> key{};
    key[0] = 7;
    std::array<unsigned char, 12> nonce{};
    const auto aad = testing::bytes("r-1");
    const auto sealed = aead_seal(key, nonce, aad, {});
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 16u);

    // This context is filled in by hand. It starts at message 0, where the nonce equals
    // base_nonce, and so matches the nonce that aead_seal was given directly.
    HpkeContext ctx;
    ctx.key = key;
    ctx.base_nonce = nonce;
    auto pt = aead_open_locked(ctx, aad, *sealed);
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->size(), 0u);
    EXPECT_EQ(ctx.sequence, 1u);

    HpkeContext again;
    again.key = key;
    again.base_nonce = nonce;
    auto short_ct = aead_open_locked(again, aad, std::span(*sealed).first(15));
    ASSERT_FALSE(short_ct);
    EXPECT_EQ(short_ct.error(), HpkeError::AuthenticationFailed);
}

TEST(HpkeScalar, ValidityAtTheEdges) {
    // The order of the P-256 group; valid private scalars run from 1 to n - 1. The last byte is
    // 0x51, so adding or taking away 1 changes that byte alone, with no carry or borrow.
    const auto n = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    auto minus_one = n;
    minus_one.back() -= 1;
    auto plus_one = n;
    plus_one.back() += 1;
    // Two rules are tested together, value and length. Zero, n and anything above it are refused,
    // while 1 and n - 1 are accepted. The strings of 0x01 with 23, 24 and 31 bytes are all in
    // range as numbers, so only their length decides: 23 is too short, 24 and 31 pass.
    const std::vector<std::pair<std::vector<unsigned char>, bool>> cases = {
        {std::vector<unsigned char>(32, 0), false},
        {n, false},
        {plus_one, false},
        {std::vector<unsigned char>(32, 0xFF), false},
        {minus_one, true},
        {std::vector<unsigned char>(31, 0), false},
        {[] {
             std::vector<unsigned char> one(32, 0);
             one.back() = 1;
             return one;
         }(),
         true},
        {std::vector<unsigned char>(24, 0x01), true},
        {std::vector<unsigned char>(23, 0x01), false},
        {std::vector<unsigned char>(31, 0x01), true},
        {std::vector<unsigned char>(33, 0x01), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(is_valid_scalar(cases[i].first), cases[i].second) << "case " << i;
    }
    // The key constructor has to apply the same rule and not cut the input down to 32 bytes.
    auto key = DeviceKey::from_scalar(std::vector<unsigned char>(33, 0x01));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), HpkeError::InvalidSecret);
}

// Scalars are big-endian, so 31 bytes and the same bytes behind a zero byte are one number and
// must give one public key.
TEST(HpkeScalar, ShortScalarIsTheSameNumberWithLeadingZeros) {
    std::vector<unsigned char> short_form(31, 0x5A);
    std::vector<unsigned char> long_form(1, 0x00);
    long_form.insert(long_form.end(), short_form.begin(), short_form.end());
    const auto a = DeviceKey::from_scalar(short_form);
    const auto b = DeviceKey::from_scalar(long_form);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(to_vector((*a)->public_key()), to_vector((*b)->public_key()));
}

// Runs the sender's and the receiver's side with random keys, which the fixed vector cannot do.
// Both sides must use the same info and the same associated data ("t"), or the open fails.
TEST(HpkeRoundTrip, FreshKeysSealAndOpen) {
    const auto key = DeviceKey::generate();
    ASSERT_TRUE(key);
    const auto info = testing::bytes("quil-edge key self-test");
    auto sender = encap((*key)->public_key(), info);
    ASSERT_TRUE(sender);
    const auto ct = context_seal(sender->context, testing::bytes("t"), testing::bytes("self-test"));
    ASSERT_TRUE(ct);
    auto receiver = dhkem_decap(sender->enc, **key, info);
    ASSERT_TRUE(receiver);
    auto pt = aead_open_locked(*receiver, testing::bytes("t"), *ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->view(), "self-test");
}

}  // namespace
}  // namespace quil::sealing
