/*
 * Checks the app log's size limit and its start. Trimming is tested on files filled to exact sizes
 * around the limit, and writing is tested before and after start_app_log names a file.
 */
#include "applog/app_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/temp_dir.hpp"

namespace quil::app {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds exactly `bytes` bytes: 100-byte lines while they fit, then an unfinished rest. 250 gives
// two lines and 50 fill characters.
std::string lines_of(std::size_t bytes, char fill) {
    std::string s;
    while (s.size() + 100 <= bytes) s += std::string(99, fill) + "\n";
    s += std::string(bytes - s.size(), fill);
    return s;
}

TEST(AppLogTrim, CutsOnlyAboveTheLimitAndFromALineStart) {
    TempDir dir;
    const std::string path = dir / "app.log";
    write_file(path, lines_of(k_app_log_limit, 'a'));
    trim_app_log(path);
    EXPECT_EQ(read_file(path).size(), k_app_log_limit);

    write_file(path, lines_of(k_app_log_limit + 1, 'b'));
    trim_app_log(path);
    const std::string cut = read_file(path);
    EXPECT_LE(cut.size(), k_app_log_keep);
    EXPECT_EQ(cut.front(), 'b');
    // A cut inside a line would put the first line break before index 99.
    EXPECT_EQ(cut.find('\n'), 99u);  // begins with a whole line

    write_file(path, std::string(k_app_log_limit + 10, 'c'));  // no newline at all
    trim_app_log(path);
    // With no line start to move to, exactly the kept size remains.
    EXPECT_EQ(read_file(path).size(), k_app_log_keep);
}

// The log's target is process-wide, so the first write must run before anything has started the
// log.
TEST(AppLog, DroppedUntilTheTrayStartsItThenTimedLines) {
    TempDir dir;
    const std::string path = dir / "new/folder/app.log";
    write_app_log_text("before the start");
    EXPECT_FALSE(std::filesystem::exists(path));
    start_app_log(std::nullopt);
    write_app_log_text("still nowhere");
    start_app_log(path);
    write_app_log_text("quit from the menu (the service keeps running)");
    const std::string text = read_file(path);
    ASSERT_GT(text.size(), 21u);
    EXPECT_EQ(text.substr(19, 2), "Z ");
    // After the 20-character time and a space, the exact match also proves that neither earlier
    // text was held back and written later.
    EXPECT_EQ(text.substr(21), "quit from the menu (the service keeps running)\n");
}

}  // namespace
}  // namespace quil::app
