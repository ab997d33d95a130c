// The "protected-task" threads: pooled tasks run on them, off the protected-area thread, so that
// a long generation never holds up the area's queue. There are never more of them than the size
// the owner gives (the area gives the slots of its runner pools: more tasks at once would only
// wait inside the pools); they start as tasks come and stay until the size shrinks or the owner
// ends. A task that finds every thread busy waits here, in arrival order.
//
// At the end, tasks not yet started are dropped (which closes their reply channels unanswered),
// running ones have their cancel flags raised, so that an engine that looks at its flag stops
// early, and every thread is joined.
//
// Thread-safety: resize, submit and stop belong to the owner's thread; the threads share only
// the queue, under its lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "engine/engine.hpp"

namespace quil::protected_area {

class TaskThreads {
  public:
    struct Job {
        std::function<void()> run;  // must not throw
        engine::CancelFlag cancel;  // raised at the end while the job runs; may be null
    };

    explicit TaskThreads(std::size_t size = 1);
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;
    ~TaskThreads();

    // At least 1. Threads beyond it end once they are idle; the owner joins them later.
    void resize(std::size_t size);
    // Queues the job, starting a thread when none is free and the size allows one. When no
    // thread runs and none can be started, the job is dropped.
    void submit(Job job);
    // Drops the queued jobs, raises the running ones' flags and joins every thread. Later jobs
    // are dropped at once.
    void stop();

  private:
    struct Worker {
        std::thread thread;
        engine::CancelFlag running;  // guarded by m_mutex
        bool ended = false;          // guarded by m_mutex
    };
    void work(Worker& self);
    // m_mutex held.
    void start_needed_locked();
    // Joins the threads that ended after a shrink.
    void reap();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Job> m_jobs;       // guarded by m_mutex
    std::list<Worker> m_workers;  // guarded by m_mutex; nodes stay put while their thread runs
    std::size_t m_size = 1;       // guarded by m_mutex
    std::size_t m_live = 0;       // guarded by m_mutex: threads not yet ended
    std::size_t m_idle = 0;       // guarded by m_mutex: threads waiting for a job
    bool m_stopping = false;      // guarded by m_mutex
};

}  // namespace quil::protected_area
