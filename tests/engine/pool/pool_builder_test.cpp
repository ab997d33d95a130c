// Building runner pools: separate runners over the generated ONNX bundles and over stand-in
// engines, the sample timing, the engine-list form's waits, one-slot pools, and the shared
// llama.cpp context over the generated GGUF model with a stand-in GPU device (this machine has
// none): memory estimates, context halving and the budget retry, the fit through the runner.
#include "engine/pool/pool_builder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/host/engine_host.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/onnx/bundle.hpp"
#include "engine/pool/llama_runner.hpp"
#include "engine/pool/pool_trials.hpp"
#include "fakes/fake_clock.hpp"
#include "onnx_fixture.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::engine {
namespace {

using namespace std::chrono_literals;
using onnx::testing::bundles;
using onnx::testing::spec_for;

// ---- stand-in engines ------------------------------------------------------------------------

// Holds the runs that reach it until the test lets them go, counting them as they arrive.
class Hold {
  public:
    // The arrival is counted and announced before the run blocks, so await_arrivals(2) returns
    // once two runs are parked here. The open flag is never set back, so a run that comes after
    // open() is still counted but passes straight through.
    void wait() {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_open; });
    }
    void open() {
        {
            // The flag changes under the mutex so that a run cannot find it false, miss the
            // notification and then sleep for good.
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    void await_arrivals(int n) {
        std::unique_lock lock(m_mutex);
        // There is no time limit here: if fewer than n runs ever arrive, the test hangs. Runs
        // already let go still count, because the number only grows.
        m_cv.wait(lock, [&] { return m_arrived >= n; });
    }
    [[nodiscard]] int arrived() {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_arrived = 0;
    bool m_open = false;
};

// Opens the hold when it goes, so that a test that stops early does not leave runs held.
struct OpenAtEnd {
    std::shared_ptr<Hold> hold;
    // Declare this guard after the threads or futures whose runs it frees. Locals are destroyed in
    // reverse order, so the hold opens before a jthread's destructor joins or an async future's
    // destructor blocks on a run that is still held.
    ~OpenAtEnd() { hold->open(); }
};

// Waits until the pool has a task waiting for an engine (a minute at most).
bool await_waiting_task(const RunnerPool& pool) {
    for (int i = 0; i < 60000 && pool.tasks_waiting() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    // The loop ends on any number above zero, but only exactly one waiting task is a success; a
    // timeout reads 0 and gives false.
    return pool.tasks_waiting() == 1;
}

// Answers {"n": id} after `busy` (or once `hold` lets it go), advancing `clock` by `step` when
// given.
class StubEngine final : public Engine {
  public:
    StubEngine(int id, std::chrono::milliseconds busy, std::uint64_t threads = 1)
        : m_id(id), m_busy(busy), m_threads(threads) {}
    StubEngine(int id, std::shared_ptr<Hold> hold) : m_id(id), m_busy(0), m_threads(1), m_hold(std::move(hold)) {}
    // The plain form skips the failure, the clock, the hold and the pause; only run_with_usage
    // acts them out.
    EngineResult<json::Value> run(const TextInput&) override { return answer(); }
    EngineResult<EngineOutput> run_with_usage(const TextInput&, const CancelFlag&) override {
        // A failing run leaves before anything is counted: calls, running and the clock stay as
        // they were, and it never reaches the hold.
        if (fail) return tl::unexpected(EngineError{"too long", EngineErrorKind::InputTooLarge});
        // Each call takes the next step, and the last one repeats once the list is used up: with
        // {90, 10, 50, 300} a fifth call would again add 300 ms. The list must hold at least one
        // step, or at() throws.
        if (clock != nullptr) clock->advance(steps.at(std::min(calls, steps.size() - 1)));
        ++calls;
        // Counted before the hold, so runs parked there are in progress and show up in
        // most_running.
        const int now = ++running;
        // Raises the shared maximum without a lock. A failed exchange reloads `seen` with the
        // value another thread has just stored, and the loop stops as soon as that is at least
        // `now`; the body has nothing left to do.
        for (int seen = most_running.load(); now > seen && !most_running.compare_exchange_weak(seen, now);) {
        }
        if (m_hold) m_hold->wait();
        if (m_busy.count() > 0) std::this_thread::sleep_for(m_busy);
        --running;
        return EngineOutput{answer(), 3, 7};
    }
    [[nodiscard]] std::uint64_t threads() const { return m_threads; }

    // Runs in progress across every stub, and the most seen at once.
    static inline std::atomic<int> running{0};
    // Shared by every stub in the process, so a test that reads it must first set it back to 0.
    static inline std::atomic<int> most_running{0};

    bool fail = false;
    // Not owned: the clock must outlive the runs. Left null, the stub moves no clock.
    quil::testing::FakeClock* clock = nullptr;
    std::vector<std::chrono::milliseconds> steps{0ms};
    // A plain counter, unlike the two atomics above: one stub must not be run by two threads at
    // once, while different stubs may be.
    std::size_t calls = 0;

  private:
    // The id in the answer tells a test which engine served the task.
    json::Value answer() const {
        json::Object o;
        o.insert("n", json::Value::from_i64(m_id));
        return json::Value(std::move(o));
    }
    int m_id;
    std::chrono::milliseconds m_busy;
    std::uint64_t m_threads;
    std::shared_ptr<Hold> m_hold;
};

ModelRecord onnx_record(records::Accelerator accelerator = records::Accelerator::cpu()) {
    ModelRecord r;
    r.spec = spec_for(bundles() / "seqcls", "iab_classify");
    r.accelerator = accelerator;
    // Derived from the accelerator, so the two cannot disagree: every kind other than Cpu counts
    // as a GPU record.
    r.gpu = accelerator.kind != records::Accelerator::Kind::Cpu;
    r.kind = EngineKind::SequenceClassification;
    return r;
}

json::Value sample_json(const std::string& text, const std::string& usecase = "") {
    json::Object o;
    o.insert("text", json::Value(text));
    // An empty use case leaves the key out altogether instead of sending an empty string.
    if (!usecase.empty()) o.insert("usecase", json::Value(usecase));
    return json::Value(std::move(o));
}

FitSettings quick_fit() {
    FitSettings s;
    s.min_samples = 1;
    s.max_samples = 3;
    s.sample_budget = 0.02s;
    s.warm_up = 0.01s;
    return s;
}

// ---- sample timing and the separate-runner trial ---------------------------------------------

TEST(TimeRuns, StopsByTheBudgetOrTheRunCountAndTakesTheUpperMedian) {
    struct Case {
        std::vector<std::chrono::milliseconds> steps;
        std::uint64_t runs;
        double median;
    };
    // The 50 ms row ends after 6 runs, at 300 ms of fake time. The 5 ms row has used only 125 ms
    // after 25 runs, so there the run count ends it. The 2000 ms row is far past the budget after
    // one run and still makes 3. In the last row the sorted times are 10, 50, 90, 300, and index 4
    // / 2 = 2 gives 90.
    for (const auto& c : std::vector<Case>{{{50ms}, 6, 50.0},
                                           {{5ms}, 25, 5.0},
                                           {{2000ms}, 3, 2000.0},
                                           // An even count takes the upper middle value.
                                           {{90ms, 10ms, 50ms, 300ms}, 4, 90.0}}) {
        // Only the stub moves this clock, so each run lasts exactly its step and the medians can
        // be compared exactly, with no real waiting.
        quil::testing::FakeClock clock;
        StubEngine engine(0, 0ms);
        engine.clock = &clock;
        engine.steps = c.steps;
        auto timed = time_runs(engine, TextInput{}, clock);
        ASSERT_TRUE(timed);
        EXPECT_EQ(timed->runs, c.runs);
        EXPECT_DOUBLE_EQ(timed->median_ms, c.median);
        EXPECT_EQ(timed->generated_tokens, 7u);
    }
    StubEngine failing(0, 0ms);
    failing.fail = true;
    auto timed = time_runs(failing, TextInput{}, trace_clock());
    ASSERT_FALSE(timed);
    EXPECT_EQ(engine_error_text(timed.error()), "InputTooLarge: too long");
}

struct Loads {
    std::vector<std::uint64_t> threads;
    bool fail_next = false;
};

// The engine already loaded has id 0 and `cap` threads, while `threads` is the share to be divided
// among runners; the tests set the two apart or equal to decide whether that engine can serve as a
// runner. The load function keeps a reference to `loads`, which must outlive the trial.
SeparateTrial stub_trial(Loads& loads, std::uint64_t threads, std::uint64_t cap,
                         records::Accelerator accelerator = records::Accelerator::cpu()) {
    SeparateTrial t;
    t.record.accelerator = accelerator;
    t.record.kind = EngineKind::SequenceClassification;
    t.loaded = std::make_unique<StubEngine>(0, 0ms, cap);
    t.cap = cap;
    t.threads = threads;
    t.load = [&loads](const ModelRecord&, std::uint64_t n) -> Result<EngineBox> {
        // The flag is not cleared here, so every later load fails too, and a failed load is not
        // recorded in `threads`.
        if (loads.fail_next) return fail(error_from_static("cannot open the bundle"));
        loads.threads.push_back(n);
        // The size is read after the push, so loaded runners are numbered from 1 and never share
        // id 0 with the first engine.
        return EngineBox(std::make_unique<StubEngine>(static_cast<int>(loads.threads.size()), 0ms, n));
    };
    return t;
}

TEST(SeparateTrial, BuildsRunnersWithTheirShareOfThreads) {
    Loads loads;
    auto t = stub_trial(loads, 10, 8);
    ASSERT_TRUE(build_runners(t, 4));
    // 10 threads over 4 runners is 2 each, rounded down; the 2 left over go to nobody.
    EXPECT_EQ(loads.threads, (std::vector<std::uint64_t>{2, 2, 2, 2}));
    EXPECT_TRUE(t.loaded);  // not taken: its 8 threads are not a runner's share

    Loads reuse;
    // Share and cap are both 10, so one runner's share, 10 / 1, equals what the loaded engine was
    // made with: it is moved in as the runner and nothing is loaded.
    auto u = stub_trial(reuse, 10, 10);
    Engine* first = u.loaded.get();
    ASSERT_TRUE(build_runners(u, 1));
    EXPECT_TRUE(reuse.threads.empty());
    EXPECT_EQ(u.runners.front().get(), first);

    // Every task needs at least one thread, and 10 / 12 rounds down to none, so the build is
    // refused before any load.
    auto refused = build_runners(u, 12);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "12 tasks need 12 threads; the CPU share is 10");

    // A failed load puts the loaded engine back and keeps nothing else.
    reuse.fail_next = true;
    // Two runners would get 10 / 2 = 5 threads each, so the 10-thread engine does not fit and a
    // load is tried. That engine had been serving as the single runner and must be back in
    // `loaded` afterwards.
    ASSERT_TRUE(build_runners(u, 2).has_value() == false);
    EXPECT_EQ(u.loaded.get(), first);
    EXPECT_TRUE(u.runners.empty());
}

TEST(SeparateTrial, RunsAtOnceAndReportsTheFirstFailureInRunnerOrder) {
    Loads loads;
    auto t = stub_trial(loads, 4, 4);
    // This builds the runners itself: 4 / 2 = 2 threads each, so neither is the loaded 4-thread
    // engine.
    auto ran = run_runners_at_once(t, 2);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->size(), 2u);
    // The second call for 2 must keep the runners already built, or this flag would be lost with
    // the old one. The cast holds because the trial's load function makes nothing but StubEngines.
    static_cast<StubEngine*>(t.runners[1].get())->fail = true;
    auto failed = run_runners_at_once(t, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "InputTooLarge: too long");
}

TEST(BusyTime, SharedContextAndGpuRunsCountAsEngineWork) {
    Loads loads;
    auto t = stub_trial(loads, 4, 4, records::Accelerator::coreml());
    // Its 4 threads match the share of a single runner, so this very engine is the one run, with 5
    // ms of work to record.
    t.loaded = std::make_unique<StubEngine>(0, 5ms, 4);
    t.record.gpu = true;
    // The record of busy stretches is shared by the whole process and other tests may have added
    // to it, so the test compares with the count before the run.
    const auto before = busy_intervals().snapshot().size();
    ASSERT_TRUE(run_runners_at_once(t, 1));
    EXPECT_EQ(busy_intervals().active(), 0u);
    EXPECT_EQ(busy_intervals().snapshot().size(), before + 1);
    // On the CPU the same run is not counted.
    t.record.gpu = false;
    ASSERT_TRUE(run_runners_at_once(t, 1));
    EXPECT_EQ(busy_intervals().snapshot().size(), before + 1);
}

// ---- the shared-context trial's waits --------------------------------------------------------

// What a stand-in runner does with the second of two copies; the first it answers after 500 ms.
enum class SecondCopy { NeverAnswered, Dropped, Failed };

TEST(SharedTrial, EachCopyIsAwaitedItsOwnLimitAndAFailureCancelsTheOthers) {
    struct Case {
        const char* name;
        SecondCopy second;
        std::string error;
        std::chrono::milliseconds at_least;
    };
    for (const auto& c : std::vector<Case>{
             // 500 ms for the first answer, then the whole limit again for the second.
             {"never answered", SecondCopy::NeverAnswered, "no answer within 1 s", 1500ms},
             {"dropped", SecondCopy::Dropped, "Adapter: the model's scheduler has stopped", 500ms},
             {"failed", SecondCopy::Failed, "InputTooLarge: too long", 500ms}}) {
        SCOPED_TRACE(c.name);
        auto channel = runner_channel();
        // Written by the runner thread and read only after the join, so it needs no lock.
        CancelFlag flag_seen;
        // Lives outside the thread so that the unanswered request outlasts it. Were it destroyed
        // when the thread ends, its reply would go too, and the case would turn into the dropped
        // one.
        std::optional<RunnerMessage> kept_open;
        std::thread runner([&, rx = std::move(channel.second)]() mutable {
            auto first = rx.recv();
            auto second = rx.recv();
            if (!first || !second) return;
            auto& one = std::get<RunnerRequest>(*first);
            flag_seen = one.cancel;
            std::this_thread::sleep_for(500ms);
            (void)one.reply.send(PoolAnswer{json::Value(), 20ms, 3, 7});
            // In the dropped case neither branch below applies: `second` goes out of scope with
            // its reply unsent, and the waiting side takes that for a stopped scheduler.
            auto& two = std::get<RunnerRequest>(*second);
            if (c.second == SecondCopy::Failed)
                (void)two.reply.send(
                    tl::unexpected(EngineError{"too long", EngineErrorKind::InputTooLarge}));
            // This moves the message that `two` refers into, so `two` must not be used after it.
            if (c.second == SecondCopy::NeverAnswered) kept_open = std::move(second);
        });
        // The last value is the limit for one answer, short enough to let it really run out in the
        // first case.
        SharedTrial trial{std::move(channel.first), TextInput{}, true, 2, 2, std::nullopt, 1s};
        trial.sample.text = "sample";
        const auto start = std::chrono::steady_clock::now();
        auto ran = run_shared_context_at_once(trial, 2);
        const auto took = std::chrono::steady_clock::now() - start;
        // Joined before any assertion: an ASSERT that returned with the thread still joinable
        // would end the whole process.
        runner.join();
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), c.error);
        // Only a lower bound is checked, so a slow machine cannot fail it. One limit spanning both
        // copies would end the first case near 1000 ms, short of the 1500 ms required.
        EXPECT_GE(took, c.at_least);
        // The copies the runner still holds are called off, and the busy stretch is closed.
        ASSERT_TRUE(flag_seen);
        EXPECT_TRUE(flag_seen->load());
        EXPECT_EQ(busy_intervals().active(), 0u);
    }
}

// ---- the engine-list form ----------------------------------------------------------------

TEST(EngineList, LendsIdleEnginesAndWaitsForOneToComeBack) {
    auto hold = std::make_shared<Hold>();
    std::vector<EngineBox> engines;
    engines.push_back(std::make_unique<StubEngine>(1, hold));
    engines.push_back(std::make_unique<StubEngine>(2, hold));
    RunnerPool pool(std::move(engines));
    EXPECT_FALSE(pool.is_runner_form());
    EXPECT_EQ(pool.slots(), 2u);
    // Every entry starts as an error, so a task that never stores its answer fails the checks
    // below. The vector has its full size from the start, and each thread writes only its own
    // entry.
    std::vector<EngineResult<PoolAnswer>> results(3, tl::unexpected(EngineError{}));
    std::chrono::steady_clock::time_point third_done;
    StubEngine::most_running = 0;
    std::vector<std::jthread> threads;
    const OpenAtEnd open_at_end{hold};
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] { results[i] = request_runner(pool, sample_json("x"), nullptr); });
    // Both engines must be taken before the third task starts, or it could get one of them and
    // never wait.
    hold->await_arrivals(2);
    // Both engines are lent out: the third waits for one to come back.
    threads.emplace_back([&] {
        results[2] = request_runner(pool, sample_json("x"), nullptr);
        third_done = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(await_waiting_task(pool));
    EXPECT_EQ(hold->arrived(), 2);
    // The third's wait lasts past this pause; its run starts after the release below, and only
    // the run is its duration.
    std::this_thread::sleep_for(50ms);
    // Taken before the release, so the third run lies wholly between this moment and third_done. A
    // duration that included the wait would be longer than that span by at least the 50 ms pause.
    const auto released = std::chrono::steady_clock::now();
    hold->open();
    // The results are read below, so the threads are joined here and not left to the end of the
    // scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(StubEngine::most_running.load(), 2);  // the first two ran together
    EXPECT_EQ(pool.tasks_waiting(), 0u);
    for (const auto& r : results) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->output_tokens, 7u);
    }
    EXPECT_LE(results[2]->duration, third_done - released);
}

TEST(EngineList, ACancelledTaskWaitingForAnEngineIsAnsweredPromptly) {
    auto hold = std::make_shared<Hold>();
    std::vector<EngineBox> engines;
    engines.push_back(std::make_unique<StubEngine>(1, hold));
    RunnerPool pool(std::move(engines));
    std::jthread busy([&] { (void)request_runner(pool, sample_json("x"), nullptr); });
    // The only engine must be held by the first task before the second one asks for it.
    hold->await_arrivals(1);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto waiting = std::async(std::launch::async,
                              [&] { return request_runner(pool, sample_json("x"), flag); });
    const OpenAtEnd open_at_end{hold};
    ASSERT_TRUE(await_waiting_task(pool));
    flag->store(true);
    // Seen at the next look, while the busy engine has not come back (the hold keeps it).
    ASSERT_EQ(waiting.wait_for(quil::testing::k_hang_deadline), std::future_status::ready)
        << "the cancelled task still waits for the engine";
    // Still 1: the cancelled task was answered without reaching an engine.
    EXPECT_EQ(hold->arrived(), 1);
    const auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "cancelled");
    EXPECT_EQ(result.error().kind, EngineErrorKind::Cancelled);
    EXPECT_EQ(pool.tasks_waiting(), 0u);
}

TEST(EngineList, DropKeepsTheFirstWhenAsked) {
    EngineList list;
    // The first engine goes to the front, followed by the rest. The rest come from a lambda called
    // on the spot because a vector of owning pointers cannot be filled from a braced list, which
    // would copy them.
    list.engines = collect_engines(std::make_unique<StubEngine>(1, 0ms),
                                   [] {
                                       std::vector<EngineBox> v;
                                       v.push_back(std::make_unique<StubEngine>(2, 0ms));
                                       return v;
                                   }());
    Engine* first = list.engines.front().get();
    drop_engine_list(list, true);
    EXPECT_TRUE(list.engines.empty());
    EXPECT_EQ(list.kept.get(), first);
    list.engines.push_back(std::make_unique<StubEngine>(3, 0ms));
    // Without the wish to keep one, the new engine is dropped, and the one kept earlier stays in
    // place.
    drop_engine_list(list, false);
    EXPECT_TRUE(list.engines.empty());
    EXPECT_EQ(list.kept.get(), first);
}

// ---- separate runners ---------------------------------------------------------------------

PoolEnvironment stub_environment(Loads& loads) {
    PoolEnvironment env;
    env.fit_timing = quick_fit();
    env.load_runner = [&loads](const ModelRecord&, std::uint64_t n) -> Result<EngineBox> {
        loads.threads.push_back(n);
        // The 2 ms of work give the fit something to measure. As in stub_trial, `loads` must
        // outlive the environment.
        return EngineBox(std::make_unique<StubEngine>(static_cast<int>(loads.threads.size()), 2ms, n));
    };
    return env;
}

TEST(SeparateRunners, TheFirstLimitFollowsTheAcceleratorAndTheSetting) {
    struct Case {
        records::Accelerator accelerator;
        std::optional<std::uint64_t> most;
        std::string first_line;
        std::optional<std::uint64_t> max_parallel = std::nullopt;  // the registry's cap
    };
    // The limit is the smallest value that applies. With 10 threads to share, a setting of 100 is
    // cut to 10; a setting of 8 becomes 3 under a registry cap of 3 and stays 8 under a cap of 0,
    // which sets no limit; a setting of 0 still allows 1. With no setting, coreml starts from 4
    // and the CPU from the whole share.
    for (const auto& c : std::vector<Case>{
             {records::Accelerator::coreml(), std::nullopt,
              "sequence_classification on coreml: 10 thread(s) to share, at most 4 at once"},
             {records::Accelerator::cpu(), std::nullopt,
              "sequence_classification on cpu: 10 thread(s) to share, at most 10 at once"},
             {records::Accelerator::cpu(), 0,
              "sequence_classification on cpu: 10 thread(s) to share, at most 1 at once"},
             {records::Accelerator::cpu(), 100,
              "sequence_classification on cpu: 10 thread(s) to share, at most 10 at once"},
             {records::Accelerator::cpu(), 8,
              "sequence_classification on cpu: 10 thread(s) to share, at most 3 at once", 3},
             {records::Accelerator::cpu(), 8,
              "sequence_classification on cpu: 10 thread(s) to share, at most 8 at once", 0}}) {
        Loads loads;
        PoolSizing sizing;
        sizing.most_at_once = c.most;
        sizing.max_parallel_tasks = c.max_parallel;
        sizing.threads_to_share = 10;
        ModelRecord record = onnx_record(c.accelerator);
        auto built = build_runner_pool(std::make_unique<StubEngine>(0, 2ms, 10), record,
                                       sample_json("some words"), sizing, 10,
                                       trace_clock().steady_now(), stub_environment(loads));
        ASSERT_TRUE(built) << built.error().error.chain_text();
        ASSERT_FALSE(built->outcome.notes.empty());
        EXPECT_EQ(built->outcome.notes.front(), c.first_line);
        EXPECT_EQ(built->outcome.slots, built->pool->slots());
        EXPECT_EQ(built->outcome.slowdowns.front().tasks, 1u);
        EXPECT_DOUBLE_EQ(built->outcome.slowdowns.front().slowdown, 1.0);
        // How many runners the fit settles on depends on real timing, so the last note is checked
        // against the result: 3 slots, for instance, must give 10 / 3 = 3 threads per task.
        const std::uint64_t n = built->outcome.slots;
        EXPECT_EQ(built->outcome.notes.back(),
                  std::to_string(std::min<std::uint64_t>(10 / n, 10)) + " thread(s) per task");
    }
}

TEST(SeparateRunners, AFailingSampleKeepsThePoolWithFailedFigures) {
    auto engine = std::make_unique<StubEngine>(0, 0ms, 4);
    engine->fail = true;
    Loads loads;
    PoolSizing sizing;
    sizing.threads_to_share = 4;
    auto built = build_runner_pool(std::move(engine), onnx_record(), sample_json("x"), sizing, 4,
                                   trace_clock().steady_now(), stub_environment(loads));
    // A sample that fails does not fail the build: the pool comes back with one slot and no time
    // per unit of work.
    ASSERT_TRUE(built);
    EXPECT_EQ(built->outcome.ended, "the sample failed: InputTooLarge: too long");
    EXPECT_FALSE(built->outcome.ms_per_work);
    EXPECT_EQ(built->pool->slots(), 1u);
}

// The fit settles on fewer runners than it built last, and those can no longer be loaded: the
// engine loaded first serves alone, as one slot.
TEST(SeparateRunners, RunnersThatCannotBeBuiltAgainLeaveTheLoadedEngineAlone) {
    // The runner timed alone, two for 2 at once whose runs fail, then no more loads.
    int loaded = 0;
    PoolEnvironment env;
    env.fit_timing = quick_fit();
    env.load_runner = [&loaded](const ModelRecord&, std::uint64_t threads) -> Result<EngineBox> {
        // Attempts are counted, refused ones included. The first load works, the second and third
        // give runners whose runs fail, and the fourth is turned down, which makes the 4 checked
        // below.
        if (++loaded > 3) return fail(error_from_static("cannot open the bundle"));
        auto runner = std::make_unique<StubEngine>(loaded, 0ms, threads);
        runner->fail = loaded > 1;
        return EngineBox(std::move(runner));
    };
    PoolSizing sizing;
    sizing.threads_to_share = 2;
    // A cap above the share: the loaded engine, made with the cap's threads, is no runner's.
    auto built = build_runner_pool(std::make_unique<StubEngine>(0, 0ms, 4), onnx_record(),
                                   sample_json("x"), sizing, 4, trace_clock().steady_now(), env);
    ASSERT_TRUE(built) << built.error().error.chain_text();
    const auto& out = built->outcome;
    EXPECT_EQ(loaded, 4);
    ASSERT_EQ(out.notes.size(), 3u);
    EXPECT_EQ(out.notes[1], "1 runners could not be built again (cannot open the bundle); one slot");
    EXPECT_EQ(out.slots, 1u);
    EXPECT_EQ(built->pool->slots(), 1u);
    // The figure comes from the runner timed alone, which succeeded, and it outlives the loss of
    // that runner.
    EXPECT_TRUE(out.ms_per_work);
    ASSERT_EQ(out.slowdowns.size(), 1u);
    auto answer = request_runner(*built->pool, sample_json("x"), nullptr);
    ASSERT_TRUE(answer) << answer.error().message;
    // Id 0 is the engine handed to the build; runners from load_runner are numbered from 1. The -1
    // keeps a missing number from passing as 0.
    EXPECT_EQ(answer->output.get("n")->as_i64().value_or(-1), 0);
}

TEST(SeparateRunners, RealBundleServesAsTheEngineAloneWould) {
    onnx::testing::load_runtime();
    const ModelRecord record = onnx_record();
    // A separate copy gives the expected answer, because the build takes over the engine it is
    // handed.
    auto alone = onnx::load_onnx_bundle(record.spec, record.kind, record.accelerator, 2);
    ASSERT_TRUE(alone) << alone.error().chain_text();
    const json::Value sample = sample_json("the weather is fine today and tomorrow");
    auto expected = (*alone)->run(parse_text_input(sample));
    ASSERT_TRUE(expected);

    auto engine = onnx::load_onnx_bundle(record.spec, record.kind, record.accelerator, 2);
    ASSERT_TRUE(engine);
    PoolSizing sizing;
    sizing.most_at_once = 2;
    sizing.threads_to_share = 2;
    // Only the timing is shortened; load_runner is left at its default, unlike in the stub tests.
    PoolEnvironment env;
    env.fit_timing = quick_fit();
    auto built = build_runner_pool(std::move(*engine), record, sample, sizing, 2,
                                   trace_clock().steady_now(), env);
    ASSERT_TRUE(built) << built.error().error.chain_text();
    // Whether a second runner pays off depends on the machine, so both 1 and 2 slots are accepted.
    EXPECT_GE(built->outcome.slots, 1u);
    EXPECT_LE(built->outcome.slots, 2u);
    ASSERT_TRUE(built->outcome.ms_per_work);
    EXPECT_GT(*built->outcome.ms_per_work, 0.0);
    EXPECT_FALSE(built->outcome.steps.empty());
    // Two accepted at once leave 4 over the limit of 2.
    if (built->outcome.slots == 2) {
        EXPECT_EQ(built->outcome.ended, "at most 2 at once fit here");
    }

    // The engine host serves the model through its pool once it holds no direct engine.
    EngineHost host = new_engine_host(records::Accelerator::cpu(), 2);
    // The host gets the record and the pool under the same key and no engine of its own, so the
    // answer below can only come through the pool.
    host.records[record.spec.key] = record;
    host.pools[record.spec.key] = built->pool;
    EXPECT_TRUE(is_model_loaded(host, record.spec.key));
    auto answer = run_model(host, record.spec.key, sample);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(json::to_text(answer->output, json::Layout::Compact),
              json::to_text(*expected, json::Layout::Compact));
    unload_all(host);
    EXPECT_FALSE(is_model_loaded(host, record.spec.key));
}

TEST(UnitsOfWork, CountCharactersAndGeneratedTokens) {
    // Text counts one unit for every 4 characters, rounded up: 5 characters make 2.
    EXPECT_DOUBLE_EQ(units_of_work("abcde", std::nullopt, std::nullopt), 2.0);
    // Four two-byte letters are 8 bytes but 4 characters, hence 1 unit and not 2; the 10 generated
    // tokens at 0.5 each add 5.
    EXPECT_DOUBLE_EQ(units_of_work("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 10, 0.5), 1.0 + 5.0);
    // A weight of 10001 or NaN is ignored along with its tokens, leaving just the text's 1 unit.
    EXPECT_DOUBLE_EQ(units_of_work("abcd", 10, 10001.0), 1.0);
    EXPECT_DOUBLE_EQ(units_of_work("abcd", 10, std::nan("")), 1.0);
}

}  // namespace
}  // namespace quil::engine
