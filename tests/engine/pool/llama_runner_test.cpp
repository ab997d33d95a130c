// The llama.cpp runner thread on the real libraries and the generated GGUF chat model: several
// greedy tasks at once give each the answer the direct engine gives it alone, and the runner's
// refusals, cancellations, decode failures and resizes touch only what they concern. Faults that
// llama.cpp will not produce on demand go through a copy of the runtime table whose entry points
// wrap the real ones.
#include "engine/core/runtime_selection.hpp"
#include "engine/pool/llama_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/llama/llama_test_support.hpp"
#include "engine/pool/runner_pool.hpp"

namespace quil::engine {
namespace {

using namespace std::chrono_literals;

// Failures are thrown because gtest's ASSERT macros need a function that returns void; gtest
// reports an exception that leaves a test body on the test's own thread as a failure.
const LlamaRuntime& real_runtime() {
    llama_test::trace_file();
    engine::remember_runtime_selection({llama_test::runtime_dir().string(), {}});
    auto rt = process_llama_runtime().get(llama_test::runtime_dir());
    if (!rt) throw std::runtime_error(rt.error().chain_text());
    return **rt;
}

records::ModelSpec chat_spec() {
    records::ModelSpec spec;
    spec.key = "chat@1";
    spec.dir = llama_test::models_dir();
    spec.task_type = "chat";
    spec.files = {"chat.gguf"};
    return spec;
}

// ---- steering -----------------------------------------------------------------------------------

struct Steering {
    // Taken by the wrappers on the runner's thread and by the tests when they change the steering.
    std::mutex mutex;
    // Signals both ways: a decode announces that it has arrived, and a test announces that decodes
    // may go on.
    std::condition_variable changed;
    bool hold_decodes = false;      // decodes wait while set
    // Counts a decode from its entry until it is past the wait, so it rises briefly even when
    // nothing is held.
    std::uint64_t decodes_waiting = 0;
    std::int32_t fail_code = 0;     // fail a decode that holds a token of seq 0 at `fail_pos`
    llama_pos fail_pos = -1;
    // Starts true and is cleared when the failing batch also holds a token of another sequence.
    bool failed_batch_only_seq0 = true;
    bool refuse_contexts = false;
    std::uint64_t samples = 0;
    std::uint64_t cancel_at_sample = 0;  // set `cancel` at this sample (0: never)
    CancelFlag cancel;
};
// The runtime table takes plain function pointers, which cannot carry captured state, so the
// wrappers reach their settings through this global.
Steering g;

// The hold comes first and the failure check second, so a test can change the failure settings
// while a decode is held. The lock is released before the real decode, which may take long and
// must not block the tests.
std::int32_t steered_decode(llama_context* ctx, llama_batch batch) {
    {
        std::unique_lock lock(g.mutex);
        ++g.decodes_waiting;
        g.changed.notify_all();
        // Waiting gives up the mutex, which lets `hold_decodes` take it and clear the flag.
        g.changed.wait(lock, [] { return !g.hold_decodes; });
        --g.decodes_waiting;
        // The whole batch is scanned before deciding, so `others` is right wherever the matching
        // token stands. On a match the real decode is not called and the code goes back as if
        // llama.cpp had returned it.
        if (g.fail_code != 0) {
            bool hit = false;
            bool others = false;
            for (std::int32_t i = 0; i < batch.n_tokens; ++i) {
                if (batch.seq_id[i][0] == 0 && batch.pos[i] == g.fail_pos) hit = true;
                if (batch.seq_id[i][0] != 0) others = true;
            }
            if (hit) {
                if (others) g.failed_batch_only_seq0 = false;
                return g.fail_code;
            }
        }
    }
    return real_runtime().llama_decode(ctx, batch);
}

// A null context is how llama.cpp reports that it could not create one, so the runner takes its
// ordinary failure path.
llama_context* steered_init(llama_model* model, llama_context_params params) {
    {
        std::lock_guard lock(g.mutex);
        if (g.refuse_contexts) return nullptr;
    }
    return real_runtime().llama_init_from_model(model, params);
}

// The count runs over all tasks together, not per task. The flag is set before the real sampler is
// called, so this sample still yields its token and the runner meets the cancellation afterwards.
llama_token steered_sample(llama_sampler* chain, llama_context* ctx, std::int32_t idx) {
    {
        std::lock_guard lock(g.mutex);
        ++g.samples;
        // Equality makes this fire once. `cancel` must hold a flag whenever `cancel_at_sample` is
        // not 0, since it is dereferenced without a check.
        if (g.cancel_at_sample != 0 && g.samples == g.cancel_at_sample) g.cancel->store(true);
    }
    return real_runtime().llama_sampler_sample(chain, ctx, idx);
}

// A copy of the real table with three entries replaced; the rest still call llama.cpp directly. It
// is static because a runner is given its address, not a copy, and so needs it for as long as it
// runs.
const LlamaRuntime& steered_runtime() {
    static const LlamaRuntime rt = [] {
        LlamaRuntime copy = real_runtime();
        copy.llama_decode = &steered_decode;
        copy.llama_init_from_model = &steered_init;
        copy.llama_sampler_sample = &steered_sample;
        return copy;
    }();
    return rt;
}

// Runs before and after each test of the fixture, so a hold, a planned failure or a sample count
// left by one test cannot steer the next.
void reset_steering() {
    std::lock_guard lock(g.mutex);
    g.hold_decodes = false;
    g.decodes_waiting = 0;
    g.fail_code = 0;
    g.fail_pos = -1;
    g.failed_batch_only_seq0 = true;
    g.refuse_contexts = false;
    g.samples = 0;
    g.cancel_at_sample = 0;
    g.cancel.reset();
}

void hold_decodes(bool on) {
    std::lock_guard lock(g.mutex);
    g.hold_decodes = on;
    g.changed.notify_all();
}

// Call `hold_decodes(true)` first. Without the hold, a decode can come and go before this looks,
// and the wait may then never end. With it, the decode stays counted until the test lets it go.
void wait_for_held_decode() {
    std::unique_lock lock(g.mutex);
    g.changed.wait(lock, [] { return g.decodes_waiting > 0; });
}

// ---- the model, alone and in a runner ------------------------------------------------------------

std::unique_ptr<LlamaEngine> load_engine(const LlamaRuntime& rt) {
    auto engine = load_llama_model_with(rt, llama_test::runtime_dir(), chat_spec(), false, 2);
    if (!engine) throw std::runtime_error(engine.error().chain_text());
    return std::move(*engine);
}

// The model is loaded through the real table, and `rt` is put in only afterwards, so steering
// touches the runner but not the load. Just the address of `rt` is stored, so it must outlive the
// pool.
RunnerPoolHandle start_runner(std::uint32_t tasks, std::uint32_t prefill,
                              const LlamaRuntime& rt = real_runtime()) {
    auto engine = load_engine(real_runtime());
    RunnerSetup setup;
    setup.engine = std::move(*engine).take_parts();
    setup.engine.runtime = &rt;
    // One slot gets the context size of the loaded engine, the same setting the expected answers
    // are made with.
    setup.slot_context_tokens = setup.engine.context_size;
    setup.tasks_at_once = tasks;
    setup.prefill_budget = prefill;
    auto started = start_llama_runner(std::move(setup));
    if (!started) throw std::runtime_error(started.error().chain_text());
    auto pool = std::make_shared<RunnerPool>(std::move(started->sender),
                                             std::move(started->thread), tasks);
    // Ties the pool's `usable` to the runner's context flag, which the failed resize below depends
    // on.
    pool->watch_runner_health(started->has_context);
    return pool;
}

// An empty `usecase` leaves the member out instead of sending an empty string.
json::Value task(const std::string& text, const std::string& usecase = "") {
    json::Object o;
    o.insert("text", json::Value(text));
    if (!usecase.empty()) o.insert("usecase", json::Value(usecase));
    return json::Value(std::move(o));
}

struct Expected {
    std::string text;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

// Expects an output with a string member `text`; anything else would dereference a null or empty
// result.
std::string text_of(const json::Value& output) {
    return *output.get("text")->as_string();
}

// Tests refer to these by index, so new tasks belong at the end: 0 is a short prompt, 2 the long
// text of 40 repeated phrases and 7 its first 600 bytes.
const std::vector<json::Value>& tasks() {
    static const std::vector<json::Value> all = [] {
        std::string long_text;
        for (int i = 0; i < 40; ++i) long_text += "the river bends north past the mill " + std::to_string(i) + " ";
        return std::vector<json::Value>{
            task("Hello there, how are you?"),
            task("Bonjour tout le monde", "translation"),
            task(long_text, "summary"),
            task("Which tool fits: weather or calendar?", "tool_decisions"),
            task("Tell me about rivers."),
            task(std::string("nul\0inside the text", 19)),
            task("Count to five."),
            task(long_text.substr(0, 600)),
        };
    }();
    return all;
}

// What the direct engine answers for task i alone (worked out when first asked).
const Expected& alone(std::size_t i) {
    // The engine and the answers are kept for the whole process, so the model is loaded once for
    // this and each task is worked out once. The lock also covers the run itself. References into
    // a std::map stay valid when entries are added, so the returned one may be kept.
    static std::mutex mutex;
    static std::unique_ptr<LlamaEngine> engine;
    static std::map<std::size_t, Expected> known;
    std::lock_guard lock(mutex);
    if (auto it = known.find(i); it != known.end()) return it->second;
    if (!engine) engine = load_engine(real_runtime());
    auto ran = engine->run_with_usage(parse_text_input(tasks()[i]), nullptr);
    if (!ran) throw std::runtime_error(ran.error().message);
    return known[i] = Expected{text_of(ran->output), *ran->input_tokens, *ran->output_tokens};
}

// Sends n requests from n threads, so they can overlap, and returns the answers in request order.
// More requests than tasks wrap round to the first task, and a request beyond the end of `flags`
// has no cancel flag.
std::vector<EngineResult<PoolAnswer>> run_at_once(RunnerPool& pool, std::size_t n,
                                                  std::vector<CancelFlag> flags = {}) {
    // The vector has its full size before any thread starts: each thread writes its own element
    // and nothing is reallocated under the others.
    std::vector<EngineResult<PoolAnswer>> results(n, tl::unexpected(EngineError{"not run"}));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            const CancelFlag flag = i < flags.size() ? flags[i] : nullptr;
            results[i] = request_runner(pool, tasks()[i % tasks().size()], flag);
        });
    }
    // The threads use this function's locals by reference, so all of them are joined before the
    // results are returned.
    for (auto& t : threads) t.join();
    return results;
}

class LlamaRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        real_runtime();
        reset_steering();
    }
    void TearDown() override { reset_steering(); }
};

TEST_F(LlamaRunnerTest, TasksAtOnceAnswerExactlyAsTheDirectEngineAlone) {
    // A small prefill budget makes the long prompts arrive in chunks beside generating tasks.
    for (const std::uint32_t n : {1U, 2U, 4U, 8U}) {
        SCOPED_TRACE("tasks at once: " + std::to_string(n));
        // With n = 1 the runner is compared without any neighbours first; the larger counts then
        // show whether sharing batches changes an answer.
        auto pool = start_runner(n, 64);
        const auto results = run_at_once(*pool, n);
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE("task " + std::to_string(i));
            ASSERT_TRUE(results[i]) << results[i].error().message;
            EXPECT_EQ(text_of(results[i]->output), alone(i).text);
            EXPECT_EQ(results[i]->input_tokens, alone(i).input_tokens);
            EXPECT_EQ(results[i]->output_tokens, alone(i).output_tokens);
        }
    }
}

// Eight requests meet two slots, so at least six cannot start at once and have to wait for a slot
// to come free.
TEST_F(LlamaRunnerTest, MoreTasksThanSlotsQueueAndStillAnswerAlike) {
    auto pool = start_runner(2, 512);
    const auto results = run_at_once(*pool, 8);
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().message;
        EXPECT_EQ(text_of(results[i]->output), alone(i).text) << i;
    }
}

TEST_F(LlamaRunnerTest, CancellingOneTaskMidwayLeavesTheOthersAnswersUnchanged) {
    auto pool = start_runner(4, 512, steered_runtime());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(g.mutex);
        // The flag is handed to the steering before any request starts, so it is in place when the
        // sample count reaches 6. Those 6 samples are spread over whichever tasks are generating.
        g.cancel = flag;
        g.cancel_at_sample = 6;  // a few tokens into the generations
    }
    const auto results = run_at_once(*pool, 4, {nullptr, flag, nullptr, nullptr});
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error().message, "cancelled");
    EXPECT_EQ(results[1].error().kind, EngineErrorKind::Cancelled);
    // Token counts are compared as well as text, so an answer that merely reads the same but ended
    // elsewhere still fails.
    for (const std::size_t i : {0U, 2U, 3U}) {
        ASSERT_TRUE(results[i]) << results[i].error().message;
        EXPECT_EQ(text_of(results[i]->output), alone(i).text) << i;
        EXPECT_EQ(results[i]->output_tokens, alone(i).output_tokens) << i;
    }
}

TEST_F(LlamaRunnerTest, ACancelledQueuedTaskIsAnsweredWithoutDecoding) {
    auto pool = start_runner(1, 512, steered_runtime());
    hold_decodes(true);
    std::thread first([&] { (void)request_runner(*pool, tasks()[0], nullptr); });
    wait_for_held_decode();
    // Set from the start, so the task is cancelled already when the runner first looks at it.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    // Queued behind the held decode before it returns.
    auto queued = send_locked_request(*pool->sender(), "Bonjour", "translation", flag);
    ASSERT_TRUE(queued);
    // Must come before the wait below: the single runner thread is stuck in the held decode and
    // cannot answer anything until then.
    hold_decodes(false);
    auto answer = queued->wait();
    first.join();
    // Two layers: the outer says that a reply arrived at all, the inner is the engine's result,
    // here the cancellation.
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message, "cancelled");
    EXPECT_EQ(answer->error().kind, EngineErrorKind::Cancelled);
}

TEST_F(LlamaRunnerTest, ADecodeFailureEndsOnlyTheTasksOfThatBatch) {
    // Task A (slot 0) prefills in chunks of 16; task B waits with no share of the budget, so the
    // failing batch holds A's tokens alone.
    auto pool = start_runner(2, 16, steered_runtime());
    {
        std::lock_guard lock(g.mutex);
        g.fail_code = 1;
        // Positions count from 0, so A's first chunk covers 0 to 15 and succeeds. The second
        // begins at 16 and is the one that fails.
        g.fail_pos = 16;
    }
    hold_decodes(true);
    EngineResult<PoolAnswer> a = tl::unexpected(EngineError{});
    std::thread ta([&] { a = request_runner(*pool, tasks()[2], nullptr); });
    wait_for_held_decode();
    // B is queued before the held decode returns.
    const TextInput b_input = parse_text_input(tasks()[7]);
    auto b_reply = send_locked_request(*pool->sender(), b_input.text, b_input.usecase, nullptr);
    ASSERT_TRUE(b_reply);
    hold_decodes(false);
    ta.join();
    auto b_answer = b_reply->wait();
    ASSERT_TRUE(b_answer);
    const EngineResult<PoolAnswer>& b = *b_answer;
    ASSERT_FALSE(a);
    // The code returned by the steered decode appears in the message, and 1 is reported as out of
    // memory.
    EXPECT_EQ(a.error().message, "llama_decode failed (1)");
    EXPECT_EQ(a.error().kind, EngineErrorKind::OutOfMemory);
    // B uses the same runner after the failure and must still get its full answer, so the failed
    // batch may not harm the other slot or end the thread.
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(text_of(b->output), alone(7).text);
    // Confirms the set-up itself: had the failing batch held a token of another slot, B's survival
    // would show something else.
    EXPECT_TRUE(g.failed_batch_only_seq0);
}

TEST_F(LlamaRunnerTest, PromptsBeyondOneSlotsContextAreRefusedAlone) {
    auto pool = start_runner(2, 512);
    std::string huge(20000, 'a');
    // Puts a space at every fifth position from 0, giving 4000 groups of four letters rather than
    // one endless word.
    for (std::size_t i = 0; i < huge.size(); i += 5) huge[i] = ' ';
    EngineResult<PoolAnswer> big = tl::unexpected(EngineError{});
    std::thread t([&] { big = request_runner(*pool, task(huge), nullptr); });
    // Sent while the oversized request is in flight on another thread, so a refusal must not hold
    // up or damage a normal task. Which of the two arrives first is left open.
    auto fine = request_runner(*pool, tasks()[0], nullptr);
    t.join();
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "prompt does not fit the context");
    EXPECT_EQ(big.error().kind, EngineErrorKind::InputTooLarge);
    ASSERT_TRUE(fine);
    EXPECT_EQ(text_of(fine->output), alone(0).text);
}

TEST_F(LlamaRunnerTest, ResizeLimitsTheCountAndIsRefusedWhileTasksRun) {
    auto pool = start_runner(2, 512, steered_runtime());
    // 0 is raised to 1 and 33 lowered to 32; the repeated 3 shows that asking for the count
    // already in effect succeeds too.
    for (const auto& [asked, got] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 1}, {33, 32}, {3, 3}, {3, 3}}) {
        auto resized = resize_runner(*pool, asked);
        ASSERT_TRUE(resized) << resized.error().chain_text();
        EXPECT_EQ(*resized, got) << asked;
        EXPECT_EQ(pool->slots(), got);
    }
    hold_decodes(true);
    std::thread running([&] { (void)request_runner(*pool, tasks()[0], nullptr); });
    wait_for_held_decode();
    // The order waits behind the held decode.
    auto [reply, receiver] = one_shot_channel<ResizeAnswer>();
    // The order is sent by hand because `resize_runner` returns the outcome and would keep this
    // thread from ending the hold. A send that worked yields a false value, hence ASSERT_FALSE.
    ASSERT_FALSE(pool->sender()->send(RunnerMessage(ResizeRequest{2, std::move(reply)})));
    hold_decodes(false);
    auto refused = receiver.wait();
    running.join();
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error(), "tasks are running");
    // The refused order for 2 changes nothing: the count is still the 3 of the last successful
    // resize.
    EXPECT_EQ(pool->slots(), 3u);
    // Three tasks at once still answer alike after the resizes.
    const auto results = run_at_once(*pool, 3);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().message;
        EXPECT_EQ(text_of(results[i]->output), alone(i).text);
    }
}

TEST_F(LlamaRunnerTest, AResizeWhoseContextsCannotBeMadeLeavesARunnerThatHeals) {
    auto pool = start_runner(2, 512, steered_runtime());
    {
        std::lock_guard lock(g.mutex);
        g.refuse_contexts = true;
    }
    // The resize gives up the old context before it has a new one, so a refusal leaves the runner
    // with none and the pool is no longer usable.
    auto resized = resize_runner(*pool, 4);
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error().chain_text(), "llama.cpp could not create the context again");
    EXPECT_FALSE(pool->usable());
    // The runner's thread is still alive and answers with an error while contexts are refused,
    // instead of leaving the caller waiting.
    auto refused = request_runner(*pool, tasks()[0], nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the model has no context");
    EXPECT_EQ(refused.error().kind, EngineErrorKind::InferenceFailed);
    {
        std::lock_guard lock(g.mutex);
        g.refuse_contexts = false;
    }
    // No explicit repair is needed: this request makes the runner try for a context again. The
    // count afterwards is 2, the one from before the failed resize to 4.
    auto healed = request_runner(*pool, tasks()[0], nullptr);
    ASSERT_TRUE(healed) << healed.error().message;
    EXPECT_EQ(text_of(healed->output), alone(0).text);
    EXPECT_TRUE(pool->usable());
    EXPECT_EQ(pool->slots(), 2u);
}

TEST_F(LlamaRunnerTest, ARunnerThatHasEndedAnswersThatItsSchedulerStopped) {
    auto [sender, receiver] = runner_channel();
    {
        // Moved into an inner scope so that the receiving end is destroyed here, before the pool
        // sends its first message.
        auto gone = std::move(receiver);
    }
    // The default SizedThread stands for no runner thread at all, so the closed channel alone must
    // produce the error.
    RunnerPool pool(std::move(sender), SizedThread(), 1);
    auto answer = request_runner(pool, tasks()[0], nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "the model's scheduler has stopped");
    EXPECT_EQ(answer.error().kind, EngineErrorKind::InferenceFailed);
    auto resized = resize_runner(pool, 2);
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error().chain_text(), "the model's scheduler has stopped");
}

TEST_F(LlamaRunnerTest, ARequestDroppedUnansweredEndsTheWaitWithTheSameText) {
    auto [sender, receiver] = runner_channel();
    // Unlike the test above, the send succeeds here. The message, and the reply end inside it, is
    // destroyed when the lambda returns, and that must wake the waiting caller.
    std::thread dropper([rx = std::move(receiver)]() mutable {
        auto message = rx.recv();  // taken, then dropped without an answer
    });
    RunnerPool pool(sender, SizedThread(), 1);
    auto answer = request_runner(pool, tasks()[0], nullptr);
    dropper.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "the model's scheduler has stopped");
}

TEST_F(LlamaRunnerTest, QueueingTimeIsPartOfTheRunnersDuration) {
    auto pool = start_runner(1, 512, steered_runtime());
    hold_decodes(true);
    EngineResult<PoolAnswer> first = tl::unexpected(EngineError{});
    std::thread t([&] { first = request_runner(*pool, tasks()[0], nullptr); });
    wait_for_held_decode();
    // The request has been sent and its decode is held, so this whole sleep lies within the task's
    // time. Just a lower bound is checked, because a busy machine may add any amount on top.
    std::this_thread::sleep_for(200ms);
    hold_decodes(false);
    t.join();
    ASSERT_TRUE(first);
    EXPECT_GE(first->duration, 200ms);
}

}  // namespace
}  // namespace quil::engine
