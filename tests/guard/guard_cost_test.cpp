// The guard thread's own CPU time over a minute of real passes on this machine's sensors. Run by
// hand: guard_test --gtest_also_run_disabled_tests --gtest_filter='*GuardCost*'
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_guard_host.hpp"
#include "guard/heat_guard.hpp"

namespace quil::guard {
namespace {

// utime + stime of one thread of this process, in clock ticks.
double thread_ticks(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    return utime + stime;
}

TEST(GuardCost, DISABLED_OwnCpuOverAMinuteOfRealPasses) {
    testing::FakeGuardHost host;
    testing::RecordingNotes notes;
    const auto sensors = platform::make_linux_guard_sensors();
    HeatGuard guard(host, notes, *sensors, false, system_clock());
    std::atomic<pid_t> tid{0};
    std::stop_source stop;
    std::thread thread([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        run_heat_guard(guard, system_clock(), stop.get_token());
    });
    while (tid == 0)
        std::this_thread::yield();
    const double start = thread_ticks(tid);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double spent = thread_ticks(tid) - start;
    stop.request_stop();
    thread.join();
    const double share = spent / static_cast<double>(::sysconf(_SC_CLK_TCK)) / 60.0;
    std::printf("guard thread: %.0f ticks in 60 s, %.4f %% of one core, %zu passes\n", spent,
                share * 100.0, host.samples.size());
    EXPECT_EQ(host.status->state.empty(), false);
}

}  // namespace
}  // namespace quil::guard
