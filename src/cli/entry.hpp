// The program's entry: build the command tree, parse the arguments into one command value,
// dispatch it, and turn the outcome into the exit status.
//
// Status 0: the command succeeded, or help or the version was printed (standard output).
// Status 1: the command returned an error; standard error gets one line, "error: " and the
//           message with each cause of its chain, outermost first, joined by ": ".
// Status 2: an argument error (or help shown because something required was missing), printed
//           on standard error by the parser.
// Nothing runs before the command line is parsed: no logging, settings, environment lookups or
// signal handling; each command sets up what it needs.
#pragma once

#include <string>
#include <vector>

#include "cli/routines.hpp"
#include "platform/environment.hpp"

namespace quil::cli {

struct EntryIo {
    Output& out;
    Output& err;
    int stdin_fd;
    const platform::Environment& env;
};

// `argv` holds the raw process arguments, the program path first.
[[nodiscard]] int run_cli(const std::vector<std::string>& argv, const Routines& routines,
                          EntryIo io);

// The process entry: this build's routines, the process's streams and environment.
[[nodiscard]] int run_cli(int argc, char** argv);

}  // namespace quil::cli
