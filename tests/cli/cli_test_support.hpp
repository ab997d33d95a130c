// Runs the command line in-process with captured streams.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/entry.hpp"
#include "fakes/map_environment.hpp"

namespace quil::testing {

// The operator key the command tests configure and expect masked.
inline constexpr std::string_view k_key = "quil-key-0123456789abcdef";

class StringOutput final : public cli::Output {
  public:
    void write(std::string_view text) override { text_ += text; }
    std::string text_;
};

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// `args` without the program path; the program is called "quillon-dudo".
inline CliRun run_cli(std::vector<std::string> args,
                      const cli::Routines& routines = cli::unavailable_routines(),
                      const platform::Environment& env = MapEnvironment{}, int stdin_fd = -1) {
    args.insert(args.begin(), "quillon-dudo");
    StringOutput out;
    StringOutput err;
    CliRun r;
    r.status = cli::run_cli(args, routines, cli::EntryIo{out, err, stdin_fd, env});
    r.out = std::move(out.text_);
    r.err = std::move(err.text_);
    return r;
}

}  // namespace quil::testing
