// The CPU priority of the service's threads: lowered while the node shares the machine with its
// owner, normal while a pause waits for running tasks to finish. On Linux every thread of the
// process (each entry of /proc/self/task) gets its own nice value through setpriority on its
// thread id: 10 lowered, 0 normal. Going back to 0 needs CAP_SYS_NICE or a soft RLIMIT_NICE
// of at least 20 (the service's unit gives exactly that, LimitNICE=+0); without either the move
// fails, is told once, and is tried again at the next change of the wanted priority.
//
// Thread-safety: PriorityState belongs to the connected phase's task; set_thread_priority may
// run on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quil::lifecycle {

class RuntimeState;

inline constexpr std::string_view k_runloop_target = "quillon_dudo::runloop";
inline constexpr int k_lowered_nice = 10;

struct PriorityState {
    bool lowering_wanted = false;
    bool lowered = false;
    // The move that failed (true: to lowered), not tried again while it stays the wanted one.
    std::optional<bool> failed_move = std::nullopt;
};

// Success, or the error's text.
using SetThreadPriority = std::function<std::optional<std::string>(bool lowered)>;

// Every thread of this process at the lowered or the normal nice value. Fails when the thread
// list cannot be read, or when the list was not empty and every thread refused ("setpriority
// refused nice 0 for all N threads: <the system's reason>").
[[nodiscard]] std::optional<std::string> set_thread_priority(
    bool lowered, const std::string& task_folder = "/proc/self/task");

void apply_cpu_priority(
    PriorityState& state, RuntimeState& runtime,
    const SetThreadPriority& set = [](bool lowered) { return set_thread_priority(lowered); });

}  // namespace quil::lifecycle
