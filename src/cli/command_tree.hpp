// The command tree of quillon-dudo: every subcommand, option, value name, default and help
// text, and which commands help leaves out.
#pragma once

#include <string_view>

#include "cli/arg_matches.hpp"
#include "cli/command_decl.hpp"

namespace quil::cli {

// The top-level command "quillon-edge" with the whole tree.
[[nodiscard]] Command build_cli_command();

// Appends the fifteen top-level subcommands, with everything below them, in help order.
Command& define_commands(Command& top);

// Adds the group `SettingArgs` and the 28 setting options of the settings table, in the command
// line's order (used by `run` and `configure`).
Command& define_setting_args(Command& cmd);

}  // namespace quil::cli
