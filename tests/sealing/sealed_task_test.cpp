/*
 * Checks the task layer above payload sealing: the two written forms of a reply, the wiping of
 * outputs, and the way from a sealed frame to an opened task and back to a sealed answer. Frames
 * are made with the sender's calls, from the same TaskContext that open_sealed_task gets, so the
 * info on both sides agrees. A failed open yields a ready error reply, which the tests check
 * together with the counter and the recorded log; a good one yields the response key that
 * seal_response needs.
 */
#include "sealing/sealed_task.hpp"

#include <gtest/gtest.h>

#include "recording_log.hpp"
#include "records/json/json.hpp"
#include "sealing/base64url.hpp"
#include "sealing/device_key.hpp"
#include "test_support.hpp"

namespace quil::sealing {
namespace {

using testing::bytes;

json::Value parse(std::string_view text) {
    json::Reader r(text);
    json::Value v;
    // finish() must succeed too, so text left over after the value fails the test.
    EXPECT_TRUE(r.read_value(v) && r.finish()) << text;
    return v;
}

std::string compact(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

std::string record_form(const ReplyBatch& b) {
    std::string out;
    write_reply_batch(b, out);
    return out;
}

TaskContext context_with_key(std::string_view session_key) {
    return {"dev-1", platform::LockedBuffer::copy_of(session_key)};
}

// The answer's text is written into a buffer reserved before writing; if the reserve fell short,
// the buffer would move and leave a clear copy of the answer behind.
TEST(ReplyForms, RecordFormFitsItsReserveWithoutMoving) {
    // The quote and the control byte have to be escaped, which makes the written ids longer than
    // the stored ones.
    const auto ctx = context_with_key("sk\"\x01");
    ReplyBatch wide = error_reply(ctx, "r-\x1f\"", "adapter_error");
    RequestResult& first = wide.requests[0];
    // The longest number forms are here on purpose: both integers take 20 characters, and the
    // doubles have 17 digits with an exponent or leading zeros.
    first.response = parse(R"({"text":")" + std::string(100000, 'a') + R"(\u0001\n\"\\",)"
                           R"("\u0002key":[[],{},null,true,false,18446744073709551615,)"
                           R"(-9223372036854775808,-1.2345678901234567e-308,-0.000012345678901234567,)"
                           R"({"deep":[[[["x"]]]]}]})");
    // 300 KiB of bytes that each take six.
    first.response.as_object()->insert("ctl", json::Value(std::string(300 * 1024, '\x01')));
    // UINT64_MAX has 20 digits, the widest these three fields can be written.
    first.processing_time = UINT64_MAX;
    first.output_tokens = UINT64_MAX;
    first.input_tokens = UINT64_MAX;
    first.tracking_pixel = "\"\x7f\"";
    // `first` refers into the vector that grows here and may move, so all its fields are set
    // before this loop.
    for (int i = 0; i < 50; ++i)
        wide.requests.push_back(build_result_entry("r", "m", "1", "device_busy", std::nullopt));

    const ReplyBatch cases[] = {ReplyBatch{}, error_reply(ctx, "r-1", "cancelled"), wide};
    for (const ReplyBatch& batch : cases) {
        const std::size_t bound = reply_batch_length_bound(batch);
        std::string text;
        text.reserve(bound);
        // A move during the write would show as another data pointer or another capacity, which is
        // why both are taken after the reserve and compared afterwards.
        const char* const buffer = text.data();
        const std::size_t capacity = text.capacity();
        write_reply_batch(batch, text);
        EXPECT_EQ(text.data(), buffer) << text.size();
        EXPECT_EQ(text.capacity(), capacity);
        EXPECT_LE(text.size(), bound);
    }
    // Without numbers the bound is the length itself.
    const json::Value no_numbers = parse(R"({"a\u0003":["\"",{},[],null,true,{"b":"\u001f"}]})");
    EXPECT_EQ(json::compact_length_bound(no_numbers), compact(no_numbers).size());
}

TEST(ReplyForms, ErrorReplyInBothForms) {
    const auto ctx = context_with_key("sk");
    const ReplyBatch busy = error_reply(ctx, "r-9", "device_busy");
    EXPECT_EQ(
        compact(build_task_reply_json(busy, std::nullopt)),
        R"({"deviceId":"dev-1","sessionKey":"sk","requests":[{"requestId":"r-9","modelId":"",)"
        R"("modelVersion":"1","response":{"text":""},"error":true,"errorMessage":"device_busy",)"
        R"("metadata":{"processingTime":0}}]})");
    // The same batch, but the record form writes null for the three absent metadata values that
    // the task reply leaves out.
    EXPECT_EQ(
        record_form(busy),
        R"({"deviceId":"dev-1","sessionKey":"sk","requests":[{"requestId":"r-9","modelId":"",)"
        R"("modelVersion":"1","response":{"text":""},"error":true,"errorMessage":"device_busy",)"
        R"("metadata":{"processingTime":0,"trackingPixel":null,"outputTokens":null,)"
        R"("inputTokens":null}}]})");

    // Bytes that are not UTF-8 cannot stand in a JSON string, so the reply carries an empty
    // session key instead.
    const auto bad_key = context_with_key("\xff\xfe");
    EXPECT_EQ(error_reply(bad_key, "r", "x").session_key, "");

    // Ids and model names left unset are still written, as empty strings; metrics, when given,
    // become the last member.
    ReplyBatch ok;
    RequestResult r;
    r.request_id = "a";
    r.response = parse(R"({"label":"x"})");
    r.processing_time = 5;
    r.tracking_pixel = "sent";
    r.output_tokens = 3;
    r.input_tokens = 4;
    ok.requests.push_back(r);
    json::Object metrics;
    metrics.insert("slots", json::Value::from_u64(2));
    EXPECT_EQ(compact(build_task_reply_json(ok, json::Value(std::move(metrics)))),
              R"({"deviceId":"","sessionKey":"","requests":[{"requestId":"a","modelId":"",)"
              R"("modelVersion":"","response":{"label":"x"},"error":false,"errorMessage":"",)"
              R"("metadata":{"processingTime":5,"trackingPixel":"sent","outputTokens":3,)"
              R"("inputTokens":4}}],"metrics":{"slots":2}})");
}

// The wipe goes down through arrays and objects, so "three" is emptied as well. Numbers, booleans
// and null keep their values, and the structure stays as it was.
TEST(WipeKey, EveryTextGoesNamesStay) {
    json::Value v =
        parse(R"({"a":"secret","b":[1,"two",{"c":"three"}],"d":true,"e":null,"f":2.5})");
    wipe_key(v);
    EXPECT_EQ(compact(v), R"({"a":"","b":[1,"",{"c":""}],"d":true,"e":null,"f":2.5})");
}

// Each test gets a fresh key, counters and log, so counts start at zero. The context is shared by
// frame_for and open, which keeps the two sides' info equal.
class OpenTask : public ::testing::Test {
  protected:
    void SetUp() override {
        key = *DeviceKey::generate();
        key_id = key_id_of(key->public_key());
    }
    // A frame sealed by our own sender side.
    SealedTaskFrame frame_for(std::string_view request_id, std::string_view plaintext,
                              std::uint64_t v = 1) {
        auto sender = encap(key->public_key(), task_info(ctx.device_id, ctx.session_key.bytes()));
        auto ct = context_seal(sender->context, bytes(request_id), bytes(plaintext));
        SealedTaskFrame f;
        f.type = "sealed_task";
        f.v = v;
        f.request_id = std::string(request_id);
        f.enc = base64url_encode(sender->enc);
        f.ct = base64url_encode(*ct);
        return f;
    }
    // Gives either the opened task or, on failure, the reply batch to send back.
    tl::expected<OpenedTask, ReplyBatch> open(const SealedTaskFrame& f) {
        return open_sealed_task({*key, key_id}, f, ctx, counters, log);
    }
    // The marker and three zero bytes; opening needs a valid tail, not a full padded length. The
    // zeros are built by count because a literal would end at the first one.
    std::string padded(std::string json) { return json + '\x80' + std::string(3, '\0'); }

    std::shared_ptr<const DeviceKey> key;
    std::string key_id;
    TaskContext ctx = context_with_key("sk");
    TaskCounters counters;
    testing::RecordingLog log;
};

TEST_F(OpenTask, FailuresAreCountedLoggedAndAnsweredInTheClear) {
    const std::string batch = R"({"requests":[{"requestId":"r-1","input":"top secret"}]})";
    struct Case {
        const char* name;
        SealedTaskFrame frame;
        const char* reason;
    };
    // Each of these helpers seals a good frame and then changes one field, so just one check has a
    // reason to fail.
    auto with_key_id = [&](std::string id) {
        auto f = frame_for("r-1", padded(batch));
        f.key_id = std::move(id);
        return f;
    };
    auto with_enc = [&](std::string enc) {
        auto f = frame_for("r-1", padded(batch));
        f.enc = std::move(enc);
        return f;
    };
    auto with_ct = [&](std::string ct) {
        auto f = frame_for("r-1", padded(batch));
        f.ct = std::move(ct);
        return f;
    };
    // The two altered enc values come from another frame with its own ephemeral key. That does not
    // disturb the result, since both are refused before the ciphertext is opened.
    const Case cases[] = {
        {"version 2", frame_for("r-1", padded(batch), 2), "unsupported frame version"},
        {"empty key id", with_key_id(""), "sealed for another key"},
        {"other key id", with_key_id(std::string(32, 'a')), "sealed for another key"},
        {"standard alphabet", with_enc("+/" + frame_for("r-1", "x").enc.substr(2)), "bad encoding"},
        {"short enc", with_enc(frame_for("r-1", "x").enc.substr(0, 84)), "decapsulation failed"},
        {"flipped ct", with_ct([&] {
             // The bit is flipped in the decoded bytes and the result encoded again; changing the
             // text itself could end in "bad encoding" before the tag is checked.
             auto f = frame_for("r-1", padded(batch));
             auto raw = *base64url_decode(f.ct);
             raw[3] ^= 0x10;
             return base64url_encode(raw);
         }()),
         "authentication failed"},
        {"no marker", frame_for("r-1", batch), "bad padding"},
        {"not json", frame_for("r-1", padded("{\"requests\":")), "not json"},
        {"inner id differs", frame_for("r-1", padded(R"({"requests":[{"requestId":"r-2"}]})")),
         "request id mismatch"},
        {"no requests", frame_for("r-1", padded("{}")), "request id mismatch"},
    };
    // The counter runs on through the cases, from 1 to 10, while the log is cleared for each, so
    // one failure must add one count and one line.
    std::uint64_t expected_failures = 0;
    for (const auto& c : cases) {
        log.clear();
        auto opened = open(c.frame);
        ASSERT_FALSE(opened) << c.name;
        ++expected_failures;
        EXPECT_EQ(counters.open_failures.load(), expected_failures) << c.name;
        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0].message, "sealed task could not be opened");
        EXPECT_EQ(entries[0].field("reason"), c.reason) << c.name;
        const std::string reply = record_form(opened.error());
        // The reply names the frame's own request id, even in the case whose inner id is "r-2";
        // otherwise the sender could not match it to its task.
        EXPECT_NE(reply.find(R"("requestId":"r-1")"), std::string::npos) << c.name;
        EXPECT_NE(reply.find(R"("errorMessage":"sealed_open_failed")"), std::string::npos);
        // This reply goes out unsealed, so it must hold nothing of the task's input.
        EXPECT_EQ(reply.find("top secret"), std::string::npos);
    }
}

TEST_F(OpenTask, KeyIdOptionalAndEmptyBatchesNeedAnEmptyId) {
    const std::string batch = R"({"requests":[{"requestId":"r-1"}]})";
    EXPECT_TRUE(open(frame_for("r-1", padded(batch))));
    auto with_id = frame_for("r-1", padded(batch));
    with_id.key_id = key_id;
    EXPECT_TRUE(open(with_id));

    // None of these has a first request with a text id, and a number such as 7 does not count as
    // one. The inner id is then taken as empty, which matches a frame with an empty id and no
    // other.
    for (const char* empty :
         {"{}", R"({"requests":[]})", R"({"requests":[{"requestId":7}]})", "[]"}) {
        EXPECT_TRUE(open(frame_for("", padded(empty)))) << empty;
        EXPECT_FALSE(open(frame_for("r-1", padded(empty)))) << empty;
    }
}

TEST_F(OpenTask, AnswerIsSealedToTheTasksSender) {
    // Our own sender side stands for the registry: it keeps its context to derive the answer key.
    const std::string batch = R"({"requests":[{"requestId":"r-1"}]})";
    auto sender = encap(key->public_key(), task_info(ctx.device_id, ctx.session_key.bytes()));
    auto ct = context_seal(sender->context, bytes("r-1"), bytes(padded(batch)));
    SealedTaskFrame f;
    f.type = "sealed_task";
    f.v = 1;
    f.request_id = "r-1";
    f.enc = base64url_encode(sender->enc);
    f.ct = base64url_encode(*ct);
    f.key_id = key_id;
    auto opened = open(f);
    ASSERT_TRUE(opened);

    ReplyBatch reply = error_reply(ctx, "r-1", "cancelled");
    reply.requests[0].response = parse(R"({"text":"the answer"})");
    // Taken before sealing, because seal_response wipes the outputs in the batch it is given.
    const std::string plain = record_form(reply);
    auto sealed = seal_response(reply, opened->request_id, opened->response_key, ctx);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(compact(reply.requests[0].response), R"({"text":""})") << "outputs are wiped";
    const std::string envelope =
        compact(records::build_sealed_envelope_json(*sealed, std::nullopt));
    // The first 60 characters end just inside the device id's opening quote, which fixes the order
    // of the leading members.
    EXPECT_EQ(envelope.substr(0, 60),
              R"({"type":"sealed_result","v":1,"requestId":"r-1","deviceId":")");

    // The sender exports the same secret from its own context; the label and the length of 32 must
    // equal the opener's, or the derived keys differ and the answer does not open.
    const auto secret = export_secret(sender->context, bytes("quil-edge response v1"), 32);
    const auto r = *base64url_decode(sealed->nonce);
    // The salt joins the task's enc with the answer's random value, which ties the answer key to
    // this one task and to this one answer.
    SecretBytes salt(sender->enc.begin(), sender->enc.end());
    salt.insert(salt.end(), r.begin(), r.end());
    const auto prk = *hkdf_extract(salt, *secret);
    HpkeContext answer_ctx;
    const auto k = *hkdf_expand(prk, bytes("key"), 32);
    const auto n = *hkdf_expand(prk, bytes("nonce"), 12);
    std::copy(k.begin(), k.end(), answer_ctx.key.begin());
    std::copy(n.begin(), n.end(), answer_ctx.base_nonce.begin());
    auto opened_answer = aead_open_locked(answer_ctx, bytes("r-1"), *base64url_decode(sealed->ct));
    ASSERT_TRUE(opened_answer);
    EXPECT_EQ(opened_answer->view().substr(0, plain.size()), plain);
    // The reply and its marker are shorter than 512 bytes, so the padded size tells nothing of the
    // answer's length.
    EXPECT_EQ(opened_answer->size(), 512u);

    json::Object metrics;
    metrics.insert("running", json::Value::from_u64(1));
    // The same sealed answer is wrapped a second time: metrics sit outside the ciphertext, in the
    // clear. The last 26 characters begin with the closing quote of the member before, so they
    // also show that metrics come last.
    const std::string with_metrics =
        compact(records::build_sealed_envelope_json(*sealed, json::Value(std::move(metrics))));
    EXPECT_EQ(with_metrics.substr(with_metrics.size() - 26), R"(","metrics":{"running":1}})");
}

}  // namespace
}  // namespace quil::sealing
