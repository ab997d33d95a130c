// What one pass of the watcher reaches of the machine: the tools it runs, its clocks, the
// accounts, and the few system places it reads. The defaults are the real machine; tests point
// the tools at fakes and move the clock by hand.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "config/paths.hpp"
#include "platform/accounts.hpp"
#include "platform/owner_presence.hpp"
#include "platform/process.hpp"
#include "platform/tool_paths.hpp"

namespace quil::supervise {


// The home folder of the account with that user id, from the system's user database.
[[nodiscard]] std::optional<std::string> user_home(uid_t uid);

struct WatchEnv {
    platform::ToolPaths tools = platform::ToolPaths::defaults();
    // Times of lines and stamps, file ages and the watcher's own waits.
    const Clock& clock = system_clock();
    // The limits of outside programs: those run on real time even when `clock` is a fake.
    const Clock& command_clock = system_clock();
    const platform::Accounts& accounts = platform::system_accounts();
    // logind's record of the seat in front of the machine: whose setup log the watcher copies.
    std::string seat_record = std::string(platform::k_seat_record);
    // The home folder of a user id from the user database (none when it has no record).
    std::function<std::optional<std::string>(uid_t)> home_of = user_home;
    // The folder of the system's crash reports; this platform has none unless one is set.
    std::optional<std::string> system_reports_dir;
    std::string proc_root = "/proc";
    pid_t own_pid = ::getpid();
    // The running executable, as ps shows it in the command lines of this program's processes.
    std::string own_program = platform::executable_path();
};

// One process of this program as the process table shows it.
struct ProcessRow {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::string stat;  // the state letters, in the letters of the report's legend
    std::uint64_t elapsed_s = 0;
    std::string command;  // with single blanks; an operator key in it is masked
    friend bool operator==(const ProcessRow&, const ProcessRow&) = default;
};

}  // namespace quil::supervise
