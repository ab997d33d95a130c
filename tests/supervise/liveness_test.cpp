// The judgement from beat and process ages, and the readers it rests on: the process table, the
// beat file, the bounded tool runs and the line helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "fakes/noted_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/thread_census.hpp"
#include "supervise/liveness.hpp"
#include "supervise/process_table.hpp"
#include "supervise/watcher_support.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::supervise {
namespace {

using testing::FakeClock;
using testing::TempDir;

// Checks how the watcher decides whether the service is alive, silent, stuck or too young to
// judge, and the helpers that supply and report the facts. The judgement is a pure function of
// pids, ages and a beat, so a table covers it, with beats built here from a pid and an optional
// alarm. The readers work on process text, scratch files and real shell commands. A fake clock
// sets the time wherever an age, a limit or a stamp matters, which keeps the limits exact and the
// tests short.
records::Beat beat_of(std::uint32_t pid, std::optional<records::Stuck> stuck = std::nullopt) {
    records::Beat b;
    b.pid = pid;
    b.stuck = std::move(stuck);
    return b;
}

TEST(DecideLiveness, TableOverBeatAgesPidsAndServiceAges) {
    const records::Stuck stuck{7, "model load (open for 130 s)", 130, {42}, false};
    // The beat's age and its content are separate because a fresh file may be unreadable: its age
    // alone still proves life.
    struct Case {
        const char* what;
        bool has_pid;
        std::uint64_t service_age;
        std::optional<std::uint64_t> beat_age;
        std::optional<records::Beat> beat;
        LivenessVerdict expected;
    };
    // Without a beat the service has 300 s before it counts as silent; with one the limit is 75 s.
    // Silence cannot be longer than the service has run, so the smaller age counts: 60 and 80 give
    // 60, still too young, while 100 and 5000 give a silence of 100. An alarm counts only when the
    // beat's pid is the current 42; one from 41 belongs to an earlier process.
    const Case cases[] = {
        {"no pid", false, 1000, 1, beat_of(42), NoService{}},
        {"74 s, no beat", true, 74, std::nullopt, std::nullopt, TooYoung{}},
        {"299 s, no beat", true, 299, std::nullopt, std::nullopt, TooYoung{}},
        {"300 s, no beat", true, 300, std::nullopt, std::nullopt, SilentCause{300}},
        {"fresh beat", true, 500, 3, beat_of(42), Alive{}},
        {"fresh beat, unreadable", true, 500, 3, std::nullopt, Alive{}},
        {"74 s beat", true, 500, 74, beat_of(42), Alive{}},
        {"75 s beat", true, 500, 75, beat_of(42), SilentCause{75}},
        {"fresh beat with alarm", true, 500, 3, beat_of(42, stuck), stuck},
        {"earlier process's alarm", true, 500, 3, beat_of(41, stuck), Alive{}},
        {"old beat, young service", true, 60, 80, beat_of(42), TooYoung{}},
        {"old beat, older service", true, 200, 80, beat_of(42), SilentCause{80}},
        {"beat older than service", true, 100, 5000, beat_of(41), SilentCause{100}},
    };
    for (const auto& c : cases) {
        // The age goes in as a flag and a number; the 0 is only a filler when the flag is false.
        EXPECT_EQ(decide_liveness(c.has_pid, 42, c.service_age, c.beat_age.has_value(),
                                  c.beat_age.value_or(0), c.beat),
                  c.expected)
            << c.what;
    }
}

TEST(ProcessTable, KeepsOnlyThisProgramAndMapsProcpsStates) {
    const std::string ps =
        "    1     0 Ss       10-01:02:03 /sbin/init\n"
        "  812     1 Ssl         05:00 /opt/q/bin/quillon-dudo service run\n"
        "  815   812 D+          01:02:03 /opt/q/bin/quillon-dudo probe-llama --dir /x\n"
        "  816     1 t           00:07 /opt/q/bin/quillon-dudo probe --variant cpu\n"
        "  817     1 S           00:07 /opt/q/bin/quillon-dudo-other service run\n"
        "  818     1 I           1:2 /opt/q/bin/quillon-dudo\n"
        "  x19     1 S           00:07 /opt/q/bin/quillon-dudo service run\n"
        "  820\n"
        "garbage line without numbers\n"
        "\n";
    const auto rows = parse_process_rows(ps, "/opt/q/bin/quillon-dudo");
    const std::vector<ProcessRow> expected = {
        {812, 1, "Ssl", 300, "/opt/q/bin/quillon-dudo service run"},
        {815, 812, "U+", 3723, "/opt/q/bin/quillon-dudo probe-llama --dir /x"},
        {816, 1, "T", 7, "/opt/q/bin/quillon-dudo probe --variant cpu"},
        {818, 1, "S", 62, "/opt/q/bin/quillon-dudo"},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(parse_elapsed("10-01:02:03"), 10 * 86400 + 3723u);
    // A part that is not a number counts as 0, so the seconds still stand.
    EXPECT_EQ(parse_elapsed("xx:05"), 5u);
    EXPECT_TRUE(parse_process_rows(ps, "").empty());

    // The service itself and the watcher are never leftovers; a probe is one only once its
    // parent has gone.
    const auto left = select_leftovers(rows, 818, 999);
    // Here 818 is the service and 999 the watcher. Row 815 is spared because its parent 812 is
    // still in the table; 816 has parent 1 and is left over, as is 812, a service run that is not
    // the current service.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].pid, 812u);
    EXPECT_EQ(left[1].pid, 816u);
    EXPECT_EQ(select_leftovers(rows, 818, 812).size(), 1u);
}

TEST(ParseU32Text, Table) {
    // Empty text reads as 0, but a lone sign gives no value. One past the 32-bit maximum is
    // refused, not wrapped round to 0.
    EXPECT_EQ(parse_u32_text(""), 0u);
    EXPECT_EQ(parse_u32_text(" +42 "), 42u);
    EXPECT_EQ(parse_u32_text("4294967295"), 4294967295u);
    EXPECT_EQ(parse_u32_text("4294967296"), std::nullopt);
    EXPECT_EQ(parse_u32_text("+"), std::nullopt);
    EXPECT_EQ(parse_u32_text("-1"), std::nullopt);
    EXPECT_EQ(parse_u32_text("12a"), std::nullopt);
}

TEST(BeatFile, EveryDamagedFormGivesNoRecordAndAFutureTimeNoAge) {
    TempDir dir;
    // The files get their times from the real clock after this line runs. The extra second keeps
    // them from lying in the fake clock's future, where they would have no age.
    FakeClock clock(std::chrono::system_clock::now() + std::chrono::seconds(1));
    const std::string alive = dir / "alive";
    struct Case {
        const char* what;
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"truncated", R"({"pid":7,"at":"2026-01-1)", false},
        {"duplicate key", R"({"pid":7,"pid":8})", false},
        {"text after the record", "{\"pid\":7}\n{}", false},
        {"wrong type", R"({"pid":"7"})", false},
        {"only a pid", "{\"pid\":7}\n", true},
    };
    for (const auto& c : cases) {
        testing::write_file(alive, c.text);
        const BeatFileReading file = read_beat_file(dir.path(), clock);
        EXPECT_EQ(file.beat.has_value(), c.parses) << c.what;
        // The age comes from the file and not from its text, so even an empty beat has one.
        EXPECT_TRUE(file.age_s.has_value()) << c.what;
    }
    // This relies on the last row of the table being the one that parses, since its file is still
    // in place.
    EXPECT_EQ(read_beat_file(dir.path(), clock).beat->pid, 7u);

    // A beat from the future has no age: the judgement falls back on the service's age.
    clock.set_system(std::chrono::system_clock::now() - std::chrono::hours(1));
    const BeatFileReading future = read_beat_file(dir.path(), clock);
    EXPECT_FALSE(future.age_s.has_value());
    EXPECT_EQ(decide_liveness(true, 7, 200, false, 0, future.beat), LivenessVerdict(TooYoung{}));

    // A link in the beat's place is not read.
    std::filesystem::remove(alive);
    // The target holds a valid record, so a missing beat can only mean that the link was refused.
    testing::write_file(dir / "elsewhere", "{\"pid\":7}");
    std::filesystem::create_symlink(dir / "elsewhere", alive);
    EXPECT_FALSE(read_beat_file(dir.path(), clock).beat.has_value());
}

TEST(RunCaptured, OutputErrorsAndNotes) {
    // Error output follows standard output, and is dropped when it is only blanks. A tool that
    // cannot start gives a note in the returned text, not an exception.
    EXPECT_EQ(run_captured("/bin/sh", {"-c", "echo out; echo '   ' >&2"}, 10), "out\n");
    EXPECT_EQ(run_captured("/bin/sh", {"-c", "echo out; echo err >&2"}, 10), "out\nerr\n");
    const std::string missing = run_captured("/nonexistent/tool", {}, 10);
    EXPECT_EQ(missing.rfind("(/nonexistent/tool could not start: ", 0), 0u) << missing;
}

TEST(RunCaptured, SomethingTheToolLeftRunningDoesNotHoldTheCall) {
    // The orphan holds the tool's output open until the test ends it.
    TempDir dir;
    const testing::NotedSleep orphan(dir / "orphan");
    const std::string line = orphan.in_background() + "; echo started";
    auto captured =
        std::async(std::launch::async, [&] { return run_captured("/bin/sh", {"-c", line}, 10); });
    const bool answered = captured.wait_for(testing::k_hang_deadline) == std::future_status::ready;
    // The orphan must end before the assertion can leave the test: the future's destructor waits
    // for the call, so a call stuck on the open output would hang the test instead of failing it.
    orphan.end();
    ASSERT_TRUE(answered) << "the call waits for the output the orphan holds open";
    EXPECT_EQ(captured.get(), "started\n");
}

TEST(RunCaptured, AnOrphanHoldingTheOutputKeepsNoThreadOrDescriptorOfTheCall) {
    TempDir dir;
    std::vector<std::unique_ptr<testing::NotedSleep>> orphans;
    // Counted before the first call, so that anything a call keeps shows up as a difference; over
    // five rounds a single leak per call adds up to five.
    const std::size_t threads_before = testing::count_threads();
    const std::size_t descriptors_before = testing::count_descriptors();
    for (int i = 0; i < 5; ++i) {
        const std::string note = dir / ("orphan-" + std::to_string(i));
        orphans.push_back(std::make_unique<testing::NotedSleep>(note));
        // With setsid the sleep gets a session of its own, out of reach of a signal sent to the
        // tool's process group.
        const std::string line = "setsid sleep 600 & echo $! > '" + note + "'; echo hi";
        EXPECT_EQ(run_captured("/bin/sh", {"-c", line}, 10), "hi\n");
        ASSERT_TRUE(orphans.back()->await_note());
    }
    EXPECT_EQ(testing::count_threads(), threads_before);
    EXPECT_EQ(testing::count_descriptors(), descriptors_before);
}

TEST(RunCaptured, AToolThatHangsIsStoppedAtItsLimitOnTheClockGiven) {
    // An hour passes on the clock given, and none in the world: only a limit kept on that clock
    // ends the call.
    TempDir dir;
    const testing::NotedSleep tool(dir / "tool");
    FakeClock clock;
    auto captured = std::async(std::launch::async, [&] {
        return run_captured("/bin/sh", {"-c", "echo partial; " + tool.in_place()}, 3600, clock);
    });
    ASSERT_TRUE(tool.await_note());
    // The call must already be waiting on the clock before time moves. A limit worked out after
    // the jump would lie another 3600 s ahead and never be reached.
    ASSERT_TRUE(testing::eventually([&] { return clock.waiters() > 0; }));
    clock.advance(std::chrono::seconds(3601));
    const bool answered = captured.wait_for(testing::k_hang_deadline) == std::future_status::ready;
    tool.end();
    ASSERT_TRUE(answered) << "the hung tool was not stopped at its limit on the clock given";
    // What the tool printed before it was stopped is kept, with the note set off by a blank line.
    EXPECT_EQ(captured.get(), "partial\n\n(/bin/sh was stopped after 3600 s)");
}

TEST(LineHelpers, CleanCutAndSections) {
    // Control characters are removed and not replaced, including U+0085, which takes two bytes in
    // UTF-8. The result is then held to 600 bytes.
    EXPECT_EQ(clean_log_text("a\nb\tc\x7f\u0085d"), "abcd");
    EXPECT_EQ(clean_log_text(std::string(700, 'x')).size(), 600u);
    EXPECT_EQ(clean_log_text(std::string(700, 'x') + "\xC3\xA9").size(), 600u);
    EXPECT_EQ(keep_first_lines("a\nb\nc", 3), "a\nb\nc");
    // The note counts only the lines left out: four lines with two kept leave 2. A text within the
    // limit gets no note.
    EXPECT_EQ(keep_first_lines("a\nb\nc\nd", 2), "a\nb\n... (2 more lines in the full file)");
    std::string report = "head\n";
    report = append_report_section(std::move(report), "title", "body \n\n");
    EXPECT_EQ(report, "head\n\n==================== title\nbody\n");
}

TEST(WatcherLines, OneCleanLineEachInTheSharedLogs) {
    TempDir dir;
    FakeClock clock(Clock::SystemTime(std::chrono::milliseconds(1768469412345)));
    append_watchdog_trace_line(dir.path(), "two\nlines", clock);
    append_watchdog_activity_line(dir.path(), std::string(700, 'y'), clock);
    // Line breaks inside the message are removed, so one call cannot make two log lines. The trace
    // keeps milliseconds; the activity log stops at whole seconds.
    EXPECT_EQ(testing::read_file(dir / "trace.log"),
              fmt::format("2026-01-15T09:30:12.345Z [watchdog {} -] twolines\n", ::getpid()));
    const std::string activity = testing::read_file(dir / "activity.log");
    EXPECT_EQ(activity.rfind("2026-01-15T09:30:12Z watchdog: yyy", 0), 0u);
    // The limit covers the whole line, stamp included: 600 bytes and the newline. Cutting only the
    // message would have given 632.
    EXPECT_EQ(activity.size(), 601u);
}

}  // namespace
}  // namespace quil::supervise
