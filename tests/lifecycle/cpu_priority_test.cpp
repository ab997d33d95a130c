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

// Tests the priority decision first with this recording setter, where the calls, the flags in
// PriorityState and the trace lines count, and then on the kernel by reading back the threads'
// nice values. apply_cpu_priority acts on the difference between what is wanted and what the state
// remembers, so the order of calls within a test matters. Running tasks lift the lowering during a
// pause, and a refusal ends later changes. The kernel's refusal is provoked in a forked child,
// which gives up its rights for good.
struct FakeSetter {
    std::vector<bool> calls;
    // Empty means that the change succeeded; a text is returned as the reason for a refusal.
    std::optional<std::string> failure;
    // The returned function keeps a pointer to this object, so the setter has to outlive it.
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
    // Two passes, one call: the second finds the priority already lowered and leaves the kernel
    // alone.
    EXPECT_EQ(setter.calls, std::vector<bool>{true});
    EXPECT_TRUE(state.lowered);

    // Trace lines from earlier tests may still be there, so the count is taken first and compared
    // with one more afterwards.
    const auto paused_lines =
        testing::trace_lines_with("CPU priority: normal while paused, so the 3 running").size();
    // Each guard stands for one running task for as long as it lives, so clearing the vector ends
    // all three.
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
    // Still paused, but no task is left to finish, so the priority drops again.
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

TEST(ApplyCpuPriority, FirstFailureStopsEveryLaterChange) {
    FakeClock clock;
    auto runtime = RuntimeState::create(clock);
    PriorityState state{.lowering_wanted = true};
    FakeSetter setter;
    setter.failure = "setpriority refused all 4 threads (Permission denied)";
    const auto before = testing::trace_lines_with("CPU priority: could not be changed").size();
    apply_cpu_priority(state, *runtime, setter.fn());
    EXPECT_TRUE(state.change_failed);
    EXPECT_FALSE(state.lowered);
    state.lowering_wanted = false;
    apply_cpu_priority(state, *runtime, setter.fn());
    state.lowering_wanted = true;
    apply_cpu_priority(state, *runtime, setter.fn());
    // The wish changed twice after the refusal, yet the setter was not called again and, as
    // checked next, the message was traced only once.
    EXPECT_EQ(setter.calls.size(), 1u);
    EXPECT_EQ(testing::trace_lines_with("CPU priority: could not be changed (setpriority "
                                        "refused all 4 threads (Permission denied)); it stays "
                                        "as it is")
                  .size(),
              before + 1);
}

// The nice value (field 19) of every thread of this process.
std::vector<int> thread_nice_values() {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The thread's name stands in brackets and may itself contain spaces or a closing bracket,
        // so only the last one marks its end. Skipping two characters from there lands on field 3.
        const auto close = text.rfind(')');
        // A thread that ended between the listing and the read leaves no text and is passed over.
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        // Fields after the name start at 3 (state); nice is field 19.
        for (int i = 3; i <= 19 && fields >> field; ++i) {
        }
        // Counting from 3 to 19 reads 17 fields, so the last one held here is the nice value.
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
        // Declared last so that it is destroyed first: the threads are joined while the mutex and
        // the condition variable still exist.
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
                // Set under the lock so that a thread between its check and its wait cannot miss
                // the change and sleep on, which would hang the join.
                std::lock_guard lock(m);
                done = true;
            }
            cv.notify_all();
        }
    } sleepers;

    FakeClock clock;
    auto runtime = RuntimeState::create(clock);
    PriorityState state{.lowering_wanted = true};
    // No setter is passed, so the real one runs and changes the threads of this test process.
    apply_cpu_priority(state, *runtime);
    ASSERT_TRUE(state.lowered) << "setpriority refused";
    auto values = thread_nice_values();
    // The main thread and the three sleepers make four; a library may have started more.
    EXPECT_GE(values.size(), 4u);
    for (int v : values)
        EXPECT_EQ(v, k_lowered_nice);

    // Paused with a running task: back to normal so that it finishes.
    auto task = runtime->begin_task();
    runtime->set_pause_reason("outside_schedule");
    apply_cpu_priority(state, *runtime);
    // Going back to nice 0 needs a privilege or a nice allowance that the machine running the test
    // may not grant.
    if (state.change_failed) GTEST_SKIP() << "raising priority back is not permitted here";
    for (int v : thread_nice_values())
        EXPECT_EQ(v, 0);
}

TEST(SetThreadPriority, RaisingBackNotPermittedTakesTheFailedPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // The child leaves through _exit so that it runs none of the test program's exit handlers. Its
    // code names the step: 10 for the setup, 11 for lowering, 12 if raising worked after all, 13
    // for an unexpected message.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An unprivileged user with no nice allowance may lower but never raise again.
        const rlimit none{0, 0};
        // The group changes before the user, because after setuid the process no longer has the
        // right to change its group.
        if (::setrlimit(RLIMIT_NICE, &none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        // A returned value is an error text, so true here means that lowering failed.
        if (set_thread_priority(true)) ::_exit(11);
        const auto failure = set_thread_priority(false);
        if (!failure) ::_exit(12);
        ::_exit(failure->starts_with("setpriority refused all ") ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself and not through a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SetThreadPriority, UnreadableThreadListIsAnError) {
    EXPECT_EQ(set_thread_priority(true, "/nonexistent/task"), "the thread list could not be read");
}

}  // namespace
}  // namespace quil::lifecycle
