/*
 * Checks how lines of the service's activity log become the short sentences a person reads, each
 * with a tone of "ok", "warn" or none. Two tables drive translate_activity_line and number_before
 * directly, with no file involved. The fixture tests then write a real file in a temporary folder
 * and read it back through read_recent_activity_file, which picks the lines, translates them and
 * orders them newest first. The current time is passed in and the time zone is pinned, so the time
 * labels come out the same on any machine.
 */
#include "status/activity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "../fakes/temp_dir.hpp"
#include "sealing/rfc3339.hpp"

namespace quil::app {
namespace {

TEST(ActivitySentences, Table) {
    struct Case {
        std::string text;
        // nullopt means the line gives no entry at all, while S{"", ""} is an entry with empty
        // text. The file tests below depend on this difference.
        std::optional<ActivitySentence> want;
    };
    using S = ActivitySentence;
    // The first number of the total is the one shown: "+3 completed, +1 failed (total 120 / 4)"
    // gives "(120 in total)", and one failure is enough for "warn". A count too large for 64 bits
    // reads as 0, so the row with twenty nines keeps just its failed task and loses its total too.
    // An unlisted state or event is passed on as its own text, a state with underscores turned
    // into spaces. The bracketed level matters: the same GPU line has no tone with [info] and
    // "warn" with [warn].
    const std::vector<Case> cases = {
        {"", S{"", ""}},
        {"hello", S{"hello", ""}},
        {"state:", S{"state:", ""}},
        {"state: ready", S{"Ready to serve", "ok"}},
        {"state: failed (work_dir)", S{"Could not start: its work folder could not be prepared", "warn"}},
        {"state: failed ((network))", S{"Could not start: its network connection could not be set up", "warn"}},
        {"state: failed", S{"Could not start: the reason is in trace.log in the logs folder", "warn"}},
        {"state: failed (hardware)", S{"Could not start: the reason is in trace.log in the logs folder", "warn"}},
        {"state: refused guardrail_blocked", S{"Quillon declined this machine: no model on offer fits it", "warn"}},
        {"state: refused (code=dudo_sdk_type_not_allowed identity_conflict)",
         S{"Quillon declined this machine: not enabled for this key in this environment", "warn"}},
        {"state: refused identity_conflict",
         S{"Another computer is connected with this computer's identity; this one is making its own", "warn"}},
        {"state: refused", S{"Quillon declined this machine", "warn"}},
        {"state: offline", S{"Cannot reach Quillon", "warn"}},
        {"state: cooldown (30 s)", S{"Waiting before the next attempt", ""}},
        {"state: paused_for_heat", S{"paused for heat", ""}},
        {"state: connecting", std::nullopt},
        {"state: loading_models", std::nullopt},
        {"state: ", S{"", ""}},
        {"service 0.7.5 (pid 42)", S{"Service started (version 0.7.5)", ""}},
        {"service  ", S{"Service started (version )", ""}},
        {"downloading model m1", S{"Getting m1 ready", ""}},
        {"preparing model m1 (onnx)", S{"Getting m1 (onnx) ready", ""}},
        {"tasks: +3 completed, +1 failed (total 120 / 4)", S{"3 tasks completed, 1 failed (120 in total)", "warn"}},
        {"tasks: +1 completed, +0 failed (total 7 / 0)", S{"1 task completed (7 in total)", "ok"}},
        {"tasks: +0 completed, +2 failed", S{"2 tasks failed", "warn"}},
        {"tasks: +0 completed, +0 failed", S{"0 tasks failed", "ok"}},
        {"tasks: +99999999999999999999 completed, +1 failed (total 99999999999999999999)",
         S{"1 task failed", "warn"}},
        {"watchdog: no progress for 300 s", S{"The service has made no progress for a while; a report was saved in the logs folder", "warn"}},
        {"watchdog: an earlier service process (pid 9) is still there",
         S{"An earlier copy of the service has not gone; a report was saved in the logs folder", "warn"}},
        {"watchdog: hung", S{"The service stopped responding; a report was saved in the logs folder", "warn"}},
        {"event: model.gpu_trial code=gpu model=m1 [info]", S{"m1 runs on the GPU", ""}},
        {"event: model.gpu_trial code=gpu model=m1 [warn]", S{"m1 runs on the GPU", "warn"}},
        {"event: model.gpu_trial code=cpu model=m1 [error]", S{"m1 runs on the CPU (the GPU trial failed)", "warn"}},
        {"event: model.load_failed code=oom", S{"Could not load the model (oom)", "warn"}},
        {"event: model.download_failed code=sha_mismatch model=m2 [warn]", S{"Could not download m2 (sha_mismatch)", "warn"}},
        {"event: sdk.shutdown code=host_stop [info]", S{"Stopped on request", ""}},
        {"event: sdk.shutdown code=identity_reset", S{"Starting again to make a new device identity", ""}},
        {"event: sdk.shutdown code=out_of_memory", S{"Stopped (out of memory)", ""}},
        {"event: sdk.init_failed code=no_runtime", S{"Start-up failed (no runtime)", "warn"}},
        {"event: ws.closed code=1006", S{"The connection to Quillon dropped", "warn"}},
        {"event: ws.hello_ack", S{"Connected to Quillon", ""}},
        {"event: guardrail.model_blocklisted model=m3", S{"m3 is on hold after repeated crashes", "warn"}},
        {"event: register.failed code=x", std::nullopt},
        {"event: custom.thing", S{"custom.thing", ""}},
        {"event: custom.thing code=x_y", S{"custom.thing (x_y)", ""}},
        {"event: custom.thing code=", S{"custom.thing", ""}},
        {"event: code=first", S{"code=first (first)", ""}},
        {"event: ", S{"", ""}},
        // Markup and control characters are carried as text; the page shows them as text.
        {"<img src=x onerror=alert(1)>", S{"<img src=x onerror=alert(1)>", ""}},
        {"event: <b>x</b> code=<i>", S{"<b>x</b> (<i>)", ""}},
        {"state: \x1b[31mred", S{"\x1b[31mred", ""}},
    };
    // The input is printed on failure because the rows have no names, and EXPECT lets the
    // remaining rows run.
    for (const auto& c : cases) EXPECT_EQ(translate_activity_line(c.text), c.want) << c.text;
}

// The number is the run of digits directly in front of the given words. No digits, no such words
// and overflow all give 0, so a caller cannot tell these from a real zero.
TEST(ActivitySentences, NumberBefore) {
    EXPECT_EQ(number_before("+3 completed", " completed"), 3u);
    EXPECT_EQ(number_before("x completed", " completed"), 0u);
    EXPECT_EQ(number_before("nothing", " completed"), 0u);
    EXPECT_EQ(number_before("18446744073709551615 failed", " failed"), UINT64_MAX);
    // One above UINT64_MAX: the result is 0, not a wrapped or clamped value.
    EXPECT_EQ(number_before("18446744073709551616 failed", " failed"), 0u);
    // The first place where the words occur decides, so 1 and not 2.
    EXPECT_EQ(number_before("1 failed, 2 failed", " failed"), 1u);
}

class RecentActivity : public ::testing::Test {
  protected:
    // Labels are in local time, so the zone is set to UTC and 14:02Z shows as "14:02". tzset makes
    // the C library take up the new value. The setting is process-wide and stays after the test.
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    // Each call replaces the whole file, and the temporary stream closes at the end of the
    // statement, so the bytes are on file before the next read. Binary mode leaves "\r\n" as
    // given.
    void write(std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    // `now` must be a valid RFC 3339 time, since the parsed result is dereferenced unchecked. The
    // default lies on the same day as the test lines, which gives labels without a date.
    std::vector<ActivityItem> read(const char* now = "2026-03-05T15:00:00Z") {
        return read_recent_activity_file(path, *sealing::parse_rfc3339(now));
    }
    // Must stay declared before `path`, whose initializer uses it.
    testing::TempDir dir;
    std::string path = dir / "activity.log";
};

TEST_F(RecentActivity, NewestFirstWithLocalLabels) {
    // Six lines give three items. Two have no readable time in front, and "state: connecting"
    // translates to nothing. The line with a time but no text stays as an empty item, and the last
    // one loses its extra blanks and its "\r".
    write("2026-03-05T14:02:11Z state: failed (work_dir)\n"
          "not a line\n"
          "yesterday state: ready\n"
          "2026-03-05T14:03:00+01:00 state: connecting\n"
          "2026-03-05T14:04:00Z \n"
          "2026-03-05T14:05:00Z   tasks: +1 completed, +0 failed\r\n");
    const auto items = read();
    // Stops the test here on a wrong count, before the indexing below could run past the end.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (ActivityItem{"14:05", "1 task completed", "ok"}));
    EXPECT_EQ(items[1], (ActivityItem{"14:04", "", ""}));
    EXPECT_EQ(items[2],
              (ActivityItem{"14:02", "Could not start: its work folder could not be prepared", "warn"}));
    // Seen a week later, the same entry needs its date as well: "5 Mar 14:02".
    const auto later = read("2026-03-12T09:00:00Z");
    EXPECT_EQ(later[2].time, "5 Mar 14:02");
}

// Neighbouring entries with the same sentence collapse into one that carries the newest time, here
// 10:02 out of 10:00, 10:01 and 10:02.
TEST_F(RecentActivity, RunsOfOneSentenceShowOnce) {
    write("2026-03-05T10:00:00Z state: offline\n"
          "2026-03-05T10:01:00Z state: offline\n"
          "2026-03-05T10:02:00Z state: offline\n");
    auto items = read();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].time, "10:02");
    // A different sentence in between breaks the run, so both "offline" entries stay. The last
    // line has no line break and still counts.
    write("2026-03-05T10:00:00Z state: offline\n"
          "2026-03-05T10:01:00Z state: ready\n"
          "2026-03-05T10:02:00Z state: offline");
    EXPECT_EQ(read().size(), 3u);
}

// Names n0 to n49 all differ, so collapsing runs cannot shorten the list. The newest 40 are n49
// down to n10.
TEST_F(RecentActivity, AtMostFortyOfTheNewest) {
    std::string text;
    for (int i = 0; i < 50; ++i)
        text += "2026-03-05T10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                ":00Z event: n" + std::to_string(i) + "\n";
    write(text);
    const auto items = read();
    ASSERT_EQ(items.size(), 40u);
    EXPECT_EQ(items.front().text, "n49");
    EXPECT_EQ(items.back().text, "n10");
}

TEST_F(RecentActivity, OnlyTheLast16KiB) {
    const std::string line = "2026-03-05T10:00:00Z first line\n";
    const std::string last = "2026-03-05T10:01:00Z last line\n";
    // Exactly 16384 bytes: read whole, the first line included.
    std::string text = line + std::string(16384 - line.size() - last.size() - 1, 'x') + "\n" + last;
    // The lines take 32 and 31 bytes, so the filler is 16320 times "x" and a line break. The
    // filler has no time in front and gives no item.
    ASSERT_EQ(text.size(), 16384u);
    write(text);
    auto items = read();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].text, "first line");
    // One byte more: the first line may be cut, so it goes.
    write("y" + text);
    // The last 16384 bytes now start right after the "y", at what looks like a complete dated
    // line. It is really the rest of a longer line, so it must be dropped up to its line break.
    items = read();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "last line");
    // No newline within the last 16384 bytes: nothing.
    write(std::string(20000, 'z'));
    EXPECT_TRUE(read().empty());
}

TEST_F(RecentActivity, BadFilesGiveShortLists) {
    EXPECT_TRUE(read().empty());  // missing
    // A folder in the file's place must give an empty list like a missing file, not an error. It
    // is removed again so that write can create a file there.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    EXPECT_TRUE(read().empty());  // a folder
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    // The byte C3 opens a two-byte UTF-8 sequence, but a space follows. Just that byte becomes
    // U+FFFD and the rest of the line is kept.
    write("2026-03-05T10:00:00Z caf\xC3 ok\n");
    const auto items = read();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "caf\uFFFD ok");
}

}  // namespace
}  // namespace quil::app
