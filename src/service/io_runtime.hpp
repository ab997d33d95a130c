// The service's async runtime: one Asio io_context run by a pool of worker threads that the
// runtime owns. Input/output, timers and signals are always available on an io_context, so the
// builder only sets the pool's size and its threads' name.
//
// The workers start when the service first blocks on the runtime (block_on) and run until the
// runtime is shut down; tasks posted before that wait for them.
//
// Thread-safety: context() and block_on() may be used from any thread, but block_on must not be
// called from one of the runtime's own workers. shutdown() and the destructor must not run on a
// worker either: they join the workers.
#pragma once

// clang-format off
#include <utility>  // Asio with g++ 12 needs it before its own headers
// clang-format on

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace quil {

class IoRuntime {
  public:
    IoRuntime(const IoRuntime&) = delete;
    IoRuntime& operator=(const IoRuntime&) = delete;
    // Shuts down as shutdown() does.
    ~IoRuntime();

    [[nodiscard]] boost::asio::io_context& context() { return m_context; }
    [[nodiscard]] std::size_t worker_threads() const { return m_worker_count; }
    [[nodiscard]] const std::string& thread_name() const { return m_thread_name; }

    // Starts the workers (on the first call), runs `task` on one of them and blocks the calling
    // thread until it returns; answers its result. A task that throws answers an error naming
    // the exception. After shutdown() the task does not run and the answer is an error.
    [[nodiscard]] VoidResult block_on(std::function<VoidResult()> task);

    // Stops the io_context, drops the tasks that have not run, and joins the workers. Later
    // calls do nothing.
    void shutdown();

  private:
    friend class IoRuntimeBuilder;
    IoRuntime(std::size_t workers, std::string thread_name);
    void start_workers();

    boost::asio::io_context m_context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_guard;
    const std::size_t m_worker_count;
    const std::string m_thread_name;
    std::mutex m_mutex;
    bool m_started = false;               // guarded by m_mutex
    bool m_shut_down = false;             // guarded by m_mutex
    std::vector<std::jthread> m_workers;  // guarded by m_mutex
};

// The async runtime's heartbeat for the liveness thread: a one-second interval task, its first
// tick at once, that stores the milliseconds since the trace's origin (at least 1) into `tick`
// until the runtime shuts down.
void spawn_diag_interval_task(IoRuntime& runtime,
                              std::shared_ptr<std::atomic<std::uint64_t>> tick);

class IoRuntimeBuilder {
  public:
    // At least one worker; 0 is taken as 1.
    IoRuntimeBuilder& worker_threads(std::size_t count);
    IoRuntimeBuilder& thread_name(std::string name);

    // Fails when the system refuses what an io_context needs (its event queue and wake-up
    // descriptors), for example when the process has no file descriptors left.
    [[nodiscard]] Result<std::unique_ptr<IoRuntime>> build() const;

  private:
    std::size_t m_workers = 1;
    std::string m_thread_name = "-";
};

// The service's runtime: two workers named "quil-io".
[[nodiscard]] IoRuntimeBuilder new_io_runtime_builder();

}  // namespace quil
