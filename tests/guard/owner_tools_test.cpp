// The power-source and idle readers: the macOS tools' answers as text fixtures, and the Linux
// readers against a folder tree the test lays out.
#include "guard/owner_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::guard {
namespace {

using namespace std::chrono_literals;
using platform::PowerSource;

TEST(PmsetBatt, Table) {
    const PowerSource unknown{1.0, false, true};
    struct Case {
        std::string output;
        PowerSource want;
    };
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
        EXPECT_DOUBLE_EQ(got.battery_level, c.want.battery_level) << c.output;
        EXPECT_EQ(got.battery_known, c.want.battery_known) << c.output;
        EXPECT_EQ(got.on_ac_power, c.want.on_ac_power) << c.output;
    }
}

TEST(IoregIdle, Table) {
    struct Case {
        std::string output;
        std::optional<std::chrono::nanoseconds> want;
    };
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
    EXPECT_EQ(platform::user_activity_summary(false, std::nullopt),
              "user_present=false idle_for=None");
    EXPECT_EQ(platform::user_activity_summary(true, 2500ms),
              "user_present=true idle_for=Some(2.5s)");
}

void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

TEST(LinuxOwnerPresence, PowerSuppliesFromAFolderTree) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        PowerSource want;
    };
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
    };
    for (const auto& c : cases) {
        testing::TempDir root;
        std::filesystem::create_directories(root / "sys/class/power_supply");
        for (const auto& [name, text] : c.files)
            write(root / ("sys/class/power_supply/" + name), text);
        const auto got = platform::make_linux_owner_presence(root.path())->read_power_source();
        EXPECT_EQ(got, c.want) << (c.files.empty() ? "none" : c.files[0].second);
    }
}

TEST(LinuxOwnerPresence, IdleFromInputDevicesAndTheSeatUser) {
    testing::TempDir root;
    testing::FakeClock clock;
    const auto now = clock.system_now();
    const auto presence = platform::make_linux_owner_presence(root.path(), clock);
    auto activity = presence->read_user_idle();
    EXPECT_FALSE(activity.idle);
    EXPECT_FALSE(activity.user_present);
    EXPECT_EQ(activity.summary, "user_present=false idle_for=None");

    const auto set_atime = [&](const std::string& path, std::chrono::seconds ago) {
        write(path, "");
        const auto t =
            std::chrono::duration_cast<std::chrono::seconds>((now - ago).time_since_epoch());
        const timespec times[2] = {{static_cast<time_t>(t.count()), 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    set_atime(root / "dev/input/event0", 300s);
    set_atime(root / "dev/input/event3", 42s);
    set_atime(root / "dev/input/mice", 1s);  // not an event device
    write(root / "run/systemd/seats/seat0", "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\n");
    activity = presence->read_user_idle();
    EXPECT_EQ(activity.idle, std::chrono::nanoseconds(42s));
    EXPECT_TRUE(activity.user_present);
    EXPECT_EQ(activity.summary, "user_present=true idle_for=Some(42s)");

    write(root / "run/systemd/seats/seat0", "ACTIVE_UID=0\n");
    EXPECT_FALSE(presence->read_user_idle().user_present);
    write(root / "run/systemd/seats/seat0", "ACTIVE_UID=abc\n");
    EXPECT_FALSE(presence->read_user_idle().user_present);
}

}  // namespace
}  // namespace quil::guard
