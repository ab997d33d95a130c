// The protected area with scripted engines and a one-engine pool builder: request order, reply
// codes, counters, model requests, task threads, the short-task check and the area's end.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "area_support.hpp"
#include "fakes/thread_census.hpp"
#include "lifecycle/runtime_state.hpp"

namespace quil::protected_area {
namespace {

using namespace quil::protected_area::testing;

// Holds one running area and the test's own ends of everything handed to it. The gate, drop
// counter, pool script and log are shared pointers because the parts move into the area when it
// starts, yet the test must still steer and read them afterwards.
struct Area {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Counts destroyed engines. Each scripted engine raises it once in its destructor, which is
    // how a test sees that models were really unloaded.
    std::shared_ptr<std::atomic<int>> dropped = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<PoolScript> pools = std::make_shared<PoolScript>();
    std::shared_ptr<quil::testing::RecordingLog> log =
        std::make_shared<quil::testing::RecordingLog>();
    std::optional<ProtectedArea> area;

    // Waits for the area's thread to end, so a test must open the gate before leaving if a run is
    // blocked in it; otherwise the wait lasts until the hang deadline and the test fails. Does
    // nothing when the test has already reset the handle.
    ~Area() { stop_area(area); }

    // Keys have the form id@version: a request for model "a" with version "1" reaches the engine
    // stored under "a@1". The same dudo settings go into the record of every key.
    explicit Area(std::vector<std::string> keys = {"a@1", "b@1"},
                  std::optional<records::DudoModelSettings> dudo = std::nullopt) {
        AreaParts parts;
        for (const auto& k : keys)
            add_model(parts.host, k, gate, dropped, dudo);
        parts.device_key = *sealing::DeviceKey::generate();
        // The builder shares the script with the test, so fields changed later, such as slots or
        // fail_with, take effect at the next start-up test.
        parts.build_pool = scripted_pools(pools);
        parts.log = log;
        auto spawned = spawn_protected_area(std::move(parts));
        EXPECT_TRUE(spawned);
        area.emplace(std::move(*spawned));
    }
    ProtectedArea& operator*() { return *area; }
    // Dereferences the optional unchecked, so it must not be used after a test has reset the area.
    ProtectedArea* operator->() { return &*area; }
};

// Pastes its arguments into the JSON unescaped, so a quote or backslash in one would break the
// document. The version is fixed at "1", which fits the "@1" keys the tests load.
std::string request(std::string_view id, std::string_view model, std::string_view text) {
    return std::string(R"({"requestId":")") + std::string(id) + R"(","modelId":")" +
           std::string(model) + R"(","modelVersion":"1","input":{"text":")" + std::string(text) +
           R"("}})";
}

// The default session key equals the one in context(), so a batch built with defaults passes the
// session check.
json::Value batch_of_requests(std::initializer_list<std::string> requests,
                              std::string_view session_key = "sk-1") {
    std::string text = R"({"sessionKey":")" + std::string(session_key) + R"(","requests":[)";
    bool first = true;
    for (const auto& r : requests) {
        if (!first) text += ",";
        text += r;
        first = false;
    }
    return parse(text + "]}");
}

// Reduces a reply to one word per request, in reply order: the error message, or "ok". A sealed
// answer has no readable batch and gives an empty list, which fails a comparison with expected
// codes.
std::vector<std::string> codes(const TaskReply& reply) {
    std::vector<std::string> out;
    const ReplyBatch* b = batch_of(reply);
    if (b == nullptr) return out;
    for (const auto& r : b->requests)
        out.push_back(r.error ? r.error_message : "ok");
    return out;
}

// Failures sit between two good requests, so the last "ok" shows that neither an engine error nor
// a missing model stops the rest of the batch.
TEST(ProtectedArea, PlainBatchAnswersEachRequestInOrderAndCounts) {
    Area a;
    auto reply = a->plain_batch(
        context(),
        batch_of_requests({request("r1", "a", "hello"), request("r2", "b", "fail:bad shape"),
                           request("r3", "missing", "x"), request("r4", "b", "oom:out of memory"),
                           request("r5", "a", "nocat"), request("r6", "b", "world")}),
        nullptr);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(std::holds_alternative<Replied>(*reply));
    // An engine's own message passes through unchanged, except for the categories error: the
    // engine says "categories" and the caller gets a fixed code instead.
    EXPECT_EQ(codes(*reply),
              (std::vector<std::string>{"ok", "bad shape", "model_not_ready", "out of memory",
                                        "classification_categories_required", "ok"}));
    const ReplyBatch& b = *batch_of(*reply);
    EXPECT_EQ(b.device_id, "dev-1");
    EXPECT_EQ(b.session_key, "sk-1");
    EXPECT_EQ(compact(b.requests[0].response), R"({"echo":"hello","by":"a@1"})");
    EXPECT_EQ(compact(b.requests[5].response), R"({"echo":"world","by":"b@1"})");
    // Direct engines report no token counts; every request that ran reports its pixel.
    EXPECT_FALSE(b.requests[0].input_tokens);
    EXPECT_EQ(b.requests[0].tracking_pixel, "skipped");
    EXPECT_EQ(b.requests[1].tracking_pixel, "skipped");
    EXPECT_FALSE(b.requests[2].tracking_pixel);  // refused before it ran
    EXPECT_EQ(b.requests[2].model_version, "1");
    // r1 and r6 completed; r2, r4 and r5 failed. The out-of-memory failure r4 is counted twice,
    // once as failed and once under its own counter.
    EXPECT_EQ(a->counters().completed.load(), 2u);
    EXPECT_EQ(a->counters().failed.load(), 3u);  // the refusal is not an engine result
    EXPECT_EQ(a->counters().out_of_memory.load(), 1u);
    EXPECT_EQ(a->counters().sealed.load(), 0u);
}

// A session mismatch is answered with a single error result carrying the first request's id, or an
// empty id if the batch has no requests.
TEST(ProtectedArea, SessionCheckAndBatchShapes) {
    Area a;
    struct Case {
        const char* label;
        std::string batch;
        std::string session_key;
        std::string expected;
    } cases[] = {
        {"stale key", R"({"sessionKey":"sk-0","requests":[{"requestId":"q1","modelId":"a"}]})",
         "sk-1",
         R"({"deviceId":"dev-1","sessionKey":"sk-1","requests":[{"requestId":"q1","modelId":"","modelVersion":"1","response":{"text":""},"error":true,"errorMessage":"session_mismatch","metadata":{"processingTime":0}}]})"},
        {"same length, last byte differs", R"({"sessionKey":"sk-2"})", "sk-1",
         R"({"deviceId":"dev-1","sessionKey":"sk-1","requests":[{"requestId":"","modelId":"","modelVersion":"1","response":{"text":""},"error":true,"errorMessage":"session_mismatch","metadata":{"processingTime":0}}]})"},
        {"no key is not checked", R"({"requests":[]})", "sk-1",
         R"({"deviceId":"dev-1","sessionKey":"sk-1","requests":[]})"},
        {"a key that is not text is not checked", R"({"sessionKey":7})", "sk-1",
         R"({"deviceId":"dev-1","sessionKey":"sk-1","requests":[]})"},
        {"no requests", R"({"sessionKey":"sk-1"})", "sk-1",
         R"({"deviceId":"dev-1","sessionKey":"sk-1","requests":[]})"},
        {"not UTF-8: only the empty key passes", R"({"sessionKey":"","requests":[]})",
         std::string("\xff\xfe", 2), R"({"deviceId":"dev-1","sessionKey":"","requests":[]})"},
        {"not UTF-8: any other key fails", R"({"sessionKey":"\u00ff"})",
         std::string("\xff", 1),
         R"({"deviceId":"dev-1","sessionKey":"","requests":[{"requestId":"","modelId":"","modelVersion":"1","response":{"text":""},"error":true,"errorMessage":"session_mismatch","metadata":{"processingTime":0}}]})"},
    };
    for (const auto& c : cases) {
        auto reply = a->plain_batch(context(c.session_key), parse(c.batch), nullptr);
        ASSERT_TRUE(reply) << c.label;
        EXPECT_EQ(reply_text(*reply), c.expected) << c.label;
    }
    // All cases share one area, so zero here means that no case, including the stale key with a
    // real model in its request, ran an engine.
    EXPECT_EQ(a->counters().completed.load() + a->counters().failed.load(), 0u);
}

TEST(ProtectedArea, InputSizeLimitCountsCharactersAndLimitsCanBeCleared) {
    Area a;
    // The limit is in units of four characters: 10 allows 10 x 4 = 40 characters, and the 41st is
    // too many.
    ASSERT_TRUE(a->set_limits(10, std::nullopt));
    const std::string forty(40, 'x');
    const std::string forty_one(41, 'x');
    std::string multibyte;
    // Counted in bytes this text would be twice the limit, so its "ok" below proves that
    // characters are counted.
    for (int i = 0; i < 40; ++i) multibyte += "\xc3\xa9";  // 40 characters, 80 bytes
    auto reply = a->plain_batch(context(),
                                batch_of_requests({request("r1", "a", forty),
                                                   request("r2", "a", forty_one),
                                                   request("r3", "a", multibyte)}),
                                nullptr);
    ASSERT_TRUE(reply);
    EXPECT_EQ(codes(*reply), (std::vector<std::string>{"ok", "input_too_large", "ok"}));
    ASSERT_TRUE(a->set_limits(std::nullopt, std::nullopt));
    // The very text refused a moment ago now passes, so clearing the limit takes effect without
    // reloading the model.
    reply = a->plain_batch(context(), batch_of_requests({request("r2", "a", forty_one)}), nullptr);
    EXPECT_EQ(codes(*reply), (std::vector<std::string>{"ok"}));
    // Local requests are not held to the limit.
    ASSERT_TRUE(a->set_limits(1, std::nullopt));
    // Eleven characters against a limit of 1 x 4 = 4 would be refused in a batch.
    auto local = a->await_protected_reply("a@1", parse(R"({"text":"a long text"})"));
    ASSERT_TRUE(local);
    EXPECT_TRUE(*local);
}

TEST(ProtectedArea, ServingStatesAnswerBatchesAndLocalRequests) {
    Area a;
    // Names two models, so the answers show that a serving state covers the whole batch and not
    // one model.
    const auto one = [] { return batch_of_requests({request("r1", "a", "x"), request("r2", "b", "y")}); };
    ASSERT_TRUE(a->set_serving(ServingState::Paused));
    EXPECT_EQ(codes(*a->plain_batch(context(), one(), nullptr)),
              (std::vector<std::string>{"device_busy", "device_busy"}));
    auto local = a->await_protected_reply("a@1", parse(R"({"text":"x"})"));
    // Two layers are checked: the outer value says the area answered at all, the inner one says
    // the engine gave a result.
    ASSERT_TRUE(local && *local) << "local requests are not paused";

    ASSERT_TRUE(a->set_serving(ServingState::Degraded));
    EXPECT_EQ(codes(*a->plain_batch(context(), one(), nullptr)),
              (std::vector<std::string>{"degraded", "degraded"}));
    local = a->await_protected_reply("a@1", parse(R"({"text":"x"})"));
    ASSERT_TRUE(local);
    // Unlike Paused, Degraded refuses local requests too. The refusal is an inner error, since the
    // area itself is still alive and answering.
    ASSERT_FALSE(*local);
    EXPECT_EQ(local->error().message, "degraded");
    // The kind matters to callers that branch on it: a degraded area reports itself as out of
    // memory, not as an ordinary engine failure.
    EXPECT_EQ(local->error().kind, engine::EngineErrorKind::OutOfMemory);

    ASSERT_TRUE(a->set_serving(ServingState::Serving));
    EXPECT_EQ(codes(*a->plain_batch(context(), one(), nullptr)),
              (std::vector<std::string>{"ok", "ok"}));
    local = a->await_protected_reply("zz@1", parse(R"({"text":"x"})"));
    // A missing model is also an inner error. Local callers get a sentence with the full key,
    // where a batch would get the code "model_not_ready".
    ASSERT_TRUE(local && !*local);
    EXPECT_EQ(local->error().message, "zz@1 is not loaded");
    // The mark for a running local request must be cleared on the refused paths above as well as
    // after a success.
    EXPECT_FALSE(a->local_request_inside());
}

// Requests sent while a task runs wait their turn and take effect exactly where they were sent.
TEST(ProtectedArea, RequestsAreHandledStrictlyInArrivalOrder) {
    Area a;
    // Model a has a direct engine, so this run blocks the area's own thread in the gate and
    // everything sent below has to queue.
    auto first = a->submit_plain_batch(context(), batch_of_requests({request("r1", "a", "wait")}),
                                       nullptr);
    // Without this wait the later requests might be sent before the first run has begun, and the
    // test would no longer show queueing behind a running task.
    a.gate->wait_arrivals(1);
    // Returns while the area's thread is still blocked, so success here means the setting was
    // queued, not that it has been applied.
    ASSERT_TRUE(a->set_serving(ServingState::Paused));
    auto paused = a->submit_plain_batch(context(), batch_of_requests({request("r2", "a", "x")}),
                                        nullptr);
    ASSERT_TRUE(a->set_serving(ServingState::Serving));
    ASSERT_TRUE(a->set_limits(1, std::nullopt));
    // Sixteen characters against a limit of 1 x 4 = 4. The limit is lifted again right after, so
    // this task fails only if it is judged by the setting in force at its place in the queue.
    auto limited = a->submit_plain_batch(
        context(), batch_of_requests({request("r3", "a", "longer than four")}), nullptr);
    ASSERT_TRUE(a->set_limits(std::nullopt, std::nullopt));
    // The unload is sent by hand with its own reply channel, so the test can go on queueing while
    // the gate is closed and collect the answer later.
    auto [tx, rx] = one_shot<Empty>();
    ASSERT_TRUE(a->send(UnloadModelRequest{"a@1", std::move(tx)}));
    auto unloaded = a->submit_plain_batch(context(), batch_of_requests({request("r4", "a", "x")}),
                                          nullptr);
    // Shows that unloading a@1 leaves the other model in service.
    auto other = a->submit_plain_batch(context(), batch_of_requests({request("r5", "b", "x")}),
                                       nullptr);
    a.gate->open();
    EXPECT_EQ(codes(*first->wait()), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(codes(*paused->wait()), (std::vector<std::string>{"device_busy"}));
    EXPECT_EQ(codes(*limited->wait()), (std::vector<std::string>{"input_too_large"}));
    EXPECT_TRUE(rx.wait());
    EXPECT_EQ(codes(*unloaded->wait()), (std::vector<std::string>{"model_not_ready"}));
    EXPECT_EQ(codes(*other->wait()), (std::vector<std::string>{"ok"}));
    // Both tasks queued after the unload have been answered by now, so its trace line must already
    // be in the log.
    const auto traces = a.log->messages("trace");
    EXPECT_NE(std::find(traces.begin(), traces.end(), "protected area: unloaded a@1"), traces.end());
    // Unloading a key that is not loaded still answers, without a line about it.
    ASSERT_TRUE(a->unload_model("a@1"));
    const auto after = a.log->messages("trace");
    EXPECT_EQ(std::count(after.begin(), after.end(), std::string("protected area: unloaded a@1")),
              1);
}

// A failure that ends the thread is seen by the caller of the running task, by every caller
// queued behind it and by every later one.
TEST(ProtectedArea, TheAreasEndIsSeenByEveryWaitingCaller) {
    Area a;
    // The first request holds the thread until other callers have queued up; the second then
    // throws, and that exception ends the area.
    auto fatal = a->submit_plain_batch(context(), batch_of_requests({request("r1", "a", "wait"),
                                                                     request("r2", "a", "throw")}),
                                       nullptr);
    a.gate->wait_arrivals(1);
    std::vector<std::future<bool>> waiting;
    for (int i = 0; i < 4; ++i) {
        // Even numbers send a batch and odd ones a local request, so both waiting paths are
        // covered. Each future yields true if the outer result is missing, that is, if the area
        // went away. The index is captured by value because the loop changes it.
        waiting.push_back(std::async(std::launch::async, [&a, i] {
            if (i % 2 == 0) {
                return !a->plain_batch(context(), batch_of_requests({request("q", "b", "x")}),
                                       nullptr)
                            .has_value();
            }
            return !a->await_protected_reply("b@1", parse(R"({"text":"x"})")).has_value();
        }));
    }
    // Gives the callers time to queue. One that comes late still passes, since calls made after
    // the end fail too; the pause only makes the queued case likely.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto [tx, rx] = one_shot<StartupTestReply>();
    ASSERT_TRUE(a->send(StartupTestRequest{"b@1", {}, PoolSizing{}, std::move(tx)}));
    a.gate->open();
    // The batch is lost as a whole: r1 had finished, but no partial reply is given.
    EXPECT_FALSE(fatal->wait().has_value());
    for (auto& w : waiting)
        EXPECT_TRUE(w.get());
    // The request was accepted into the queue but never handled; its caller is released with an
    // empty result instead of waiting forever.
    EXPECT_FALSE(rx.wait().has_value());
    // An empty spec is enough, because the call fails before anything could be loaded.
    const auto load = a->load(records::ModelSpec{}, {}, false);
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().chain_text(), "protected area stopped");
    EXPECT_EQ(a->unload_all().error().chain_text(), "protected area stopped");
    EXPECT_EQ(a->set_threads(2).error().chain_text(), "protected area stopped");
    // Local requests dropped from the queue must not leave the mark set.
    EXPECT_FALSE(a->local_request_inside());
}

TEST(ProtectedArea, DroppingTheLastHandleUnloadsEverything) {
    auto dropped = std::make_shared<std::atomic<int>>(0);
    {
        Area a;
        // Keeps the counter alive beyond the block, so it can be read once the area is gone.
        dropped = a.dropped;
        auto copy = *a.area;
        // The original handle goes first, so from here the copy alone keeps the thread running.
        a.area.reset();
        EXPECT_TRUE(copy.set_threads(3));
        // Time for a wrongly ended area to drop its engines; without the pause the zero below
        // could be read too early to mean anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(dropped->load(), 0) << "a remaining copy keeps the area";
    }
    // The fixture's handle is already empty, so its destructor does not wait for the thread. This
    // polls for up to 200 x 10 ms = 2 s until both default engines are gone.
    for (int i = 0; i < 200 && dropped->load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dropped->load(), 2);
}

TEST(ProtectedArea, StartupTestsTurnEnginesIntoPoolsOrLoseThem) {
    Area a({"a@1", "b@1", "c@1"});
    // Zero is raised to one before it reaches the pool builder, as the thread count below shows.
    ASSERT_TRUE(a->set_threads(0));
    auto built = a->startup_test("a@1", {}, {});
    ASSERT_TRUE(built) << built.error().error.chain_text();
    EXPECT_EQ(built->slots, 1u);
    EXPECT_EQ(a.pools->threads.load(), 1u);
    // Capped at 32; the check comes after the next build, that of b@1.
    ASSERT_TRUE(a->set_threads(100));
    // Whether the model is still served after a failure is told, not left to its text: only a
    // model pooled before stays.
    auto again = a->startup_test("a@1", {}, {});
    // The second test fails, yet the pool from the first one stays in service, which model_kept
    // tells the caller.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().error.chain_text(), "a@1 was tested already (1 slots)");
    EXPECT_TRUE(again.error().model_kept);
    auto never = a->startup_test("zz@1", {}, {});
    EXPECT_EQ(never.error().error.chain_text(), "zz@1 is not loaded");
    EXPECT_FALSE(never.error().model_kept);
    // The builder takes the engine by value, so when it fails the engine is destroyed with it and
    // cannot be put back. That is why the model is lost and not merely untested.
    a.pools->fail_with = "no context";
    auto lost = a->startup_test("b@1", {}, {});
    EXPECT_EQ(lost.error().error.chain_text(), "model lost: no context");
    EXPECT_FALSE(lost.error().model_kept);
    EXPECT_EQ(a.pools->threads.load(), 32u);
    // The script looks at no_runner before fail_with, so the message still set above does not
    // interfere. The area reports its own shorter text for this case, not the builder's.
    a.pools->no_runner = true;
    auto empty = a->startup_test("c@1", {}, {});
    EXPECT_EQ(empty.error().error.chain_text(), "no runner left");
    EXPECT_FALSE(empty.error().model_kept);

    // The pooled key still answers on the area's own thread (no runtime state), with its pool;
    // the lost ones are not loaded at all.
    auto reply = a->plain_batch(context(),
                                batch_of_requests({request("r1", "a", "x"), request("r2", "b", "x"),
                                                   request("r3", "c", "x")}),
                                std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(codes(*reply), (std::vector<std::string>{"ok", "model_not_ready", "model_not_ready"}));
    const auto traces = a.log->messages("trace");
    EXPECT_NE(std::find(traces.begin(), traces.end(),
                        "protected area: start-up test for b@1 failed: model lost: no context"),
              traces.end());
}

TEST(ProtectedArea, PooledTasksRunOnTheirOwnThreadsWhileTheQueueMovesOn) {
    // p gets a pool below while d keeps its direct engine, so both routes can be compared in one
    // area.
    Area a({"p@1", "d@1"});
    ASSERT_TRUE(a->startup_test("p@1", {}, {}));
    const auto state = lifecycle::RuntimeState::create();
    // A pooled task leaves the area's thread once a runtime state is set and the task brings a
    // cancel flag.
    ASSERT_TRUE(a->set_runtime_state(state));
    // A new flag per task, since raising a shared one would cancel the others with it.
    const auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };

    // A long pooled task does not hold up a direct-engine task sent after it.
    auto slow = a->submit_plain_batch(context(), batch_of_requests({request("r1", "p", "wait")}),
                                      flag());
    a.gate->wait_arrivals(1);
    // This call blocks until answered, and the gate is still closed, so its return proves that the
    // area's thread is free.
    auto direct = a->plain_batch(context(), batch_of_requests({request("r2", "d", "x")}), flag());
    EXPECT_EQ(codes(*direct), (std::vector<std::string>{"ok"}));
    // A local request for the pooled model goes to a thread of its own too.
    auto local = std::async(std::launch::async,
                            [&] { return a->await_protected_reply("p@1", parse(R"({"text":"y"})")); });
    a.gate->open();
    auto slow_reply = slow->wait();
    ASSERT_TRUE(slow_reply);
    EXPECT_EQ(codes(*slow_reply), (std::vector<std::string>{"ok"}));
    const auto& result = batch_of(*slow_reply)->requests[0];
    // Pooled runs pass on the engine's token counts, which the scripted engine fixes at 3 and 5;
    // direct runs leave them out.
    EXPECT_EQ(result.input_tokens, 3u);
    EXPECT_EQ(result.output_tokens, 5u);
    auto local_reply = local.get();
    ASSERT_TRUE(local_reply && *local_reply);

    // A task whose flag is set before its turn is answered "cancelled" without running.
    auto cancelled = flag();
    cancelled->store(true);
    auto reply = a->plain_batch(context(), batch_of_requests({request("r3", "p", "x")}), cancelled);
    EXPECT_EQ(codes(*reply), (std::vector<std::string>{"cancelled"}));
    // Settings reach only tasks dispatched after them.
    ASSERT_TRUE(a->set_serving(ServingState::Paused));
    reply = a->plain_batch(context(), batch_of_requests({request("r4", "p", "x")}), flag());
    EXPECT_EQ(codes(*reply), (std::vector<std::string>{"device_busy"}));
    ASSERT_TRUE(a->set_serving(ServingState::Serving));
    // Without a cancel flag the task stays on the area's thread, where nothing is cancelled.
    reply = a->plain_batch(context(), batch_of_requests({request("r5", "p", "x")}), nullptr);
    EXPECT_EQ(codes(*reply), (std::vector<std::string>{"ok"}));
    // Batch results only: local requests are not counted.
    EXPECT_EQ(a->counters().completed.load(), 3u);
    EXPECT_EQ(a->counters().failed.load(), 0u);
}

// However many pooled tasks come, they share the area's task threads: one per slot of its pools,
// every slot busy at once, and more when a later start-up test adds a pool.
TEST(ProtectedArea, TaskThreadsAreAsManyAsThePoolsHaveSlots) {
    Area a({"p@1", "q@1", "d@1"});
    // The extra engines take their gate from the script. Without one, "wait" would be echoed at
    // once and the slots would not stay busy.
    a.pools->gate = a.gate;
    a.pools->slots = 2;
    ASSERT_TRUE(a->startup_test("p@1", {}, {}));
    ASSERT_TRUE(a->set_runtime_state(lifecycle::RuntimeState::create()));
    const auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
    std::vector<ReplyReceiver<TaskReply>> pooled;
    for (int i = 0; i < 30; ++i) {
        pooled.push_back(*a->submit_plain_batch(
            context(), batch_of_requests({request("r" + std::to_string(i), "p", "wait")}),
            flag()));
    }
    // Two arrivals with the gate closed mean that both slots are running at the same time; the
    // other 28 tasks are queued.
    a.gate->wait_arrivals(2);
    // Answered after every pooled task before it was dispatched.
    EXPECT_EQ(codes(*a->plain_batch(context(), batch_of_requests({request("d", "d", "x")}),
                                    nullptr)),
              (std::vector<std::string>{"ok"}));
    // Two threads for 30 tasks: the number follows the slots, not the load.
    EXPECT_EQ(quil::testing::count_threads("protected-task"), 2u);

    a.pools->slots = 3;
    ASSERT_TRUE(a->startup_test("q@1", {}, {}));
    // The two slots of p plus the three of q. The new threads come while p's runs are still held
    // at the gate, so growing does not wait for old tasks.
    EXPECT_EQ(quil::testing::count_threads_reaching("protected-task", 5), 5u);
    // The gate stays open once opened, so tasks that start later pass straight through it.
    a.gate->open();
    for (auto& reply : pooled)
        EXPECT_EQ(codes(*reply.wait()), (std::vector<std::string>{"ok"}));
}

// The area's end: pooled tasks not yet started are dropped (their callers see the area gone),
// a running one is cancelled rather than waited for, and no task thread is left behind.
TEST(ProtectedArea, TheAreasEndCancelsItsRunningTasksAndJoinsTheirThreads) {
    // Declared outside the block so that the receivers outlive the area and can be read after its
    // end.
    std::vector<ReplyReceiver<TaskReply>> pooled;
    {
        Area a({"p@1"});
        ASSERT_TRUE(a->startup_test("p@1", {}, {}));
        ASSERT_TRUE(a->set_runtime_state(lifecycle::RuntimeState::create()));
        // One slot means one task thread, so the first task runs and the other three stay queued.
        // The test keeps no hold on the cancel flags, so a "hold" run can end only if the area
        // raises its flag.
        for (int i = 0; i < 4; ++i) {
            pooled.push_back(*a->submit_plain_batch(
                context(), batch_of_requests({request("r" + std::to_string(i), "p", "hold")}),
                std::make_shared<std::atomic<bool>>(false)));
        }
        // Makes sure the first task is really running before the area goes; otherwise it might be
        // dropped like the rest.
        a.gate->wait_arrivals(1);
        EXPECT_EQ(quil::testing::count_threads("protected-task"), 1u);
    }  // the last handle goes; the area's end is waited for
    EXPECT_EQ(quil::testing::count_threads("protected-task"), 0u);
    // A reply sent during shutdown can still be read afterwards.
    auto running = pooled[0].wait();
    ASSERT_TRUE(running);
    EXPECT_EQ(codes(*running), (std::vector<std::string>{"cancelled"}));
    for (std::size_t i = 1; i < pooled.size(); ++i)
        EXPECT_FALSE(pooled[i].wait().has_value()) << i;
}

// The estimate is work per token times the output token limit (256 if none is set), plus one unit
// per four input characters. With 20 characters, 0.5 x 400 + 5 = 205 is refused against a short
// limit of 100.
TEST(ProtectedArea, ShortTaskCheckRefusesLongTasksWhileWarmOnTaskThreadsOnly) {
    struct Case {
        const char* label;
        // The check applies only if this is above 0 and below medium_max; otherwise even a long
        // task passes.
        std::optional<std::uint64_t> short_max;
        std::optional<std::uint64_t> medium_max;
        // If unset or out of range it adds nothing, so the input decides alone: 404 / 4 = 101 is
        // over 100, while 20 / 4 = 5 is not.
        std::optional<double> per_token;
        std::optional<records::MaxNewTokens> max_new;
        std::string text;
        bool refused;
    } cases[] = {
        {"0.5 x 256 + 5 = 133 > 100", 100, 1000, 0.5, std::nullopt, std::string(20, 'x'), true},
        {"0.5 x 100 + 5 = 55", 100, 1000, 0.5, records::MaxNewTokens{std::uint64_t{100}},
         std::string(20, 'x'), false},
        {"the use case's own figure", 100, 1000, 0.5,
         records::MaxNewTokens{records::MaxNewTokens::PerUseCase{{"summary", 400}}},
         std::string(20, 'x'), true},
        {"short limit 0 passes", 0, 1000, 0.5, std::nullopt, std::string(2000, 'x'), false},
        {"short not below medium passes", 1000, 1000, 0.5, std::nullopt, std::string(8000, 'x'),
         false},
        {"no work per token: only the input counts", 100, 1000, std::nullopt, std::nullopt,
         std::string(404, 'x'), true},
        {"a figure out of range counts as 0", 100, 1000, 20000.0, std::nullopt,
         std::string(20, 'x'), false},
    };
    for (const auto& c : cases) {
        records::DudoModelSettings dudo;
        dudo.max_new_tokens = c.max_new;
        dudo.sizing = records::DudoSizing{c.per_token, c.short_max, c.medium_max};
        // A new area per case, because the settings are part of the model record the area starts
        // with.
        Area a({"p@1"}, dudo);
        ASSERT_TRUE(a->startup_test("p@1", {}, {}));
        const auto state = lifecycle::RuntimeState::create();
        lifecycle::GuardDecision warm;
        warm.heat = registry::HeatLevel::Warm;
        state->set_guard_decision(warm);
        // Guards the cases expected to pass: without a warm reading they could succeed merely
        // because the check was not active.
        ASSERT_EQ(state->read_heat(), registry::HeatLevel::Warm);
        ASSERT_TRUE(a->set_runtime_state(state));
        auto reply = a->plain_batch(context(),
                                    batch_of_requests({request("first", "p", c.text),
                                                       request("second", "p", "x")}),
                                    std::make_shared<std::atomic<bool>>(false));
        ASSERT_TRUE(reply) << c.label;
        if (c.refused) {
            ASSERT_TRUE(std::holds_alternative<Refused>(*reply)) << c.label;
            const auto& b = std::get<Refused>(*reply).batch;
            // The batch is refused as a whole, with one result under the first request's id; the
            // second request gets no entry of its own.
            ASSERT_EQ(b.requests.size(), 1u);
            EXPECT_EQ(b.requests[0].request_id, "first");
            EXPECT_EQ(b.requests[0].error_message, "device_busy");
        } else {
            EXPECT_EQ(codes(*reply), (std::vector<std::string>{"ok", "ok"})) << c.label;
        }
        // On the area's own thread the check never applies.
        reply = a->plain_batch(context(), batch_of_requests({request("first", "p", c.text)}),
                               nullptr);
        EXPECT_EQ(codes(*reply), (std::vector<std::string>{"ok"})) << c.label;
    }
}

// A huge list, or a huge text, takes its turn like any task; the area answers the next request
// right after.
TEST(ProtectedArea, HugeBatchesStayInTheirTurn) {
    Area a;
    std::string text = R"({"sessionKey":"sk-1","requests":[)";
    for (int i = 0; i < 10000; ++i) {
        if (i > 0) text += ",";
        // Even numbers ask for a loaded model and odd ones for a missing one, so the last two
        // results show both outcomes and that order holds to the end.
        text += request("r" + std::to_string(i), i % 2 == 0 ? "a" : "none", "x");
    }
    text += "]}";
    auto reply = a->plain_batch(context(), parse(text), nullptr);
    ASSERT_TRUE(reply);
    const auto& results = batch_of(*reply)->requests;
    ASSERT_EQ(results.size(), 10000u);
    EXPECT_EQ(results[9998].request_id, "r9998");
    EXPECT_FALSE(results[9998].error);
    EXPECT_EQ(results[9999].error_message, "model_not_ready");

    ASSERT_TRUE(a->set_limits(1000, std::nullopt));
    // 12 x 1,048,576 characters against a limit of 1000 x 4 = 4000.
    const std::string huge(12 << 20, 'y');
    reply = a->plain_batch(context(), batch_of_requests({request("big", "a", huge)}), nullptr);
    EXPECT_EQ(codes(*reply), (std::vector<std::string>{"input_too_large"}));
    auto local = a->await_protected_reply("b@1", parse(R"({"text":"next"})"));
    ASSERT_TRUE(local && *local);
}

TEST(ProtectedArea, DescribeCapacity) {
    StartupTestOutcome o;
    o.slots = 3;
    // Picked to show rounding: four decimals here (1.2346), whole numbers for sample work (41.6
    // gives 42) and step times (100.4 gives 100).
    o.ms_per_work = 1.23456;
    o.sample_work = 41.6;
    o.slowdowns = {{1, 1.0}, {2, 1.25}};
    // Each step gives the number at once, milliseconds, slowdown against one alone, tasks per
    // second, rounds, and whether it passed; a false last value adds "fail".
    o.steps = {{1, 100.4, 1.0, 9.96, 3, true}, {2, 180.0, 1.8, 11.111, 3, false}};
    o.ended = "time budget (60 s) reached before 4 at once";
    o.notes = {"note one", "note two"};
    o.elapsed = std::chrono::milliseconds(1234);
    EXPECT_EQ(describe_capacity(o),
              "3 slot(s), 1.2346 ms per work unit (sample work 42), slowdown [(1, 1.0), (2, 1.25)]; steps: "
              "1x: 100 ms (1.00x solo, 9.96 tasks/s, 3 rounds); 2x: 180 ms (1.80x solo, 11.11 "
              "tasks/s, 3 rounds) fail; ended: time budget (60 s) reached before 4 at once; note "
              "one; note two; 1234 ms");
    // With no measured time per work unit the text shows "?", and an empty ending or note list
    // leaves its part out instead of printing an empty label.
    StartupTestOutcome bare;
    bare.slots = 1;
    bare.slowdowns.clear();
    EXPECT_EQ(describe_capacity(bare),
              "1 slot(s), ? ms per work unit (sample work 0), slowdown []; steps: ; 0 ms");
}

}  // namespace
}  // namespace quil::protected_area
