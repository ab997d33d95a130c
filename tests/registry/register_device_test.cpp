// One registration attempt against the registry simulator: every row of the decision table is a
// scripted answer, sent over the pinned HTTPS client.
#include <gtest/gtest.h>

#include <future>

#include "../fakes/fake_clock.hpp"
#include "pinned_world.hpp"
#include "recording_sink.hpp"
#include "registry/registration.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::registry {
namespace {

using nlohmann::json;
using quil::testing::PinnedWorld;
using quil::testing::RecordingSink;

// The tests search failure texts and log fields for this value, so it must not occur in them for
// another reason, such as being part of a URL or device id.
constexpr std::string_view k_key = "quil-key-3b9f0c7e5a1d";

// The values are fixed because other tests compare against them: the device id and "staging" must
// reappear in the log event, and the whole request in the body that was sent.
RegisterRequest small_request() {
    RegisterRequest r;
    r.device_id = "0b7c2f4e-1a2b-5c3d-8e9f-a0b1c2d3e4f5";
    r.env = "staging";
    r.device.os_version = "Linux 12";
    r.device.device_type = "desktop";
    r.device.cpu_cores = 4;
    r.device.arch = "x86_64";
    r.device.timezone = "UTC+00:00";
    r.device.accelerator = "cpu";
    r.device.resource_policy = "always";
    r.device.key_storage = "file";
    return r;
}

// What a reply says, flattened for comparison.
struct Outcome {
    std::string variant;
    std::string text;  // the refusal code or the failure message
    // Set for an auth rejection and for a failure that came with an HTTP answer; empty for
    // accepted, refused and transport failures.
    std::optional<long> status;
};

// Picks the branch by the exact type the reply holds. An alternative added to RegisterReply needs
// its own branch, since no return follows the last one. The content of an accepted response is
// dropped here, so a test that needs it reads the reply itself.
Outcome outcome_of(const RegisterReply& reply) {
    return std::visit(
        [](const auto& r) -> Outcome {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Accepted>) return {"accepted", "", std::nullopt};
            if constexpr (std::is_same_v<T, Refused>) return {"refused", r.code, std::nullopt};
            if constexpr (std::is_same_v<T, AuthRejected>) return {"auth", "", r.status};
            if constexpr (std::is_same_v<T, Failed>) return {"failed", r.message, r.status};
        },
        reply);
}

// Each test gets new clients, while the simulator and its servers live on for the whole process.
// Answers and recorded requests can therefore outlast a test, which is why tests clear a server
// before they count on its state.
class RegisterDevice : public ::testing::Test {
  protected:
    // Both the skip and the failed assertion return from here, and the test body then does not
    // run. The trust store is reset before the clients are built, since it is process-wide and may
    // have been narrowed before.
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        PinnedWorld::get().trust_both();
        auto clients = build_http_clients({TlsPinMode::Enforce, {}});
        ASSERT_TRUE(clients) << clients.error().chain_text();
        m_clients = std::move(*clients);
        (void)pinned_port();
    }
    static quil::testing::RegistrySim& sim() { return PinnedWorld::get().sim(); }
    // Opens the "reg" server on the first call and returns the same port afterwards. SetUp makes
    // that first call, so a test may script or clear "reg" before it asks for the port.
    static int pinned_port() {
        static const int port =
            sim().listen({{"name", "reg"}, {"tls", PinnedWorld::get().pinned_tls()}});
        return port;
    }
    static std::string base(int port) {
        return "https://registry.quillon.ai:" + std::to_string(port);
    }

    // Clears the server, queues the one answer and sends one request. Without the clearing, an
    // answer left unused by an earlier attempt could be served in place of this one.
    Outcome attempt(const json& answer, std::string_view key = k_key) {
        sim().command({{"op", "clear"}, {"server", "reg"}});
        sim().script("POST", "/register", json::array({answer}), "reg");
        return outcome_of(
            register_device(*m_clients.api, base(pinned_port()), key, small_request()));
    }

    HttpClients m_clients;
};

// In these rows 401 and 403 give "auth" by status alone, and other statuses outside 2xx give a
// failure quoting the body. A well-formed 2xx object is accepted when wsUrl is not empty, unless a
// non-empty reason is present; its "status" text does not decide. For a refusal, reason comes
// before code, and errorCode before the error object's code; with none of them the code is
// "register_refused".
TEST_F(RegisterDevice, DecisionTable) {
    const json ws = "wss://session.quillon.ai/ws";
    // Failure texts quote at most 200 characters of the body, here the 150 "a" and the first 50
    // "e". The limit counts characters, not bytes: in the row with status 400, 199 "b" and one
    // two-byte character make 200 characters in 201 bytes, so that character stays whole and "xyz"
    // is dropped.
    const std::string long_text = std::string(150, 'a') + std::string(100, 'e') + "\xC3\xA9tail";
    struct Row {
        const char* label;
        // The simulator answers 200 when no "status" is given, as the malformed rows expect.
        // "json" is for answers that a JSON value can express; "body" sends raw text, needed for a
        // repeated key or for text after the object.
        json answer;
        Outcome expected;
    } rows[] = {
        {"accepted",
         {{"status", 200}, {"json", {{"status", "ok"}, {"sessionKey", "sk"}, {"wsUrl", ws}}}},
         {"accepted", "", std::nullopt}},
        {"ok with a refusal code",
         {{"json", {{"status", "ok"}, {"wsUrl", ws}, {"reason", "identity_conflict"}}}},
         {"refused", "identity_conflict", std::nullopt}},
        {"ok with an empty reason",
         {{"json", {{"status", "ok"}, {"wsUrl", ws}, {"reason", ""}}}},
         {"accepted", "", std::nullopt}},
        {"refused with code",
         {{"json", {{"status", "refused"}, {"code", "model_too_large"}}}},
         {"refused", "model_too_large", std::nullopt}},
        {"error status but a wsUrl",
         {{"json", {{"status", "error"}, {"wsUrl", ws}}}},
         {"accepted", "", std::nullopt}},
        {"error status, wsUrl and code",
         {{"json", {{"status", "error"}, {"wsUrl", ws}, {"code", "x"}}}},
         {"accepted", "", std::nullopt}},
        {"empty wsUrl",
         {{"json", {{"status", "ok"}, {"wsUrl", ""}}}},
         {"refused", "register_refused", std::nullopt}},
        {"empty object", {{"json", json::object()}}, {"refused", "register_refused", std::nullopt}},
        {"errorCode third",
         {{"json", {{"errorCode", "e3"}, {"error", {{"code", "e4"}}}}}},
         {"refused", "e3", std::nullopt}},
        {"error object's code",
         {{"json", {{"error", {{"code", "K"}}}}}},
         {"refused", "K", std::nullopt}},
        {"error as text",
         {{"json", {{"error", "K"}}}},
         {"refused", "register_refused", std::nullopt}},
        {"empty reason wins",
         {{"json", {{"reason", ""}, {"code", "c"}}}},
         {"refused", "", std::nullopt}},
        {"null reason is absent",
         {{"json", {{"reason", nullptr}, {"code", "c"}}}},
         {"refused", "c", std::nullopt}},
        {"array in place of the object",
         {{"json", {"ok", "sk", ws}}},
         {"failed", "malformed_response", 200}},
        {"201 counts as success",
         {{"status", 201}, {"json", {{"wsUrl", ws}}}},
         {"accepted", "", std::nullopt}},
        {"unknown keys ignored",
         {{"json", {{"wsUrl", ws}, {"later", {1, 2}}}}},
         {"accepted", "", std::nullopt}},
        {"sessionKey twice",
         {{"body", R"({"sessionKey":"a","sessionKey":"b","wsUrl":"wss://x"})"}},
         {"failed", "malformed_response", 200}},
        {"sessionKey a number",
         {{"json", {{"sessionKey", 5}, {"wsUrl", ws}}}},
         {"failed", "malformed_response", 200}},
        {"wrong kind inside sealing",
         {{"json", {{"wsUrl", ws}, {"sealing", {{"accepted", "yes"}}}}}},
         {"failed", "malformed_response", 200}},
        {"slmConfig entry without modelId",
         {{"json", {{"wsUrl", ws}, {"slmConfig", {{{"modelUrl", "u"}}}}}}},
         {"failed", "malformed_response", 200}},
        {"slmConfig null",
         {{"json", {{"wsUrl", ws}, {"slmConfig", nullptr}}}},
         {"failed", "malformed_response", 200}},
        {"empty 2xx body", {{"status", 204}, {"body", ""}}, {"failed", "malformed_response", 204}},
        {"text after the object",
         {{"body", R"({"wsUrl":"wss://x"} x)"}},
         {"failed", "malformed_response", 200}},
        {"not an object", {{"body", R"("ok")"}}, {"failed", "malformed_response", 200}},
        {"redirect returned as is",
         {{"status", 302}, {"headers", {{"location", "/elsewhere"}}}, {"body", long_text}},
         {"failed", "register HTTP 302: " + std::string(150, 'a') + std::string(50, 'e'), 302}},
        {"server error",
         {{"status", 503}, {"body", "down for maintenance"}},
         {"failed", "register HTTP 503: down for maintenance", 503}},
        {"400 with a multi-byte tail",
         {{"status", 400}, {"body", std::string(199, 'b') + "\xC3\xA9xyz"}},
         {"failed", "register HTTP 400: " + std::string(199, 'b') + "\xC3\xA9", 400}},
        {"401", {{"status", 401}, {"json", {{"error", "bad key"}}}}, {"auth", "", 401}},
        // 256 MiB offered with the refusal: returning at all shows it was not read.
        {"403 body never read",
         {{"status", 403}, {"repeat", {{"chunk", std::string(65536, 'z')}, {"count", 4096}}}},
         {"auth", "", 403}},
        {"huge success body cut off",
         {{"status", 200}, {"repeat", {{"chunk", std::string(65536, ' ')}, {"count", 4096}}}},
         {"failed", "malformed_response", 200}},
    };
    // All rows share one client, so the row after the unread 403 body also shows that the client
    // can still send. That last row offers 65536 * 4096 bytes, 256 MiB of blanks, and never an
    // object, so it ends as malformed with the status kept.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Outcome got = attempt(row.answer);
        EXPECT_EQ(got.variant, row.expected.variant);
        EXPECT_EQ(got.text, row.expected.text);
        EXPECT_EQ(got.status, row.expected.status);
    }
}

// Checks the parsed response itself, which attempt() would flatten away, so the request is
// scripted and sent directly.
TEST_F(RegisterDevice, AcceptedAnswerCarriesItsParts) {
    sim().script("POST", "/register",
                 json::array({{{"json",
                                {{"status", "ok"},
                                 {"sessionKey", "sk-1"},
                                 {"wsUrl", "wss://s.quillon.ai/ws"},
                                 {"configSettings", {{"metrics", {{"enabled", false}}}}},
                                 {"slmConfig", {{{"modelId", "m1"}, {"modelUrl", "u"}}}},
                                 {"sealing", {{"accepted", true}, {"keyId", "k"}}},
                                 {"transport", {{"sessionHeader", true}}},
                                 {"candidatesTried", 3}}}}}),
                 "reg");
    const RegisterReply reply =
        register_device(*m_clients.api, base(pinned_port()), k_key, small_request());
    // Must stop the test on another outcome, because std::get throws when the reply holds a
    // different alternative.
    ASSERT_TRUE(std::holds_alternative<Accepted>(reply)) << outcome_of(reply).text;
    const RegisterResponse& r = std::get<Accepted>(reply).response;
    EXPECT_EQ(r.session_key, "sk-1");
    // Ends the test before the index below could reach past an empty list.
    ASSERT_EQ(r.slm_config.size(), 1u);
    EXPECT_EQ(r.slm_config[0].model_id, "m1");
    ASSERT_TRUE(r.sealing);
    EXPECT_TRUE(r.sealing->accepted);
    EXPECT_EQ(r.sealing->key_id, "k");
    // The answer's sealing object has no suite, and the missing key must stay an empty optional
    // instead of failing the parse or turning into a default.
    EXPECT_FALSE(r.sealing->suite);
    ASSERT_TRUE(r.transport);
    EXPECT_TRUE(r.transport->session_header);
    EXPECT_EQ(r.candidates_tried, 3u);
    // The settings stay a JSON value inside an optional, so only their presence and kind are
    // checked.
    ASSERT_TRUE(r.config_settings);
    EXPECT_TRUE(r.config_settings->is_object());
}

// No answer is scripted and the replies are ignored: what matters is the request that the
// simulator recorded and the event that was logged. Clearing first makes the recorded list hold
// this test's request alone.
TEST_F(RegisterDevice, RequestAsTheRegistrySeesIt) {
    sim().command({{"op", "clear"}, {"server", "reg"}});
    RecordingSink sink;
    const RegisterRequest request = small_request();
    (void)register_device(*m_clients.api, base(pinned_port()), k_key, request, sink);
    const json seen = sim().requests("reg");
    // Guards the seen[0] lookups, since indexing an empty constant array is undefined.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], "/register");
    EXPECT_EQ(seen[0]["headers"]["x-edge-operator-key"], std::string(k_key));
    EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
    // The expected text does not follow the request, whose os_version is "Linux 12".
    EXPECT_EQ(seen[0]["headers"]["user-agent"], "quillon-dudo/0.7.5 (macos; x86_64)");
    // Compares the raw body with the serialiser's output for the same request, so a difference in
    // key order or spacing fails too.
    EXPECT_EQ(seen[0]["body"], write_register_request(request));

    const auto events = sink.events();
    // One attempt logs exactly one event, so a second line about the outcome would fail here.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, LogLevel::Info);
    EXPECT_EQ(events[0].target, "quillon_dudo::registry");
    EXPECT_EQ(events[0].message, "registering");
    // The vectors are compared in order, so the sequence url, device_id, env is part of the check,
    // and an added field would fail it. The quotes come from the sink, which keeps values in their
    // written form.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"url", '"' + base(pinned_port()) + "/register\""},
        {"device_id", '"' + request.device_id + '"'},
        {"env", "\"staging\""}};
    EXPECT_EQ(events[0].fields, fields);

    // A key that is not UTF-8 goes as an empty value.
    sim().command({{"op", "clear"}, {"server", "reg"}});
    (void)register_device(*m_clients.api, base(pinned_port()), "\xff\xfe", request);
    // The request still goes out, with the header present but empty.
    EXPECT_EQ(sim().requests("reg")[0]["headers"]["x-edge-operator-key"], "");
}

// The key never travels in the clear to a host that is not loopback, and no failure text or log
// line carries it.
TEST_F(RegisterDevice, OperatorKeyStaysOffPlainHttpAndOutOfTexts) {
    // Static, so the port is opened once for the process.
    static const int plain = sim().listen({{"name", "plain"}});
    sim().fallback("POST", "/register", {{"json", {{"wsUrl", "ws://127.0.0.1/ws"}}}}, "plain");
    struct Case {
        std::string base;
        bool sent;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(plain), true},
        {"http://localhost.example:" + std::to_string(plain), false},
        {"http://localhost@localhost.example:" + std::to_string(plain), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        // The clearing also covers the fallback answer, so it is set again for each case.
        sim().command({{"op", "clear"}, {"server", "plain"}});
        sim().fallback("POST", "/register", {{"json", {{"wsUrl", "ws://127.0.0.1/ws"}}}}, "plain");
        RecordingSink sink;
        const RegisterReply reply =
            register_device(*m_clients.api, c.base, k_key, small_request(), sink);
        EXPECT_EQ(std::holds_alternative<Accepted>(reply), c.sent) << outcome_of(reply).text;
        // Looks at the server's side as well: a failed reply alone would not show that the key
        // stayed here.
        EXPECT_EQ(sim().requests("plain").size(), c.sent ? 1u : 0u);
        // Covers the refused cases above all, whose failure text is written while the key is at
        // hand.
        EXPECT_EQ(outcome_of(reply).text.find(k_key), std::string::npos);
        for (const auto& e : sink.events()) {
            for (const auto& f : e.fields)
                EXPECT_EQ(f.second.find(k_key), std::string::npos);
        }
    }
}

// A proxy from the environment would get a plain-HTTP request to a loopback registry, key and
// all, in the clear; the key goes straight to the loopback host instead.
TEST_F(RegisterDevice, OperatorKeyOverPlainHttpSkipsAProxy) {
    static const int target = sim().listen({{"name", "plain-target"}});
    // An ordinary server that merely records requests. Anything sent to the proxy address would
    // show up in its list.
    static const int proxy = sim().listen({{"name", "proxy"}});
    // One variable is set at a time, so each is tested alone. By curl's convention http_proxy
    // covers plain HTTP and ALL_PROXY any scheme; the world removed both at its start.
    for (const char* variable : {"http_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        sim().command({{"op", "clear"}, {"server", "plain-target"}});
        sim().command({{"op", "clear"}, {"server", "proxy"}});
        sim().fallback("POST", "/register", {{"json", {{"wsUrl", "ws://127.0.0.1/ws"}}}},
                       "plain-target");
        // The clients already exist at this point, so the variable is present during the request
        // but was not when they were built.
        setenv(variable, ("http://localhost.example:" + std::to_string(proxy)).c_str(), 1);
        const RegisterReply reply = register_device(
            *m_clients.api, "http://127.0.0.1:" + std::to_string(target), k_key, small_request());
        // Removed before the checks, because the environment is shared with the next round and
        // with later tests.
        unsetenv(variable);
        EXPECT_TRUE(std::holds_alternative<Accepted>(reply)) << outcome_of(reply).text;
        // The two counts belong together: none at the proxy and one at the target show the request
        // went straight there, not that it was lost.
        EXPECT_EQ(sim().requests("proxy").size(), 0u);
        EXPECT_EQ(sim().requests("plain-target").size(), 1u);
    }
}

// No HTTP answer arrives in these cases, so the status stays empty. A malformed answer differs in
// that it keeps the status it came with.
TEST_F(RegisterDevice, TransportFailuresCarryNoStatus) {
    // This chain ends in a root that the trust store holds but the pin set does not, so ordinary
    // verification passes and the pin check is what refuses it.
    static const int other =
        sim().listen({{"name", "reg-other"}, {"tls", PinnedWorld::get().other_tls()}});
    struct Case {
        const char* label;
        std::string base;
        json answer;
        // Compared as the beginning of the failure text. The dropped connection lists just the
        // fixed part, since the detail after it depends on the transport.
        std::string message;
    } cases[] = {
        {"pin violation",
         base(other),
         {{"json", {{"wsUrl", "x"}}}},
         "register request failed: certificate chain does not match the Quillon pin set"},
        {"connection dropped",
         base(pinned_port()),
         {{"destroy", true}},
         "register request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The answer is queued on both servers, whichever one the case contacts. The other copy
        // stays unused, which is why both servers are cleared at the end of the round.
        sim().script("POST", "/register", json::array({c.answer}), "reg");
        sim().script("POST", "/register", json::array({c.answer}), "reg-other");
        const Outcome got =
            outcome_of(register_device(*m_clients.api, c.base, k_key, small_request()));
        EXPECT_EQ(got.variant, "failed");
        EXPECT_EQ(got.text.substr(0, c.message.size()), c.message);
        // Requires some detail after the fixed beginning, which the comparison above does not ask
        // for in the dropped-connection case.
        EXPECT_GT(got.text.size(), std::string("register request failed: ").size());
        EXPECT_FALSE(got.status);
        sim().command({{"op", "clear"}, {"server", "reg"}});
        sim().command({{"op", "clear"}, {"server", "reg-other"}});
    }
}

// The simulator holds its answer for 60 seconds, twice the client's limit, while the test moves a
// fake clock instead of waiting.
TEST_F(RegisterDevice, SlowAnswerEndsAtThirtySeconds) {
    // Declared before the clients and the pending call that depend on it, so it is destroyed after
    // them.
    quil::testing::FakeClock clock;
    auto clients = build_http_clients({TlsPinMode::Enforce, {}}, clock);
    ASSERT_TRUE(clients);
    // Besides old answers, this removes old requests; otherwise the wait below would end at once
    // on a request from an earlier test.
    sim().command({{"op", "clear"}, {"server", "reg"}});
    sim().script("POST", "/register",
                 json::array({{{"delayMs", 60000}, {"json", {{"wsUrl", "x"}}}}}), "reg");
    // The call blocks until it times out, so it runs on its own thread while this one moves the
    // clock. The lambda refers to local variables, which works because a future from std::async
    // waits for its thread when destroyed, even if an assertion leaves the test early.
    auto pending = std::async(std::launch::async, [&] {
        return register_device(*clients->api, base(pinned_port()), k_key, small_request());
    });
    (void)quil::testing::eventually([&] { return !sim().requests("reg").empty(); });
    // Moved after waiting for the request to reach the simulator, so that the attempt has already
    // begun when time jumps. 31 seconds is just past the limit of 30.
    clock.advance(std::chrono::seconds(31));
    ASSERT_EQ(pending.wait_for(quil::testing::k_hang_deadline), std::future_status::ready);
    const Outcome got = outcome_of(pending.get());
    EXPECT_EQ(got.variant, "failed");
    // The text names the limit, 30000 ms, not the 31000 ms that passed on the clock.
    EXPECT_EQ(got.text, "register request failed: operation timed out after 30000 ms");
    EXPECT_FALSE(got.status);
}

}  // namespace
}  // namespace quil::registry
