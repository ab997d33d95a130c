// Failed starts: the record of failed starts in a row, the wait that doubles with each, its
// texts, the public status during the wait and what a stop does to it.
#include "service/failed_start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "records/public_status.hpp"
#include "service/start_status.hpp"
#include "startup_support.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::ServiceWorld;
using testing::TraceSince;
using testing::write_file;

// Checks what follows a failed start: first the separate pieces (record, count, wait length,
// texts, status file), then wait_after_failed_start as a whole. That call takes the next count
// from the state folder, writes the trace and the public status, and renews the hint until the
// time runs out or a stop arrives. The tests judge it by the files it leaves and by a fake clock.
// They either let that clock jump by itself or run the wait in a second thread, which must be
// asleep before the test advances the clock.
std::string hint_now(const Paths& paths) {
    auto status =
        records::read_public_status(read_file(join_path(paths.public_dir, "status.json")));
    // A status that cannot be read gives an empty hint and no test failure, so a polling caller
    // can simply look again.
    return status ? status->hint : std::string();
}

// Unlike hint_now, this reports an unreadable status as a failure. It still returns an empty one,
// so the caller's comparisons run without touching a missing value.
records::PublicStatus status_in(const Paths& paths) {
    auto status =
        records::read_public_status(read_file(join_path(paths.public_dir, "status.json")));
    EXPECT_TRUE(status) << (status ? "" : status.error().chain_text());
    return status ? *status : records::PublicStatus{};
}

TEST(FailedStartRecord, CompactFormAndLenientReading) {
    // The comparison is byte for byte, so the order of the keys, their spelling and the absence of
    // spaces are part of the format.
    EXPECT_EQ(write_failed_start_record({3, "2025-03-01T09:15:02+00:00", "settings"}),
              R"({"count":3,"lastAt":"2025-03-01T09:15:02+00:00","step":"settings"})");

    // No value means the text is no record at all, which differs from a record whose count is
    // absent and reads as 0. Unknown keys are ignored, but a repeated count, a wrong type or
    // trailing text refuses the whole record. The count has 32 bits: 4294967295 is accepted and
    // one more is refused. An array is read by position, so [5] has the count 5.
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {R"({"count":2,"lastAt":"x","step":"account"})", 2},
        {"{}", 0},
        {R"({"step":"other","extra":[1,2]})", 0},
        {R"({"count":4294967295})", 4294967295u},
        {R"({"count":1,"count":2})", std::nullopt},
        {R"({"count":4294967296})", std::nullopt},
        {R"({"count":-1})", std::nullopt},
        {R"({"count":"1"})", std::nullopt},
        {"[5]", 5},
        {"garbage", std::nullopt},
        {R"({"count":1} x)", std::nullopt},
    };
    for (const auto& [text, count] : cases) {
        const auto record = read_failed_start_record(text);
        // This has to end the test on a mismatch, because the next step reads the record's value
        // whenever a count is expected.
        ASSERT_EQ(record.has_value(), count.has_value()) << text;
        if (count) {
            EXPECT_EQ(record->count, *count) << text;
        }
    }
}

TEST(FailedStartRecord, NextCountFromWhatTheStateFolderHolds) {
    testing::TempDir dir;
    const std::string file = dir / "startup-failures.json";
    EXPECT_EQ(next_failure_count(dir.path()), 1u);  // missing
    // The next count is the stored one plus one, so 1 gives 2. The largest 32-bit value stays
    // where it is, since wrapping to 0 would bring back the shortest wait. A record that is
    // refused counts as no earlier failure and gives 1.
    const std::pair<std::string, std::uint32_t> cases[] = {
        {R"({"count":1,"lastAt":"t","step":"settings"})", 2},
        {R"({"count":4294967295,"step":"settings"})", 4294967295u},
        {R"({"count":1,"count":1})", 1},
        {"\xff\xfe not json", 1},
        {std::string(100000, ' ') + R"({"count":5})", 1},  // too big to be a record
    };
    for (const auto& [text, next] : cases) {
        write_file(file, text);
        EXPECT_EQ(next_failure_count(dir.path()), next) << text.substr(0, 60);
    }
}

TEST(FailedStartWait, DoublesFromThirtySecondsUpToThirtyMinutes) {
    // The wait is 30 s times two to the power of count minus one. Count 6 gives 30 * 32 = 960 s;
    // count 7 would give 1920 s and is held at 1800 s. The largest count checks that the doubling
    // does not overflow. The text keeps seconds for 60 s and turns to minutes at 120 s.
    const std::tuple<std::uint32_t, int, std::string> cases[] = {
        {1, 30, "30 s"},     {2, 60, "60 s"},     {3, 120, "2 min"},
        {4, 240, "4 min"},   {5, 480, "8 min"},   {6, 960, "16 min"},
        {7, 1800, "30 min"}, {8, 1800, "30 min"}, {4294967295u, 1800, "30 min"},
    };
    for (const auto& [count, seconds, text] : cases) {
        EXPECT_EQ(failed_start_wait(count).count(), seconds) << count;
        EXPECT_EQ(failed_start_wait_text(count), text) << count;
    }
}

TEST(FailedStartTexts, RetryHint) {
    const std::string tail =
        ". If this keeps happening, send the files in the logs folder (trace.log) to Quillon.";
    // Zero is shown as 1 s, so the hint never promises a retry in no time. Below 90 the seconds
    // are exact; from 90 on they become minutes, rounded up: 90 gives 2 min and 121 gives 3 min.
    const std::pair<std::uint64_t, std::string> times[] = {
        {0, "1 s"},    {1, "1 s"},     {29, "29 s"},   {89, "89 s"},
        {90, "2 min"}, {120, "2 min"}, {121, "3 min"}, {1800, "30 min"},
    };
    for (const auto& [seconds, time] : times) {
        EXPECT_EQ(minimum_requirements_text(FailureKey::Settings, seconds),
                  "It tries again by itself in " + time + tail);
        // A failure without a known step gets the same advice as a settings failure.
        EXPECT_EQ(minimum_requirements_text(std::nullopt, seconds),
                  "It tries again by itself in " + time + tail);
    }
    // An unsupported system will not mend itself by retrying, so the advice comes first and the
    // time, 600 s as 10 min, moves into the parentheses.
    EXPECT_EQ(minimum_requirements_text(FailureKey::OsVersion, 600),
              "Upgrade the operating system to a newer release. Quillon Dudo starts by itself "
              "afterwards (it checks again in 10 min).");
}

TEST(FailedStartTexts, FailureTextNamesTheStepOrSaysStartUpFailed) {
    // A known step supplies the opening sentence in place of the general "Start-up failed", and
    // the cause follows the colon.
    EXPECT_EQ(start_failure_text(
                  step_failure(FailureKey::Settings, format_error("invalid config file x"))),
              "Its settings could not be read: invalid config file x");
    EXPECT_EQ(start_failure_text(format_error("cannot build the async runtime")),
              "Start-up failed: cannot build the async runtime");
    // A reason the identity layer attached itself counts as a step.
    EXPECT_EQ(
        start_failure_text(
            format_error("no keychain").context("the device key could not be loaded or created")),
        "The device key could not be loaded or created: no keychain");
}

TEST(FailedStartTexts, FirstCharacterUpperCased) {
    // Some literals are split because a hex escape swallows every hex digit after it: without the
    // break, the "ad" after \x9f would belong to the escape. The upper case may be longer than the
    // input, as with ŉ, which becomes two characters, so the text cannot be changed in place byte
    // by byte.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "A"},
        {"Already", "Already"},
        {"\xc3\x9f"
         "ad",
         "SSad"},                                    // ß has a two-letter upper case
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // only the first é
        {"\xc5\x89x", "\xca\xbcNx"},                 // ŉ
        {"\xff"
         "abc",
         "\xff"
         "abc"},  // not UTF-8: unchanged
        {"1 thing", "1 thing"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(upper_first(in), out) << in;
}

TEST(FailedStartTexts, Rfc3339WithAsManyFractionDigitsAsNeeded) {
    const Clock::SystemTime base{std::chrono::seconds(1'740'820'502)};
    // The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 500 ms gives
    // .500, and 7 us needs six digits, .000007.
    const std::pair<Clock::Duration, std::string> cases[] = {
        {0ns, "2025-03-01T09:15:02+00:00"},
        {500ms, "2025-03-01T09:15:02.500+00:00"},
        {7us, "2025-03-01T09:15:02.000007+00:00"},
        {123456789ns, "2025-03-01T09:15:02.123456789+00:00"},
    };
    for (const auto& [offset, text] : cases) {
        // The cast brings the offset to the system clock's own tick, so that the sum is again a
        // Clock::SystemTime even where that tick is coarser than a nanosecond.
        EXPECT_EQ(rfc3339_utc_text(base +
                                   std::chrono::duration_cast<Clock::SystemTime::duration>(offset)),
                  text);
    }
}

TEST(StartStatus, WrittenWholeWithMode0644AndNoLeftoverTemporaryFile) {
    testing::TempDir dir;
    testing::FakeClock clock;
    testing::FakeAccounts accounts;
    accounts.euid = 1000;
    // The temporary name is fixed, so a write that was cut short leaves a file exactly where the
    // next one needs to go. It must neither block the write nor survive it.
    write_file(dir / "status.json.failed-write", "stale");
    write_start_status(dir.path(),
                       StartStatus{"staging", "failed", "Act", "Hint", "Act", {"l1", "l2"}}, clock,
                       accounts);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "status.json").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits. Others need the read bit,
    // because the status is meant for users besides the service's own.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(dir / "status.json.failed-write"));
    const auto status = records::read_public_status(read_file(dir / "status.json"));
    ASSERT_TRUE(status);
    // The version, the phase, the stop note and the time are not among the values passed in. The
    // phase repeats the state, and the time comes from the fake clock.
    EXPECT_EQ(status->version, "0.7.5");
    EXPECT_EQ(status->state, "failed");
    EXPECT_EQ(status->phase, "failed");
    EXPECT_EQ(status->environment, "staging");
    EXPECT_EQ(status->stop_note, "Stop");
    EXPECT_EQ(status->last_error, "Act");
    EXPECT_EQ(status->recent, (std::vector<std::string>{"l1", "l2"}));
    EXPECT_EQ(status->updated_at, "2023-11-14T22:13:20+00:00");
    EXPECT_FALSE(status->serving);
    EXPECT_TRUE(status->models.empty());
}

TEST(StartStatus, APlantedLinkAtTheTemporaryNameIsNotWrittenThrough) {
    testing::TempDir dir;
    testing::FakeClock clock;
    write_file(dir / "victim", "keep");
    write_file(dir / "status.json", "old");
    // A link in place of the temporary file is removed, never followed.
    std::filesystem::create_symlink(dir / "victim", dir / "status.json.failed-write");
    write_start_status(dir.path(), StartStatus{"", "stopped", "a", "h", "a", {}}, clock);
    // Both checks are needed: the untouched victim shows that the link was not followed, and the
    // changed status shows that the write went through instead of giving up.
    EXPECT_EQ(read_file(dir / "victim"), "keep");
    EXPECT_NE(read_file(dir / "status.json"), "old");

    // A folder that is a plain file: nothing happens and nothing is reported.
    write_file(dir / "plain", "x");
    write_start_status(dir / "plain", StartStatus{"", "stopped", "a", "h", "a", {}}, clock);
    EXPECT_EQ(read_file(dir / "plain"), "x");
}

// The whole wait on a clock that jumps to each deadline.
struct WaitRun {
    // True when a stop ended the wait, false when the time ran out.
    bool stopped = false;
    // Measured on the fake clock, so a wait of minutes costs the test almost no real time.
    Clock::Duration waited{};
};

WaitRun run_wait(ServiceWorld& world, const Error& error, const StopReceiver& stop) {
    // With the clock moving by itself, the wait can run in the test's own thread. The setting
    // stays on in this world for later calls.
    world.clock.set_auto_advance(true);
    const auto t0 = world.clock.steady_now();
    const bool stopped =
        wait_after_failed_start(world.paths(), "production", error, stop, world.service_env());
    return {stopped, world.clock.steady_now() - t0};
}

// Sends the stop when the test leaves its scope, so that a failed expectation never leaves a
// waiting thread behind to be joined forever. Declare it after the thread.
struct StopOnExit {
    StopSignal& signal;
    // Locals are destroyed in reverse order, so the stop goes out before the jthread's destructor
    // joins. A test that already sent the stop sends it a second time here.
    ~StopOnExit() { signal.send(); }
};

// Made beforehand because the tests place a record in the state folder and read the status and
// activity log from the public one.
void make_folders(const Paths& paths) {
    std::filesystem::create_directories(paths.state_dir);
    std::filesystem::create_directories(paths.public_dir);
}

TEST(FailedStartWait, FirstAndSecondFailureAsTheServiceAccount) {
    ServiceWorld world;
    const Paths paths = world.paths();
    make_folders(paths);
    StopSignal signal;
    const Error error = step_failure(FailureKey::Settings, format_error("invalid config file c"));

    TraceSince trace;
    const WaitRun first = run_wait(world, error, signal.receiver());
    EXPECT_FALSE(first.stopped);
    EXPECT_EQ(first.waited, 30s);
    auto record =
        read_failed_start_record(read_file(join_path(paths.state_dir, "startup-failures.json")));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->count, 1u);
    EXPECT_EQ(record->step, "settings");
    EXPECT_EQ(record->last_at, "2023-11-14T22:13:20+00:00");
    EXPECT_TRUE(
        trace.has("start-up failed: Its settings could not be read: invalid config file c"));
    EXPECT_TRUE(trace.has(
        "the process waits 30 s and then ends; the service manager starts it again (Stop ends "
        "the wait)"));
    const auto status = status_in(paths);
    EXPECT_EQ(status.state, "failed");
    EXPECT_EQ(status.activity, "Its settings could not be read: invalid config file c");
    EXPECT_EQ(status.last_error, status.activity);
    EXPECT_EQ(status.environment, "production");
    const std::string activity = read_file(join_path(paths.public_dir, "activity.log"));
    // The activity log carries the step's key in parentheses, while the public status carries the
    // full sentence.
    EXPECT_NE(activity.find(" state: failed (settings)\n"), std::string::npos) << activity;
    // The last rewrite before the end says 15 s are left (30 s, then 15 s).
    EXPECT_EQ(status.hint,
              "It tries again by itself in 15 s. If this keeps happening, send the files in the "
              "logs folder (trace.log) to Quillon.");
    EXPECT_EQ(status.recent.size(), 1u);

    TraceSince again;
    // The same world is used again on purpose: the count of 1 left on disk by the first wait is
    // what doubles this one to 60 s.
    const WaitRun second = run_wait(world, error, signal.receiver());
    EXPECT_FALSE(second.stopped);
    EXPECT_EQ(second.waited, 60s);
    record =
        read_failed_start_record(read_file(join_path(paths.state_dir, "startup-failures.json")));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->count, 2u);
    // The number of failures appears in the trace from the second one on; the first line had no
    // such part.
    EXPECT_TRUE(again.has(
        "start-up failed (2 failed starts in a row): Its settings could not be read: invalid "
        "config file c"));
    EXPECT_EQ(again.count_containing("the process waits 60 s and then ends"), 1u);
}

TEST(FailedStartWait, AsAdministratorNothingIsCountedAndNoActivityLine) {
    ServiceWorld world;
    world.accounts.euid = 0;
    const Paths paths = world.paths();
    make_folders(paths);
    write_file(join_path(paths.state_dir, "startup-failures.json"), R"({"count":5})");
    StopSignal signal;
    const WaitRun run = run_wait(world, format_error("boom"), signal.receiver());
    // Had the stored 5 been used, the next count of 6 would have meant 960 s. Waiting 30 s shows
    // that the record is not consulted, and the next check shows that it is not rewritten.
    EXPECT_EQ(run.waited, 30s);
    EXPECT_EQ(read_file(join_path(paths.state_dir, "startup-failures.json")), R"({"count":5})");
    EXPECT_FALSE(std::filesystem::exists(join_path(paths.public_dir, "activity.log")));
    // The public status is still written, so users see the failure in this case too.
    EXPECT_EQ(status_in(paths).state, "failed");
}

TEST(FailedStartWait, SaturatedCountWaitsHalfAnHourWithTheHintCountingDown) {
    ServiceWorld world;
    const Paths paths = world.paths();
    make_folders(paths);
    write_file(join_path(paths.state_dir, "startup-failures.json"),
               R"({"count":4294967295,"lastAt":"","step":"settings"})");
    StopSignal signal;
    const StopReceiver stop = signal.receiver();
    TraceSince trace;
    // Stays empty until the wait returns, which tells "not finished" from "finished without a
    // stop". It is read only after the join, so the two threads never touch it at once.
    std::optional<bool> stopped;
    std::jthread waiter([&] {
        stopped =
            wait_after_failed_start(paths, "", format_error("boom"), stop, world.service_env());
    });
    const StopOnExit stop_on_exit{signal};
    // The status is rewritten every 15 s; the hint counts minutes, rounded up, until fewer than
    // 90 s are left, then seconds.
    for (int left = 1800; left >= 75; left -= 15) {
        // Adding 59 before dividing rounds up: 1785 s gives 1844 / 60 = 30 min and 1740 s gives 29
        // min. At 90 s it still says 2 min, and at 75 s it says 75 s.
        const std::string time =
            left >= 90 ? std::to_string((left + 59) / 60) + " min" : std::to_string(left) + " s";
        const std::string want = "It tries again by itself in " + time + ".";
        (void)quil::testing::eventually([&] { return hint_now(paths).rfind(want, 0) == 0; }, 1ms);
        // The polling result is dropped and the hint is read again here, so a failure names the
        // time left. Leaving the test at this point relies on stop_on_exit to release the waiting
        // thread.
        ASSERT_EQ(hint_now(paths).rfind(want, 0), 0u) << left;
        // The thread must be asleep on the clock before time moves. If the advance came first, the
        // thread would set its deadline from the later time and the next rewrite would not come
        // due.
        world.clock.await_waiters(1);
        // No advance follows the last check, so the stop arrives with 75 s still to go and cannot
        // be confused with a wait that simply ended.
        if (left > 75) world.clock.advance(15s);
    }
    signal.send();
    waiter.join();
    EXPECT_EQ(stopped, true);
    // Once for the whole wait, although the status was rewritten many times during it.
    EXPECT_EQ(trace.count_containing("(4294967295 failed starts in a row)"), 1u);
    EXPECT_EQ(trace.count_containing("the process waits 30 min and then ends"), 1u);
    // A stop does not clear the record: the next failed start still counts on from here.
    EXPECT_EQ(
        read_failed_start_record(read_file(join_path(paths.state_dir, "startup-failures.json")))
            ->count,
        4294967295u);
}

TEST(FailedStartWait, StopEndsTheWaitWithTheStoppedStatus) {
    // The stop may be there before the wait begins or come while it sleeps; both must end the same
    // way.
    for (const bool before : {true, false}) {
        ServiceWorld world;
        const Paths paths = world.paths();
        make_folders(paths);
        StopSignal signal;
        const StopReceiver stop = signal.receiver();
        const Error error = step_failure(FailureKey::Account, format_error("setuid failed"));
        if (before) signal.send();
        TraceSince trace;
        std::optional<bool> stopped;
        const auto t0 = world.clock.steady_now();
        std::jthread waiter([&] {
            stopped = wait_after_failed_start(paths, "staging", error, stop, world.service_env());
        });
        const StopOnExit stop_on_exit{signal};
        if (!before) {
            // Once the thread sleeps on the clock, the failed status is already on disk and can be
            // checked without polling.
            world.clock.await_waiters(1);
            EXPECT_EQ(status_in(paths).state, "failed");
            signal.send();
        }
        waiter.join();
        EXPECT_EQ(stopped, true) << before;
        // Nothing advances this clock, so an unchanged time shows that the stop itself ended the
        // wait.
        EXPECT_EQ(world.clock.steady_now(), t0);
        EXPECT_TRUE(
            trace.has("stop asked for while waiting after a failed start-up: the process ends"));
        const auto status = status_in(paths);
        // The stopped status replaces the failed one, but the reason stays readable in the
        // activity and in the last error.
        EXPECT_EQ(status.state, "stopped");
        EXPECT_EQ(status.phase, "stopped");
        EXPECT_EQ(status.activity,
                  "Stopped. The last start failed: It could not switch to its own service "
                  "account: setuid failed");
        EXPECT_EQ(status.hint, "Press Start to try again.");
        EXPECT_EQ(status.last_error,
                  "It could not switch to its own service account: setuid failed");
        EXPECT_EQ(status.environment, "staging");
    }
}

}  // namespace
}  // namespace quil
