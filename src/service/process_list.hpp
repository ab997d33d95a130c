// The processes of the machine as the start-up lists them, and the trace entry that names other
// running copies of this program.
//
// Thread-safety: the table reads the system afresh on each call and keeps no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quil {

struct ProcessEntry {
    pid_t pid = 0;
    std::string name;                // the short command name
    std::optional<std::string> exe;  // the executable's path, when it can be read
    std::vector<std::string> args;   // the whole command line, program name first
    std::string state;               // "Run", "Sleep", "Idle", "Zombie", "Stop", ...
    std::uint64_t run_seconds = 0;
    std::optional<pid_t> parent;
};

class ProcessTable {
  public:
    virtual ~ProcessTable() = default;
    [[nodiscard]] virtual std::vector<ProcessEntry> list() const = 0;
};

// /proc: stat, cmdline, exe and the system's uptime.
const ProcessTable& system_process_table();

// The state word of a /proc state letter.
[[nodiscard]] std::string process_state_word(char code);

// Whether `other` is a copy of this program: both executable paths known and equal component by
// component; otherwise its name contains "quillon-edge" and not "menu".
[[nodiscard]] bool same_program(const ProcessEntry& self, const ProcessEntry& other);

// "pid N (args; state; running S s; parent P)": at most 3 arguments after the program name,
// each cut to 24 characters, joined by blanks; parent 0 when unknown. An operator key among the
// arguments (the value of -k or --operator-key, or a text with the key's prefix) shows as "***".
[[nodiscard]] std::string describe_process(const ProcessEntry& entry);

// "other processes of this program: " + the entries joined by "; ", or "... none".
[[nodiscard]] std::string other_processes_line(const std::vector<ProcessEntry>& processes,
                                               pid_t self);

}  // namespace quil
