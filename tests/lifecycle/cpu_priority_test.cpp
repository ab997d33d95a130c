// The priority decision over pauses and running tasks, and the real per-thread nice values of
// this process seen in /proc/self/task/*/stat, including a child that may not raise its
// threads back.
#include "lifecycle/cpu_priority.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_clock.hpp"
#include "fakes/process_trace.hpp"
#include "lifecycle/runtime_state.hpp"

namespace quil::lifecycle {
namespace {

using testing::FakeClock;

struct FakeSetter {
    std::vector<bool> calls;
    std::optional<std::string> failure;
    SetThreadPriority fn() {
        return [this](bool lowered) {
            calls.push_back(lowered);
            return failure;
        };
    }
};

TEST(ApplyCpuPriority, LowersPausesAndLiftsWithTheirMessages) {
    FakeClock clock;
    auto runtime = RuntimeState::create(clock);
    PriorityState state;
    FakeSetter setter;

    apply_cpu_priority(state, *runtime, setter.fn());
    EXPECT_TRUE(setter.calls.empty()) << "never lowered, not wanted: no kernel call";

    state.lowering_wanted = true;
    apply_cpu_priority(state, *runtime, setter.fn());
    apply_cpu_priority(state, *runtime, setter.fn());
    EXPECT_EQ(setter.calls, std::vector<bool>{true});
    EXPECT_TRUE(state.lowered);

    const auto paused_lines =
        testing::trace_lines_with("CPU priority: normal while paused, so the 3 running").size();
    std::vector<TaskGuard> tasks;
    for (int i = 0; i < 3; ++i)
        tasks.push_back(runtime->begin_task());
    runtime->set_pause_reason("user_active");
    apply_cpu_priority(state, *runtime, setter.fn());
    EXPECT_EQ(setter.calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(testing::trace_lines_with(
                  "CPU priority: normal while paused, so the 3 running task(s) finish")
                  .size(),
              paused_lines + 1);
    tasks.clear();
    apply_cpu_priority(state, *runtime, setter.fn());
    EXPECT_EQ(setter.calls, (std::vector<bool>{true, false, true}));

    runtime->set_pause_reason(std::nullopt);
    const auto lifted = testing::trace_lines_with("CPU priority: normal (no CPU share)").size();
    state.lowering_wanted = false;
    apply_cpu_priority(state, *runtime, setter.fn());
    EXPECT_FALSE(state.lowered);
    EXPECT_EQ(testing::trace_lines_with("CPU priority: normal (no CPU share)").size(), lifted + 1);
}

TEST(ApplyCpuPriority, AFailedMoveIsToldOnceAndTriedAgainAtTheNextChange) {
    FakeClock clock;
    auto runtime = RuntimeState::create(clock);
    PriorityState state{.lowering_wanted = true};
    FakeSetter setter;
    apply_cpu_priority(state, *runtime, setter.fn());
    ASSERT_TRUE(state.lowered);

    // The guard turns off, and the kernel refuses the way back to normal.
    const std::string refused =
        "CPU priority: could not be changed (setpriority refused nice 0 for all 4 threads: "
        "Permission denied); it stays as it is";
    const auto before = testing::trace_lines_with(refused).size();
    setter.failure = "setpriority refused nice 0 for all 4 threads: Permission denied";
    state.lowering_wanted = false;
    apply_cpu_priority(state, *runtime, setter.fn());
    apply_cpu_priority(state, *runtime, setter.fn());
    EXPECT_TRUE(state.lowered);
    EXPECT_EQ(setter.calls, (std::vector<bool>{true, false})) << "the same move is not retried";
    EXPECT_EQ(testing::trace_lines_with(refused).size(), before + 1);

    // The guard comes back on (nothing to move), then off again: the move is tried again and,
    // now allowed, succeeds.
    state.lowering_wanted = true;
    apply_cpu_priority(state, *runtime, setter.fn());
    setter.failure.reset();
    state.lowering_wanted = false;
    apply_cpu_priority(state, *runtime, setter.fn());
    EXPECT_EQ(setter.calls, (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(state.lowered);
    EXPECT_FALSE(state.failed_move.has_value());
}

// The nice value (field 19) of every thread of this process.
std::vector<int> thread_nice_values() {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        // Fields after the name start at 3 (state); nice is field 19.
        for (int i = 3; i <= 19 && fields >> field; ++i) {
        }
        out.push_back(std::stoi(field));
    }
    return out;
}

TEST(SetThreadPriority, EveryThreadLoweredThenNormal) {
    // A few service-like threads that stay alive across both changes.
    struct Sleepers {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::vector<std::jthread> threads;
        Sleepers() {
            for (int i = 0; i < 3; ++i)
                threads.emplace_back([this] {
                    std::unique_lock lock(m);
                    cv.wait(lock, [this] { return done; });
                });
        }
        ~Sleepers() {
            {
                std::lock_guard lock(m);
                done = true;
            }
            cv.notify_all();
        }
    } sleepers;

    FakeClock clock;
    auto runtime = RuntimeState::create(clock);
    PriorityState state{.lowering_wanted = true};
    apply_cpu_priority(state, *runtime);
    ASSERT_TRUE(state.lowered) << "setpriority refused";
    auto values = thread_nice_values();
    EXPECT_GE(values.size(), 4u);
    for (int v : values)
        EXPECT_EQ(v, k_lowered_nice);

    // Paused with a running task: back to normal so that it finishes.
    auto task = runtime->begin_task();
    runtime->set_pause_reason("outside_schedule");
    apply_cpu_priority(state, *runtime);
    if (state.failed_move) GTEST_SKIP() << "raising priority back is not permitted here";
    for (int v : thread_nice_values())
        EXPECT_EQ(v, 0);
}

// After leaving root the service may lower its threads; the way back to nice 0 depends on the
// soft RLIMIT_NICE its unit gives it (LimitNICE=+0 is 20), and never reaches below 0.
TEST(SetThreadPriority, TheWayBackToNormalFollowsTheNiceLimit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    struct Case {
        rlim_t limit;
        bool back_to_normal;
    };
    for (const Case c : {Case{0, false}, Case{20, true}}) {
        SCOPED_TRACE("RLIMIT_NICE " + std::to_string(c.limit));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit limit{c.limit, c.limit};
            if (::setrlimit(RLIMIT_NICE, &limit) != 0) ::_exit(20);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
            if (set_thread_priority(true)) ::_exit(11);
            const auto failure = set_thread_priority(false);
            if (c.back_to_normal) {
                if (failure) ::_exit(12);
                // Normal is as far as the limit goes.
                ::_exit(::setpriority(PRIO_PROCESS, 0, -1) == 0 ? 13 : 0);
            }
            if (!failure) ::_exit(14);
            ::_exit(failure->starts_with("setpriority refused nice 0 for all ") &&
                            failure->ends_with(" threads: Permission denied")
                        ? 0
                        : 15);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 20) {
            GTEST_SKIP() << "raising RLIMIT_NICE needs CAP_SYS_RESOURCE, which this place lacks";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(SetThreadPriority, UnreadableThreadListIsAnError) {
    EXPECT_EQ(set_thread_priority(true, "/nonexistent/task"), "the thread list could not be read");
}

}  // namespace
}  // namespace quil::lifecycle
