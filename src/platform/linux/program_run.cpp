#include "platform/program_run.hpp"

#include <signal.h>

#include <algorithm>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>

namespace quil::platform {
namespace {

ChildStream stream_for(const OutputTarget& target) {
    switch (target.kind) {
        case OutputTarget::Kind::Capture:
            return ChildStream::Pipe;
        case OutputTarget::Kind::Descriptor:
            return ChildStream::Given;
        case OutputTarget::Kind::Discard:
            break;
    }
    return ChildStream::Null;
}

SpawnSpec spawn_spec(const ProgramRun& run) {
    SpawnSpec spec;
    spec.program = run.program;
    spec.args = run.args;
    spec.env_additions = run.env_additions;
    spec.env_drop_prefixes = run.env_drop_prefixes;
    spec.stdin_mode = run.input ? ChildStream::Pipe : ChildStream::Null;
    spec.stdout_mode = stream_for(run.output);
    spec.stderr_mode = stream_for(run.error);
    spec.given_fds[1] = run.output.fd;
    spec.given_fds[2] = run.error.fd;
    spec.handed_fds = run.handed_fds;
    spec.only_standard_streams = true;
    spec.own_process_group = true;
    return spec;
}

// A killed child is collected by a thread of its own: one stuck in the kernel may take long to
// die, and the caller does not wait for that.
void reap_later(std::unique_ptr<ChildProcess> child) {
    if (auto ended = child->try_wait(); ended && *ended) return;
    std::shared_ptr<ChildProcess> killed = std::move(child);
    try {
        std::thread([killed] { (void)killed->wait(); }).detach();
    } catch (const std::system_error&) {
        (void)killed->wait();  // without a thread to spare: a killed process ends soon
    }
}

}  // namespace

Result<ProgramEnd> run_program(const ProgramRun& run, const Clock& clock,
                               const ProcessLauncher& launcher) {
    QUIL_TRY(std::unique_ptr<ChildProcess> child, launcher.spawn(spawn_spec(run)));
    const auto started = clock.steady_now();
    ProgramEnd end;
    end.pid = child->pid();
    if (run.on_start) run.on_start(end.pid);

    std::optional<ChildPipes> pipes;
    if (run.input || run.output.kind == OutputTarget::Kind::Capture ||
        run.error.kind == OutputTarget::Kind::Capture) {
        auto served = ChildPipes::start(*child, run.input.value_or(std::string()), run.output.cap,
                                        run.error.cap);
        if (!served) {
            // A child that cannot be heard is not left running.
            (void)child->kill(SIGKILL);
            reap_later(std::move(child));
            return fail(std::move(served).error());
        }
        pipes.emplace(std::move(*served));
    }

    const std::stop_token never;
    while (true) {
        auto exited = child->try_wait();
        if (!exited) {
            // It cannot be watched any more, so it does not run on unwatched.
            end.how = ProgramEnd::How::WaitFailed;
            end.wait_error = std::move(exited).error();
            (void)child->kill(SIGKILL);
            break;
        }
        if (*exited) {
            end.how = ProgramEnd::How::Exited;
            end.status = **exited;
            break;
        }
        if (clock.steady_now() - started > run.limit) {
            end.how = ProgramEnd::How::TimedOut;
            if (run.on_limit) run.on_limit(end.pid);
            (void)child->kill(SIGKILL);
            reap_later(std::move(child));
            break;
        }
        if (run.on_poll) run.on_poll();
        clock.wait_for(run.poll, never);
    }

    if (pipes) {
        // Normally the pipes close with the child's group. Something it started outside the
        // group may keep them open: what came until the reading stops is the answer, and this
        // process's ends of the pipes close here, with the reading thread.
        Clock::SteadyTime read_until = clock.steady_now();
        if (end.how == ProgramEnd::How::Exited) {
            read_until += run.read_after_end;
            if (run.read_up_to_limit) read_until = std::max(read_until, started + run.limit);
        } else {
            read_until += run.read_after_kill;
        }
        (void)pipes->wait_until(clock, read_until);
        ChildPipes::Texts texts = pipes->collect();
        end.output = std::move(texts.output);
        end.error = std::move(texts.error);
        end.output_cut = texts.output_cut;
        end.error_cut = texts.error_cut;
    }
    return end;
}

}  // namespace quil::platform
