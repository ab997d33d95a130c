// The `update` command: the manifest check, one update pass, a local package handed to the
// installer, and the record of how an outside installer ended.
#pragma once

#include "base/error.hpp"
#include "cli/command_value.hpp"
#include "cli/routines.hpp"
#include "supervise/update_run.hpp"

namespace quil::cli {

// The operator key put into the command's settings layer when the machine has none, so that
// the settings check passes before a key exists.
inline constexpr std::string_view k_placeholder_operator_key = "not-used-by-this-command";

// What the command reaches of the system; tests point the installer and service-control at their
// own scripts and use their own key pair.
struct UpdateCommandEnv {
    supervise::UpdateRunEnv run;
};

[[nodiscard]] VoidResult run_update_command(const UpdateAction& action, Output& out,
                                            const UpdateCommandEnv& env = UpdateCommandEnv{});

}  // namespace quil::cli
