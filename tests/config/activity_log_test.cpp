/*
 * Checks a timestamped activity log, which drops quick repeats and remembers its last five lines,
 * together with the functions that open, append to, trim and read back log files. Each case builds
 * its files in a temporary folder, calls the code and then compares the bytes, mode or owner left
 * on disk. Where a timestamp or an interval matters, a fake clock is passed in and advanced by
 * hand. Cases that need root or the service account skip themselves when these are not there.
 */
#include "config/activity_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>

#include "base/text.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::read_file;
using testing::TempDir;

TEST(ActivityLog, RepeatsSuppressedForAMinute) {
    TempDir dir;
    FakeClock clock;
    ActivityLog log(dir / "activity.log", clock);
    log.append_timestamped_line("state: serving");
    clock.advance(59s);
    log.append_timestamped_line("state: serving");
    EXPECT_EQ(split_lines(read_file(dir / "activity.log")).size(), 1u);
    // This is 60 s after the line that was written but 1 s after the one that was dropped. The
    // minute counts from the written line; if a dropped repeat restarted it, a steady state would
    // never be logged again.
    clock.advance(1s);
    log.append_timestamped_line("state: serving");
    const auto lines = split_lines(read_file(dir / "activity.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2023-11-14T22:13:20Z state: serving");
    EXPECT_EQ(lines[1], "2023-11-14T22:14:20Z state: serving");
}

TEST(ActivityLog, DifferentTextResetsTheComparison) {
    TempDir dir;
    FakeClock clock;
    ActivityLog log(dir / "activity.log", clock);
    // A text is compared with the one just before it, so the second A is written although the
    // first is less than a minute old.
    for (const char* t : {"A", "B", "A"})
        log.append_timestamped_line(t);
    EXPECT_EQ(split_lines(read_file(dir / "activity.log")).size(), 3u);
}

TEST(ActivityLog, KeepsLastFiveInMemory) {
    TempDir dir;
    FakeClock clock;
    ActivityLog log(dir / "activity.log", clock);
    // The texts differ, so none is dropped as a repeat, and the sixth pushes the first out of
    // memory.
    for (int i = 1; i <= 6; ++i)
        log.append_timestamped_line("event: " + std::to_string(i));
    const auto recent = log.recent();
    ASSERT_EQ(recent.size(), 5u);
    EXPECT_EQ(recent.front(), "2023-11-14T22:13:20Z event: 2");
    EXPECT_EQ(recent.back(), "2023-11-14T22:13:20Z event: 6");
}

TEST(ActivityLog, NewFileIsPublic) {
    TempDir dir;
    ActivityLog log(dir / "activity.log");
    log.append_timestamped_line("state: ready");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "activity.log").c_str(), &st), 0);
    // The mask removes the file type and keeps the permission bits together with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ActivityLog, UnwritableFileIsIgnored) {
    TempDir dir;
    ActivityLog log(dir / "missing-folder/activity.log");
    log.append_timestamped_line("state: ready");  // must not throw or crash
    // The line is remembered even though its folder does not exist and nothing reached the disk.
    EXPECT_EQ(log.recent().size(), 1u);
}

// A trace on a disk that fills: the part of a line that still fitted in the file's last page is
// taken back, so the log ends with its last whole line.
TEST(AppendCapped, ALineTheFullDiskTakesOnlyPartOfIsTakenBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir dir;
    // Root inside a container may still be refused a mount, so a failure here skips the test.
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    // Declared after dir, so it is destroyed first: the mount is gone before the temporary folder
    // is cleaned up, also when an assertion leaves the test early. MNT_DETACH lets the unmount go
    // through even while a file there is open.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir.path()};
    // 4000 bytes leave 96 free in a 4096-byte page. The 301-byte line below can put 96 bytes there
    // and needs a new page for the other 205.
    const std::string before = std::string(3999, 'x') + "\n";
    testing::write_file(dir / "trace.log", before);
    {
        // Everything else the disk has goes to another file.
        const UniqueFd filler(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT, 0600));
        const std::string block(4096, 'f');
        // Whole blocks go first for speed; the loop after it adds single bytes until not even one
        // fits. Closing the file at the end of the scope does not give its space back.
        while (::write(filler.get(), block.data(), block.size()) > 0) {
        }
        while (::write(filler.get(), block.data(), 1) > 0) {
        }
    }
    auto log = open_checked_log(dir / "trace.log", LogAccess::Append);
    ASSERT_TRUE(log) << log.error().chain_text();
    // Both limits, 1 MiB and 512 KiB, are far above the size of the file, so the full disk is the
    // one thing that can stop this append.
    const auto appended = append_capped(log->get(), std::string(300, 'y') + "\n", 1 << 20, 1 << 19);
    ASSERT_FALSE(appended);
    // The error must be that of the failed write, not the outcome of the steps that take the
    // partial line back.
    EXPECT_EQ(appended.error().os_error(), ENOSPC);
    EXPECT_EQ(read_file(dir / "trace.log"), before);
}

TEST(OpenAppendLog, KeepsNewestPartBehindMarker) {
    TempDir dir;
    const std::string path = dir / "log";
    std::string body;
    // Ten lines of 7 bytes and ninety of 8 make 790 bytes, well over the cap of 200, so opening
    // has to cut.
    for (int i = 0; i < 100; ++i)
        body += "line " + std::to_string(i) + "\n";
    testing::write_file(path, body);
    ASSERT_TRUE(open_append_log(path, "newest", 200, 50));
    const std::string text = read_file(path);
    // rfind with position 0 looks at the start alone, which makes it a test for a prefix.
    EXPECT_EQ(text.rfind(std::string(k_dropped_marker) + "\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 7), "newest\n");
    // Only whole lines follow the marker.
    const auto lines = split_lines(text);
    // A plain 50-byte tail of 8-byte lines would begin inside a line, so a whole line here shows
    // that the broken piece was dropped.
    EXPECT_EQ(lines[1].rfind("line ", 0), 0u);
    EXPECT_LT(text.size(), 200u);
}

TEST(OpenAppendLog, RefusesLinksAndFolders) {
    TempDir dir;
    testing::write_file(dir / "real", "keep");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "sym").c_str()), 0);
    // A hard link is a plain file like any other; what gives it away is a link count of 2.
    ASSERT_EQ(::link((dir / "real").c_str(), (dir / "hard").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    EXPECT_FALSE(open_append_log(dir / "sym", "x"));
    EXPECT_FALSE(open_append_log(dir / "hard", "x"));
    EXPECT_FALSE(open_append_log(dir / "folder", "x"));
    // The refusal has to come before any write, or the text would have reached this file through
    // one of its other names.
    EXPECT_EQ(read_file(dir / "real"), "keep");
}

TEST(TrimLogFile, CutsOnlyAboveTheCapAndInPlace) {
    TempDir dir;
    const std::string path = dir / "log";
    const std::string body = "first\nsecond\nthird\n";  // 19 bytes
    testing::write_file(path, body);
    // A mode that a newly created log would not get, so that a replaced file would show in the
    // last check.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The outer result says whether the call worked, the inner one whether it cut. A file of
    // exactly the cap, 19 bytes, is left alone; with a cap of 18 the same file is cut.
    auto same = trim_log_file(path, body.size(), 10);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
    EXPECT_EQ(read_file(path), body);
    auto cut = trim_log_file(path, body.size() - 1, 10);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(*cut);
    // The last 10 bytes are "nd\nthird\n": the piece before the first line break goes.
    EXPECT_EQ(read_file(path), std::string(k_dropped_marker) + "\nthird\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // rewritten in place, not replaced
}

TEST(TrimLogFile, TailsWithoutUsefulLineBreaks) {
    const std::pair<std::string, std::string> cases[] = {
        // No line break at all: the tail stays whole behind the marker.
        {std::string(30, 'x'), std::string(k_dropped_marker) + "\n" + std::string(10, 'x')},
        // The only line break is the last byte: nothing is kept.
        {std::string(30, 'x') + "\n", std::string(k_dropped_marker) + "\n"},
        // Reading from the start still drops the first line.
        {"a\nb\n", std::string(k_dropped_marker) + "\nb\n"},
    };
    for (const auto& [body, want] : cases) {
        TempDir dir;
        testing::write_file(dir / "log", body);
        // The cap of 1 forces a cut in each case. The part to keep is limited to the body's size,
        // so for "a\nb\n" the tail is all 4 bytes and begins at the start of the file.
        ASSERT_TRUE(trim_log_file(dir / "log", 1, body.size() < 10 ? body.size() : 10));
        EXPECT_EQ(read_file(dir / "log"), want) << body;
    }
}

TEST(TrimLogFile, RefusesHardLinks) {
    TempDir dir;
    testing::write_file(dir / "precious", std::string(100, 'p'));
    ASSERT_EQ(::link((dir / "precious").c_str(), (dir / "log").c_str()), 0);
    EXPECT_FALSE(trim_log_file(dir / "log", 10, 5));
    // Trimming works in place, so it would have cut this file too, as both names share one
    // content.
    EXPECT_EQ(read_file(dir / "precious"), std::string(100, 'p'));
}

TEST(ReadTextLines, LastFiveInFileOrder) {
    // A final line break ends the last line and does not open an empty one, but a blank line
    // between others counts. The carriage return of a CRLF ending is removed, and a text that is
    // not UTF-8 gives no line.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"\n", {""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"1\n2\n3\n4\n5\n6\n7\n", {"3", "4", "5", "6", "7"}},
        {"x\n\ny\n", {"x", "", "y"}},
        {"bad \xff\n", {}},
    };
    for (const auto& [body, want] : cases) {
        TempDir dir;
        testing::write_file(dir / "activity.log", body);
        EXPECT_EQ(read_text_lines(dir / "activity.log"), want) << body;
    }
    EXPECT_TRUE(read_text_lines("/nonexistent/activity.log").empty());
}

// activity.log lies in a folder the service account can write and is read back by root after a
// failed start: a pipe, a link or a folder in its place gives no lines, at once.
TEST(ReadTextLines, NothingButAPlainFileIsRead) {
    // plant puts something at path that is not a plain file; outside is the target for the case
    // that needs one.
    struct Case {
        const char* what;
        std::function<void(const std::string& path, const std::string& outside)> plant;
    };
    const Case cases[] = {
        {"named pipe", [](const std::string& path,
                          const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"link",
         [](const std::string& path, const std::string& outside) {
             testing::write_file(outside, "secret\n");
             ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
         }},
        {"folder", [](const std::string& path,
                      const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "activity.log";
        c.plant(path, dir / "outside");
        // Opening a pipe for reading can block until a writer comes, so the read runs on its own
        // thread and is waited for with a deadline.
        auto lines = std::async(std::launch::async, [&] { return read_text_lines(path); });
        if (lines.wait_for(quil::testing::k_hang_deadline) != std::future_status::ready) {
            // Let the blocked reader go before failing.
            const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) ::close(w);
            ADD_FAILURE() << "the read waited on what was planted";
        }
        EXPECT_TRUE(lines.get().empty());
    }
}

TEST(ActivityLog, OneEntryIsOneLine) {
    TempDir dir;
    FakeClock clock;
    ActivityLog log(dir / "activity.log", clock);
    // The line feed, the carriage return and the escape byte each become one space, hence the two
    // spaces before "[31m", and 0xff becomes U+FFFD. Otherwise a message could add a line of its
    // own or send control codes to a terminal.
    log.append_timestamped_line("state: failed (bad\nforged line\r\x1b[31m \xff)");
    EXPECT_EQ(read_file(dir / "activity.log"),
              "2023-11-14T22:13:20Z state: failed (bad forged line  [31m \xEF\xBF\xBD)\n");
}

TEST(ActivityLog, ClockGoingBackSuppressesTheRepeat) {
    TempDir dir;
    FakeClock clock;
    clock.advance(std::chrono::hours(1));
    ActivityLog log(dir / "activity.log", clock);
    log.append_timestamped_line("state: serving");
    // The elapsed time is now minus five minutes, which counts as less than a minute. Read as an
    // unsigned number it would be huge, and the repeat would be written.
    clock.advance(-std::chrono::minutes(5));
    log.append_timestamped_line("state: serving");
    EXPECT_EQ(split_lines(read_file(dir / "activity.log")).size(), 1u);
}

TEST(ActivityLog, RootGivesANewFileToTheServiceAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto account = platform::system_accounts().service_account();
    if (!account) GTEST_SKIP() << "needs the service account";
    TempDir dir;
    ActivityLog log(dir / "activity.log");
    log.append_timestamped_line("state: ready");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "activity.log").c_str(), &st), 0);
    // Root created the file, so this owner shows that it was handed over afterwards.
    EXPECT_EQ(st.st_uid, account->uid);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A log that root creates in another account's folder goes to that account; a file that was
// there already is only appended to: the path may name any file of root's (QUIL_TRACE_FILE).
TEST(OpenCheckedLog, RootHandsOverOnlyWhatItCreated) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    const uid_t owner = 65534;
    const gid_t group = 65534;
    ASSERT_EQ(::chown(dir.path().c_str(), owner, group), 0);
    const std::string existing = dir / "root-only";
    testing::write_file(existing, "kept\n");
    ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);

    // Both paths are opened in the same way; they differ in whether a file was there before the
    // call.
    for (const std::string& path : {existing, dir / "trace.log"}) {
        auto fd = open_checked_log(path, LogAccess::Append, platform::system_accounts());
        ASSERT_TRUE(fd) << fd.error().chain_text();
    }
    struct stat st {};
    ASSERT_EQ(::stat(existing.c_str(), &st), 0);
    // Handing this file over, or widening its mode to 0644, would open a file of root's to another
    // account.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir / "trace.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace quil
