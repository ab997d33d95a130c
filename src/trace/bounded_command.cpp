#include "trace/bounded_command.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "trace/trace.hpp"

namespace quil {
namespace {

using namespace std::chrono_literals;

constexpr auto k_poll = 20ms;
// How long the readers get, after the program's end, to take what it left in the pipes when that
// end was seen close to (or just past) the limit.
constexpr auto k_drain_after_end = 1s;

std::string state_word(char code) {
    switch (code) {
        case 'R':
            return "Run";
        case 'S':
            return "Sleep";
        case 'I':
            return "Idle";
        case 'T':
        case 't':
            return "Stop";
        case 'Z':
            return "Zombie";
        default:
            return fmt::format("Unknown({})", code);
    }
}

// The two output streams, each read to its end on a thread of its own. The state outlives the
// call when the threads have to be left behind.
struct StreamReaders {
    struct Stream {
        std::mutex mutex;
        std::string bytes;  // guarded by mutex
    };
    Stream out;
    Stream err;
    std::atomic<int> running{2};
    std::stop_source all_done;  // requested when both streams reached their end

    static std::thread start(const std::shared_ptr<StreamReaders>& self, Stream& stream,
                             UniqueFd fd) {
        return std::thread([self, &stream, fd = std::move(fd)]() mutable {
            char buf[65536];
            while (true) {
                const ssize_t n = ::read(fd.get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                std::lock_guard lock(stream.mutex);
                stream.bytes.append(buf, static_cast<std::size_t>(n));
            }
            fd.reset();
            if (self->running.fetch_sub(1) == 1) self->all_done.request_stop();
        });
    }

    static std::string take(Stream& stream) {
        std::lock_guard lock(stream.mutex);
        return std::move(stream.bytes);
    }
};

struct Readers {
    std::shared_ptr<StreamReaders> state = std::make_shared<StreamReaders>();
    std::thread out_thread;
    std::thread err_thread;

    void join() {
        if (out_thread.joinable()) out_thread.join();
        if (err_thread.joinable()) err_thread.join();
    }
    void detach() {
        if (out_thread.joinable()) out_thread.detach();
        if (err_thread.joinable()) err_thread.detach();
    }
    [[nodiscard]] bool finished() const { return state->all_done.stop_requested(); }
    // Any way out that did not decide leaves the readers behind rather than ending the process.
    ~Readers() { detach(); }
};

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) text += ' ';
        text += args[i];
    }
    return text;
}

}  // namespace

std::string process_gone(pid_t pid, const platform::SystemInfo& info) {
    const auto snap = info.process(pid);
    if (!snap) return "gone";
    return fmt::format("{}, {} MB, cpu time {} ms", state_word(snap->state),
                       snap->resident_bytes >> 20, snap->cpu_time_ms);
}

namespace {

// Past its limit: traced, killed, and reaped by a thread of its own.
Error stop_overdue(std::unique_ptr<platform::ChildProcess> child, const std::string& program,
                   const std::vector<std::string>& args, unsigned limit_seconds,
                   const platform::SystemInfo& info) {
    const std::string desc = process_gone(child->pid(), info);
    trace_line(
        fmt::format("{} {} did not answer in {} s ({}): it is stopped, and the service "
                    "goes on without its answer",
                    program, joined(args), limit_seconds, desc));
    (void)child->kill(SIGKILL);
    // A process stuck in the kernel may take long to die; the caller does not wait for that.
    std::shared_ptr<platform::ChildProcess> killed = std::move(child);
    try {
        std::thread([killed] { (void)killed->wait(); }).detach();
    } catch (const std::system_error&) {
        // Without a thread to spare, reap it here; a process killed this way ends soon.
        (void)killed->wait();
    }
    return format_error("{} did not answer in {} s", program, limit_seconds);
}

}  // namespace

Result<CommandOutput> run_bounded_command(const std::string& program,
                                          const std::vector<std::string>& args,
                                          unsigned limit_seconds, const Clock& clock,
                                          const platform::ProcessLauncher& launcher,
                                          const platform::SystemInfo& info) {
    platform::SpawnSpec request;
    request.program = program;
    request.args = args;
    auto spawned = launcher.spawn(request);
    if (!spawned) {
        return fail(error_with_cause(std::move(spawned).error(),
                                     [&] { return "cannot start " + program; }));
    }
    std::unique_ptr<platform::ChildProcess> child = std::move(*spawned);

    Readers readers;
    try {
        readers.out_thread =
            StreamReaders::start(readers.state, readers.state->out, child->take_stdout());
        readers.err_thread =
            StreamReaders::start(readers.state, readers.state->err, child->take_stderr());
    } catch (const std::system_error& e) {
        // No thread to read its output: the program cannot be heard, so it is not left running.
        (void)child->kill(SIGKILL);
        (void)child->wait();
        return fail(format_error("cannot read the output of {}: {}", program, e.what()));
    }

    const auto t0 = clock.steady_now();
    const auto limit = std::chrono::seconds(limit_seconds);
    const std::stop_token never;
    while (true) {
        auto exited = child->try_wait();
        if (!exited) {
            readers.detach();
            return fail(error_with_cause(std::move(exited).error(),
                                         [&] { return "cannot wait for " + program; }));
        }
        if (*exited) {
            // Normally the pipes close with the program. Something it started may hold them
            // open: read until the limit, then answer with what came. An end seen on the last
            // poll still leaves its final output in the pipes, so the readers always get a
            // moment past the end to take it.
            const auto drain_until = std::max(t0 + limit, clock.steady_now() + k_drain_after_end);
            const bool finished = readers.finished() ||
                                  clock.wait_until(drain_until, readers.state->all_done.get_token());
            CommandOutput output{StreamReaders::take(readers.state->out),
                                 StreamReaders::take(readers.state->err), **exited};
            if (finished) {
                readers.join();
            } else {
                readers.detach();
            }
            return output;
        }
        if (clock.steady_now() - t0 > limit) break;
        clock.wait_for(k_poll, never);
    }

    readers.detach();
    return fail(stop_overdue(std::move(child), program, args, limit_seconds, info));
}

Result<int> run_bounded_command_into(const std::string& program,
                                     const std::vector<std::string>& args,
                                     unsigned limit_seconds, int out_fd, const Clock& clock,
                                     const platform::ProcessLauncher& launcher,
                                     const platform::SystemInfo& info,
                                     const ChildEnvironment& environment) {
    platform::SpawnSpec request;
    request.program = program;
    request.args = args;
    request.env_additions = environment.additions;
    request.env_drop_prefixes = environment.drop_prefixes;
    const platform::ChildStream out =
        out_fd >= 0 ? platform::ChildStream::Given : platform::ChildStream::Null;
    request.stdout_mode = out;
    request.stderr_mode = out;
    request.given_fds[1] = out_fd;
    request.given_fds[2] = out_fd;
    auto spawned = launcher.spawn(request);
    if (!spawned) {
        return fail(error_with_cause(std::move(spawned).error(),
                                     [&] { return "cannot start " + program; }));
    }
    std::unique_ptr<platform::ChildProcess> child = std::move(*spawned);
    const auto t0 = clock.steady_now();
    const std::stop_token never;
    while (true) {
        auto exited = child->try_wait();
        if (!exited) {
            return fail(error_with_cause(std::move(exited).error(),
                                         [&] { return "cannot wait for " + program; }));
        }
        if (*exited) return **exited;
        if (clock.steady_now() - t0 > std::chrono::seconds(limit_seconds)) break;
        clock.wait_for(k_poll, never);
    }
    return fail(stop_overdue(std::move(child), program, args, limit_seconds, info));
}

}  // namespace quil
