// The area's task threads on their own: what a size change does to jobs already queued, and
// what the end does to queued, running and later jobs.
#include "protected/task_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "area_support.hpp"
#include "fakes/thread_census.hpp"

namespace quil::protected_area {
namespace {

using testing::Gate;

// Counts the jobs that ran to their end.
struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    void add() {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        cv.notify_all();
    }
    void wait_for(int n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return count >= n; });
    }
};

TaskThreads::Job gated_job(const std::shared_ptr<Gate>& gate,
                           const std::shared_ptr<Finished>& finished) {
    return {[gate, finished] {
                gate->arrive();
                gate->wait();
                finished->add();
            },
            nullptr};
}

// A shrink while every thread is busy: the threads beyond the new size end once idle, and the
// jobs queued behind them still run on the ones that stay.
TEST(TaskThreads, AShrinkLeavesNoQueuedJobBehind) {
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<Finished>();
    TaskThreads threads(2);
    for (int i = 0; i < 5; ++i)
        threads.submit(gated_job(gate, finished));
    gate->wait_arrivals(2);
    EXPECT_EQ(quil::testing::count_threads("protected-task"), 2u);
    threads.resize(1);
    gate->open();
    finished->wait_for(5);
    threads.stop();
    EXPECT_EQ(quil::testing::count_threads("protected-task"), 0u);
}

// The end: the running job's flag is raised and it is waited for; the queued one is dropped
// unrun, and so is a job that comes later.
TEST(TaskThreads, TheEndCancelsRunningJobsAndDropsTheRest) {
    auto gate = std::make_shared<Gate>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    bool saw_cancel = false;
    TaskThreads threads(1);
    threads.submit({[&, gate, cancel] {
                        gate->arrive();
                        while (!cancel->load())
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        saw_cancel = true;
                    },
                    cancel});
    auto queued = std::make_shared<int>(0);
    bool queued_ran = false;
    threads.submit({[&, queued] { queued_ran = true; }, nullptr});
    gate->wait_arrivals(1);
    threads.stop();
    EXPECT_TRUE(saw_cancel);
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(queued.use_count(), 1) << "the dropped job's captures are gone";
    EXPECT_EQ(quil::testing::count_threads("protected-task"), 0u);

    auto later = std::make_shared<int>(0);
    bool later_ran = false;
    threads.submit({[&, later] { later_ran = true; }, nullptr});
    EXPECT_FALSE(later_ran);
    EXPECT_EQ(later.use_count(), 1);
}

}  // namespace
}  // namespace quil::protected_area
