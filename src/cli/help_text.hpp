// Help screens, usage lines and the version line of a command.
//
// The layout is clap's default: the about text, "Usage: " with the usage line, then the
// "Commands:", "Arguments:" and "Options:" sections. Entries are listed in display order; help
// texts stand two columns after the longest entry, or on the next line indented by ten when
// one of them would not fit in 100 columns. Long texts are not wrapped.
#pragma once

#include <string>
#include <vector>

#include "cli/arg_matches.hpp"
#include "cli/command_decl.hpp"

namespace quil::cli {

// The usage line as help shows it: name, "[OPTIONS]" when there are options to leave out, the
// required options, the positionals, then "<COMMAND>" where a subcommand is required.
[[nodiscard]] std::string help_usage(const Command& cmd);

// "Usage: " and the usage line; with `used` ids, the line shows the required arguments and
// those ids instead of "[OPTIONS]" (how errors show what the user tried).
[[nodiscard]] std::string usage_with_title(const Command& cmd,
                                           const std::vector<std::string>& used);

// The required arguments missing from `matches`, plus `extra`, as an error lists them.
[[nodiscard]] std::vector<std::string> missing_required_usage(const Command& cmd,
                                                              const std::vector<std::string>& extra,
                                                              const ArgMatches& matches);

[[nodiscard]] std::string render_help(const Command& cmd);

// The top-level name, a blank and the version, then a line end.
[[nodiscard]] std::string render_version(const Command& cmd);

}  // namespace quil::cli
