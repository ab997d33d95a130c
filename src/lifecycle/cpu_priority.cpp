/*
 * Moves the process's threads between the normal and the lowered nice value and reports each
 * change. apply_cpu_priority derives the wanted priority from the state, the running count and the
 * pause, and calls the setter only when that differs from what is in force. set_thread_priority,
 * the default setter, lists the task folder and changes the threads one by one.
 */
#include "lifecycle/cpu_priority.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/folder_walk.hpp"
#include "lifecycle/runtime_state.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/trace.hpp"

namespace quil::lifecycle {

std::optional<std::string> set_thread_priority(bool lowered, const std::string& task_folder) {
    std::vector<id_t> threads;
    if (const auto names = list_folder_path(task_folder)) {
        for (const auto& name : *names) {
            char* end = nullptr;
            const long id = std::strtol(name.c_str(), &end, 10);
            // The whole name must be a positive number: for "12a" strtol stops at the 'a', and the
            // entry is skipped.
            if (end != name.c_str() && *end == '\0' && id > 0)
                threads.push_back(static_cast<id_t>(id));
        }
    }
    if (threads.empty()) return std::string("the thread list could not be read");
    std::size_t failed = 0;
    int why = 0;
    for (const id_t id : threads) {
        // A thread id names exactly one thread to PRIO_PROCESS on Linux.
        if (::setpriority(PRIO_PROCESS, id, lowered ? k_lowered_nice : 0) != 0) {
            ++failed;
            // errno is saved at once, before another call can overwrite it; the last refusal is
            // the one reported.
            why = errno;
        }
    }
    // One accepted change is enough for success, since a thread may end between the listing and
    // its setpriority call.
    if (failed == threads.size()) {
        return "setpriority refused all " + std::to_string(threads.size()) + " threads (" +
               std::strerror(why) + ")";
    }
    return std::nullopt;
}

namespace {

void say(const std::string& message) {
    trace_line(message);
    diag::info(k_runloop_target, message);
}

std::string normal_while_paused(std::uint64_t running) {
    return "CPU priority: normal while paused, so the " + std::to_string(running) +
           " running task(s) finish";
}

}  // namespace

void apply_cpu_priority(PriorityState& state, RuntimeState& runtime, const SetThreadPriority& set) {
    const std::uint64_t running = runtime.read_running();
    const bool hold_normal = runtime.read_pause().has_value() && running > 0;
    if (state.change_failed) return;
    bool desired = false;
    if (state.lowering_wanted) {
        // During a pause with, say, 2 tasks running the priority goes back to normal; once none is
        // left or the pause ends, it is lowered again.
        desired = !hold_normal;
        if (desired == state.lowered) return;
    } else if (!state.lowered) {
        return;
    }
    if (const auto failure = set(desired)) {
        state.change_failed = true;
        say("CPU priority: could not be changed (" + *failure + "); it stays as it is");
        return;
    }
    // Set only after the setter succeeded, because the next call compares against it to decide
    // whether anything has to change.
    state.lowered = desired;
    if (desired) {
        say("CPU priority: lowered (the CPU share applies; the owner's programs come first)");
    } else if (hold_normal) {
        say(normal_while_paused(running));
    } else {
        say("CPU priority: normal (no CPU share)");
    }
}

}  // namespace quil::lifecycle
