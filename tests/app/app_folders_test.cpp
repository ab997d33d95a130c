/*
 * Checks where the app finds its folders, how its setup log is written and read back, and how a
 * program's output is reduced to one line. The folder functions take a map in place of the real
 * environment, so results do not depend on the machine. The log tests use real files in a
 * temporary folder, and the capture test runs real shell commands.
 */
#include "setup/app_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/map_environment.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::app {
namespace {

using testing::MapEnvironment;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(AppFolders, StateFolderFromTheEnvironment) {
    struct Case {
        MapEnvironment env;
        std::optional<std::string> want;
    };
    // An absolute XDG_STATE_HOME wins over HOME and suffices without it. A relative one is
    // ignored, so "rel" falls back to .local/state under HOME. With neither there is no folder.
    const std::vector<Case> cases = {
        {MapEnvironment{}, std::nullopt},
        {MapEnvironment{{"HOME", "/home/a"}}, "/home/a/.local/state/Quillon Dudo"},
        {MapEnvironment{{"HOME", "/home/a"}, {"XDG_STATE_HOME", "/s"}}, "/s/Quillon Dudo"},
        {MapEnvironment{{"HOME", "/home/a"}, {"XDG_STATE_HOME", "rel"}},
         "/home/a/.local/state/Quillon Dudo"},
        {MapEnvironment{{"XDG_STATE_HOME", "/s"}}, "/s/Quillon Dudo"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_log_folder(c.env), c.want);
}

// The null device swallows writes and reads as empty, so callers can log without a special case
// for a missing home.
TEST(AppFolders, WithoutAHomeTheSetupLogIsTheNullDevice) {
    const MapEnvironment env;
    EXPECT_EQ(setup_log_path(env), "/dev/null");
    append_setup_log("/dev/null", "gone");
    EXPECT_EQ(read_setup_log_tail("/dev/null", 0, k_all_lines), "");
}

// Asking for the path is what creates the folders, even the missing home itself, so the call must
// come before the stat.
TEST(AppFolders, SetupLogFolderIsCreated) {
    TempDir dir;
    const MapEnvironment env{{"HOME", dir / "home"}};
    EXPECT_EQ(setup_log_path(env), dir / "home/.local/state/Quillon Dudo/setup.log");
    struct stat st{};
    EXPECT_EQ(::stat((dir / "home/.local/state/Quillon Dudo").c_str(), &st), 0);
}

TEST(AppFolders, PublicFolder) {
    EXPECT_EQ(public_folder(MapEnvironment{}), "/var/lib/quillon-dudo/public");
    // An empty variable counts as unset.
    EXPECT_EQ(public_folder(MapEnvironment{{"QUIL_DATA_DIR", ""}}), "/var/lib/quillon-dudo/public");
    EXPECT_EQ(public_folder(MapEnvironment{{"QL_DATA_DIR", "/q"}}), "/q/public");
    EXPECT_EQ(public_folder(MapEnvironment{{"QUIL_DATA_DIR", "/d"}}), "/d/public");
}

TEST(SetupLog, LinesCarryTheUtcTimeInBrackets) {
    TempDir dir;
    const std::string log = dir / "setup.log";
    append_setup_log(log, "hello");
    const std::string text = read_file(log);
    // The time comes from the real clock, so just the shape is compared: "[" at 0, nineteen
    // characters of date and time, then "Z] " at 20.
    ASSERT_EQ(text.size(), std::string("[2026-03-01T09:15:02Z] hello\n").size());
    EXPECT_EQ(text[0], '[');
    EXPECT_EQ(text.substr(20, 3), "Z] ");
}

TEST(SetupLog, TailFromAnOffset) {
    TempDir dir;
    const std::string log = dir / "setup.log";
    write_file(log, "one\r\ntwo\nthr\xc3\xa9\nfour\n");
    struct Case {
        std::uint64_t offset;
        std::size_t keep;
        std::string want;
    };
    const std::string all = "one\ntwo\nthr\xc3\xa9\nfour";
    // The file has 20 bytes: "two" starts at 5 and é takes 12 and 13. Offset 20 is the end, so
    // nothing is new. Offset 21 lies past the end, so it cannot belong to this file and the whole
    // log is returned.
    const std::vector<Case> cases = {
        {0, k_all_lines, all},
        {0, 2, "thr\xc3\xa9\nfour"},
        {5, k_all_lines, "two\nthr\xc3\xa9\nfour"},
        {13, k_all_lines, all},  // inside the two bytes of é: the whole log, never a cut one
        {20, k_all_lines, ""},
        {21, k_all_lines, all},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_setup_log_tail(log, c.offset, c.keep), c.want) << c.offset;
    }
    // FF cannot occur in UTF-8, and here the whole tail comes back empty instead of with a
    // replacement character.
    write_file(log, "bad \xff\n");
    EXPECT_EQ(read_setup_log_tail(log, 0, k_all_lines), "");
}

TEST(SetupLog, ALinkInTheLogsPlaceIsNeverWrittenThrough) {
    TempDir dir;
    const std::string target = dir / "elsewhere";
    write_file(target, "keep\n");
    const std::string log = dir / "setup.log";
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);

    append_setup_log(log, "through the link?");
    EXPECT_EQ(read_file(target), "keep\n");
    EXPECT_EQ(open_setup_log(log), -1);

    // Starting afresh replaces the link with a file of the app's own.
    EXPECT_TRUE(start_setup_log(log, "header\n"));
    // lstat looks at the name itself; stat would follow a remaining link and report its target as
    // a regular file.
    struct stat st{};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(log), "header\n");
    EXPECT_EQ(read_file(target), "keep\n");
}

TEST(ShellCapture, OutputAsOneLine) {
    // Output lines are joined with "; ", the final line break goes, and standard error is left
    // out.
    EXPECT_EQ(run_shell_capture("/bin/sh", {"-c", "printf 'a\\nb\\n'; echo err >&2"}), "a; b");
    // The shell's printf turns \377 into the byte FF, which becomes U+FFFD; white space at both
    // ends is trimmed.
    EXPECT_EQ(run_shell_capture("/bin/sh", {"-c", "printf '  x \\377\\n\\n'"}), "x \xef\xbf\xbd");
    EXPECT_EQ(run_shell_capture("/no/such/program", {}), "");
    // More than the 1 MiB a line is taken from.
    EXPECT_EQ(run_shell_capture("/bin/sh", {"-c", "head -c 1048577 /dev/zero | tr '\\0' a"}), "");
}

}  // namespace
}  // namespace quil::app
