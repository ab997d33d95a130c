#include "protected/task_threads.hpp"

#include <algorithm>
#include <system_error>

#include "trace/trace.hpp"

namespace quil::protected_area {

TaskThreads::TaskThreads(std::size_t size) : m_size(std::max<std::size_t>(size, 1)) {}

TaskThreads::~TaskThreads() {
    stop();
}

void TaskThreads::resize(std::size_t size) {
    {
        std::lock_guard lock(m_mutex);
        m_size = std::max<std::size_t>(size, 1);
        start_needed_locked();
    }
    m_ready.notify_all();
    reap();
}

void TaskThreads::submit(Job job) {
    reap();
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            dropped.push_back(std::move(job));
        } else {
            m_jobs.push_back(std::move(job));
            start_needed_locked();
            if (m_live == 0) dropped.swap(m_jobs);
        }
    }
    m_ready.notify_one();
    // Outside the lock: a dropped job's reply channel calls its receiver's callback.
    dropped.clear();
}

void TaskThreads::start_needed_locked() {
    // Every idle thread takes one queued job; a job beyond them needs a thread of its own.
    while (!m_stopping && m_jobs.size() > m_idle && m_live < m_size) {
        Worker& worker = m_workers.emplace_back();
        try {
            worker.thread = std::thread([this, &worker] { work(worker); });
        } catch (const std::system_error&) {
            m_workers.pop_back();
            return;
        }
        ++m_live;
        ++m_idle;  // counted as idle until it has taken its first job
    }
}

void TaskThreads::work(Worker& self) {
    set_thread_name("protected-task");
    std::unique_lock lock(m_mutex);
    --m_idle;
    for (;;) {
        ++m_idle;
        m_ready.wait(lock, [&] { return m_stopping || m_live > m_size || !m_jobs.empty(); });
        --m_idle;
        if (m_stopping || m_live > m_size) break;
        {
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            self.running = job.cancel;
            lock.unlock();
            job.run();
            // The job's captures go here, outside the lock.
        }
        lock.lock();
        self.running.reset();
    }
    --m_live;
    self.ended = true;
    // A shrink may have woken this thread for a job that another one must now take.
    if (!m_jobs.empty()) m_ready.notify_one();
}

void TaskThreads::reap() {
    std::list<Worker> ended;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            const auto next = std::next(it);
            if (it->ended) ended.splice(ended.end(), m_workers, it);
            it = next;
        }
    }
    for (Worker& worker : ended)
        worker.thread.join();
}

void TaskThreads::stop() {
    std::deque<Job> dropped;
    std::list<Worker> workers;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_jobs);
        for (Worker& worker : m_workers)
            if (worker.running) worker.running->store(true);
        // Spliced, not copied: each thread keeps its node.
        workers.splice(workers.end(), m_workers);
    }
    m_ready.notify_all();
    dropped.clear();
    for (Worker& worker : workers)
        worker.thread.join();
}

}  // namespace quil::protected_area
