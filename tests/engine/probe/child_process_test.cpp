// Running the program's own children: how a child that answers, crashes, floods, hangs or runs
// long is started, watched, killed and collected, and the texts that report it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/probe/child_process.hpp"
#include "fakes/hang_deadline.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/noted_process.hpp"
#include "fakes/process_trace.hpp"
#include "probe_support.hpp"
#include "trace/steps.hpp"
#include "trace/stuck_alarm.hpp"

namespace quil::engine {
namespace {

using namespace std::chrono_literals;
using quil::testing::ProcessTraceEnvironment;
using quil::testing::trace_lines_with;
using testing::ChildScript;
using testing::fake_child_env;

// Nearly all tests here pass a ChildKind, a request and a ChildRunEnv to run_child_process and
// look at which outcome comes back: exited, failed or timed out. A ChildScript tells the fake
// child how to behave and must be set before the run. After a run the tests also look at state
// shared by the whole process: the list of running children, the stuck alarm and the trace. The
// last two tests drive the watching and the final note with hand-made ChildWatch values and a fake
// clock, with no child at all.
const ::testing::Environment* const trace_env =
    ::testing::AddGlobalTestEnvironment(new ProcessTraceEnvironment);

// The folder need not exist, since the fake child runs instead of the real program. Its last part
// gives the name seen in the trace, so /x/llama/cpu becomes "llama.cpp probe (cpu)".
ChildKind quick_kind(bool keep_stderr = true) {
    ChildKind kind = llama_probe_kind("/x/llama/cpu");
    kind.keep_stderr = keep_stderr;
    return kind;
}

// last_line drops one line ending, with or without a carriage return, and returns what follows the
// newline before it. A blank line at the end therefore gives an empty answer, not the line above
// it.
TEST(ChildTexts, LastLineStderrTailAndExitStatus) {
    const struct {
        std::string_view text, last;
    } last_cases[] = {{"", ""},
                      {"a\nb\n", "b"},
                      {"a\r\nb\r\n", "b"},
                      {"log\n{\"x\":1}", "{\"x\":1}"},
                      {"{\"x\":1}\n\n", ""}};
    for (const auto& c : last_cases)
        EXPECT_EQ(last_line(c.text), c.last) << c.text;

    // Padding and blank lines test the trimming: blanks are dropped before counting, and the last
    // six of the ten lines remain, 5 to 10.
    std::string ten;
    for (int i = 1; i <= 10; ++i)
        ten += "  line " + std::to_string(i) + "  \n\n";
    EXPECT_EQ(stderr_tail(ten), "line 5 | line 6 | line 7 | line 8 | line 9 | line 10");
    // Each of these characters takes two bytes, so 700 of them make 1400 bytes. A cut that counted
    // bytes could split one and leave invalid UTF-8.
    std::string wide;
    for (int i = 0; i < 700; ++i)
        wide += "\xc3\xa9";  // é
    const std::string cut = stderr_tail(wide);
    EXPECT_EQ(cut.size(), 1200u);  // 600 characters, never half of one

    // The function takes the raw status from wait, not an exit code. The code sits in the second
    // byte, hence 3 << 8, the signal in the low seven bits, and 0x80 marks a core dump.
    EXPECT_EQ(exit_status_text(0), "exit status: 0");
    EXPECT_EQ(exit_status_text(3 << 8), "exit status: 3");
    EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

// Exit status 1 still counts as exited, with output and error tail kept. Whether the answer is
// usable is for the caller to judge, not for run_child_process.
TEST(RunChild, CollectsTheAnswerAndTheErrorTailWhateverTheStatus) {
    ChildScript script;
    script.set("FAKE_CHILD_STDOUT", "a log line\n{\"ok\":true}\n")
        .set("FAKE_CHILD_STDERR", "ggml: one\nggml: two\n")
        .set("FAKE_CHILD_EXIT", "1");
    const auto outcome = run_child_process(quick_kind(), {}, fake_child_env());
    const auto* exited = std::get_if<ChildExited>(&outcome);
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exit_status_text(exited->status), "exit status: 1");
    EXPECT_EQ(last_line(exited->output), "{\"ok\":true}");
    EXPECT_EQ(exited->error_tail, "ggml: one | ggml: two");
    // By the time the outcome is returned, the child must be off the list of running children.
    EXPECT_TRUE(child_processes().snapshot().empty());
    EXPECT_FALSE(trace_lines_with("llama.cpp probe (cpu): child process").empty());
    EXPECT_FALSE(trace_lines_with("exited (exit status: 1) after").empty());
}

TEST(RunChild, ADeathBySignalIsNamed) {
    ChildScript script;
    script.set("FAKE_CHILD_MODE", "signal").set("FAKE_CHILD_SIGNAL", "6");
    const auto outcome = run_child_process(quick_kind(false), {}, fake_child_env());
    const auto* exited = std::get_if<ChildExited>(&outcome);
    ASSERT_NE(exited, nullptr);
    // Only the start is compared, because the note about a core dump depends on the machine's
    // settings.
    EXPECT_TRUE(exit_status_text(exited->status).starts_with("signal: 6 (SIGABRT)"));
    EXPECT_EQ(exited->output, "");
}

// A child that fills a pipe nobody reads stops in its write, so the parent has to keep reading
// while it waits. It keeps at most 1 MiB (1 << 20 bytes), and the answer must still be the last
// line of what is kept.
TEST(RunChild, AFloodingChildNeitherBlocksNorCostsUnboundedMemory) {
    ChildScript script;
    script.set("FAKE_CHILD_MODE", "flood").set("FAKE_CHILD_STDOUT", "{\"answer\":1}\n");
    const auto outcome = run_child_process(quick_kind(), {}, fake_child_env());
    const auto* exited = std::get_if<ChildExited>(&outcome);
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->status, 0);
    EXPECT_EQ(last_line(exited->output), "{\"answer\":1}");
    EXPECT_LE(exited->output.size(), 1u << 20);
}

// The names set here go into this process's environment, from which the child's is made. The two
// service settings must be dropped on the way, while the trace file and the request's own
// additions get through.
TEST(RunChild, TheChildGetsTheTraceButNotTheServiceSettings) {
    ChildScript script;
    script.set("FAKE_CHILD_MODE", "env")
        .set("QUIL_OPERATOR_KEY", "not-for-children")
        .set("QL_LOCAL_API_TOKEN", "nor-this");
    ChildRequest request;
    request.env = {{"QUIL_LLAMA_RUNTIME", "{}"}};
    const auto outcome = run_child_process(quick_kind(false), request, fake_child_env());
    // std::get throws if the child ended in another way, which fails the test here.
    const auto& exited = std::get<ChildExited>(outcome);
    // Commas at both ends let a name be matched whole, even the first or last. The two searches
    // for forbidden names leave the commas out, so they would also catch the name inside a longer
    // one.
    const std::string names = "," + last_line(exited.output) + ",";
    EXPECT_NE(names.find(",QUIL_TRACE_FILE,"), std::string::npos);
    EXPECT_NE(names.find(",QUIL_LLAMA_RUNTIME,"), std::string::npos);
    EXPECT_NE(names.find(",FAKE_CHILD_MODE,"), std::string::npos);
    EXPECT_EQ(names.find("QUIL_OPERATOR_KEY"), std::string::npos);
    EXPECT_EQ(names.find("QL_LOCAL_API_TOKEN"), std::string::npos);
}

// A program that cannot be started comes back as ChildFailed with the system's reason, and no
// entry for it stays on the list of running children.
TEST(RunChild, AMissingProgramIsAFailureThatLeavesNoTrace) {
    ChildRunEnv env;
    env.program = "/nonexistent/quillon-dudo";
    const auto outcome = run_child_process(quick_kind(), {}, env);
    const auto* failed = std::get_if<ChildFailed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->error.chain_text().find("No such file"), std::string::npos);
    EXPECT_TRUE(child_processes().snapshot().empty());
}

// A child that never answers: progress lines at the ten-second marks from its usual time, one
// snapshot request past snapshot_after, the kill at its limit with the state text, and neither
// the child nor what it started left behind.
TEST(RunChild, AHangingChildIsWatchedAskedAboutAndKilledWithItsGroup) {
    quil::testing::TempDir dir;
    const std::string pidfile = dir / "grandchild";
    ChildScript script;
    script.set("FAKE_CHILD_MODE", "sleep").set("FAKE_CHILD_PIDFILE", pidfile);
    // The clock stands still at first. If it ran from the start, the child could be killed before
    // its grandchild existed, and the check on the group would prove nothing.
    quil::testing::FakeClock clock;
    ChildRunEnv env = fake_child_env();
    env.clock = &clock;
    ChildKind kind = gpu_trial_kind("m@1");
    // Time runs once the child has started its grandchild and noted it.
    std::thread starter([&] {
        (void)quil::testing::await_pid_note(pidfile);
        clock.set_auto_advance(true);
        clock.advance(100ms);
    });  // usual 20 s, snapshot 90 s, limit 300 s

    // The alarm is asked for while the child runs; the outcome withdraws it. A watcher thread
    // catches it in between.
    std::atomic<bool> done{false};
    // Only the watcher writes this, and the main thread reads it after the join, so it needs no
    // lock. The done flag is touched by both threads at once and is therefore atomic.
    std::optional<records::Stuck> seen;
    std::thread watcher([&] {
        while (!done && !seen) {
            if (auto s = current_stuck_alarm(); s && s->what.starts_with("GPU trial of m@1")) seen = s;
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto outcome = run_child_process(kind, {}, env);
    // This has to come before the join: a watcher that never saw the alarm leaves its loop only
    // through this flag.
    done = true;
    watcher.join();
    starter.join();
    EXPECT_TRUE(std::holds_alternative<ChildTimedOut>(outcome));

    const auto waiting = trace_lines_with("GPU trial of m@1: still waiting for child");
    ASSERT_FALSE(waiting.empty());
    EXPECT_NE(waiting.front().find(" after 20 s ("), std::string::npos);
    EXPECT_NE(waiting.back().find(" after 300 s ("), std::string::npos);
    // (300 - 20) / 10 + 1 = 29, so no mark was skipped and none was written twice.
    EXPECT_EQ(waiting.size(), 29u);  // 20, 30, ..., 300
    const auto asked = trace_lines_with("GPU trial of m@1 has run for 90 s (usually under 20 s): "
                                        "the watcher is asked for a snapshot of where process");
    // The run goes on for another 210 s after the request, yet it is made once.
    EXPECT_EQ(asked.size(), 1u);
    // The watcher polls and fake time runs fast, so it can miss the alarm. Its content is checked
    // only when it was caught; the trace line above proves the request in either case.
    if (seen) {
        EXPECT_FALSE(seen->alarm);
        EXPECT_EQ(seen->quiet_s, 0u);
        // Two processes are named: the child first, then this one as its parent, so the snapshot
        // can show both sides of the wait.
        ASSERT_EQ(seen->pids.size(), 2u);
        EXPECT_EQ(seen->pids[1], static_cast<std::uint32_t>(::getpid()));
    }
    const auto killed = trace_lines_with("did not finish in 300 s (");
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_NE(killed[0].find(") and was killed after 300.1 s"), std::string::npos);
    // The end of the child also withdraws the request, or a later reader would look for a process
    // that is gone.
    EXPECT_FALSE(current_stuck_alarm().has_value());
    EXPECT_TRUE(child_processes().snapshot().empty());

    // The group went with the child, and the reaper collected the child.
    const auto noted = quil::testing::await_pid_note(pidfile);
    ASSERT_TRUE(noted);
    {
        const pid_t grandchild = *noted;
        // A killed process can remain as a zombie until its new parent collects it, so either a
        // missing /proc entry or state Z counts as gone. The kill takes effect a little later than
        // it is sent, hence the repeated check.
        EXPECT_TRUE(quil::testing::eventually([&] {
            std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
            std::string pid, comm, state;
            return !(stat >> pid >> comm >> state) || state == "Z";
        }));
    }
}

// 300 * 1024 = 307200 bytes is more than a Linux pipe holds by default, so the parent has to go on
// writing while the child reads. It is also more than Linux allows in one argument, which is why
// the spec is given as "-" and sent on standard input.
TEST(RunChild, ALongRequestReachesTheChildOnItsStandardInput) {
    ChildScript script;
    script.set("FAKE_CHILD_MODE", "spec");
    ChildRequest request;
    request.args = {"--spec", "-"};
    request.input = std::string(300 * 1024, 'a');
    const auto outcome = run_child_process(gpu_trial_kind("m@1"), request, fake_child_env());
    const auto& exited = std::get<ChildExited>(outcome);
    EXPECT_NE(exited.output.find("\"307200 stdin\""), std::string::npos);
}

// At 35 s the mark is 35 / 10 = 3 and one line is written, even though both 20 and 30 have passed.
// The second call finds mark 3 already reported and stays silent; at 40 s mark 4 brings the second
// line.
TEST(WarnSlowChild, MarksComeOncePerTenSecondsHoweverOftenItIsCalled) {
    quil::testing::FakeClock clock;
    ChildWatch watch{"GPU trial of k", clock.steady_now(), 20s, 90s, 0, 999999, false};
    clock.advance(35s);
    warn_slow_child(watch, clock);
    EXPECT_EQ(watch.tens_reported, 3u);
    warn_slow_child(watch, clock);
    clock.advance(5s);
    warn_slow_child(watch, clock);
    EXPECT_EQ(watch.tens_reported, 4u);
    EXPECT_EQ(trace_lines_with("GPU trial of k: still waiting for child 999999 after").size(), 2u);
    // 40 s is still below the 90 s at which a snapshot would be asked for.
    EXPECT_FALSE(watch.snapshot_asked);
}

// The alarm names process 111. The end of child 222 must leave it standing, and the end of 111
// removes it. The match is by process id, since the label "first" is not the alarm's text "first
// child".
TEST(NoteChildOutcome, WithdrawsOnlyTheAlarmAboutItsOwnChild) {
    quil::testing::FakeClock clock;
    (void)post_stuck_alarm("first child", 0, {111, 1}, false);
    ChildWatch second{"second", clock.steady_now(), 10s, 45s, 0, 222, false};
    // 9500 ms shows that the time is written with one decimal, 9.5 s.
    clock.advance(9500ms);
    note_child_outcome(second, "exited (exit status: 0)", clock);
    EXPECT_TRUE(current_stuck_alarm().has_value());
    EXPECT_EQ(trace_lines_with("second: child 222 exited (exit status: 0) after 9.5 s").size(), 1u);
    ChildWatch first{"first", clock.steady_now(), 10s, 45s, 0, 111, false};
    note_child_outcome(first, "exited (exit status: 0)", clock);
    EXPECT_FALSE(current_stuck_alarm().has_value());
}

}  // namespace
}  // namespace quil::engine
