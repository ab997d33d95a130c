// The watcher's shared-log lines, file tails and ages, captured commands and folder filters, and
// the folder handle its file operations go through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fakes/failing_listing.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"
#include "supervise/watcher_files.hpp"
#include "supervise/watcher_support.hpp"

namespace quil::supervise {
namespace {

namespace fs = std::filesystem;
using quil::testing::read_file;
using quil::testing::TempDir;
using quil::testing::write_file;

TEST(WatcherLines, AreCleanedCutAndAppended) {
    // Control characters are dropped, not replaced by a space: tab, newline, 0x7f and U+0085,
    // which is the two bytes c2 85 in UTF-8. The literal is split because "\x7fd" would be read as
    // one longer hex escape.
    EXPECT_EQ(clean_log_text("a\tb\nc\x7f" "d\xc2\x85" "e"), "abcde");
    TempDir dir;
    // Of 700 characters 600 stay, then the newline is added. The second call loses its inner
    // newline, so one call gives one line.
    append_log_line(dir / "x.log", std::string(700, 'y'));
    append_log_line(dir / "x.log", "two\nlines");
    EXPECT_EQ(read_file(dir / "x.log"), std::string(600, 'y') + "\ntwolines\n");

    // 1768469412345 ms is 2026-01-15T09:30:12.345Z. The trace line keeps the .345, the activity
    // line stops at whole seconds.
    quil::testing::FakeClock clock(Clock::SystemTime(std::chrono::milliseconds(1768469412345)));
    append_watchdog_trace_line(dir.path(), "no beat", clock);
    append_watchdog_activity_line(dir.path(), "no beat", clock);
    EXPECT_EQ(read_file(dir / "trace.log"),
              "2026-01-15T09:30:12.345Z [watchdog " + std::to_string(::getpid()) + " -] no beat\n");
    EXPECT_EQ(read_file(dir / "activity.log"), "2026-01-15T09:30:12Z watchdog: no beat\n");
}

TEST(WatcherFiles, TailsLinesSectionsAndAges) {
    TempDir dir;
    std::string big;
    for (int i = 0; i < 3 * 1024 * 16; ++i)
        big += std::string(63, 'a' + i % 26) + "\n";  // 3 MiB of 64-byte lines
    write_file(dir / "big.log", big);
    // Of the 3145728 bytes only the last 1048576 are returned.
    EXPECT_EQ(read_file_tail(dir / "big.log").size(), 1u << 20);
    // With 64 bytes a line, the last two start 128 and 64 bytes before the end. Taking 63 leaves
    // out the newline, and the file's final newline is not in the result either.
    EXPECT_EQ(last_lines_of_file(dir / "big.log", 2),
              big.substr(big.size() - 128, 63) + "\n" + big.substr(big.size() - 64, 63));
    EXPECT_EQ(read_file_tail(dir / "missing"), "");

    EXPECT_EQ(keep_first_lines("a\nb\nc", 3), "a\nb\nc");
    // Four lines with a limit of two leave a note counting the other two, and the CRLF ending
    // becomes a plain newline. Text within the limit, as above, comes back unchanged.
    EXPECT_EQ(keep_first_lines("a\r\nb\nc\nd", 2), "a\nb\n... (2 more lines in the full file)");
    EXPECT_EQ(append_report_section("R", "title", "body \n\n"), "R\n==================== title\nbody\n");

    quil::testing::FakeClock clock(Clock::SystemTime(std::chrono::seconds(1'800'000'000)));
    write_file(dir / "f", "x");
    // utimensat takes the access time first and the modification time second; both are set to 42 s
    // before the fake clock.
    const timespec times[2] = {{1'800'000'000 - 42, 0}, {1'800'000'000 - 42, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    EXPECT_EQ(file_age_s(dir / "f", clock), 42u);
    // A file dated 100 s ahead of the clock has no age, rather than a negative or wrapped one.
    const timespec future[2] = {{1'800'000'100, 0}, {1'800'000'100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), future, 0), 0);
    EXPECT_FALSE(file_age_s(dir / "f", clock).has_value());
    EXPECT_FALSE(file_age_s(dir / "missing", clock).has_value());

    write_file(dir / "setup.log.new", "leftover");
    ::umask(077);
    // Under umask 077 a file created as 0644 would end up as 0600, so the mode check below shows
    // that the copy gets 0644 whatever the umask. The old setup.log.new must not stop the copy or
    // remain.
    write_setup_log_copy(dir.path(), "copied");
    ::umask(022);
    EXPECT_EQ(read_file(dir / "setup.log"), "copied");
    EXPECT_FALSE(fs::exists(dir / "setup.log.new"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "setup.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(RunCaptured, OutputErrorsLimitsAndMissingPrograms) {
    // Standard error that holds only blanks adds nothing; otherwise it follows standard output, as
    // in the next case.
    EXPECT_EQ(run_captured("/bin/sh", {"-c", "echo out; echo '   ' >&2"}, 5), "out\n");
    EXPECT_EQ(run_captured("/bin/sh", {"-c", "echo out; echo err >&2"}, 5), "out\nerr\n");
    EXPECT_EQ(run_captured("/nonexistent/tool", {}, 5),
              "(/nonexistent/tool could not start: No such file or directory (os error 2))");
    // Stopped, not waited for: a sleep that ran to its end would leave no note.
    EXPECT_EQ(run_captured("/bin/sh", {"-c", "echo started; exec sleep 30"}, 1),
              "started\n\n(/bin/sh was stopped after 1 s)");
}

TEST(FolderFilters, FindTheirEntries) {
    TempDir watch;
    write_file(watch / "hang-reported-42-s100", "");
    write_file(watch / "hang-reported-42-s200", "");
    // 421 begins with the digits of 42, so a bare prefix match would count three markers instead
    // of two.
    write_file(watch / "hang-reported-421-s1", "");
    fs::create_directory(watch / "hang-2026-01-01");
    write_file(watch / "hang-2026-file", "");
    EXPECT_EQ(count_stuck_markers(watch.path(), 42), 2u);
    EXPECT_EQ(list_capture_folders(watch.path()), std::vector<std::string>{watch / "hang-2026-01-01"});

    TempDir pub;
    write_file(pub / "hang-report-2026-01-15T09-30.txt", "");
    // A name that ends right after the prefix still counts and gives an empty stamp.
    write_file(pub / "hang-report-", "");
    write_file(pub / "system-report-a.ips", "");
    auto stamps = list_report_stamps(pub.path());
    std::sort(stamps.begin(), stamps.end());
    EXPECT_EQ(stamps, (std::vector<std::string>{"", "2026-01-15T09-30"}));
    EXPECT_EQ(list_copied_system_reports(pub.path()).size(), 1u);

    TempDir reports;
    quil::testing::FakeClock clock(Clock::SystemTime(std::chrono::seconds(1'800'000'000)));
    // A failed ASSERT_EQ in here leaves the lambda, not the test. A negative age dates the file
    // after the clock.
    const auto dated = [&](const std::string& name, std::int64_t age) {
        write_file(reports / name, "");
        const timespec t[2] = {{1'800'000'000 - age, 0}, {1'800'000'000 - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (reports / name).c_str(), t, 0), 0);
    };
    dated("quillon-edge-1.ips", 60);
    // Seven days are 604800 s: one second less is still recent, exactly seven days is not.
    dated("JetsamEvent-2.diag", 604799);
    dated("JetsamEvent-3.diag", 604800);
    dated("quillon-edge-4.txt", 60);
    dated("other-program.ips", 60);
    dated("quillon-edge-5.crash", -60);
    auto found = list_recent_system_reports(reports.path(), clock);
    EXPECT_EQ(found.size(), 2u);
}

TEST(FolderHandle, ATreeWhoseListingFailsIsLeftWithNothingOpen) {
    TempDir dir;
    fs::create_directories(dir / "capture/threads");
    write_file(dir / "capture/threads/1.txt", "bt");
    auto watch = FolderHandle::open(dir.path());
    ASSERT_TRUE(watch);
    // Counted after the folder is opened, so the handle's own descriptor is in both figures and a
    // difference can only come from remove_tree.
    const std::size_t before = quil::testing::open_descriptor_count();
    quil::testing::fail_next_listings();
    watch->remove_tree("capture");
    EXPECT_EQ(quil::testing::open_descriptor_count(), before);
    EXPECT_TRUE(fs::exists(dir / "capture/threads/1.txt"));
    // The same handle still works after the failed attempt, and this time the listing succeeds and
    // the tree goes.
    watch->remove_tree("capture");
    EXPECT_FALSE(fs::exists(dir / "capture"));
}

}  // namespace
}  // namespace quil::supervise
