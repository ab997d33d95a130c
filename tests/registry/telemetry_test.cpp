// Event recording and delivery: folding, the budget, the lines, the flush triggers on a fake
// clock; batches sent over pinned HTTPS to the registry simulator with every kind of answer;
// event-buffer.json across a process killed while it writes.
#include "registry/telemetry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "../fakes/fake_clock.hpp"
#include "../fakes/temp_dir.hpp"
#include "../fakes/thread_census.hpp"
#include "pinned_world.hpp"
#include "records/json/reader.hpp"
#include "trace/trace.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::registry {
namespace {

using namespace std::chrono_literals;
using quil::testing::FakeClock;
using quil::testing::PinnedWorld;
using quil::testing::read_file;
using quil::testing::TempDir;
using quil::testing::write_file;

// One trace file for the whole binary: the trace is set up once per process.
const std::string& trace_file() {
    static TempDir dir;
    static const std::string path = [] {
        std::string p = dir / "trace.log";
        start_trace(p, "dev");
        return p;
    }();
    return path;
}

// The messages of the trace lines written since `from` (a byte offset).
std::vector<std::string> trace_messages_since(std::size_t from) {
    const std::string text = read_file(trace_file()).substr(from);
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        const auto close = line.find("] ");
        if (close != std::string::npos && line.find("====") == std::string::npos) {
            out.push_back(line.substr(close + 2));
        }
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

std::size_t trace_size() { return read_file(trace_file()).size(); }

// Tasks that record_event starts, kept to be counted or run by the test.
struct Starter {
    std::mutex mutex;
    std::vector<std::function<void()>> tasks;
    TaskStarter function() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return tasks.size();
    }
    void run_all() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(tasks);
        }
        for (auto& t : now)
            t();
    }
};

struct Recorder {
    TempDir dir;
    FakeClock clock;
    Starter starter;
    std::shared_ptr<ActivityLog> activity = std::make_shared<ActivityLog>(dir / "activity.log", clock);
    Telemetry telemetry = make({});

    // `to_loop`: urgent events are the telemetry loop's to flush, not the starter's.
    Telemetry make(std::shared_ptr<const HttpClient> api, std::string base = "https://r.test",
                   bool to_loop = false) {
        (void)trace_file();
        TelemetryParts parts;
        parts.api = std::move(api);
        parts.activity = activity;
        if (!to_loop) parts.start_task = starter.function();
        parts.clock = &clock;
        auto t = load_telemetry(std::move(parts), dir / "event-buffer.json", base,
                                platform::LockedBuffer::copy_of("quil-key-1"), "dev-1");
        if (!t) throw std::runtime_error(t.error().chain_text());
        return std::move(*t);
    }
};

const json::Value* repeat_of(const records::DeviceEvent& e) {
    return e.data && e.data->is_object() ? e.data->get("repeat") : nullptr;
}

TEST(EventRecording, FoldingTable) {
    struct Step {
        std::chrono::seconds after;  // since the previous step
        const char* name;
        std::optional<std::string> code;
        std::optional<std::string> model;
        std::optional<json::Value> data;
        bool distinct = false;
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
        std::vector<std::uint64_t> seqs;        // of the queued events
        std::vector<std::optional<std::uint64_t>> repeats;  // "repeat" of each, none when absent
    } cases[] = {
        {"same code 10 s apart folds, 5 s later again, 40 s after the first is new",
         {{0s, "register.failed", "http_503", {}, {}},
          {10s, "register.failed", "http_503", {}, {}},
          {5s, "register.failed", "http_503", {}, {}},
          {25s, "register.failed", "http_503", {}, {}}},
         {0, 1},
         {3, std::nullopt}},
        {"29 whole seconds still folds, 30 does not",
         {{0s, "a.b", {}, {}, {}}, {29s, "a.b", {}, {}, {}}, {30s, "a.b", {}, {}, {}}},
         {0, 1},
         {2, std::nullopt}},
        {"different codes are different events",
         {{0s, "model.load_failed", "x", {}, {}}, {1s, "model.load_failed", "y", {}, {}}},
         {0, 1},
         {std::nullopt, std::nullopt}},
        {"different model ids fold",
         {{0s, "model.load_failed", "x", "m1", {}}, {1s, "model.load_failed", "x", "m2", {}}},
         {0},
         {2}},
        {"data that is not an object stays as it is",
         {{0s, "a.b", {}, {}, json::Value("x")}, {1s, "a.b", {}, {}, {}}},
         {0},
         {std::nullopt}},
        {"reports marked distinct stay apart, and a later plain one folds into the newest",
         {{0s, "model.cache_purged", "unreferenced", {}, {}, true},
          {0s, "model.cache_purged", "unreferenced", {}, {}, true},
          {1s, "model.cache_purged", "unreferenced", {}, {}}},
         {0, 1},
         {std::nullopt, 2}},
        {"a repeat that is not an unsigned integer becomes 2",
         {{0s, "a.b", {}, {}, json::Value(json::Object())}, {1s, "a.b", {}, {}, {}}},
         {0},
         {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder r;
        for (const Step& s : c.steps) {
            r.clock.advance(s.after);
            EventFields f;
            f.code = s.code;
            f.model_id = s.model;
            f.data = s.data;
            f.distinct = s.distinct;
            record_event(r.telemetry, s.name, f);
        }
        const auto queued = r.telemetry.queued();
        ASSERT_EQ(queued.size(), c.seqs.size());
        for (std::size_t i = 0; i < queued.size(); ++i) {
            EXPECT_EQ(queued[i].seq, c.seqs[i]);
            const json::Value* repeat = repeat_of(queued[i]);
            EXPECT_EQ(repeat != nullptr ? repeat->as_u64() : std::nullopt, c.repeats[i]) << i;
        }
    }
    // Data of another kind is kept through a fold.
    Recorder r;
    record_event(r.telemetry, "a.b", {.data = json::Value("x")});
    record_event(r.telemetry, "a.b", {});
    EXPECT_EQ(r.telemetry.queued().at(0).data, json::Value("x"));
}

TEST(EventRecording, LinesFieldsAndTriggers) {
    struct Case {
        const char* label;
        std::string name;
        EventFields fields;
        const char* trace;
        const char* activity;
        bool flushes;
    } cases[] = {
        {"everything", "model.load_failed",
         {.duration_ms = 1200, .code = "oom", .model_id = "m@1", .severity = "warn"},
         "event: model.load_failed code=oom model=m@1 [warn] (1200 ms)",
         "event: model.load_failed code=oom model=m@1 [warn]", false},
        {"name alone", "sdk.init_started", {}, "event: sdk.init_started",
         "event: sdk.init_started", false},
        {"explicit info", "ws.hello_ack", {.severity = "info"}, "event: ws.hello_ack",
         "event: ws.hello_ack", false},
        {"error flushes at once", "sdk.init_failed", {.code = "x", .severity = "error"},
         "event: sdk.init_failed code=x [error]", "event: sdk.init_failed code=x [error]", true},
        {"fatal flushes at once", "guardrail.shutdown", {.severity = "fatal"},
         "event: guardrail.shutdown [fatal]", "event: guardrail.shutdown [fatal]", true},
        {"a capitalised word is not error", "x.y", {.severity = "Error"}, "event: x.y [Error]",
         "event: x.y [Error]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder r;
        const std::size_t from = trace_size();
        record_event(r.telemetry, c.name, c.fields);
        EXPECT_EQ(trace_messages_since(from), std::vector<std::string>{c.trace});
        const auto recent = r.activity->recent();
        ASSERT_EQ(recent.size(), 1u);
        EXPECT_EQ(recent[0].substr(recent[0].find(' ') + 1), c.activity);
        EXPECT_EQ(r.starter.count(), c.flushes ? 1u : 0u);
        const auto e = r.telemetry.queued().at(0);
        EXPECT_EQ(e.severity, c.fields.severity.value_or("info"));
        EXPECT_EQ(e.duration_ms, c.fields.duration_ms);
        EXPECT_EQ(e.ts, "2023-11-14T22:13:20+00:00");
        EXPECT_EQ(e.event_id.size(), 36u);
        EXPECT_FALSE(e.task_type.has_value());
    }

    // The twentieth queued event starts a send; nineteen do not.
    Recorder r;
    for (int i = 0; i < 19; ++i)
        record_event(r.telemetry, "e.n" + std::to_string(i), {.severity = "warn"});
    EXPECT_EQ(r.starter.count(), 0u);
    record_event(r.telemetry, "e.last", {});
    EXPECT_EQ(r.starter.count(), 1u);

    // A message is cut to 256 characters, not bytes; the time carries its fraction.
    Recorder m;
    m.clock.advance(250ms);
    std::string message;
    for (int i = 0; i < 300; ++i)
        message += "é";
    record_event(m.telemetry, "x.y", {.message = message});
    const auto e = m.telemetry.queued().at(0);
    EXPECT_EQ(e.message->size(), 512u);
    EXPECT_EQ(e.ts, "2023-11-14T22:13:20.250+00:00");
}

TEST(EventRecording, ActivityRepeatsAndTheBudget) {
    Recorder r;
    record_event(r.telemetry, "a.one", {.code = "1"});
    r.clock.advance(31s);
    record_event(r.telemetry, "a.one", {.code = "1"});  // a new event, the same line
    EXPECT_EQ(r.activity->recent().size(), 1u);
    record_event(r.telemetry, "a.two", {});
    record_event(r.telemetry, "a.one", {.code = "2"});
    EXPECT_EQ(r.activity->recent().size(), 3u);
    struct stat st {};
    ASSERT_EQ(::stat(r.activity->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // 400 events, then nothing more: no queue entry, no line, no flush; folds do not count.
    Recorder b;
    record_event(b.telemetry, "fold.me", {});
    record_event(b.telemetry, "fold.me", {});
    for (int i = 1; i < 400; ++i)
        record_event(b.telemetry, "n" + std::to_string(i), {});
    EXPECT_EQ(b.telemetry.queued().size(), 400u);
    const std::size_t tasks = b.starter.count();
    const std::size_t from = trace_size();
    b.clock.advance(31s);
    record_event(b.telemetry, "over.budget", {.severity = "error"});
    record_event(b.telemetry, "n1", {});
    EXPECT_EQ(b.telemetry.queued().size(), 400u);
    EXPECT_TRUE(trace_messages_since(from).empty());
    EXPECT_EQ(b.starter.count(), tasks);
}

// ---- delivery over HTTPS -----------------------------------------------------------------------

class Delivery : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        world().trust_both();
        if (port() == 0) {
            port() = world().sim().listen({{"name", "events"}, {"tls", world().pinned_tls()}});
        }
        world().sim().command({{"op", "clear"}, {"server", "events"}});
    }
    static PinnedWorld& world() { return PinnedWorld::get(); }
    static int& port() {
        static int p = 0;
        return p;
    }
    static std::string base() { return "https://registry.quillon.ai:" + std::to_string(port()); }
    static void answer(nlohmann::json answers) {
        world().sim().script("POST", "/events", std::move(answers), "events");
    }
    static nlohmann::json received() { return world().sim().requests("events"); }
    static void wait_for_requests(std::size_t n) {
        (void)quil::testing::eventually([&] { return received().size() >= n; });
    }
    static std::vector<std::uint64_t> seqs_of(const nlohmann::json& request) {
        std::vector<std::uint64_t> out;
        const auto body = nlohmann::json::parse(request["body"].get<std::string>());
        for (const auto& e : body["events"])
            out.push_back(e["seq"]);
        return out;
    }
    static std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t i = first; i <= last; ++i)
            out.push_back(i);
        return out;
    }

    // The recorder's clock drives the client's limits too.
    struct Node {
        Recorder r;
        HttpClients clients;
        Telemetry t;
        explicit Node(const std::string& base, bool to_loop = false)
            : clients(clients_on(r.clock)), t(r.make(clients.api, base, to_loop)) {}
        static HttpClients clients_on(const Clock& clock) {
            auto c = build_http_clients(NetworkSettings{}, clock);
            if (!c) throw std::runtime_error(c.error().chain_text());
            return std::move(*c);
        }
        void record(int n, const std::string& name = "e") {
            for (int i = 0; i < n; ++i)
                record_event(t, name + std::to_string(i), {});
        }
        std::string buffer() const { return read_file(r.dir / "event-buffer.json"); }
    };
};

TEST_F(Delivery, BatchesInOrderWithTheExactBody) {
    Node node(base());
    node.record(45);
    set_telemetry_session_key(node.t, "sk-1");
    answer({{{"status", 200}}, {{"status", 204}}, {{"status", 299}}});
    const auto expected_first = node.t.queued();
    flush_events(node.t);
    const auto seen = received();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seqs_of(seen[0]), range(0, 19));
    EXPECT_EQ(seqs_of(seen[1]), range(20, 39));
    EXPECT_EQ(seqs_of(seen[2]), range(40, 44));
    EXPECT_TRUE(node.t.queued().empty());

    const std::vector<records::DeviceEvent> first(expected_first.begin(),
                                                  expected_first.begin() + 20);
    EXPECT_EQ(seen[0]["body"], batch_body_text("dev-1", node.t.session_id(), "sk-1", first));
    const std::string body = seen[0]["body"];
    EXPECT_EQ(body.substr(0, body.find("\"events\"")),
              R"({"v":1,"deviceId":"dev-1","sessionId":")" + node.t.session_id() +
                  R"(","sdkVersion":"macos-app-0.7.5","dudoSdkType":"macos-app","platform":"macos","sessionKey":"sk-1",)");
    const std::string e0 = body.substr(body.find("[{") + 1);
    EXPECT_EQ(e0.substr(0, e0.find("\"ts\"")),
              R"({"eventId":")" + first[0].event_id + R"(","type":"e0",)");
    EXPECT_NE(e0.find(R"("seq":0,"severity":"info","code":null,"message":null,"modelId":null,"modelVersion":null,"taskType":null,"durationMs":null,"bytes":null,"data":null})"),
              std::string::npos);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], "/events");
    EXPECT_EQ(seen[0]["headers"]["x-edge-operator-key"], "quil-key-1");
    EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
    // Nothing failed: the buffer was never written.
    EXPECT_EQ(node.buffer(), "");
}

TEST_F(Delivery, RefusalHoldsOffHalfAnHourUnlessTheCredentialsChange) {
    Node node(base());
    node.record(25);
    answer({{{"status", 400}}});
    world().sim().fallback("POST", "/events", {{"status", 200}}, "events");
    const std::size_t from = trace_size();
    flush_events(node.t);
    EXPECT_EQ(received().size(), 1u);
    EXPECT_EQ(trace_messages_since(from),
              std::vector<std::string>{"events: the registry refused a batch of 20 (HTTP 400); "
                                       "dropped, next try in 30 minutes or after a change of "
                                       "environment or key"});
    EXPECT_EQ(node.t.queued().size(), 5u);
    EXPECT_TRUE(node.t.held_off());
    node.r.clock.advance(1799s);
    flush_events(node.t);
    EXPECT_EQ(received().size(), 1u);
    node.r.clock.advance(1s);
    flush_events(node.t);
    EXPECT_EQ(received().size(), 2u);
    EXPECT_EQ(seqs_of(received()[1]), range(20, 24));
    EXPECT_EQ(node.buffer(), "");

    // A new key during the hold-off reopens sending at the next flush, without a session key.
    Node again(base());
    set_telemetry_session_key(again.t, "sk");
    again.record(3);
    answer({{{"status", 403}}});
    flush_events(again.t);
    EXPECT_TRUE(again.t.held_off());
    set_telemetry_credentials(again.t, base(), platform::LockedBuffer::copy_of("quil-key-2"));
    again.record(1, "later");
    flush_events(again.t);
    const auto seen = received();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3]["headers"]["x-edge-operator-key"], "quil-key-2");
    EXPECT_EQ(nlohmann::json::parse(seen[3]["body"].get<std::string>())["sessionKey"], nullptr);
    EXPECT_EQ(nlohmann::json::parse(seen[2]["body"].get<std::string>())["sessionKey"], "sk");
}

TEST_F(Delivery, RefusalDuringACredentialChangeIsResentAtOnce) {
    Node node(base());
    node.record(3);
    answer({{{"status", 401}, {"delayMs", 1000}}, {{"status", 200}}});
    auto flushing = std::async(std::launch::async, [&] { flush_events(node.t); });
    wait_for_requests(1);
    set_telemetry_credentials(node.t, base(), platform::LockedBuffer::copy_of("quil-key-new"));
    flushing.get();
    const auto seen = received();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["headers"]["x-edge-operator-key"], "quil-key-new");
    EXPECT_EQ(seqs_of(seen[1]), range(0, 2));
    EXPECT_FALSE(node.t.held_off());
    EXPECT_TRUE(node.t.queued().empty());
}

TEST_F(Delivery, TransientFailuresKeepTheNewest100InTheQueueAndTheBuffer) {
    for (const int status : {408, 429, 503, 302}) {
        SCOPED_TRACE(status);
        world().sim().command({{"op", "clear"}, {"server", "events"}});
        Node node(base());
        node.record(130);
        answer({{{"status", status}}});
        flush_events(node.t);
        EXPECT_EQ(received().size(), 1u);
        const auto queued = node.t.queued();
        ASSERT_EQ(queued.size(), 100u);
        EXPECT_EQ(queued.front().seq, 30u);
        auto buffered = records::read_event_buffer(node.buffer());
        ASSERT_TRUE(buffered) << buffered.error().chain_text();
        EXPECT_EQ(*buffered, queued);
        EXPECT_FALSE(node.t.held_off());
    }
}

// The answer never comes: the request ends when the client's clock passes 10 s, and the batch
// is kept.
TEST_F(Delivery, AnAnswerThatNeverComesEndsAfterTenSeconds) {
    Node node(base());
    node.record(2);
    answer({{{"status", 200}, {"bodyDelayMs", 600000}, {"body", "never"}}});
    auto flushing = std::async(std::launch::async, [&] { flush_events(node.t); });
    wait_for_requests(1);
    node.r.clock.advance(9s);
    EXPECT_EQ(flushing.wait_for(500ms), std::future_status::timeout);
    node.r.clock.advance(1s);
    ASSERT_EQ(flushing.wait_for(quil::testing::k_hang_deadline), std::future_status::ready);
    EXPECT_EQ(node.t.queued().size(), 2u);
    EXPECT_EQ(records::read_event_buffer(node.buffer())->size(), 2u);
}

// Events recorded while a batch is out end up behind it when it is put back, and a repeat folds
// into its own event, not into whatever now stands where that event stood.
TEST_F(Delivery, FoldingAfterABatchIsPutBack) {
    Node node(base());
    record_event(node.t, "first.one", {});
    answer({{{"status", 503}, {"delayMs", 1000}}});
    auto flushing = std::async(std::launch::async, [&] { flush_events(node.t); });
    wait_for_requests(1);
    record_event(node.t, "during.flight", {.code = "c"});
    flushing.get();
    record_event(node.t, "during.flight", {.code = "c"});
    const auto queued = node.t.queued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].type, "first.one");
    EXPECT_EQ(repeat_of(queued[0]), nullptr);
    EXPECT_EQ(queued[1].type, "during.flight");
    ASSERT_NE(repeat_of(queued[1]), nullptr);
    EXPECT_EQ(repeat_of(queued[1])->as_u64(), 2u);

    // Cut away from the queue, an event takes no more folds: the next one is new.
    Node cut(base());
    record_event(cut.t, "old.one", {.code = "x"});
    cut.record(110, "filler");
    answer({{{"status", 503}}});
    flush_events(cut.t);
    record_event(cut.t, "old.one", {.code = "x"});
    EXPECT_EQ(cut.t.queued().back().type, "old.one");
    EXPECT_EQ(cut.t.queued().back().seq, 111u);
}

TEST_F(Delivery, UrgentFlushWaitsForARunningOneAndTheLoopTicksAndStops) {
    Node node(base());
    node.record(3);
    answer({{{"status", 200}, {"delayMs", 1000}}, {{"status", 200}}});
    auto periodic = std::async(std::launch::async, [&] { flush_events(node.t); });
    wait_for_requests(1);
    record_event(node.t, "sdk.init_failed", {.severity = "error"});
    ASSERT_EQ(node.r.starter.count(), 1u);
    auto urgent = std::async(std::launch::async, [&] { node.r.starter.run_all(); });
    periodic.get();
    urgent.get();
    const auto seen = received();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seqs_of(seen[1]), std::vector<std::uint64_t>{3});

    // The loop flushes at once, then every 10 s; at stop it flushes once more.
    world().sim().fallback("POST", "/events", {{"status", 200}}, "events");
    std::stop_source stop;
    record_event(node.t, "tick.one", {});
    std::jthread loop([&] { run_telemetry_loop(node.t, stop.get_token()); });
    wait_for_requests(3);
    record_event(node.t, "tick.two", {});
    node.r.clock.await_waiters(1);
    node.r.clock.advance(10s);
    wait_for_requests(4);
    record_event(node.t, "at.stop", {});
    stop.request_stop();
    loop.join();
    const auto after = received();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(nlohmann::json::parse(after[4]["body"].get<std::string>())["events"][0]["type"],
              "at.stop");
}

// Urgent events while the loop's send hangs: the loop flushes them once it is free, on its own
// thread; no thread is started per event, and the task's one is joined at the stop.
TEST_F(Delivery, TheTelemetryTaskFlushesUrgentEventsOnItsOwnThread) {
    Node node(base(), true);
    node.record(2);
    answer({{{"hang", true}}});
    world().sim().fallback("POST", "/events", {{"status", 200}}, "events");
    const std::size_t before = quil::testing::count_threads();
    std::optional<TelemetryTask> task(std::in_place, node.t);
    wait_for_requests(1);
    for (int i = 0; i < 30; ++i)
        record_event(node.t, "urgent" + std::to_string(i), {.severity = "error"});
    EXPECT_EQ(quil::testing::count_threads(), before + 1);
    EXPECT_EQ(quil::testing::count_threads("telemetry"), 1u);
    node.r.clock.advance(10s);  // the hanging send gives up; the urgent ones go at once
    wait_for_requests(3);
    const auto seen = received();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seqs_of(seen[1]), range(0, 19));
    EXPECT_EQ(seqs_of(seen[2]), range(20, 31));
    EXPECT_TRUE(task->stop_within(std::chrono::seconds(20)));
    task.reset();
    EXPECT_EQ(quil::testing::count_threads("telemetry"), 0u);
}

// A stop sends what was recorded last; a cancel (the restart's) ends the loop where it stands.
// Either way the thread is joined.
TEST_F(Delivery, TheTelemetryTaskStopsWithItsLastFlushOrIsCancelledWithout) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "stop");
        world().sim().command({{"op", "clear"}, {"server", "events"}});
        world().sim().fallback("POST", "/events", {{"status", 200}}, "events");
        Node node(base(), true);
        node.record(1);
        TelemetryTask task(node.t);
        wait_for_requests(1);
        // "last" must find the loop waiting for its next turn: recorded while the first send is
        // still being answered, it would go with that flush, and a cancel would find nothing left.
        ASSERT_TRUE(quil::testing::eventually([&] { return node.t.queued().empty(); }));
        node.r.clock.await_waiters(1);
        node.record(1, "last");
        if (cancel) {
            task.cancel();
        } else {
            EXPECT_TRUE(task.stop_within(std::chrono::seconds(20)));
        }
        EXPECT_EQ(quil::testing::count_threads("telemetry"), 0u);
        EXPECT_EQ(received().size(), cancel ? 1u : 2u);
        EXPECT_EQ(node.t.queued().size(), cancel ? 1u : 0u);
    }
}

TEST_F(Delivery, TheLastFlushGivesUpAtItsLimit) {
    Node node(base());
    node.record(2);
    answer({{{"hang", true}}});
    auto last = std::async(std::launch::async,
                           [&] { flush_events_within(node.t, k_loop_stop_limit); });
    wait_for_requests(1);
    node.r.clock.await_waiters(1);
    node.r.clock.advance(1500ms);
    ASSERT_EQ(last.wait_for(quil::testing::k_hang_deadline), std::future_status::ready);
    // Abandoned where it stood: the batch in flight is gone and nothing was written.
    EXPECT_TRUE(node.t.queued().empty());
    EXPECT_EQ(node.buffer(), "");
}

// ---- event-buffer.json -------------------------------------------------------------------------

// The buffer is written with the queue unlocked: an event recorded on another thread while a
// write is under way (a disk that takes its time) goes in at once.
TEST(EventBuffer, RecordingGoesOnWhileTheBufferIsWritten) {
    (void)trace_file();
    TempDir dir;
    FakeClock clock;
    std::optional<Telemetry> t;
    TelemetryParts parts;
    parts.start_task = [](std::function<void()>) {};
    parts.clock = &clock;
    // The recording thread is joined after the flush: were the queue still locked, the wait
    // below would end unanswered and the recording would go in once the flush let go.
    std::promise<void> recorded;
    std::optional<std::jthread> recorder;
    parts.write_buffer = [&](const std::string& path, std::string_view text, FileAccess access) {
        recorder.emplace([&] {
            record_event(*t, "during", {});
            recorded.set_value();
        });
        EXPECT_EQ(recorded.get_future().wait_for(quil::testing::k_hang_deadline), std::future_status::ready);
        return write_file_atomically(path, text, access);
    };
    auto loaded = load_telemetry(std::move(parts), dir / "event-buffer.json", "https://r.test",
                                 platform::LockedBuffer::copy_of("k"));
    ASSERT_TRUE(loaded);
    t = std::move(*loaded);
    record_event(*t, "before", {});
    flush_events(*t);  // no client: kept for later and written
    ASSERT_TRUE(recorder);
    recorder->join();
    const auto queued = t->queued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1].type, "during");
    auto buffered = records::read_event_buffer(read_file(dir / "event-buffer.json"));
    ASSERT_TRUE(buffered);
    ASSERT_EQ(buffered->size(), 1u);
    EXPECT_EQ(buffered->at(0).type, "before");
}

// ---- event-buffer.json across a kill -----------------------------------------------------------

// A child records events and fails to send them again and again (nothing listens at the
// address), so it rewrites the buffer all the time; it is killed at some moment. Whatever moment
// that is, the buffer reads as a whole array, and a start takes the events back.
TEST(EventBuffer, SurvivesAKillWhileItIsWritten) {
    (void)trace_file();
    TempDir dir;
    const std::string path = dir / "event-buffer.json";
    int killed_while_writing = 0;
    for (int round = 0; round < 12; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            auto clients = build_http_clients(NetworkSettings{});
            TelemetryParts parts;
            parts.api = clients ? clients->api : nullptr;
            parts.start_task = [](std::function<void()>) {};
            auto t = load_telemetry(std::move(parts), path, "http://127.0.0.1:1",
                                    platform::LockedBuffer::copy_of("k"));
            if (!t) ::_exit(2);
            const std::string long_message(250, 'm');
            for (int i = 0;; ++i) {
                record_event(*t, "child.event" + std::to_string(i % 400),
                             {.message = long_message});
                flush_events(*t);
                if (i == 5) (void)!::write(ready[1], "r", 1);
            }
        }
        ::close(ready[1]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        if (std::filesystem::exists(dir / "event-buffer.tmp-write")) ++killed_while_writing;

        const std::string text = read_file(path);
        auto events = records::read_event_buffer(text);
        ASSERT_TRUE(events) << "round " << round << ": " << events.error().chain_text();
        ASSERT_FALSE(events->empty());
        EXPECT_LE(events->size(), 100u);
    }
    // The next start takes them back and leaves "[]".
    Recorder r;
    TelemetryParts parts;
    parts.clock = &r.clock;
    auto t = load_telemetry(std::move(parts), path, "https://r.test",
                            platform::LockedBuffer::copy_of("k"));
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->queued().empty());
    EXPECT_EQ(read_file(path), "[]");
    RecordProperty("killed_while_writing", killed_while_writing);
}

}  // namespace
}  // namespace quil::registry
