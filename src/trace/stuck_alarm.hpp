// The process-wide alarm cell: at most one `Stuck` request for the watcher, which the liveness
// thread copies into every beat. The liveness thread posts one when the process makes no
// progress or its async runtime stalls; the child watch posts one when a child runs long.
//
// Thread-safety: every function may be called from any thread. The cell has its own mutex, held
// only inside one call; the alarm counter is an atomic.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/beat.hpp"

namespace quil {

// Takes the next alarm number (the first is 1) and replaces the cell's content; answers the
// number.
std::uint64_t post_stuck_alarm(std::string what, std::uint64_t quiet_s,
                               std::vector<std::uint32_t> pids, bool alarm);
// Empties the cell when it holds an alarm for which `about` is true; answers whether it did.
bool withdraw_stuck_alarm_if(const std::function<bool(const records::Stuck&)>& about);
// Empties the cell when its first process id is `pid`.
bool withdraw_stuck_alarm_for(std::uint32_t pid);
// A copy of the cell's content.
[[nodiscard]] std::optional<records::Stuck> current_stuck_alarm();

}  // namespace quil
