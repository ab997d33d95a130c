// The Linux guard sensors against /proc and /sys trees that the test lays out, and once against
// this machine's own files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/temp_dir.hpp"
#include "guard/readings.hpp"
#include "platform/guard_sensors.hpp"
#include "platform/system_info.hpp"

namespace quil::platform {
namespace {

// Small trees of kernel files are laid out under a temporary root, a fresh sensor object is
// pointed at that root, and its answers are compared with values worked out by hand. A file that
// is absent or malformed must give an empty reading, except for the thermal state, which falls
// back to Nominal. The final test drops the fake root and compares the sensors and the CPU meter
// with separate parsers of the live files. This helper makes the parent directories first, and its
// stream closes at the end of the statement, so the text is on disk before a sensor reads it.
void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// The kernel counts CPU time in clock ticks, so expected seconds are ticks divided by this.
// sysconf gives -1 on failure, and 100 is used then.
double tick() {
    const long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<double>(t) : 100.0;
}

TEST(LinuxGuardSensors, NothingThereMeansNoReadings) {
    testing::TempDir root;
    const auto s = make_linux_guard_sensors(root.path());
    // With no thermal zone the state is Nominal, not empty, so callers get an answer even without
    // a sensor.
    EXPECT_EQ(s->thermal_state(), ThermalState::Nominal);
    EXPECT_FALSE(s->cpu_times());
    EXPECT_FALSE(s->memory_free());
    EXPECT_FALSE(s->memory_pressure_level());
    EXPECT_EQ(s->fan_count(), 0u);
    EXPECT_FALSE(s->fan());
    EXPECT_FALSE(s->gpu_utilization());
    EXPECT_FALSE(s->process_cpu_seconds(1));
    EXPECT_TRUE(s->own_cpu_seconds());  // getrusage, whatever the root
}

TEST(LinuxGuardSensors, ProcStat) {
    struct Case {
        std::string text;
        std::optional<std::pair<double, double>> ticks;  // total, idle
    };
    // In the first row the first eight fields add up to 621, and idle is fields four and five, 400
    // + 50 = 450. The last two are guest times, which the kernel already counts within user and
    // nice, so adding them would count them twice. Four fields are the least accepted, and one bad
    // or negative field voids the whole reading. The label must be exactly "cpu": a single core's
    // line does not stand in for the total.
    const Case cases[] = {
        {"cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n", {{621, 450}}},
        {"cpu 100 20 30 400\n", {{550, 400}}},  // an old kernel's four fields
        {"cpu 100 20 30\n", std::nullopt},
        {"cpu 100 x 30 400 50\n", std::nullopt},
        {"cpu 100 -20 30 400 50\n", std::nullopt},
        {"cpu0 100 20 30 400 50\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempDir root;
        write(root / "proc/stat", c.text);
        const auto got = make_linux_guard_sensors(root.path())->cpu_times();
        // This stops the test on a mismatch, so past the next line both optionals hold a value.
        ASSERT_EQ(got.has_value(), c.ticks.has_value()) << c.text;
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->total_s, c.ticks->first / tick()) << c.text;
        EXPECT_DOUBLE_EQ(got->idle_s, c.ticks->second / tick()) << c.text;
    }
}

// The run queues' count at the instant of reading, the fourth field of /proc/loadavg.
TEST(LinuxGuardSensors, RunnableThreads) {
    // The count is the part before the slash, 3 of "3/455". Without a slash, or with text before
    // it, there is no reading.
    const std::pair<std::string, std::optional<unsigned>> cases[] = {
        {"0.50 0.40 0.30 3/455 12345\n", 3u},
        {"12.00 9.00 8.00 40/1200 999\n", 40u},
        {"0.50 0.40 0.30 3 12345\n", std::nullopt},
        {"0.50 0.40 0.30 x/455 12345\n", std::nullopt},
        {"0.50 0.40\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, runnable] : cases) {
        testing::TempDir root;
        write(root / "proc/loadavg", text);
        EXPECT_EQ(make_linux_guard_sensors(root.path())->runnable_threads(), runnable) << text;
    }
    // The rows above all write the file, if only an empty one; this covers a missing file.
    testing::TempDir empty;
    EXPECT_FALSE(make_linux_guard_sensors(empty.path())->runnable_threads());
}

TEST(LinuxGuardSensors, MemoryAndPressure) {
    struct MemCase {
        std::string text;
        std::optional<double> free;
    };
    // The share is MemAvailable over MemTotal, 4000000 / 16000000 = 0.25. More available than
    // total is capped at 1.0, and a total of zero gives no reading instead of a division by zero.
    // MemFree is no substitute when MemAvailable is missing, since it leaves out the cache the
    // kernel can reclaim.
    const MemCase mem[] = {
        {"MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    4000000 kB\n", 0.25},
        {"MemTotal: 100 kB\nMemAvailable: 200 kB\n", 1.0},
        {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
        {"MemTotal: 100 kB\nMemFree: 50 kB\n", std::nullopt},
        {"MemTotal: lots\nMemAvailable: 5 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : mem) {
        testing::TempDir root;
        write(root / "proc/meminfo", c.text);
        EXPECT_EQ(make_linux_guard_sensors(root.path())->memory_free(), c.free) << c.text;
    }
    struct PressureCase {
        std::string text;
        std::optional<int> level;
    };
    // The level comes from the ten-second averages. The "full" line may be missing, as in the
    // fourth row, but a file without the "some" line gives no reading, however high its "full"
    // figure is.
    const PressureCase pressure[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 "
         "avg300=0.00 total=0\n",
         k_pressure_normal},
        {"some avg10=12.50 avg60=1.00 avg300=0.00 total=9\nfull avg10=3.00 avg60=0 avg300=0 "
         "total=1\n",
         k_pressure_warning},
        {"some avg10=40.00 avg60=1 avg300=0 total=9\nfull avg10=15.00 avg60=0 avg300=0 total=1\n",
         k_pressure_critical},
        {"some avg10=5.00 avg60=1 avg300=0 total=9\n", k_pressure_normal},
        {"some avg10=abc avg60=1\n", std::nullopt},
        {"some avg10= avg60=1\n", std::nullopt},
        {"full avg10=50.00\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : pressure) {
        testing::TempDir root;
        write(root / "proc/pressure/memory", c.text);
        EXPECT_EQ(make_linux_guard_sensors(root.path())->memory_pressure_level(), c.level)
            << c.text;
    }
}

TEST(LinuxGuardSensors, ThermalZoneTripPoints) {
    struct Case {
        std::string temp;
        ThermalState want;
    };
    // Temperatures are in thousandths of a degree. Reaching a trip point is enough: 95000 meets
    // the hot trip exactly and is Serious. The critical trip at 100000 raises the state no
    // further, and an unreadable temperature counts as Nominal.
    const Case cases[] = {
        {"50000\n", ThermalState::Nominal}, {"85000\n", ThermalState::Fair},
        {"95000\n", ThermalState::Serious}, {"100000\n", ThermalState::Serious},
        {"hot\n", ThermalState::Nominal},   {"\n", ThermalState::Nominal},
    };
    for (const auto& c : cases) {
        testing::TempDir root;
        const std::string zone = root / "sys/class/thermal/thermal_zone0/";
        write(zone + "temp", c.temp);
        write(zone + "trip_point_0_type", "passive\n");
        write(zone + "trip_point_0_temp", "80000\n");
        write(zone + "trip_point_1_type", "hot\n");
        write(zone + "trip_point_1_temp", "95000\n");
        write(zone + "trip_point_2_type", "critical\n");
        write(zone + "trip_point_2_temp", "100000\n");
        // A second zone that is cool does not hide the first; a disabled trip (0) is ignored.
        write(root / "sys/class/thermal/thermal_zone1/temp", "20000\n");
        write(root / "sys/class/thermal/thermal_zone1/trip_point_0_type", "critical\n");
        // If this zero were taken as a real trip point, the zone's 20000 would be past critical
        // and the 50000 row could not stay Nominal.
        write(root / "sys/class/thermal/thermal_zone1/trip_point_0_temp", "0\n");
        EXPECT_EQ(make_linux_guard_sensors(root.path())->thermal_state(), c.want) << c.temp;
    }
}

TEST(LinuxGuardSensors, FansAgainstTheirTopSpeed) {
    testing::TempDir root;
    const std::string hw0 = root / "sys/class/hwmon/hwmon0/";
    const std::string hw1 = root / "sys/class/hwmon/hwmon1/";
    write(hw0 + "fan1_input", "1200\n");
    write(hw0 + "fan1_max", "2400\n");
    write(hw0 + "fan2_input", "3000\n");
    write(hw0 + "fan2_max", "0\n");      // no top speed: skipped
    write(hw1 + "fan1_input", "900\n");  // no max file: skipped
    write(hw1 + "temp1_input", "40000\n");
    const auto s = make_linux_guard_sensors(root.path());
    // Every fan input is counted, even the two that cannot be judged; the temperature input is
    // not.
    EXPECT_EQ(s->fan_count(), 3u);
    // Only the first fan has a usable top speed: 1200 / 2400 = 0.5.
    EXPECT_EQ(s->fan(), 0.5);

    // Twelve fans: only the first ten are judged.
    testing::TempDir many;
    // Fans 11 and 12 run at full speed and the others at a tenth, so letting them into a highest
    // or average share would lift the result above 0.1. The fans must be taken in numeric order:
    // sorted as text, fan11 and fan12 come before fan2.
    for (int i = 1; i <= 12; ++i) {
        const std::string base = many / ("sys/class/hwmon/hwmon0/fan" + std::to_string(i));
        write(base + "_input", i >= 11 ? "1000\n" : "100\n");
        write(base + "_max", "1000\n");
    }
    EXPECT_EQ(make_linux_guard_sensors(many.path())->fan(), 0.1);

    // Both top speeds are valid here, so it is the inputs, one not a number and one negative, that
    // leave no reading.
    testing::TempDir broken;
    write(broken / "sys/class/hwmon/hwmon0/fan1_input", "fast\n");
    write(broken / "sys/class/hwmon/hwmon0/fan1_max", "1000\n");
    write(broken / "sys/class/hwmon/hwmon0/fan2_input", "-5\n");
    write(broken / "sys/class/hwmon/hwmon0/fan2_max", "1000\n");
    EXPECT_FALSE(make_linux_guard_sensors(broken.path())->fan());
}

TEST(LinuxGuardSensors, ProcessCpuTime) {
    testing::TempDir root;
    // A process name may itself hold brackets and spaces, so the fields have to be counted from
    // the last closing bracket. User and system time are then 250 and 50 ticks, 300 in all, or 3 s
    // at 100 ticks a second.
    write(root / "proc/123/stat",
          "123 (odd) name) S 1 123 123 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 100 1000 10\n");
    write(root / "proc/124/stat", "124 (short) S 1 2 3\n");
    write(root / "proc/125/stat", "125 (x) S 1 123 123 0 -1 4194560 100 0 0 0 a 50 0 0\n");
    const auto s = make_linux_guard_sensors(root.path());
    EXPECT_DOUBLE_EQ(*s->process_cpu_seconds(123), 300.0 / tick());
    EXPECT_FALSE(s->process_cpu_seconds(124));
    EXPECT_FALSE(s->process_cpu_seconds(125));
    // Process 126 has no file, as when a process has ended before it is read.
    EXPECT_FALSE(s->process_cpu_seconds(126));
    EXPECT_FALSE(s->process_cpu_seconds(0));
}

// /proc/stat's "cpu" line read here on its own: busy and total ticks.
std::pair<double, double> independent_ticks() {
    std::ifstream in("/proc/stat");
    std::string word;
    in >> word;
    double total = 0;
    double idle = 0;
    // Eight fields, as the sensor sums them, so both sides leave the guest times out.
    for (int i = 1; i <= 8; ++i) {
        // Starting from zero means a field that is absent on a short line adds nothing.
        double v = 0;
        in >> v;
        total += v;
        if (i == 4 || i == 5) idle += v;
    }
    // The total comes first and idle second; the caller derives busy time from the two.
    return {total, idle};
}

std::optional<double> meminfo_available_share() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    double value = 0;
    std::string unit;
    double total = 0;
    // Zero available memory is a real value, so -1 marks a line that was not found.
    double available = -1;
    while (in >> key >> value) {
        // Takes the rest of the line, so the unit is not read as the next key. Lines without a
        // unit work as well.
        std::getline(in, unit);
        if (key == "MemTotal:") total = value;
        if (key == "MemAvailable:") available = value;
    }
    if (total <= 0 || available < 0) return std::nullopt;
    return available / total;
}

TEST(LinuxGuardSensors, ThisMachine) {
    const auto s = make_linux_guard_sensors();
    EXPECT_TRUE(s->thermal_state());
    if (!std::filesystem::exists("/proc/stat")) GTEST_SKIP() << "no /proc here";

    // A busy loop on two cores for a second: the meter's total against /proc/stat read here.
    guard::CpuMeter meter;
    // Shares need two samples. The first read only stores a starting point and so returns nothing;
    // the own-time and tick baselines are taken right after it to cover nearly the same span.
    ASSERT_FALSE(meter.read(*s, {}));
    const auto before = independent_ticks();
    const double own_before = *s->own_cpu_seconds();
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 2; ++i) {
        spinners.emplace_back([&] {
            // Volatile keeps the compiler from removing the loop, which would leave the cores
            // idle.
            volatile std::uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed))
                n = n + 1;
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Both second samples are taken while the spinners still run, so neither includes the quiet
    // time after they stop.
    const auto shares = meter.read(*s, {});
    const auto after = independent_ticks();
    stop = true;
    for (auto& t : spinners)
        t.join();
    // The threads are joined before this because a failed assertion leaves the function, and
    // destroying a thread that is still joinable ends the whole program.
    ASSERT_TRUE(shares);
    const double d_total = after.first - before.first;
    ASSERT_GT(d_total, 0);
    // Busy is whatever was not idle: with 800 ticks passed and 600 of them idle, 200 / 800 = 0.25.
    const double independent_busy = (d_total - (after.second - before.second)) / d_total;
    EXPECT_NEAR(shares->total, independent_busy, 0.1);
    // Own time is part of the total; the tiny allowance is for rounding.
    EXPECT_GE(shares->total, shares->own - 1e-9);
    // The two spinners ran for a second: some own time, however busy the machine is, and the
    // meter's own share agrees with it.
    const double own_spent = *s->own_cpu_seconds() - own_before;
    EXPECT_GT(own_spent, 0.0);
    // hardware_concurrency may return 0 when the number is unknown, and it is a divisor below.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The tick total is summed over all cores, so dividing by the tick rate gives core seconds. On
    // four cores, one second at 100 ticks is 400 ticks, or 4 core seconds, and two spinners using
    // 2 s make a share of 0.5. The tolerance widens on few cores, where a small timing difference
    // moves the share more.
    EXPECT_NEAR(shares->own, own_spent / (d_total / tick()), 0.15 + 1.0 / cores);

    // The thread asking is on a run queue itself.
    EXPECT_GE(s->runnable_threads().value_or(0), 1u);

    const auto free = s->memory_free();
    const auto independent_free = meminfo_available_share();
    // Either both sides find the figure or neither does; only then can the values be compared.
    ASSERT_EQ(free.has_value(), independent_free.has_value());
    if (free) {
        // The two reads happen at different moments, so some drift is allowed.
        EXPECT_NEAR(*free, *independent_free, 0.05);
    }

    if (std::filesystem::exists("/proc/pressure/memory")) {
        const auto level = s->memory_pressure_level();
        // The file may exist and still give no reading, so an empty level is accepted.
        if (level) {
            EXPECT_TRUE(*level == 1 || *level == 2 || *level == 4);
        }
    }
    if (const auto fan = s->fan()) {
        EXPECT_GE(*fan, 0.0);
        // A fan can turn faster than its stated maximum, so the bound is well above 1.
        EXPECT_LE(*fan, 5.0);
    }
    EXPECT_FALSE(s->gpu_utilization());
    EXPECT_GT(*s->process_cpu_seconds(::getpid()) + 1.0, 0.0);
}

}  // namespace
}  // namespace quil::platform
