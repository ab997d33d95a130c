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

// Adds the group `SettingArgs` and the 28 setting options (used by `run` and `configure`).
Command& define_setting_args(Command& cmd);

// One setting option: the settings key it fills and how it is declared.
struct SettingOption {
    std::string_view key;
    char short_name;  // 0: none
    std::string_view long_name;
    ValueType type;
    std::string_view help;
};

// The 28 setting options in declaration (and help) order.
[[nodiscard]] const std::vector<SettingOption>& setting_options();

}  // namespace quil::cli
