// The registry session end to end over wss with the pinned verifier, against the simulator
// under the registry's pinned name: handshake, the frames of the loop, every cause of an end,
// the task intake with its admission and cancel, bad input and a burst against a slow reader.
#include "session_world.hpp"

#include <atomic>
#include <map>

#include "sealing/base64url.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::session::testing {
namespace {

using namespace std::chrono_literals;

// Checks that go through this compare values, while the ones made on the raw string also pin down
// member order and spacing.
json parse(const std::string& text) {
    return json::parse(text);
}

// ---- frames built without a connection --------------------------------------------------

TEST(SessionFrames, PlainWsOnlyToThisMachineByName) {
    struct Row {
        const char* url;
        bool allowed;
    };
    const std::vector<Row> rows = {
        {"wss://registry.quillon.ai/ws", true},
        {"ws://127.0.0.1:8080/ws", true},
        {"ws://LOCALHOST/ws", true},
        {"ws://registry.quillon.ai/ws?sessionKey=sk", false},
        {"ws://127.0.0.2/ws", false},
        {"ws://10.0.0.7/ws", false},
        {"https://registry.quillon.ai/ws", false},
    };
    for (const auto& row : rows) {
        const auto refusal = ws_address_refusal(row.url);
        EXPECT_EQ(!refusal.has_value(), row.allowed) << row.url;
        // The row with ?sessionKey=sk in its query gives this check its point. A refusal that
        // quoted the address would carry the key to wherever the text is written.
        if (refusal) {
            EXPECT_EQ(refusal->find("sessionKey"), std::string::npos) << *refusal;
        }
    }
}

TEST(SessionFrames, HelloReadinessLegacyAndReregisterDelay) {
    // The context starts without a capacity, so the hello must have no concurrency member at all,
    // while an empty model list is still written as []. The comparison is on the exact text, so a
    // changed member order fails here as well.
    SessionContext c;
    c.hello = {"hello", "dev", "key", "macos-app-0.7.5", "s1", {"classification"}, {}};
    c.device_id = "dev";
    c.session_key = platform::LockedBuffer::copy_of(std::string_view("key"));
    EXPECT_EQ(build_hello_text(c),
              R"({"type":"hello","deviceId":"dev","sessionKey":"key","sdkVersion":"macos-app-0.7.5",)"
              R"("sessionId":"s1","capabilities":["classification"],"slmConfig":[]})");
    // Setting the capacity is what makes the concurrency member appear. Apart from the two slots,
    // its values come from a default snapshot: heat normal, nothing running.
    c.capacity = registry::CapacitySnapshot{};
    c.capacity->slots = 2;
    EXPECT_EQ(parse(build_hello_text(c))["concurrency"],
              parse(R"({"v":1,"slots":2,"heat":"normal","running":0})"));

    // The timestamp is passed in and not read from a clock, which is what lets the whole text be
    // compared. Ready gives status idle and no errorMessage; the call below with false carries its
    // reason in errorMessage.
    EXPECT_EQ(build_readiness_text(c, true, std::nullopt, 42),
              R"({"type":"hello_ack","deviceId":"dev","sdkVersion":"macos-app-0.7.5",)"
              R"("sessionKey":"key","status":"idle","timestamp":42})");
    EXPECT_EQ(parse(build_readiness_text(c, false, "paused:on_battery", 1))["errorMessage"],
              "paused:on_battery");
    // Key bytes that are not UTF-8 travel as the empty text.
    c.session_key = platform::LockedBuffer::copy_of(std::string_view("\xff\xfe"));
    EXPECT_EQ(parse(build_readiness_text(c, true, std::nullopt, 1))["sessionKey"], "");

    // An old single request becomes a batch of one. The type summary_request gives the usecase
    // summary, the absent model becomes an empty modelId, and the absent categories become null.
    // The request id must survive, since the reply is matched by it.
    auto legacy = ::quil::json::parse_json_text(R"({"type":"summary_request","requestId":"r1","text":"t"})");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(parse(::quil::json::to_text(rewrite_legacy_request(*legacy->as_object(), "summary_request"),
                                  ::quil::json::Layout::Compact)),
              parse(R"({"requests":[{"requestId":"r1","modelId":"","input":{"type":"summary_request",)"
                    R"("usecase":"summary","text":"t","categories":null}}]})"));

    // Whole numbers from zero up to an hour are meant to pass as they are, so 5 stays 5, and
    // larger ones are cut to 3600000. The rest falls back to 60000: negative numbers, fractions,
    // texts and null. 1e3 falls back too, although its value is whole, because of the way it is
    // written.
    const std::pair<const char*, std::uint64_t> delays[] = {
        {"7200000", 3600000}, {"1000000000000", 3600000}, {"5", 5},   {"-1", 60000},
        {"-5", 60000},        {"1.5", 60000},             {"\"x\"", 60000}, {"null", 60000},
        {"1e3", 60000}};
    for (const auto& [text, expected] : delays) {
        auto v = ::quil::json::parse_json_text(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(reregister_delay(&*v), expected) << text;
    }
    // A null pointer stands for a frame without the member and gives the same minute as an
    // unusable value.
    EXPECT_EQ(reregister_delay(nullptr), 60000u);
}

// ---- the session over wss ----------------------------------------------------------------

class Session : public SessionWorld {
  public:
    // Ends the session with a Close command and returns its Closed event.
    std::optional<Closed> close(EventReceiver& rx, std::vector<SessionEvent>* seen = nullptr) {
        // The close goes through the same command queue as readiness texts, so commands queued
        // earlier are ahead of it. Events met before Closed are passed over, and land in seen when
        // the caller gives one.
        m_commands->try_send(lifecycle::SessionClose{1000, "host_stop"});
        return until<Closed>(rx, seen);
    }
    bool logged(std::string_view prefix) const {
        // Calling rfind with position 0 tests the start of the message only, so a prefix found
        // further in does not count. A match may come from any session whose events the sink still
        // holds, not just the latest one.
        for (const auto& e : m_sink.events()) {
            if (e.message.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
};

TEST_F(Session, HandshakeReadinessPingsMetricsAndCapacityFrames) {
    // The simulator answers the hello twice, so that the test can show below that a repeated
    // acknowledgement raises no second event.
    const auto path = accept({{"mode", "match"}, {"repeat", 2}});
    auto c = context();
    c.capacity = m_state->read_capacity();
    // A short interval brings the three pings awaited below within about 600 ms.
    c.ping_interval = 200ms;
    m_state->set_conditions_setting({std::chrono::duration<double>(0.5), true});
    SessionTimings timings;
    timings.capacity_refresh = 1500ms;
    auto rx = start(std::move(c), address(path), nullptr, timings);

    std::vector<SessionEvent> seen;
    // Taking the first HelloAck here keeps it out of the later count, and it makes sure that the
    // commands below are queued on an acknowledged session. Their order matters: the idle frame is
    // checked as the first readiness frame and the paused one as the second.
    ASSERT_TRUE(until<HelloAck>(rx, &seen));
    // Readiness in both forms.
    m_commands->try_send(lifecycle::Resumed{});
    m_commands->try_send(lifecycle::SessionText{"paused:on_battery"});
    // A capacity change after the ack gives a "change" frame.
    m_state->set_pause_reason("owner_active");
    ASSERT_TRUE(wait_frames("metrics", 1));
    ASSERT_TRUE(wait_frames("capacity", 2));
    ASSERT_TRUE(wait_frames("ping", 3));
    // Passing seen collects what the session reported during the waits above, among it the Pinged
    // events counted below. The waits on frames look at the simulator and take nothing from rx.
    auto closed = close(rx, &seen);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "host_stop");
    EXPECT_EQ(closed->code, 1000);
    EXPECT_TRUE(closed->closed_by_node);

    // The simulator acknowledged twice: the second ack gave no second HelloAck (the first was
    // taken above). The run loop heard the pings.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](auto& e) { return std::holds_alternative<HelloAck>(e); }),
              0);
    EXPECT_GE(std::count_if(seen.begin(), seen.end(),
                            [](auto& e) { return std::holds_alternative<Pinged>(e); }),
              1);

    // The Closed event is the node's own view. The simulator's record holds the close code and
    // reason only once it has seen the connection end, so this wait must come before the record is
    // read.
    ASSERT_TRUE(wait_closed());
    const json conn = record();
    EXPECT_EQ(conn["headers"]["x-ql-session"], k_key);
    EXPECT_EQ(conn["headers"]["user-agent"], m_clients.user_agent);
    EXPECT_EQ(conn["closed"]["code"], 1000);
    EXPECT_EQ(conn["closed"]["reason"], "host_stop");
    // The hello must be the first message on the connection. It has a concurrency member here
    // because the context was given a capacity before the start.
    const json hello = parse(conn["messages"][0].get<std::string>());
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["sessionKey"], k_key);
    EXPECT_EQ(hello["slmConfig"], parse(R"([{"modelId":"m1","modelVersion":"3","status":"idle"}])"));
    EXPECT_TRUE(hello.contains("concurrency"));

    const auto acks = frames("hello_ack");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0]["status"], "idle");
    EXPECT_FALSE(acks[0].contains("errorMessage"));
    EXPECT_EQ(acks[1]["status"], "error");
    EXPECT_EQ(acks[1]["errorMessage"], "paused:on_battery");
    EXPECT_EQ(acks[1]["sessionKey"], k_key);

    const auto metrics = frames("metrics");
    ASSERT_FALSE(metrics.empty());
    EXPECT_EQ(metrics[0]["tasksDone"], 0);
    EXPECT_EQ(metrics[0]["v"], 1);
    const auto capacity = frames("capacity");
    ASSERT_GE(capacity.size(), 2u);
    // The capacity in the hello does not count as a capacity frame, so the first such frame
    // already shows the pause. A paused device offers 0 slots, whatever it could run otherwise.
    EXPECT_EQ(capacity[0]["pause"]["reason"], "owner_active");
    EXPECT_EQ(capacity[0]["slots"], 0);
}

// One way for a session to end, seen from both sides: expected is what the node reports, in the
// order reason, code, closed by node, and close_seen is what the registry received. An empty
// after_ack means that the acknowledgement, or its absence, ends the session by itself.
struct EndCase {
    const char* name;
    std::function<json()> ack;                      // the simulator's answer to the hello
    std::function<void(Session&)> after_ack;        // what ends the session (after HelloAck)
    bool expect_ack;
    Closed expected;
    std::optional<std::pair<int, std::string>> close_seen;  // the close frame the registry got
};

TEST_F(Session, EveryCauseOfAnEndGivesItsClosedEvent) {
    const auto none = [] { return json{{"mode", "none"}}; };
    const auto match = [] { return json{{"mode", "match"}}; };
    // When the node ends the session on its own account, its report is an empty reason with 1006,
    // and the real cause travels in the close frame with code 1000. A Close command differs: its
    // code and reason appear on both sides. When the registry or the network ends it, there is no
    // close frame from the node to compare, hence nullopt.
    const std::vector<EndCase> cases = {
        {"handshake timeout", none, nullptr, false, {"", 1006, true},
         std::pair{1000, std::string("handshake_timeout")}},
        {"device mismatch", [] { return json{{"mode", "mismatch_device"}}; }, nullptr, false,
         {"", 1006, true}, std::pair{1000, std::string("ack_identity_mismatch")}},
        {"key mismatch after an accepted ack",
         [] {
             // The matching acknowledgement comes first and is accepted, then one with another key
             // follows. So the identity is checked on later acknowledgements too, and the session
             // ends even though HelloAck was already reported.
             return json{{"mode", "match"},
                         {"then", {R"({"type":"hello_ack","sessionKey":"other"})"}}};
         },
         nullptr, true, {"", 1006, true}, std::pair{1000, std::string("ack_identity_mismatch")}},
        {"close command", match,
         [](Session& s) { s.m_commands->try_send(lifecycle::SessionClose{4000, "reregister"}); },
         true, {"reregister", 4000, true}, std::pair{4000, std::string("reregister")}},
        {"command channel closed", match, [](Session& s) { s.m_commands->close(); }, true,
         {"", 1006, true}, std::pair{1000, std::string("shutdown")}},
        {"registry closes with a code", match,
         [](Session&) {
             sim().command({{"op", "ws_close"}, {"server", "ws"}, {"code", 4001}, {"reason", "bye"}});
         },
         true, {"bye", 4001, false}, std::nullopt},
        {"registry closes without a code", match,
         [](Session&) { sim().command({{"op", "ws_close_bare"}, {"server", "ws"}}); }, true,
         {"", 1006, false}, std::nullopt},
        {"connection dropped", match,
         [](Session&) { sim().command({{"op", "ws_terminate"}, {"server", "ws"}}); }, true,
         {"", 1006, false}, std::nullopt},
        {"17 MiB message", match,
         [](Session&) {
             // 17 << 20 is 17825792 bytes. The session gives the connection up over a message of
             // this size and reports it just like a dropped connection.
             sim().command({{"op", "ws_send_oversize"}, {"server", "ws"}, {"size", 17 << 20}});
         },
         true, {"", 1006, false}, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row needs its own command channel: one row closes it, and a closed channel would
        // end the next session before its own cause could.
        m_commands = std::make_shared<lifecycle::SessionCommands>();
        const auto path = accept(row.ack());
        SessionTimings timings;
        // This keeps the timeout row at half a second. The rows that expect an acknowledgement
        // must get it within the same limit.
        timings.handshake_limit = 500ms;
        auto rx = start(context(), address(path), nullptr, timings);
        std::vector<SessionEvent> seen;
        if (row.expect_ack) {
            ASSERT_TRUE(until<HelloAck>(rx, &seen));
            if (row.after_ack) row.after_ack(*this);
        }
        auto closed = until<Closed>(rx, &seen);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, row.expected.reason);
        EXPECT_EQ(closed->code, row.expected.code);
        EXPECT_EQ(closed->closed_by_node, row.expected.closed_by_node);
        if (row.close_seen) {
            ASSERT_TRUE(wait_closed());
            EXPECT_EQ(record()["closed"]["code"], row.close_seen->first);
            EXPECT_EQ(record()["closed"]["reason"], row.close_seen->second);
        }
        // Exactly one Closed: the channel is closed afterwards.
        EXPECT_FALSE(rx.receive_for(50ms).has_value());
    }
    EXPECT_TRUE(logged("no hello_ack within 15s"));
    EXPECT_TRUE(logged("hello_ack identity mismatch"));
    EXPECT_TRUE(logged("socket error: "));
}

// Once the writer has ended, queuing fails: the session ends at its next attempt with the report
// as it stood, and nothing it failed to queue reaches the registry.
TEST_F(Session, AFailedQueuingEndsTheSessionWithTheReportAsItStood) {
    struct Row {
        const char* name;
        // Decides for an outgoing message whether queuing it should fail. It sees the WireMessage
        // itself, so a row can pick a ping by its text or a close by its code.
        std::function<bool(const WireMessage&)> fault;
        std::function<void(Session&)> after_ack;
        Closed expected;
    };
    // The report depends on what was settled before the failure. A failed ping leaves the initial
    // report: no reason, 1006, not closed by the node. A Close command has already set its reason,
    // its code and the node as the closer, and these stay although its frame was never queued.
    const std::vector<Row> rows = {
        {"a ping", [](const WireMessage& m) { return m.text == "ping"; }, nullptr,
         {"", 1006, false}},
        {"the close of a Close command", [](const WireMessage& m) { return m.close_code.has_value(); },
         [](Session& s) { s.m_commands->try_send(lifecycle::SessionClose{4000, "reregister"}); },
         {"reregister", 4000, true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_commands = std::make_shared<lifecycle::SessionCommands>();
        const auto path = accept({{"mode", "match"}});
        auto c = context();
        c.ping_interval = 100ms;
        // The flag is set on the test's thread and read wherever the session calls the hook, so it
        // is atomic. The hook holds a share of it, so it stays alive for as long as the hook does,
        // even past this round of the loop.
        auto armed = std::make_shared<std::atomic<bool>>(false);
        auto rx = start(std::move(c), address(path), nullptr, {},
                        [armed, fault = row.fault](const WireMessage& m) {
                            return armed->load() && fault(m);
                        });
        ASSERT_TRUE(until<HelloAck>(rx));
        // Arming waits for the acknowledgement, so the fault cannot strike during the handshake.
        // Pings queued before this point go out normally; the next one after it fails, at most
        // about 100 ms later.
        armed->store(true);
        if (row.after_ack) row.after_ack(*this);
        auto closed = until<Closed>(rx);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, row.expected.reason);
        EXPECT_EQ(closed->code, row.expected.code);
        EXPECT_EQ(closed->closed_by_node, row.expected.closed_by_node);
        EXPECT_FALSE(rx.receive_for(50ms).has_value());
        // The writer, let go, closed the connection the ordinary way.
        ASSERT_TRUE(wait_closed());
        // The registry must see an ordinary close with an empty reason, in the second row as well.
        // A 4000 with "reregister" here would mean that the message which failed to queue was sent
        // after all.
        EXPECT_EQ(record()["closed"]["code"], 1000);
        EXPECT_EQ(record()["closed"]["reason"], "");
    }
}

TEST_F(Session, AConnectionThatNeverOpensEndsAsConnectFailed) {
    // This listener takes connections but never gets on with them, which is what the connect limit
    // row needs. Being static, it is set up once even when the test is repeated in one process.
    const int stall_port = [] {
        static const int p = sim().listen({{"name", "stall"}, {"stall", true}});
        return p;
    }();
    struct Row {
        const char* name;
        std::string url;
        std::string key;
        const char* logged;
    };
    // The first row has the key in its address on purpose: the search through the log at the end
    // then proves that a refused address is not quoted. The logged text is what must follow
    // "socket connect failed: ".
    const std::vector<Row> rows = {
        {"not a WebSocket URL", "https://registry.quillon.ai/ws?key=" + std::string(k_key),
         std::string(k_key), "invalid WebSocket URL"},
        {"key not header-safe", address("/ws/none"), "sk\nline", "session key is not header-safe"},
        // The name resolves to this machine in the tests' namespace, but only its name counts:
        // elsewhere it would carry the key in clear text across the network.
        {"plain ws to another host", "ws://registry.quillon.ai:" + std::to_string(port()) + "/ws/plain",
         std::string(k_key), "refused WebSocket URL: plain ws to a host that is not this machine"},
        {"connect limit", "wss://registry.quillon.ai:" + std::to_string(stall_port) + "/ws",
         std::string(k_key), "WebSocket connect timed out"},
        {"unpinned chain", "wss://registry.quillon.ai:" + std::to_string(unpinned_port()) + "/ws/x",
         std::string(k_key), "WebSocket connect failed"},
    };
    // The server with the unpinned chain is made ready to accept, so a client that got past the
    // verifier would leave a connection in its record. Without this, the empty record checked
    // below would prove little.
    sim().command({{"op", "ws_accept"}, {"server", "ws-other"}, {"path", "/ws/x"},
                   {"ack", {{"mode", "match"}}}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = context();
        c.session_key = platform::LockedBuffer::copy_of(std::string_view(row.key));
        SessionTimings timings;
        timings.connect_limit = 500ms;
        auto rx = start(std::move(c), row.url, nullptr, timings);
        std::vector<SessionEvent> seen;
        auto closed = until<Closed>(rx, &seen);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, "connect_failed");
        EXPECT_EQ(closed->code, 1006);
        EXPECT_FALSE(closed->closed_by_node);
        // Nothing may come before Closed, so a caller that waits for HelloAck never sees one from
        // a connection that did not open.
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(logged(std::string("socket connect failed: ") + row.logged))
            << row.logged;
    }
    // A tab is header-safe.
    {
        // The counterpart of the newline row: a newline would end the header line and let the rest
        // of the key pass as another header, while a tab is legal inside a header value and must
        // arrive unchanged.
        const auto path = accept({{"mode", "bare"}});
        auto c = context();
        c.session_key = platform::LockedBuffer::copy_of(std::string_view("sk\tx"));
        auto rx = start(std::move(c), address(path));
        ASSERT_TRUE(until<HelloAck>(rx));
        ASSERT_TRUE(close(rx));
        EXPECT_EQ(record()["headers"]["x-ql-session"], "sk\tx");
    }
    // The unpinned server never saw a hello, and no log line holds the key or the address.
    auto other = sim().command({{"op", "ws_record"}, {"server", "ws-other"}});
    EXPECT_TRUE(other["connections"].empty());
    for (const auto& e : m_sink.events()) {
        EXPECT_EQ(e.message.find(k_key), std::string::npos) << e.message;
        for (const auto& [name, value] : e.fields)
            EXPECT_EQ(value.find(k_key), std::string::npos) << name;
    }
    EXPECT_TRUE(logged(std::string(registry::k_pin_violation_event)));
}

TEST_F(Session, KeyInTheAddressSendsNoHeader) {
    const auto path = accept({{"mode", "match"}});
    auto c = context();
    // The key travels in the query of the address in this mode, and the simulator must then see no
    // key header beside it.
    c.session_key_in_header = false;
    auto rx = start(std::move(c), address(path) + "?sessionKey=" + std::string(k_key));
    ASSERT_TRUE(until<HelloAck>(rx));
    ASSERT_TRUE(close(rx));
    EXPECT_FALSE(record()["headers"].contains("x-ql-session"));
}

TEST_F(Session, BadInputIsDroppedAndTheSessionGoesOn) {
    const auto path = accept({{"mode", "match"}});
    auto rx = start(context(), address(path));
    ASSERT_TRUE(until<HelloAck>(rx));
    // Each text fails at a different point: not JSON, not an object, cut short, an unknown type, a
    // type that is no text, a sealed frame with its parts absent, a cancel for an id that nobody
    // runs, and requests that are no array. None of them may end the session or raise an event.
    for (const char* text :
         {"not json", "[1,2]", "{\"type\":", R"({"type":"zzz"})", R"({"type":7})",
          R"({"type":"sealed","requestId":5})", R"({"type":"cancel","requestId":"nobody"})",
          R"({"requests":"no"})"}) {
        send(text);
    }
    sim().command({{"op", "ws_send"}, {"server", "ws"}, {"text", "ping"}, {"repeat", 500}});
    // Binary frames: invalid UTF-8 is replaced, then the text is read like any other.
    const std::string binary = std::string(R"(  {"type":"reregister","reason":"a)") + "\xff" +
                               R"(","delay_jitter_ms":-1})";
    sim().command({{"op", "ws_send"},
                   {"server", "ws"},
                   {"binary", sealing::base64url_encode(std::span(
                       reinterpret_cast<const unsigned char*>(binary.data()), binary.size()))}});
    // 1000000000000 is far above the hour and is cut to 3600000, while the -1 in the binary frame
    // before it is no usable delay and becomes 60000.
    send(R"({"type":"reregister","delay_jitter_ms":1000000000000})");
    // A connection member of the wrong kind is handed on as it came, here as a text. The event
    // must keep it apart from a frame without the member, which the next line sends.
    send(R"({"type":"policy_update","connection":"wrong"})");
    send(R"( {"type":"policy_update"})");

    // Events arrive in the order of the frames, and each wait discards what it passes over, so the
    // waits must follow the order of sending. The invalid byte 0xff in the reason comes back as EF
    // BF BD, the UTF-8 form of the replacement character.
    auto first = until<Reregister>(rx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->delay_ms, 60000u);
    EXPECT_EQ(first->reason, "a\xEF\xBF\xBD");
    auto second = until<Reregister>(rx);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->delay_ms, 3600000u);
    EXPECT_FALSE(second->reason);
    auto wrong = until<PolicyUpdate>(rx);
    ASSERT_TRUE(wrong && wrong->connection);
    EXPECT_EQ(*wrong->connection->as_string(), "wrong");
    auto missing = until<PolicyUpdate>(rx);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->connection);
    auto closed = close(rx);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "host_stop");
    // Nothing was answered to any of it.
    EXPECT_TRUE(frames("reply").empty());
    // Dropped input is logged without its content: neither the key nor the unknown type "zzz" may
    // turn up in a message.
    for (const auto& e : m_sink.events()) {
        EXPECT_EQ(e.message.find(k_key), std::string::npos);
        EXPECT_EQ(e.message.find("zzz"), std::string::npos);
    }
}

// ---- task intake -------------------------------------------------------------------------

std::string batch(const std::string& id, std::optional<std::string> key = std::nullopt) {
    // The nested braces give an array with one request object, the shape that the checks read
    // through requests[0]. Without a key the batch has no sessionKey member at all, which is a
    // different case from a wrong key.
    json b = {{"requests", {{{"requestId", id}, {"modelId", "m1"}, {"input", {{"text", "hi"}}}}}}};
    if (key) b["sessionKey"] = *key;
    return b.dump();
}

class Intake : public Session {
  protected:
    // Replies are keyed by the id of their first request, so a second reply with the same id
    // replaces the first. Tests that send one id twice have to go through the frames themselves.
    std::map<std::string, json> replies_by_id() const {
        std::map<std::string, json> out;
        for (const auto& r : frames("reply"))
            out[r["requests"][0]["requestId"].get<std::string>()] = r;
        return out;
    }
};

TEST_F(Intake, StaleKeysSealedDeliveryAndTheAreaGone) {
    // The id picks the answer: one that starts with "gone" gets nullopt, the area's way to say
    // that it has no result, and the others get an echo.
    auto area = std::make_shared<FakeArea>([](AreaTask& t, FakeArea::Done& done) {
        if (std::get<PlainBatch>(t.payload).batch.get("requests")->as_array()->front().get(
                "requestId")->as_string()->starts_with("gone")) {
            done(std::nullopt);
        } else {
            done(Replied{echo_batch(t)});
        }
    });
    // Eight slots with pooled admission leave room for the six sends below, so none of them is
    // refused as busy and the replies depend on the keys and the area alone.
    m_state->set_concurrency(lifecycle::ConcurrencyMeasure{std::nullopt, {}, 8});
    const auto path = accept({{"mode", "match"}});
    auto pooled = context();
    pooled.pooled_admission = true;
    auto rx = start(std::move(pooled), address(path), area);
    ASSERT_TRUE(until<HelloAck>(rx));
    send(batch("same", std::string(k_key)));
    send(batch("stale", "sk-other"));
    // A key that merely starts with the right one must count as stale, so the comparison has to
    // cover the full length. A batch without a key is accepted.
    send(batch("longer", std::string(k_key) + "x"));
    send(batch("none"));
    send(batch("gone-1"));
    send(R"({"type":"classification_request","requestId":"legacy","text":"t","categories":["a"]})");
    // Six are sent and two dropped for their keys, which leaves same, none, gone-1 and legacy. A
    // dropped batch gives neither a reply nor a TaskFinished.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(until<TaskFinished>(rx));
    ASSERT_TRUE(wait_frames("reply", 4));
    ASSERT_TRUE(close(rx));

    const auto replies = replies_by_id();
    EXPECT_EQ(replies.size(), 4u);
    EXPECT_FALSE(replies.contains("stale"));
    EXPECT_FALSE(replies.contains("longer"));
    EXPECT_EQ(replies.at("same")["requests"][0]["response"]["echo"], "same");
    EXPECT_EQ(replies.at("legacy")["requests"][0]["response"]["echo"], "legacy");
    EXPECT_EQ(replies.at("gone-1")["requests"][0]["errorMessage"], "degraded");
    EXPECT_EQ(replies.at("gone-1")["deviceId"], k_device);
    EXPECT_TRUE(logged("dropping batch with stale sessionKey"));
    EXPECT_EQ(m_state->read_running(), 0u);

    // Under sealed delivery a plain batch is answered "degraded" in the record form.
    m_commands = std::make_shared<lifecycle::SessionCommands>();
    const auto sealed_path = accept({{"mode", "match"}});
    auto c = context();
    c.sealed_delivery = true;
    auto rx2 = start(std::move(c), address(sealed_path), area);
    ASSERT_TRUE(until<HelloAck>(rx2));
    send(batch("plain"));
    ASSERT_TRUE(until<PlaintextRefused>(rx2));
    ASSERT_TRUE(wait_frames("reply", 1));
    ASSERT_TRUE(close(rx2));
    const auto refused = frames("reply").at(0);
    EXPECT_EQ(refused["requests"][0]["errorMessage"], "degraded");
    EXPECT_EQ(refused["requests"][0]["metadata"],
              parse(R"({"processingTime":0,"trackingPixel":null,"outputTokens":null,"inputTokens":null})"));
    EXPECT_FALSE(refused.contains("metrics"));
    // Still the four from the first session: the plain batch was refused before it was submitted
    // to the area.
    EXPECT_EQ(area->m_submitted.load(), 4);
}

// Holds every task until the test lets it go (or its cancel flag is raised).
struct Gate {
    // The mutex guards open, while waiting is atomic because the test polls it without the lock.
    // An opened gate is never shut again, so tasks that come after the release pass straight
    // through.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    // The behaviour keeps a bare pointer to the gate, so the gate must outlive the tasks that run
    // through it.
    FakeArea::Behaviour behaviour() {
        return [this](AreaTask& t, FakeArea::Done& done) {
            ++waiting;
            std::unique_lock lock(mutex);
            // The cancel flag is raised without a notification: look at it now and then. (The
            // limit only keeps a forgotten task from holding the test for ever.)
            const auto deadline = std::chrono::steady_clock::now() + quil::testing::k_hang_deadline;
            while (!open && !(t.cancel && t.cancel->load()) &&
                   std::chrono::steady_clock::now() < deadline) {
                cv.wait_for(lock, 10ms);
            }
            // Worked out under the lock, and an open gate wins: a task whose flag is raised after
            // the release still gives a normal echo. So does one that merely ran into the
            // deadline.
            const bool cancelled = !open && t.cancel && t.cancel->load();
            // The lock is let go before the callback, so that neither other tasks nor release wait
            // on what done does. The count drops first, so a finished task is no longer counted as
            // waiting.
            lock.unlock();
            --waiting;
            done(Replied{echo_batch(t, cancelled ? "cancelled" : "")});
        };
    }
    // Reaching the limit is not reported here; the assertions after the call have to show that too
    // few tasks arrived. A wait for 0 is met at once.
    void wait_for(int n) {
        (void)quil::testing::eventually([&] { return waiting.load() >= n; }, 5ms);
    }
};

TEST_F(Intake, AdmissionModesAndCancel) {
    struct Row {
        const char* name;
        bool pooled;
        std::uint64_t slots;
        lifecycle::GuardDecision guard;  // the admission mode follows it
        bool local;
        int admitted;  // of three tasks sent while none has finished
    };
    const lifecycle::GuardDecision warm{.heat = registry::HeatLevel::Warm};
    const lifecycle::GuardDecision paused{
        .pause = registry::CapacityPause{.reason = "heat", .value = {}, .line = {}, .settling = false},
        .heat = registry::HeatLevel::Hot};
    // With three tasks sent, four slots take all three, half of four takes two, and half of a
    // single slot still takes one. A guard pause admits none. Exclusive admission takes one task
    // however many slots there are, and none while a local request is on.
    const std::vector<Row> rows = {
        {"pooled, 4 slots, every", true, 4, {}, false, 3},
        {"pooled, 4 slots, half (warm)", true, 4, warm, false, 2},
        {"pooled, 1 slot, half (warm)", true, 1, warm, false, 1},
        {"pooled, no new tasks (guard pause)", true, 4, paused, false, 0},
        {"exclusive", false, 4, {}, false, 1},
        {"exclusive, local request", false, 4, {}, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new state for each row keeps the guard decision, the slots and the running count of
        // one row out of the next.
        m_state = lifecycle::RuntimeState::create();
        m_state->set_concurrency(lifecycle::ConcurrencyMeasure{std::nullopt, {}, row.slots});
        m_state->set_guard_decision(row.guard);
        m_commands = std::make_shared<lifecycle::SessionCommands>();
        auto gate = std::make_shared<Gate>();
        auto area = std::make_shared<FakeArea>(gate->behaviour());
        area->m_local = row.local;
        const auto path = accept({{"mode", "match"}});
        auto c = context();
        c.pooled_admission = row.pooled;
        auto rx = start(std::move(c), address(path), area);
        ASSERT_TRUE(until<HelloAck>(rx));
        for (const char* id : {"t1", "t2", "t3"})
            send(batch(id));
        // Refusals are answered while the admitted tasks are still held, so these replies must
        // come before the gate opens. With two of three admitted, one is awaited here.
        if (row.admitted < 3) {
            ASSERT_TRUE(wait_frames("reply", 3 - row.admitted));
        }
        gate->wait_for(row.admitted);
        EXPECT_EQ(m_state->read_running(), static_cast<std::uint64_t>(row.admitted));
        gate->release();
        for (int i = 0; i < row.admitted; ++i)
            ASSERT_TRUE(until<TaskFinished>(rx));
        ASSERT_TRUE(wait_frames("reply", 3));
        int busy = 0;
        for (const auto& r : frames("reply")) {
            if (r["requests"][0]["errorMessage"] == "device_busy") {
                ++busy;
                EXPECT_EQ(r["requests"][0]["metadata"], parse(R"({"processingTime":0})"));
            }
        }
        EXPECT_EQ(busy, 3 - row.admitted);
        EXPECT_EQ(m_state->read_running(), 0u);
        // After the replies the next task is admitted.
        if (row.admitted > 0) {
            send(batch("after"));
            ASSERT_TRUE(until<TaskFinished>(rx));
        }
        ASSERT_TRUE(close(rx));
    }

    // Cancel reaches the running task with that id, and of two with one id only the later.
    m_state = lifecycle::RuntimeState::create();
    m_state->set_concurrency(lifecycle::ConcurrencyMeasure{std::nullopt, {}, 4});
    m_commands = std::make_shared<lifecycle::SessionCommands>();
    auto gate = std::make_shared<Gate>();
    auto area = std::make_shared<FakeArea>(gate->behaviour());
    const auto path = accept({{"mode", "match"}});
    auto c = context();
    c.pooled_admission = true;
    auto rx = start(std::move(c), address(path), area);
    ASSERT_TRUE(until<HelloAck>(rx));
    send(batch("dup"));
    send(batch("dup"));
    send(batch("solo"));
    // The three tasks must be inside the area before the cancels are sent; a cancel for an id that
    // is not running yet would have no effect.
    gate->wait_for(3);
    send(R"({"type":"cancel","requestId":"solo"})");
    send(R"({"type":"cancel","requestId":"dup"})");
    // The gate is still shut, so these two tasks can only have finished through their cancel
    // flags. The remaining "dup" is held until the release and answers normally.
    ASSERT_TRUE(until<TaskFinished>(rx));
    ASSERT_TRUE(until<TaskFinished>(rx));
    ASSERT_TRUE(wait_frames("reply", 2));
    gate->release();
    ASSERT_TRUE(until<TaskFinished>(rx));
    ASSERT_TRUE(wait_frames("reply", 3));
    ASSERT_TRUE(close(rx));
    std::map<std::string, int> cancelled;
    for (const auto& r : frames("reply")) {
        if (r["requests"][0]["errorMessage"] == "cancelled")
            ++cancelled[r["requests"][0]["requestId"].get<std::string>()];
    }
    EXPECT_EQ(cancelled, (std::map<std::string, int>{{"dup", 1}, {"solo", 1}}));
}

// The session does not wait for a task that is still computing: Closed comes while the task
// runs, the task still reports TaskFinished, and its late reply never follows the close frame.
TEST_F(Intake, TheSessionEndsWhileATaskIsStillComputing) {
    auto gate = std::make_shared<Gate>();
    auto area = std::make_shared<FakeArea>(gate->behaviour());
    const auto path = accept({{"mode", "match"}});
    auto rx = start(context(), address(path), area);
    ASSERT_TRUE(until<HelloAck>(rx));
    send(batch("slow"));
    gate->wait_for(1);
    auto closed = close(rx);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "host_stop");
    // The running count follows the task and not the session: it stays at 1 after Closed and drops
    // only when the computation ends. The event channel likewise has to stay open for the
    // TaskFinished that comes after Closed.
    EXPECT_EQ(m_state->read_running(), 1u);
    gate->release();
    ASSERT_TRUE(until<TaskFinished>(rx));
    EXPECT_EQ(m_state->read_running(), 0u);
    // The check that no reply arrived means something only once the registry has seen the
    // connection end, so the wait comes first.
    ASSERT_TRUE(wait_closed());
    EXPECT_TRUE(frames("reply").empty());
    EXPECT_EQ(record()["closed"]["reason"], "host_stop");
}

TEST_F(Intake, SealedFramesAreHandedOverAndAnsweredSealed) {
    auto area = std::make_shared<FakeArea>([](AreaTask& t, FakeArea::Done& done) {
        // The frame reaches the area as it was received, with nothing opened on the way. The fake
        // copies the request id from the frame and the device id from the context, so the checks
        // below show that both were handed over.
        const auto& frame = std::get<SealedTask>(t.payload).frame;
        records::SealedResult r{"sealed_result", 1, frame.request_id, t.context.device_id,
                                "bm9uY2U", "Y3Q"};
        done(Sealed{r});
    });
    m_state->set_concurrency(lifecycle::ConcurrencyMeasure{std::nullopt, {}, 1});
    const auto path = accept({{"mode", "match"}});
    auto rx = start(context(), address(path), area);
    ASSERT_TRUE(until<HelloAck>(rx));
    send(R"({"type":"sealed","v":1,"requestId":"s-1","enc":"ZW5j","ct":"Y3Q","suite":"hpke-p256-sha256-aes256gcm"})");
    ASSERT_TRUE(until<TaskFinished>(rx));
    ASSERT_TRUE(wait_frames("sealed_result", 1));
    // Refused by the admission (a pause): a plain reply with the frame's id.
    m_state->set_pause_reason("owner_active");
    // This frame has no suite, and the refusal still carries its request id. The pause was set
    // after the first task had finished, so it cannot touch that answer.
    send(R"({"type":"sealed","v":1,"requestId":"s-2","enc":"ZW5j","ct":"Y3Q"})");
    ASSERT_TRUE(wait_frames("reply", 1));
    ASSERT_TRUE(close(rx));
    const auto sealed = frames("sealed_result").at(0);
    EXPECT_EQ(sealed["requestId"], "s-1");
    EXPECT_EQ(sealed["deviceId"], k_device);
    const auto busy = frames("reply").at(0);
    EXPECT_EQ(busy["requests"][0]["requestId"], "s-2");
    EXPECT_EQ(busy["requests"][0]["errorMessage"], "device_busy");
}

// 1,000 tasks against a registry that stops reading: the writer channel holds at most 64
// messages, replies that find it full are dropped, and every admitted task still finishes.
TEST_F(Intake, BurstAgainstASlowReaderStaysBounded) {
    // At most 32 of the 1,000 tasks run at a time, and what arrives beyond that is refused as busy
    // at once. A mix of admitted and refused tasks is therefore expected, in proportions that
    // depend on timing.
    m_state->set_concurrency(lifecycle::ConcurrencyMeasure{std::nullopt, {}, 32});
    auto area = std::make_shared<FakeArea>([](AreaTask& t, FakeArea::Done& done) {
        auto reply = echo_batch(t);
        const auto& requests = *std::get<PlainBatch>(t.payload).batch.get("requests")->as_array();
        // The input is returned as the response, so a reply is about as large as its task. 1,000
        // texts of 8192 characters come to some 8 MB in each direction.
        reply.requests.at(0).response = *requests.at(0).get("input");
        done(Replied{std::move(reply)});
    });
    const auto path = accept({{"mode", "match"}});
    auto c = context();
    c.pooled_admission = true;
    auto rx = start(std::move(c), address(path), area);
    ASSERT_TRUE(until<HelloAck>(rx));
    // Reading must stop before the burst is sent, or early replies would drain and the channel
    // might never fill. The simulator can still send while it does not read.
    sim().command({{"op", "ws_pause"}, {"server", "ws"}, {"on", true}});
    // Replies as large as the tasks, so that the registry's unread bytes fill the socket.
    const std::string big(8192, 'x');
    sim().command({{"op", "ws_send"},
                   {"server", "ws"},
                   {"text", R"({"requests":[{"requestId":"b{i}","modelId":"m1","input":{"text":")" +
                                big + R"("}}]})"},
                   {"repeat", 1000}});
    // Each task either finishes (TaskStarted ... TaskFinished) or was refused at once; the limit
    // only bounds a hang on a busy machine.
    const auto [started, finished] = count_tasks(rx, quil::testing::k_hang_deadline);
    // Reading resumes before the close, so that the queued messages and the close frame behind
    // them can get through.
    sim().command({{"op", "ws_pause"}, {"server", "ws"}, {"on", false}});
    // Without this the next check would also hold when nothing was admitted, as 0 equals 0.
    EXPECT_GT(started, 0);
    EXPECT_EQ(finished, started);
    EXPECT_EQ(m_state->read_running(), 0u);
    auto closed = close(rx);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(wait_closed());
    const auto replies = frames("reply");
    int busy = 0;
    for (const auto& r : replies)
        busy += r["requests"][0]["errorMessage"] == "device_busy";
    // Replies that found the channel full were dropped; the count is in the test log.
    std::printf("burst: %d tasks admitted, %d finished, %zu replies delivered (%d device_busy), "
                "%zu dropped\n",
                started, finished, replies.size(), busy, 1000 - replies.size());
    // There is only an upper bound, since how many replies are dropped depends on socket buffers
    // and timing.
    EXPECT_LE(replies.size(), 1000u);
}

}  // namespace
}  // namespace quil::session::testing
