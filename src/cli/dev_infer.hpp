// The developer inference command: one model folder run by hand through the engine host, outside
// the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/command_value.hpp"
#include "cli/routines.hpp"
#include "platform/environment.hpp"
#include "records/json/value.hpp"

namespace quil::cli {

// Loads the runtime and the model in `args.dir`, then runs the text read from `stdin_fd` three
// times, printing the load report and each run's time and output.
[[nodiscard]] VoidResult run_dev_infer(const DevInfer& args, Output& out, int stdin_fd,
                                       const platform::Environment& env);

// The pieces of the command, for their own checks.
// The task input: "text" (trimmed unless the use case, or else the task type, is
// "tool_decisions"), then "categories" split at commas, then "usecase" as given.
[[nodiscard]] json::Value dev_task_input(const DevInfer& args, std::string_view stdin_text);
// An unsigned 32-bit decimal with one optional leading "+", nothing else.
[[nodiscard]] std::optional<std::uint32_t> parse_context_tokens(std::string_view text);
// The compact JSON cut to 400 bytes at a character boundary, "…" added when cut.
[[nodiscard]] std::string shown_output(const json::Value& output);
// "{:7.1} ms  {}".
[[nodiscard]] std::string run_line(double ms, const json::Value& output);

}  // namespace quil::cli
