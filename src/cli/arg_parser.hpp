// Matching process arguments against a command tree.
//
// The rules are clap's, for the features the program's tree uses: long options with their
// value as the next argument or after "="; short options, clustered, with an attached value
// ("-kVALUE", "-k=VALUE"); "--" ends the options; a lone "-" is a value; an option whose value
// is missing, given twice, of the wrong form or unknown is a usage error; subcommands are
// matched by their exact name; `help` (a subcommand where there are subcommands) prints the
// help of the command named after it. Arguments are raw bytes: only values that must be text
// are checked for UTF-8.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "cli/arg_matches.hpp"
#include "cli/command_decl.hpp"
#include "cli/parse_error.hpp"

namespace quil::cli {

// `argv[0]` is the program path: its file name, when it is UTF-8, names the program in usage
// lines. The tree is built (help flags and subcommands added) and named as it is parsed.
[[nodiscard]] tl::expected<ArgMatches, ParseExit> parse_command_line(
    Command& top, const std::vector<std::string>& argv);

// The flag that "For more information, try '…'." names for this command, if any.
[[nodiscard]] std::optional<std::string> help_flag_of(const Command& cmd);

}  // namespace quil::cli
