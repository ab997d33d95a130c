// The process table as the watcher reads it from procps `ps`: the processes of this program and
// which of them are leftovers that the service manager does not run.
//
// procps writes a process's state with other letters than the report's legend (R running,
// S sleeping, U waiting uninterruptibly, T stopped, Z ended, E exiting): its D (uninterruptible
// sleep) is shown as U, t (stopped by a debugger) as T, X (dead) as E and I (an idle kernel
// thread) as S; the modifier letters after the first stay as they are.
//
// Thread-safety: stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervise/watch_env.hpp"

namespace quil::supervise {

// The state letters with the first mapped to the legend's letters.
[[nodiscard]] std::string legend_state(std::string_view procps_stat);

// "[[dd-]hh:]mm:ss" in seconds; a part that does not read counts 0.
[[nodiscard]] std::uint64_t parse_elapsed(std::string_view text);

// The rows of `ps -axo pid=,ppid=,stat=,etime=,command=` whose command is `own_program` or
// begins with it and a blank. Lines with fewer than four fields or unreadable ids are skipped.
[[nodiscard]] std::vector<ProcessRow> parse_process_rows(std::string_view ps_output,
                                                         std::string_view own_program);

// Rows other than the watcher and the service that run "service run" or, re-parented to
// process 1, a "probe..." child.
[[nodiscard]] std::vector<ProcessRow> select_leftovers(const std::vector<ProcessRow>& rows,
                                                       std::uint32_t own_pid,
                                                       std::optional<std::uint32_t> service_pid);

}  // namespace quil::supervise
