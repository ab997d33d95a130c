/*
 * Checks the padding lengths, the base64url rules, the layout of the task info, and both
 * directions of payload sealing. For opening, seal_task builds a frame with the sender's calls and
 * the fixture's open hands it to open_sealed_payload with the key, key id and info from SetUp, so
 * a test can change one input and look at the failure it gets. For sealing, the last test derives
 * the answer's key and nonce step by step and opens what seal_payload made.
 */
#include "sealing/sealed_payload.hpp"

#include <gtest/gtest.h>

#include "peer_process.hpp"
#include "sealing/base64url.hpp"
#include "sealing/device_key.hpp"
#include "test_support.hpp"

namespace quil::sealing {
namespace {

using testing::bytes;

TEST(PaddedLength, Boundaries) {
    // The result is always larger than n, which leaves room for the marker byte: 511 fits in 512,
    // but 512 needs 1024. Lengths double at first; at the top they grow by 65536, so 131072 gives
    // 196608 and not 262144.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 512},         {511, 512},     {512, 1024},     {1023, 1024},
        {1024, 2048},     {65535, 65536}, {65536, 131072}, {131071, 131072},
        {131072, 196608}, {32768, 65536}, {32767, 32768},
    };
    for (const auto& [n, l] : cases)
        EXPECT_EQ(padded_length(n), l) << n;
}

TEST(Base64Url, DecodeRules) {
    // The first three bytes split into 62, 63, 62, 63, the two values whose characters differ from
    // standard base64. The last two bytes are 16 bits in three characters of 18, so two low bits
    // are left over and must be zero; "ABB" sets one of them.
    const std::vector<unsigned char> sample = {0xfb, 0xff, 0xbf, 0x00, 0x10};
    EXPECT_EQ(base64url_encode(sample), "-_-_ABA");
    struct Case {
        const char* text;
        std::optional<std::vector<unsigned char>> decoded;
    };
    const Case cases[] = {
        {"-_-_ABA", sample},
        {"-_-_ABA=", sample},
        {"-_-_ABA==", sample},
        {"", std::vector<unsigned char>{}},
        {"==", std::vector<unsigned char>{}},
        {"+/+/ABA", std::nullopt},   // standard alphabet
        {"-_-_ABB", std::nullopt},   // unused low bits set
        {"-_-_A", std::nullopt},     // a length no byte string has
        {"-_-_A=BA", std::nullopt},  // "=" inside
        {"-_-_AB A", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_decode(c.text), c.decoded) << c.text;
        // The locked decoder must accept and refuse the same texts as the plain one.
        const auto locked = base64url_decode_locked(c.text);
        ASSERT_EQ(locked.has_value(), c.decoded.has_value()) << c.text;
        if (locked) {
            EXPECT_EQ(testing::to_vector(locked->bytes()), *c.decoded);
        }
    }
    // Lengths 0 to 69 pass through each remainder by three, so all the tail forms are
    // round-tripped.
    for (std::size_t n = 0; n < 70; ++n) {
        std::vector<unsigned char> b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<unsigned char>(i * 37 + n);
        EXPECT_EQ(base64url_decode(base64url_encode(b)), b) << n;
    }
}

TEST(TaskInfo, LayoutAndNonUtf8SessionKey) {
    const auto info = task_info("dev", bytes("sk"));
    // 54 bytes: the label, a zero byte, the device id, a zero byte, and the SHA-256 digest of the
    // session key.
    ASSERT_EQ(info.size(), 17u + 1 + 3 + 1 + 32);
    EXPECT_EQ(std::string(info.begin(), info.begin() + 17), "quil-dudo/v1/task");
    EXPECT_EQ(info[17], 0);
    EXPECT_EQ(std::string(info.begin() + 18, info.begin() + 21), "dev");
    EXPECT_EQ(info[21], 0);
    const auto digest = sha256(bytes("sk"));
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), info.begin() + 22));

    // 0xff occurs in no UTF-8 text; such a session key is hashed as if it were empty.
    const std::vector<unsigned char> not_utf8 = {0xff, 0xfe};
    EXPECT_EQ(task_info("dev", not_utf8), task_info("dev", {}));
}

// Seals a task with our own sender side, so failure paths can be reached without the peer.
struct SealedFrame {
    std::string enc;
    std::string ct;
};

SealedFrame seal_task(const DeviceKey& key, const std::vector<unsigned char>& info,
                      std::string_view request_id, std::span<const unsigned char> plaintext) {
    auto sender = encap(key.public_key(), info);
    EXPECT_TRUE(sender);
    // The request id is bound as associated data: the frame opens only under the id it was sealed
    // with.
    auto ct = context_seal(sender->context, bytes(request_id), plaintext);
    EXPECT_TRUE(ct);
    return {base64url_encode(sender->enc), base64url_encode(*ct)};
}

class OpenPayload : public ::testing::Test {
  protected:
    void SetUp() override {
        key = *DeviceKey::generate();
        key_id = key_id_of(key->public_key());
        info = task_info("device-1", bytes("session"));
    }
    // The defaults describe a frame that should open, and info is read at the call, so a test can
    // replace the member between two opens.
    tl::expected<OpenedPayload, OpenFailure> open(
        const SealedFrame& f, std::uint64_t v = 1,
        std::optional<std::string_view> key_id_field = std::nullopt,
        std::string_view request_id = "r-1") {
        return open_sealed_payload(*key, key_id, {v, f.enc, f.ct, key_id_field, request_id}, info);
    }
    std::shared_ptr<const DeviceKey> key;
    std::string key_id;
    std::vector<unsigned char> info;
};

TEST_F(OpenPayload, PaddingRules) {
    struct Case {
        std::vector<unsigned char> plaintext;
        std::optional<std::string> text;
    };
    // A good plaintext is the text, one 0x80, then zero or more zero bytes. A lone 0x80 is
    // therefore a valid empty text, while a plaintext of zeros alone, or of nothing, has no
    // marker.
    const Case cases[] = {
        {{'{', '}', 0x80}, "{}"},
        {{'{', '}', 0x80, 0, 0, 0}, "{}"},
        {{0x80}, ""},
        {{'{', '}', 0x81}, std::nullopt},
        {{'{', '}', 0x80, 0x01}, std::nullopt},
        {{0, 0, 0}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto opened = open(seal_task(*key, info, "r-1", c.plaintext));
        ASSERT_EQ(opened.has_value(), c.text.has_value());
        if (opened) {
            EXPECT_EQ(opened->text(), *c.text);
        } else {
            EXPECT_EQ(opened.error(), OpenFailure::BadPadding);
        }
    }
}

TEST_F(OpenPayload, FrameChecksComeFirst) {
    const auto good = seal_task(*key, info, "r-1", bytes("{}\x80"));
    EXPECT_TRUE(open(good));
    EXPECT_TRUE(open(good, 1, key_id));
    EXPECT_EQ(open(good, 2).error(), OpenFailure::UnsupportedVersion);
    EXPECT_EQ(open(good, 0).error(), OpenFailure::UnsupportedVersion);
    // An empty key id is still a key id and does not match; only an absent one skips the
    // comparison.
    EXPECT_EQ(open(good, 1, "").error(), OpenFailure::OtherKey);
    EXPECT_EQ(open(good, 1, "00000000000000000000000000000000").error(), OpenFailure::OtherKey);
    EXPECT_EQ(open(good, 1, std::nullopt, "r-2").error(), OpenFailure::AuthenticationFailed);

    auto with = [&](std::string enc, std::string ct) {
        return SealedFrame{std::move(enc), std::move(ct)};
    };
    EXPECT_TRUE(open(with(good.enc + "==", good.ct + "=")));
    EXPECT_EQ(open(with("+" + good.enc.substr(1), good.ct)).error(), OpenFailure::BadEncoding);
    EXPECT_EQ(open(with(good.enc, "/" + good.ct.substr(1))).error(), OpenFailure::BadEncoding);
    EXPECT_EQ(open(with("*", good.ct)).error(), OpenFailure::BadEncoding);
    EXPECT_EQ(open(with(good.enc, good.ct + "*")).error(), OpenFailure::BadEncoding);
    // 84 characters decode cleanly to 63 bytes, so the encoding check passes and decapsulation is
    // what refuses the short value.
    EXPECT_EQ(open(with(good.enc.substr(0, 84), good.ct)).error(),
              OpenFailure::DecapsulationFailed);

    // Another device or session: the info differs, so the tag does not verify.
    info = task_info("device-2", bytes("session"));
    EXPECT_EQ(open(good).error(), OpenFailure::AuthenticationFailed);
}

TEST(SealPayload, OpensWithTheExportedKey) {
    ResponseKey rk;
    rk.secret = platform::LockedBuffer(32);
    rk.secret.data()[0] = 1;
    // These bytes need not be a real public value, as they only serve as part of the salt below.
    rk.enc = std::vector<unsigned char>(65, 4);
    const std::string json = R"({"deviceId":"d"})";
    // seal_payload empties the string it is given, so json keeps the text to compare with.
    std::string text = json;
    auto answer = seal_payload(text, "r-1", rk);
    EXPECT_TRUE(text.empty());
    ASSERT_TRUE(answer);
    const auto r = base64url_decode(answer->nonce);
    const auto ct = base64url_decode(answer->ct);
    ASSERT_TRUE(r && ct);
    ASSERT_EQ(r->size(), 32u);
    // The 16 bytes of JSON and the marker pad to 512, and the AEAD tag adds 16.
    ASSERT_EQ(ct->size(), 512u + 16);

    // The receiver's derivation: the salt is enc followed by the random value sent as the nonce,
    // in that order, and the extracted key expands under two labels to a 32-byte key and a 12-byte
    // nonce.
    SecretBytes salt(rk.enc.begin(), rk.enc.end());
    salt.insert(salt.end(), r->begin(), r->end());
    auto prk = hkdf_extract(salt, rk.secret.bytes());
    HpkeContext ctx;
    const auto key = *hkdf_expand(*prk, bytes("key"), 32);
    const auto nonce = *hkdf_expand(*prk, bytes("nonce"), 12);
    std::copy(key.begin(), key.end(), ctx.key.begin());
    std::copy(nonce.begin(), nonce.end(), ctx.base_nonce.begin());
    auto padded = aead_open_locked(ctx, bytes("r-1"), *ct);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->view().substr(0, json.size()), json);
    EXPECT_EQ(padded->data()[json.size()], 0x80);
    for (std::size_t i = json.size() + 1; i < padded->size(); ++i)
        ASSERT_EQ(padded->data()[i], 0);

    // A second context with the same key and nonce, so nothing the first open left in ctx can be
    // the cause of the refusal.
    HpkeContext other;
    other.key = ctx.key;
    other.base_nonce = ctx.base_nonce;
    EXPECT_FALSE(aead_open_locked(other, bytes("r-2"), *ct)) << "the request id is bound";
}

}  // namespace
}  // namespace quil::sealing
