// The power-source and idle readers: the macOS tools' answers as text fixtures, and the Linux
// readers against a folder tree the test lays out.
#include "guard/owner_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::guard {
namespace {

using namespace std::chrono_literals;
using platform::PowerSource;

// Runs the macOS text parsers on literal tool output and the Linux presence reader on folder trees
// built under a TempDir. The first two tables call parse_pmset_batt and parse_ioreg_idle directly;
// the other tests hand a root folder, and mostly a clock, to make_linux_owner_presence and read
// through the object it returns. Access times set by set_atime stand for typing, and the reader's
// clock turns them into an idle span. One test uses a real pseudo-terminal and another answers for
// logind through a callback. Several tests change files under a reader that already exists, so
// each read has to look at the tree again.
TEST(PmsetBatt, Table) {
    // The result when no battery can be read: level 1.0, battery not known, on mains. Code that
    // looks only at on_ac_power or the level then sees nothing that resembles a machine running
    // down.
    const PowerSource unknown{1.0, false, true};
    struct Case {
        std::string output;
        PowerSource want;
    };
    // The level is not clamped, so 100.5% gives 1.005, and a plus sign, leading blanks or a
    // missing percent sign do no harm: "  +42 " gives 0.42. Once a battery line parses,
    // on_ac_power is true only with the text 'AC Power', and stays false where no adapter line
    // exists. A first battery line that fails to parse ends the search.
    const Case cases[] = {
        {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t87%; charged; 0:00 "
         "remaining present: true\n",
         {0.87, true, true}},
        {"Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t55%; discharging; "
         "3:12 remaining present: true\n",
         {0.55, true, false}},
        {"Now drawing from 'AC Power'\n", unknown},       // a desktop
        {"Now drawing from 'Battery Power'\n", unknown},  // the adapter text is unused
        {"Now drawing from 'AC Power'\n -InternalBattery-0 87%\n", unknown},  // no tab
        {"-InternalBattery-0\t100.5%\tx\n", {1.005, true, false}},
        {"-InternalBattery-0\t  +42 \n", {0.42, true, false}},
        {"-InternalBattery-0\tfull%\n-InternalBattery-1\t50%\n", unknown},  // only the first line
        {"", unknown},
        {std::string("\xff 'AC Power'\n-InternalBattery-0\t10%\n"), {0.10, true, true}},
    };
    for (const auto& c : cases) {
        const auto got = parse_pmset_batt(c.output);
        // The level comes from dividing a percentage, so it is compared with a tolerance of a few
        // last bits rather than exactly.
        EXPECT_DOUBLE_EQ(got.battery_level, c.want.battery_level) << c.output;
        EXPECT_EQ(got.battery_known, c.want.battery_known) << c.output;
        EXPECT_EQ(got.on_ac_power, c.want.on_ac_power) << c.output;
    }
}

TEST(IoregIdle, Table) {
    struct Case {
        std::string output;
        // An empty value means that no idle time could be read, which is different from an idle
        // time of zero.
        std::optional<std::chrono::nanoseconds> want;
    };
    // The number is in nanoseconds, so 2500000000 is 2.5 s. The key needs its quotes and the
    // equals sign, while a carriage return after the digits is accepted. Twenty nines is about
    // 1e20, more than 64 bits can hold, and has to give no value instead of a wrapped one.
    const Case cases[] = {
        {"  | |   \"HIDIdleTime\" = 2500000000\n", 2500ms},
        {"\"HIDIdleTime\" = +7\r\n", 7ns},
        {"\"HIDIdleTime\" = \n\"HIDIdleTime\" = 5\n", std::nullopt},  // only the first line counts
        {"\"HIDIdleTimeX\" = 5\n", std::nullopt},
        {"HIDIdleTime = 5\n", std::nullopt},
        {"\"HIDIdleTime\" = 99999999999999999999\n", std::nullopt},
        {"\"HIDIdleTime\" = -3\n", std::nullopt},
        {"\"HIDIdleTime\" = +\n", std::nullopt},
        {"\"HIDIdleTime\" 12\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_ioreg_idle(c.output), c.want) << c.output;
    // The summary is compared as exact text: a missing idle time prints None, not 0s, and 2500 ms
    // prints as 2.5s.
    EXPECT_EQ(platform::user_activity_summary(false, std::nullopt),
              "user_present=false idle_for=None");
    EXPECT_EQ(platform::user_activity_summary(true, 2500ms),
              "user_present=true idle_for=Some(2.5s)");
}

// Replaces the whole file, since opening it this way truncates; the tests rely on that to swap the
// seat and session files between reads. The parent folders are made first because ofstream does
// not create them and would fail without a word.
void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before a reader opens it.
    std::ofstream(path) << text;
}

TEST(LinuxOwnerPresence, PowerSuppliesFromAFolderTree) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        PowerSource want;
    };
    // A mains entry outranks the battery's status: Charging with AC/online at 0 reads as off the
    // adapter. Without a mains entry the status decides, so Discharging gives false and Charging
    // true. A capacity that is missing, blank or not a number makes the whole reading unknown,
    // even though the type says Battery.
    const Case cases[] = {
        {{}, {1.0, false, true}},
        {{{"AC/type", "Mains\n"}, {"AC/online", "1\n"}}, {1.0, false, true}},
        {{{"BAT0/type", "Battery\n"},
          {"BAT0/capacity", "87\n"},
          {"BAT0/status", "Full\n"},
          {"AC/type", "Mains\n"},
          {"AC/online", "1\n"}},
         {0.87, true, true}},
        {{{"BAT0/type", "Battery\n"},
          {"BAT0/capacity", "55\n"},
          {"BAT0/status", "Charging\n"},
          {"AC/type", "Mains\n"},
          {"AC/online", "0\n"}},
         {0.55, true, false}},
        {{{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "40\n"}, {"BAT0/status", "Discharging\n"}},
         {0.40, true, false}},
        {{{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "40\n"}, {"BAT0/status", "Charging\n"}},
         {0.40, true, true}},
        {{{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "lots\n"}}, {1.0, false, true}},
        {{{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "\n"}}, {1.0, false, true}},
        {{{"BAT0/type", "Battery\n"}}, {1.0, false, true}},
        // A desktop with a wireless mouse and no mains entry: the mouse's battery is its own.
        {{{"hid-00:1f:20:aa:bb:cc-battery/type", "Battery\n"},
          {"hid-00:1f:20:aa:bb:cc-battery/scope", "Device\n"},
          {"hid-00:1f:20:aa:bb:cc-battery/capacity", "30\n"},
          {"hid-00:1f:20:aa:bb:cc-battery/status", "Discharging\n"}},
         {1.0, false, true}},
        // A laptop on its adapter with a keyboard whose battery sorts first and runs down.
        {{{"0003:046D:C52B.0009-battery/type", "Battery\n"},
          {"0003:046D:C52B.0009-battery/scope", "Device\n"},
          {"0003:046D:C52B.0009-battery/capacity", "5\n"},
          {"0003:046D:C52B.0009-battery/status", "Discharging\n"},
          {"BAT1/type", "Battery\n"},
          {"BAT1/scope", "System\n"},
          {"BAT1/capacity", "80\n"},
          {"BAT1/status", "Charging\n"}},
         {0.80, true, true}},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps the supplies of an earlier row out of the next reading.
        testing::TempDir root;
        // Made even when the row lists no files, so the first row covers an empty folder and not a
        // missing one.
        std::filesystem::create_directories(root / "sys/class/power_supply");
        for (const auto& [name, text] : c.files)
            write(root / ("sys/class/power_supply/" + name), text);
        const auto got = platform::make_linux_owner_presence(root.path())->read_power_source();
        // The first row has no files, so files[0] may be used in the message only after the check
        // for empty.
        EXPECT_EQ(got, c.want) << (c.files.empty() ? "none" : c.files[0].second);
    }
}

// Sets the access time in whole seconds and leaves the modification time alone. The fatal
// assertion returns from this helper only; the calling test carries on.
void set_atime(const std::string& path, Clock::SystemTime at) {
    // Only a missing file is created. The pseudo-terminal test passes a real device path, which
    // must not be opened and truncated here.
    if (!std::filesystem::exists(path)) write(path, "");
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch());
    // The first entry is the access time and the second the modification time, which UTIME_OMIT
    // tells the kernel to keep.
    const timespec times[2] = {{static_cast<time_t>(t.count()), 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(LinuxOwnerPresence, IdleFromTerminalsAndTheSeatUser) {
    testing::TempDir root;
    testing::FakeClock clock;
    const auto now = clock.system_now();
    // Built once, before any file exists, and used for all the reads below. It shares the clock
    // that now came from, so the ages set below are measured against the same time.
    const auto presence = platform::make_linux_owner_presence(root.path(), clock);
    auto activity = presence->read_user_idle();
    EXPECT_FALSE(activity.idle);
    EXPECT_FALSE(activity.user_present);
    EXPECT_EQ(activity.summary, "user_present=false idle_for=None");

    set_atime(root / "dev/tty1", now - 300s);
    set_atime(root / "dev/pts/3", now - 42s);
    // Not where anyone's input is read: the kernel leaves event devices' access times alone on
    // input, tty0 stands for whichever console is shown, serial lines and the pty multiplexer.
    set_atime(root / "dev/input/event3", now - 2s);
    set_atime(root / "dev/tty0", now - 1s);
    set_atime(root / "dev/ttyS0", now - 1s);
    set_atime(root / "dev/pts/ptmx", now - 1s);
    // The tree has no session file for c2, so the idle time still comes from the terminals; this
    // file only supplies the user who is present.
    write(root / "run/systemd/seats/seat0", "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\n");
    activity = presence->read_user_idle();
    // The most recently used terminal wins: 42 s from pts/3 against 300 s from tty1. Had one of
    // the excluded files counted, this would be 1 or 2 s.
    EXPECT_EQ(activity.idle, std::chrono::nanoseconds(42s));
    EXPECT_TRUE(activity.user_present);
    EXPECT_EQ(activity.summary, "user_present=true idle_for=Some(42s)");

    // An active uid of 0 does not count as a person at the seat, and neither does a uid that is
    // not a number.
    write(root / "run/systemd/seats/seat0", "ACTIVE_UID=0\n");
    EXPECT_FALSE(presence->read_user_idle().user_present);
    write(root / "run/systemd/seats/seat0", "ACTIVE_UID=abc\n");
    EXPECT_FALSE(presence->read_user_idle().user_present);
}

// A real terminal: a pseudo-terminal that the test types into and reads from, as a shell reads
// what its person types.
TEST(LinuxOwnerPresence, TypingAtATerminalMovesTheIdleTime) {
    // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // Both grantpt and unlockpt have to succeed on the master before the slave side is opened.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Copied into a string because ptsname returns a buffer that a later call may overwrite.
    const std::string terminal = ::ptsname(master);
    const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    // The kernel stamps the device with real time, so the reader needs the real clock here; a fake
    // one would give a meaningless difference.
    const Clock& clock = system_clock();
    set_atime(terminal, clock.system_now() - 1h);  // nobody has typed for an hour

    testing::TempDir root;
    std::filesystem::create_directories(root / "dev/pts");
    // The reader looks only below its root, so a link brings the real device in as dev/pts/7. It
    // has to follow the link, because the link's own access time is fresh.
    std::filesystem::create_symlink(terminal, root / "dev/pts/7");
    const auto presence = platform::make_linux_owner_presence(root.path(), clock);
    const auto before = presence->read_user_idle().idle;
    ASSERT_TRUE(before);
    EXPECT_GE(*before, 59min);

    // A terminal in its default line mode hands input over only once a line is complete, so
    // without the newline the read below would block.
    constexpr std::string_view typed = "ls\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    char got[16] = {};
    // This read on the slave side is what moves the device's access time, as it does when a shell
    // takes its input.
    ASSERT_EQ(::read(slave, got, sizeof got), static_cast<ssize_t>(typed.size()));
    const auto after = presence->read_user_idle().idle;
    ASSERT_TRUE(after);
    EXPECT_LT(*after, 1min);  // the kernel keeps the time to the nearest 8 s
    ::close(slave);
    ::close(master);
}

TEST(LinuxOwnerPresence, AGraphicalSessionTakesLogindsIdleHint) {
    testing::TempDir root;
    testing::FakeClock clock;
    const auto now = clock.system_now();
    // Gives a moment the stated number of seconds before now as microseconds since the epoch, the
    // unit in which logind reports IdleSinceHint.
    const auto micros = [&](std::chrono::seconds ago) {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>((now - ago).time_since_epoch())
                .count());
    };
    // The only terminal in the tree. Its 600 s is the figure that appears below whenever the
    // terminals decide.
    set_atime(root / "dev/pts/0", now - 600s);
    write(root / "run/systemd/seats/seat0", "ACTIVE=c2\nACTIVE_UID=1000\n");
    write(root / "run/systemd/sessions/c2", "UID=1000\nTYPE=wayland\nTTY=tty2\n");
    // The callback holds references to both variables, so each row can change the answer without
    // building a new reader. They are declared before presence so that they outlive it.
    std::optional<std::string> answer;
    std::vector<std::string> asked;
    const auto presence = platform::make_linux_owner_presence(
        root.path(), clock, [&](const std::string& session) {
            asked.push_back(session);
            return answer;
        });
    // With a usable answer the shorter idle time wins: a hint 90 s old beats the terminal's 600 s,
    // and 600 s beats a hint 900 s old. IdleHint=no means 0 s whatever the terminals say. A since
    // value of 0 is not read as a time in 1970; the terminals decide. With no usable answer the
    // result is empty, although the terminal could offer 600 s.
    struct Case {
        const char* label;
        std::optional<std::string> answer;
        std::optional<std::chrono::nanoseconds> idle;
    } cases[] = {
        {"in use", "IdleHint=no\nIdleSinceHint=0\n", 0s},
        {"idle for 90 s", "IdleSinceHint=" + micros(90s) + "\nIdleHint=yes\n", 90s},
        {"idle, but typed into a terminal since", "IdleHint=yes\nIdleSinceHint=" + micros(900s),
         600s},
        {"idle since a time logind does not give", "IdleHint=yes\nIdleSinceHint=0\n", 600s},
        // Its input never reaches a terminal: without logind, nothing tells.
        {"no answer", std::nullopt, std::nullopt},
        {"an answer that says nothing", "IdleHint=maybe\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        answer = c.answer;
        EXPECT_EQ(presence->read_user_idle().idle, c.idle);
    }
    // Each read asks exactly once, for the session named by ACTIVE: six rows, six entries of c2.
    EXPECT_EQ(asked, std::vector<std::string>(std::size(cases), "c2"));

    // A console session is read from its terminals; logind is not asked, nor for a session
    // whose name is not one of logind's.
    asked.clear();
    write(root / "run/systemd/sessions/c2", "TYPE=tty\nTTY=tty3\n");
    EXPECT_EQ(presence->read_user_idle().idle, std::chrono::nanoseconds(600s));
    // Seen from the sessions folder, ../c2 would lead to the x11 file written next. If the name
    // were followed, logind would be asked about it; instead the terminals give 600 s.
    write(root / "run/systemd/seats/seat0", "ACTIVE=../c2\nACTIVE_UID=1000\n");
    write(root / "run/systemd/c2", "TYPE=x11\n");
    EXPECT_EQ(presence->read_user_idle().idle, std::chrono::nanoseconds(600s));
    EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace quil::guard
