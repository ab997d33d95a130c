// The liveness thread's cycles on a steered clock: the beat file, the no-progress alarm and its
// withdrawal, a child's alarm left alone, the async runtime's stall, and the beat read back.
#include "supervise/liveness_thread.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/text.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"
#include "trace/steps.hpp"
#include "trace/stuck_alarm.hpp"
#include "trace/trace.hpp"

namespace quil::supervise {
namespace {

using namespace std::chrono_literals;
using quil::testing::read_file;
using quil::testing::TempDir;

// The trace runs on a fake clock for the whole binary: steps, progress and beats follow it.
quil::testing::FakeClock& clock() {
    static auto* c = new quil::testing::FakeClock;
    return *c;
}
TempDir& folder() {
    static auto* d = new TempDir;
    return *d;
}
std::string trace_text() { return read_file(folder() / "trace.log"); }
std::size_t count_of(std::string_view needle) {
    const std::string text = trace_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class Liveness : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_trace(folder() / "trace.log", "service", clock()); }
    void TearDown() override {
        for (const auto& step : open_steps().snapshot())
            end_step(step.number);
        (void)withdraw_stuck_alarm_if([](const records::Stuck&) { return true; });
    }
    std::string alive() { return folder() / "alive"; }
    // A cycle on a thread named as the real one: its own lines are no progress.
    static records::Beat cycle(LivenessBeat& beat) {
        records::Beat out;
        std::thread([&] {
            set_thread_name("liveness");
            out = beat.cycle();
        }).join();
        return out;
    }
    void wait(LivenessBeat& beat, std::chrono::seconds s) {
        for (auto left = s; left > 0s; left -= 4s) {
            clock().advance(std::min<std::chrono::seconds>(left, 4s));
            (void)cycle(beat);
        }
    }
};

TEST_F(Liveness, BeatsThroughItsTemporaryFile) {
    auto tick = std::make_shared<std::atomic<std::uint64_t>>(0);
    LivenessBeat beat(alive(), tick);
    quil::testing::write_file(alive() + ".tmp", "left by a crash");
    const records::Beat first = cycle(beat);
    EXPECT_EQ(first.beat, 1u);
    EXPECT_EQ(first.async_runtime_age_ms, 0u);
    EXPECT_EQ(first.version, "0.7.5");
    EXPECT_FALSE(std::filesystem::exists(alive() + ".tmp"));
    const std::string text = read_file(alive());
    EXPECT_EQ(text, records::write_beat(first) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(alive().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(cycle(beat).beat, 2u);

    const auto read = read_beat_file(folder().path(), clock());
    ASSERT_TRUE(read.beat);
    EXPECT_EQ(read.beat->beat, 2u);

    TempDir other;
    quil::testing::write_file(other / "alive", "{\"pid\":7}");
    const auto only_pid = read_beat_file(other.path());
    ASSERT_TRUE(only_pid.beat);
    EXPECT_EQ(only_pid.beat->pid, 7u);
    EXPECT_EQ(only_pid.beat->beat, 0u);
    EXPECT_FALSE(only_pid.beat->stuck);
    quil::testing::write_file(other / "alive", "{\"pid\":7} x");
    EXPECT_FALSE(read_beat_file(other.path()).beat);
    EXPECT_TRUE(read_beat_file(other.path()).age_s.has_value());
    TempDir empty;
    EXPECT_FALSE(read_beat_file(empty.path()).age_s.has_value());
}

// The service beats as root until it leaves root: those beats belong to the public folder's owner
// all the same, or the watcher and the app would meet a root file there.
TEST_F(Liveness, ABeatWrittenAsRootBelongsToTheFoldersOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    TempDir public_folder;
    ASSERT_EQ(::chown(public_folder.path().c_str(), 4321, 4322), 0);
    LivenessBeat beat(public_folder / "alive", nullptr);
    (void)cycle(beat);
    struct stat st {};
    ASSERT_EQ(::stat((public_folder / "alive").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Liveness, NoProgressAlarmsAtTwoLevelsAndGoesWhenAStepMoves) {
    LivenessBeat beat(alive(), nullptr);
    trace_line("quiet from here");
    wait(beat, 200s);  // quiet, but nothing open: no alarm
    EXPECT_FALSE(current_stuck_alarm());

    trace_line("step begins");
    const auto step = begin_step("model m: load");
    wait(beat, 128s);
    auto first = current_stuck_alarm();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->alarm);
    EXPECT_EQ(first->pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())});
    EXPECT_TRUE(first->what.starts_with("model m: load (open for 12")) << first->what;
    EXPECT_EQ(count_of("NO PROGRESS for "), 1u);
    EXPECT_EQ(records::read_beat(read_file(alive()))->stuck, first);

    wait(beat, 480s);  // 608 s of quiet
    auto second = current_stuck_alarm();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->alarm);
    EXPECT_GT(second->seq, first->seq);
    EXPECT_EQ(count_of("NO PROGRESS for "), 2u);

    const auto inner = begin_step("model m: sample run");  // progress
    wait(beat, 4s);
    EXPECT_FALSE(current_stuck_alarm());
    EXPECT_EQ(count_of("the step that made no progress moves again, or is over"), 1u);
    wait(beat, 120s);
    auto third = current_stuck_alarm();
    ASSERT_TRUE(third);
    EXPECT_NE(third->what.find(" > model m: sample run (open for "), std::string::npos);
    end_step(inner);
    end_step(step);
}

TEST_F(Liveness, AChildsAlarmIsNotTheLivenessThreadsToWithdraw) {
    LivenessBeat beat(alive(), nullptr);
    trace_line("a child runs");
    (void)post_stuck_alarm("GPU trial of m has run for 90 s (usually under 20 s)", 0,
                           {424242, static_cast<std::uint32_t>(::getpid())}, false);
    wait(beat, 8s);
    ASSERT_TRUE(current_stuck_alarm());
    EXPECT_EQ(current_stuck_alarm()->pids.front(), 424242u);
    EXPECT_TRUE(records::read_beat(read_file(alive()))->stuck.has_value());
}

TEST_F(Liveness, TheAsyncRuntimeStallIsReportedOnceAndItsReturnToo) {
    auto tick = std::make_shared<std::atomic<std::uint64_t>>(0);
    LivenessBeat beat(alive(), tick);
    store_heartbeat(*tick);
    const std::size_t before_lines = count_of("the async runtime has not run for ");
    for (int i = 0; i < 18; ++i) {  // 72 s without a tick
        clock().advance(4s);
        (void)cycle(beat);
    }
    EXPECT_EQ(count_of("the async runtime has not run for ") - before_lines, 1u);
    EXPECT_GE(count_of("the async runtime is still not running ("), 1u);
    auto stalled = current_stuck_alarm();
    ASSERT_TRUE(stalled);
    EXPECT_TRUE(stalled->what.starts_with("the async runtime has not run for "));
    store_heartbeat(*tick);
    (void)cycle(beat);
    EXPECT_EQ(count_of("the async runtime runs again"), 1u);
    EXPECT_FALSE(current_stuck_alarm());
}

TEST_F(Liveness, TheThreadBeatsOnItsClockAndEndsWithItsHandle) {
    TempDir own;
    const auto beat_number = [&] {
        const auto reading = read_beat_file(own.path(), clock());
        return reading.beat ? reading.beat->beat : 0;
    };
    {
        std::jthread thread =
            start_liveness_thread(own / "alive", std::make_shared<std::atomic<std::uint64_t>>(0),
                                  clock());
        ASSERT_TRUE(thread.joinable());
        clock().await_waiters(1);
        EXPECT_EQ(beat_number(), 1u);
        clock().advance(4s);
        while (beat_number() < 2) std::this_thread::sleep_for(1ms);
        clock().await_waiters(1);
    }
    // The handle is gone and with it the thread: nothing waits for the next beat, so nothing
    // of the service can be read by it once the service's own end has come.
    EXPECT_EQ(clock().waiters(), 0);
    EXPECT_EQ(beat_number(), 2u);
}

}  // namespace
}  // namespace quil::supervise
