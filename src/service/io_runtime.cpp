/*
 * Runs an Asio io_context on a small pool of threads and lets an ordinary thread hand it one task
 * and wait for the answer. A builder makes the runtime without threads; the first block_on starts
 * them, and shutdown stops the context and joins them. One mutex guards the started and shut-down
 * flags and the thread list. The heartbeat task lives on the same context, so its ticks also
 * depend on a worker being free.
 */
#include "service/io_runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <future>
#include <system_error>

#include "supervise/liveness_thread.hpp"
#include "trace/trace.hpp"

namespace quil {

// The work guard keeps run() from returning while no task is queued; without it idle workers would
// end.
IoRuntime::IoRuntime(std::size_t workers, std::string thread_name)
    : m_guard(boost::asio::make_work_guard(m_context)),
      m_worker_count(workers),
      m_thread_name(std::move(thread_name)) {}

// The context has to be stopped before the members go: joining the threads alone would wait
// forever while the guard keeps run() going.
IoRuntime::~IoRuntime() {
    shutdown();
}

void IoRuntime::start_workers() {
    for (std::size_t i = 0; i < m_worker_count; ++i) {
        m_workers.emplace_back([this] {
            set_thread_name(m_thread_name);
            // A handler that throws must not end the worker (nor, through std::terminate, the
            // process): the exception is traced and the worker goes on with the next handler.
            for (;;) {
                try {
                    // A normal return means the context was stopped, so the worker ends. After an
                    // exception run() may be called again without restarting the context.
                    m_context.run();
                    return;
                } catch (const std::exception& e) {
                    trace_line(std::string("async runtime: a task failed with an exception: ") +
                               e.what());
                } catch (...) {
                    trace_line("async runtime: a task failed with an exception");
                }
            }
        });
    }
}

VoidResult IoRuntime::block_on(std::function<VoidResult()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_shut_down) return fail(format_error("the async runtime was shut down"));
        if (!m_started) {
            m_started = true;
            try {
                start_workers();
            } catch (const std::system_error& e) {
                if (m_workers.empty()) {
                    return fail(
                        format_error("cannot start the async runtime's threads: {}", e.what()));
                }
            }
        }
    }
    std::promise<VoidResult> done;
    std::future<VoidResult> answer = done.get_future();
    // The handler refers to locals of this call, which stay alive because the caller blocks on the
    // future below. Exceptions become error results here, so they don't reach the worker's own
    // catch.
    boost::asio::post(m_context, [&done, &task] {
        try {
            done.set_value(task());
        } catch (const std::exception& e) {
            done.set_value(fail(format_error("the service's main task failed: {}", e.what())));
        } catch (...) {
            done.set_value(fail(format_error("the service's main task failed")));
        }
    });
    return answer.get();
}

void IoRuntime::shutdown() {
    std::vector<std::jthread> workers;
    {
        std::lock_guard lock(m_mutex);
        if (m_shut_down) return;
        m_shut_down = true;
        // The threads are taken out under the lock but joined after it is released, so a handler
        // that needs m_mutex can still finish.
        workers = std::move(m_workers);
    }
    m_guard.reset();
    m_context.stop();
    for (auto& w : workers) {
        if (w.joinable()) w.join();
    }
}

namespace {

struct IntervalTask : std::enable_shared_from_this<IntervalTask> {
    IntervalTask(boost::asio::io_context& context, std::shared_ptr<std::atomic<std::uint64_t>> cell)
        : timer(context), tick(std::move(cell)) {}

    void fire() {
        supervise::store_heartbeat(*tick);
        timer.expires_after(std::chrono::seconds(1));
        // The pending wait holds a shared pointer to the task, which keeps it alive between ticks.
        // The next wait is set only after a tick, so ticks never overlap; an error such as a
        // cancelled timer ends the chain.
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->fire();
        });
    }

    boost::asio::steady_timer timer;
    std::shared_ptr<std::atomic<std::uint64_t>> tick;
};

}  // namespace

void spawn_diag_interval_task(IoRuntime& runtime,
                              std::shared_ptr<std::atomic<std::uint64_t>> tick) {
    auto task = std::make_shared<IntervalTask>(runtime.context(), std::move(tick));
    boost::asio::post(runtime.context(), [task] { task->fire(); });
}

IoRuntimeBuilder& IoRuntimeBuilder::worker_threads(std::size_t count) {
    // With no worker at all, block_on would wait forever for its task.
    m_workers = count == 0 ? 1 : count;
    return *this;
}

IoRuntimeBuilder& IoRuntimeBuilder::thread_name(std::string name) {
    m_thread_name = std::move(name);
    return *this;
}

Result<std::unique_ptr<IoRuntime>> IoRuntimeBuilder::build() const {
    try {
        // The constructor is private and open to this friend class only, so std::make_unique could
        // not call it.
        return std::unique_ptr<IoRuntime>(new IoRuntime(m_workers, m_thread_name));
    } catch (const std::system_error& e) {
        return fail(format_error("cannot build the async runtime: {}", e.what()));
    }
}

IoRuntimeBuilder new_io_runtime_builder() {
    IoRuntimeBuilder b;
    b.worker_threads(2).thread_name("quil-io");
    return b;
}

}  // namespace quil
