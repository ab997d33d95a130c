// Sealed tasks through the protected area, made and answered by the independent HPKE peer
// (tools/hpke-peer under node): opened and answered sealed, refused in the clear for every way a
// frame can be wrong, and every clear copy zeroed before it is released.
#include <gtest/gtest.h>

#include <mutex>

#include "../sealing/peer_process.hpp"
#include "area_support.hpp"
#include "sealing/base64url.hpp"

namespace quil::protected_area {
namespace {

using namespace quil::protected_area::testing;

// Every locked buffer released while a test watches: where it was, its size, and whether it
// held only zeros at that moment.
struct Released {
    // Kept only to be compared with an address noted earlier. The memory is gone once the observer
    // returns, so it must not be read through this pointer.
    const unsigned char* data;
    std::size_t size;
    bool zeroed;
};
// The observer is a plain function without captures, so what it sees goes into globals. Buffers
// are released on the area's and on task threads, hence the mutex.
std::mutex g_released_mutex;
std::vector<Released> g_released;

// Has to look at the bytes during the call, because they cannot be read afterwards.
void observe_release(const unsigned char* data, std::size_t size) {
    bool zeroed = true;
    for (std::size_t i = 0; i < size; ++i)
        zeroed = zeroed && data[i] == 0;
    std::lock_guard lock(g_released_mutex);
    g_released.push_back({data, size, zeroed});
}

// Returns a copy made under the lock, so a test can search it while further releases are recorded.
std::vector<Released> released() {
    std::lock_guard lock(g_released_mutex);
    return g_released;
}

// Goes into each request as its input text and is then searched for in the log, where it must not
// turn up.
constexpr std::string_view k_secret_word = "PLAINTEXT-MARKER-7391";

// Sets up one peer process and one area per test, with two models: a@1 stays on the area's own
// thread, and p@1 is the one tests move to a pool. Without node the tests are skipped.
class SealedTasks : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto node = quil::testing::find_node();
        if (!node) GTEST_SKIP() << "node is not installed: the sealed-task tests need the peer";
        peer = std::make_unique<quil::testing::PeerProcess>(*node);
        ASSERT_EQ(peer->error(), "");
        key = *sealing::DeviceKey::generate();
        device_id = sealing::device_id_from_public_key(key->public_key());
        AreaParts parts;
        add_model(parts.host, "a@1", gate);
        add_model(parts.host, "p@1", gate);
        parts.device_key = key;
        parts.build_pool = scripted_pools(std::make_shared<PoolScript>());
        parts.log = log;
        auto spawned = spawn_protected_area(std::move(parts));
        ASSERT_TRUE(spawned);
        area.emplace(std::move(*spawned));
    }
    void TearDown() override {
        // Comes before the area is stopped, so buffers released while it shuts down are not
        // recorded, even if a test ended early.
        platform::set_release_observer(nullptr);
        // Also runs after a skipped SetUp, when the optional is still empty.
        stop_area(area);
    }

    // The batch JSON, the 0x80 marker and zeros up to `padded` bytes.
    static std::string padded(const std::string& json, std::size_t padded_length) {
        std::string out = json;
        out.push_back(static_cast<char>(0x80));
        // out already includes the marker here, so 10 bytes of JSON padded to 16 get one marker
        // and 5 zeros. The length must be at least one more than the JSON's, or the unsigned
        // subtraction wraps around.
        out.append(padded_length - out.size(), '\0');
        return out;
    }

    // Has the peer seal a plaintext for this area and returns the frame as JSON, which a test may
    // still damage before use.
    nlohmann::json seal(const std::string& request_id, const std::string& plaintext,
                        nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json cmd = {
            {"op", "seal_task"},
            {"publicKey", sealing::base64url_encode(quil::testing::to_vector(key->public_key()))},
            {"deviceId", device_id},
            {"sessionKey", "sk-1"},
            {"requestId", request_id},
            {"plaintext", sealing::base64url_encode(quil::testing::bytes(plaintext))},
            {"keyId", area->key_id()}};
        // Entries in extra replace those of the same name or are added, so a test can swap the key
        // id or set a frame version.
        cmd.update(extra);
        auto answer = peer->ask(cmd);
        EXPECT_TRUE(answer.contains("frame")) << answer.dump();
        return answer["frame"];
    }

    // Uses the area's own frame reader. A frame it cannot read is reported as a failure, and an
    // empty frame is returned so that the caller can continue.
    static records::SealedTaskFrame frame_of(const nlohmann::json& frame) {
        auto read = records::read_sealed_task_frame(parse(frame.dump()));
        EXPECT_TRUE(read);
        return read ? std::move(*read) : records::SealedTaskFrame{};
    }

    // The id and model are pasted in unescaped, so they must not contain quotes or backslashes.
    std::string batch_json(const std::string& request_id, const std::string& model) {
        return R"({"sessionKey":"sk-1","requests":[{"requestId":")" + request_id +
               R"(","modelId":")" + model + R"(","input":{"text":")" + std::string(k_secret_word) +
               R"("}}]})";
    }

    // Must name the same session key and device id as seal(), because the task is sealed for that
    // pair.
    sealing::TaskContext task_context() { return context("sk-1", device_id); }

    std::unique_ptr<quil::testing::PeerProcess> peer;
    std::shared_ptr<const sealing::DeviceKey> key;
    std::string device_id;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<quil::testing::RecordingLog> log =
        std::make_shared<quil::testing::RecordingLog>();
    std::optional<ProtectedArea> area;
};

TEST_F(SealedTasks, PeerSealedTaskIsAnsweredSealedOnTheAreaAndOnATaskThread) {
    // The direct round has to come first: the pool is set up in the second round and stays for the
    // rest of the test.
    for (const bool pooled : {false, true}) {
        if (pooled) {
            ASSERT_TRUE(area->startup_test("p@1", {}, {}));
            ASSERT_TRUE(area->set_runtime_state(lifecycle::RuntimeState::create()));
        }
        const std::string id = pooled ? "task-pooled" : "task-inline";
        // The length only has to exceed the JSON's; the answer must not show any trace of the
        // padding.
        const auto frame = seal(id, padded(batch_json(id, pooled ? "p" : "a"), 777));
        auto reply = area->sealed_task(frame_of(frame), task_context(),
                                       std::make_shared<std::atomic<bool>>(false));
        ASSERT_TRUE(reply);
        ASSERT_TRUE(std::holds_alternative<Sealed>(*reply)) << reply_text(*reply);
        const auto& sealed = std::get<Sealed>(*reply).result;
        EXPECT_EQ(sealed.request_id, id);
        EXPECT_EQ(sealed.device_id, device_id);
        const auto opened = peer->ask(
            {{"op", "open_answer"}, {"requestId", id}, {"nonce", sealed.nonce}, {"ct", sealed.ct}});
        ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
        const std::string by = pooled ? "p@1" : "a@1";
        // Token counts come only from the pooled run; the direct engine reports null for both.
        const std::string tokens = pooled ? R"("outputTokens":5,"inputTokens":3)"
                                          : R"("outputTokens":null,"inputTokens":null)";
        const std::string answer = opened["json"];
        // Compared as text, so the order of the fields is checked too. The processing time varies,
        // so the comparison stops before it and picks up again after it.
        EXPECT_TRUE(answer.starts_with(R"({"deviceId":")" + device_id +
                                       R"(","sessionKey":"sk-1","requests":[{"requestId":")" + id +
                                       R"(","modelId":")" + by.substr(0, 1) +
                                       R"(","modelVersion":"1","response":{"echo":")" +
                                       std::string(k_secret_word) + R"(","by":")" + by +
                                       R"("},"error":false,"errorMessage":"","metadata":{"processingTime":)"))
            << answer;
        EXPECT_TRUE(answer.ends_with(R"(,"trackingPixel":"skipped",)" + tokens + "}}]}"))
            << answer;
    }
    // Totals over both rounds, one sealed answer from each.
    EXPECT_EQ(area->counters().sealed.load(), 2u);
    EXPECT_EQ(area->counters().completed.load(), 2u);
    EXPECT_EQ(area->counters().open_failures.load(), 0u);
}

TEST_F(SealedTasks, FramesThatCannotBeOpenedAreRefusedInTheClearWithTheirReason) {
    // The starting point for most cases, each of which then spoils one thing. The last three are
    // sealed correctly around a wrong plaintext: one without a marker, one that is not JSON and
    // one with another request id inside.
    const std::string good = padded(batch_json("t", "a"), 600);
    struct Case {
        const char* reason;
        // A function, so that each case has the peer seal a new frame when its turn comes.
        std::function<nlohmann::json()> frame;
    } cases[] = {
        {"sealed for another key",
         [&] { return seal("t", good, {{"keyId", std::string(32, '0')}}); }},
        {"unsupported frame version", [&] { return seal("t", good, {{"v", 2}}); }},
        {"bad encoding",
         [&] {
             auto f = seal("t", good);
             // Characters outside the base64url alphabet, so decoding fails before any key is
             // used.
             f["ct"] = "***not base64***";
             return f;
         }},
        {"decapsulation failed",
         [&] {
             auto f = seal("t", good);
             // Twenty characters still decode, to 15 bytes, so the frame passes the encoding step
             // and fails on the key itself.
             f["enc"] = std::string(f["enc"]).substr(0, 20);
             return f;
         }},
        {"authentication failed",
         [&] {
             auto f = seal("t", good);
             std::string ct = f["ct"];
             // The letter always changes: an A becomes B, anything else becomes A. The very last
             // character can hold unused bits, so one further in is taken to be sure that a real
             // byte differs.
             ct[ct.size() - 3] = ct[ct.size() - 3] == 'A' ? 'B' : 'A';
             f["ct"] = ct;
             return f;
         }},
        {"bad padding", [&] { return seal("t", batch_json("t", "a")); }},
        {"not json", [&] { return seal("t", padded(std::string(k_secret_word) + " {", 600)); }},
        {"request id mismatch", [&] { return seal("t", padded(batch_json("other", "a"), 600)); }},
    };
    std::uint64_t n = 0;
    for (const auto& c : cases) {
        // Emptied for each case, so a warning found below cannot be left over from the one before.
        log->clear();
        auto reply = area->sealed_task(frame_of(c.frame()), task_context(), nullptr);
        ASSERT_TRUE(reply) << c.reason;
        ASSERT_TRUE(std::holds_alternative<Refused>(*reply)) << c.reason;
        // The clear reply is the same for all cases and says only "sealed_open_failed"; the
        // precise reason goes to the log.
        EXPECT_EQ(reply_text(*reply),
                  R"({"deviceId":")" + device_id +
                      R"(","sessionKey":"sk-1","requests":[{"requestId":"t","modelId":"","modelVersion":"1","response":{"text":""},"error":true,"errorMessage":"sealed_open_failed","metadata":{"processingTime":0}}]})")
            << c.reason;
        // n goes up by one per case, so each refusal must be counted exactly once.
        EXPECT_EQ(area->counters().open_failures.load(), ++n);
        const auto entries = log->entries();
        bool warned = false;
        for (const auto& e : entries) {
            // Both the messages and their field values are searched, since a parse error could
            // easily quote the opened text.
            EXPECT_EQ(e.message.find(k_secret_word), std::string::npos) << e.message;
            for (const auto& [k, v] : e.fields)
                EXPECT_EQ(v.find(k_secret_word), std::string::npos) << v;
            if (e.level == "warn" && e.message == "sealed task could not be opened") {
                warned = true;
                EXPECT_EQ(e.field("reason"), c.reason);
            }
        }
        EXPECT_TRUE(warned) << c.reason;
    }
    // Nothing was answered sealed, and no refused task reached a model.
    EXPECT_EQ(area->counters().sealed.load(), 0u);
    EXPECT_EQ(area->counters().completed.load(), 0u);
}

// The opened payload, the answer key and the task's copy of the session key are each zeroed
// when released, on the area's thread and on a task thread alike.
TEST_F(SealedTasks, OpenedPayloadsAndSessionKeyCopiesAreZeroedWhenReleased) {
    for (const bool pooled : {false, true}) {
        if (pooled) {
            ASSERT_TRUE(area->startup_test("p@1", {}, {}));
            ASSERT_TRUE(area->set_runtime_state(lifecycle::RuntimeState::create()));
        }
        const std::string id = pooled ? "z-pooled" : "z-inline";
        const auto frame = frame_of(seal(id, padded(batch_json(id, pooled ? "p" : "a"), 901)));
        // Plain batches' session-key copies go the same way.
        const std::string session_key = "sk-1";
        // The plain and the sealed call each get a context of their own, so their key buffers can
        // be told apart by address.
        sealing::TaskContext plain_context = context(session_key, device_id);
        sealing::TaskContext sealed_context = context(session_key, device_id);
        // Noted before the contexts are moved away. The check relies on the moves passing on the
        // same buffer, so that this address shows up when it is finally released.
        const unsigned char* plain_key = plain_context.session_key.data();
        const unsigned char* sealed_key = sealed_context.session_key.data();
        {
            std::lock_guard lock(g_released_mutex);
            // Drops the previous round's records, in which the same addresses and sizes might
            // appear.
            g_released.clear();
        }
        // Set only after the frame and the contexts are built, so the records cover just the two
        // calls below.
        platform::set_release_observer(observe_release);
        auto reply = area->sealed_task(frame, std::move(sealed_context),
                                       std::make_shared<std::atomic<bool>>(false));
        auto plain = area->plain_batch(std::move(plain_context),
                                       parse(batch_json("x", pooled ? "p" : "a")),
                                       std::make_shared<std::atomic<bool>>(false));
        // Removed before the first assertion, so the test's own clean-up is not recorded.
        platform::set_release_observer(nullptr);
        ASSERT_TRUE(reply && std::holds_alternative<Sealed>(*reply));
        ASSERT_TRUE(plain && std::holds_alternative<Replied>(*plain));

        const auto seen = released();
        const auto find = [&](auto pred) {
            return std::find_if(seen.begin(), seen.end(), pred) != seen.end();
        };
        // Applies to all recorded buffers, not only to the ones looked for by name below.
        for (const auto& r : seen)
            EXPECT_TRUE(r.zeroed) << "a buffer of " << r.size << " bytes was not zeroed";
        // "sk-1" has 4 bytes. The size is checked with the address because freed memory can be
        // handed out again for another buffer.
        EXPECT_TRUE(find([&](const Released& r) { return r.data == sealed_key && r.size == 4; }))
            << (pooled ? "task thread" : "area thread");
        EXPECT_TRUE(find([&](const Released& r) { return r.data == plain_key && r.size == 4; }));
        // The opened plaintext (as padded) and the 32-byte answer key.
        EXPECT_TRUE(find([](const Released& r) { return r.size == 901; }));
        EXPECT_TRUE(find([](const Released& r) { return r.size == 32; }));
    }
}

}  // namespace
}  // namespace quil::protected_area
