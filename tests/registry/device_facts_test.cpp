// The device description's machine facts, from a written machine and from this one.
#include "registry/device_facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../fakes/fake_host_info.hpp"
#include "../fakes/fake_system_info.hpp"
#include "../fakes/temp_dir.hpp"

namespace quil::registry {
namespace {

TEST(DeviceFacts, BatteryDecidesTheKindAndItsReading) {
    struct Case {
        const char* label;
        // By position: charge level, whether a battery is present, and whether it is charging. The
        // second value alone decides between laptop and desktop; the other two are passed on, so a
        // desktop reads 1.0 and charging.
        platform::PowerSource power;
        std::string type;
        double level;
        bool charging;
    } cases[] = {
        {"no battery", {1.0, false, true}, "desktop", 1.0, true},
        {"battery discharging", {0.42, true, false}, "laptop", 0.42, false},
        {"battery full on power", {1.0, true, true}, "laptop", 1.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The host and system fakes keep their defaults, so a difference between rows can come
        // only from the power reading.
        const DeviceFacts f =
            read_device_facts(quil::testing::FakeHostInfo{}, quil::testing::FakeSystemInfo{},
                              "/models", c.power);
        EXPECT_EQ(f.device_type, c.type);
        EXPECT_DOUBLE_EQ(f.battery_level, c.level);
        EXPECT_EQ(f.battery_charging, c.charging);
    }
}

TEST(DeviceFacts, FiguresAndTexts) {
    quil::testing::FakeHostInfo host;
    host.maker = "QEMU";
    // The core count is the length of this list, so three names give 3.
    host.cpus = {"cpu a", "cpu b", "cpu c"};
    // Storage is given in units of 2^20 bytes and rounded down: the 123 extra bytes vanish and 7
    // remains.
    host.free_bytes = (7ull << 20) + 123;
    host.displays = {{"virtio display device 0x1050", "virtio"}};
    quil::testing::FakeSystemInfo system;
    system.memory_figures.total = 8ull << 30;
    // Memory stays in bytes, so the 5 extra bytes must survive, unlike those of the storage
    // figure.
    system.memory_figures.available = (3ull << 30) + 5;
    system.version = "12";
    DeviceFacts f = read_device_facts(host, system, "/models", {});
    EXPECT_EQ(f.os_version, "Linux 12");
    EXPECT_EQ(f.manufacturer, "QEMU");
    EXPECT_EQ(f.cpu_cores, 3u);
    EXPECT_EQ(f.total_memory_bytes, 8ull << 30);
    EXPECT_EQ(f.available_memory_bytes, (3ull << 30) + 5);
    EXPECT_EQ(f.free_storage_mb, 7u);
    ASSERT_EQ(f.gpus.size(), 1u);
    // What the display entry does not tell stays empty rather than becoming 0 or an empty text.
    EXPECT_FALSE(f.gpus[0].vram_mb);
    EXPECT_FALSE(f.gpus[0].driver);

    // No product version: the kernel release stands in; no kernel name leaves no blank.
    system.version.reset();
    host.type = "";
    // An unreadable volume must give an empty figure, since 0 would claim a full disk.
    host.free_bytes.reset();
    f = read_device_facts(host, system, "/models", {});
    EXPECT_EQ(f.os_version, "6.1.0-test");
    EXPECT_FALSE(f.free_storage_mb);
}

// The real machine answers with plausible figures.
TEST(DeviceFacts, ThisMachine) {
    quil::testing::TempDir dir;
    // The real sources are used, so the checks below are limited to what holds on whatever Linux
    // machine runs the test.
    const DeviceFacts f =
        read_device_facts(platform::system_host_info(), platform::system_info(),
                          dir / "models-not-yet", platform::read_power_supplies());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(f.os_version.rfind("Linux ", 0), 0u) << f.os_version;
    // Compared with the processors online, so a count that included offline ones would fail here.
    EXPECT_EQ(f.cpu_cores, static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GT(f.total_memory_bytes, 0u);
    EXPECT_GT(f.available_memory_bytes, 0u);
    EXPECT_LE(f.available_memory_bytes, f.total_memory_bytes);
    // The folder does not exist yet: its parent's volume answers.
    EXPECT_TRUE(f.free_storage_mb.has_value());
}

}  // namespace
}  // namespace quil::registry
