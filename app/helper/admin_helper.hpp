// The app's administrator helper: the one program the app runs as root, through pkexec (whose
// polkit policy names each of its verbs as an action of ours) or `sudo -n`. It takes a verb and
// its few words, checks them strictly (it runs as root with what a person's session handed it),
// and does that one thing with the node's installed programs at their fixed places.
//
//   install PACKAGE [APP-PACKAGE]   the node's package (and the app's, of the same build) from
//                                   a root-only copy; the operator key on standard input; the
//                                   setup log as standard output
//   start | stop | reset | check-updates
//   operator-key                    the new key on standard input
//   settings auto-updates on|off | settings tasks N | settings aside LEVEL
//
// What the commands print goes to standard error, which ends with the result line
// "__QUIL_RC=<status>": the app tells the helper's own end from the administrator road's.
//
// Thread-safety: run_admin_helper is the body of a process of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "setup/privileged_install.hpp"

namespace quil::app {

enum class HelperVerb : std::uint8_t {
    install,
    start,
    stop,
    reset,
    check_updates,
    operator_key,
    settings,
};

struct HelperRequest {
    HelperVerb verb = HelperVerb::start;
    std::vector<std::string> packages;  // install: one or two absolute paths of .deb files
    std::string setting;                // settings: "auto-updates", "tasks" or "aside"
    std::uint8_t value = 0;             // settings: 1/0 for on/off, the count, the level
};

// The request from the helper's arguments (the program name left out), or the sentence that
// refuses them.
[[nodiscard]] Result<HelperRequest> parse_helper_request(const std::vector<std::string>& args);
// The arguments that give the request (the inverse of parse_helper_request).
[[nodiscard]] std::vector<std::string> helper_arguments(const HelperRequest& request);

// The polkit action each verb is: "ai.quillon.dudo." and the verb's word.
[[nodiscard]] std::string_view helper_verb_word(HelperVerb verb);
[[nodiscard]] std::string helper_action_id(HelperVerb verb);

// Runs the helper's work and returns its exit status, after writing the result line. Standard
// input, output and error are the process's own (see above).
[[nodiscard]] int run_admin_helper(const std::vector<std::string>& args, const PrivilegedEnv& env);

// The public copy of the setup log: a new file in the public folder, made exclusively without
// following a link, given to the folder's owner through its descriptor before anything is
// written to it, and renamed into place as "setup.log". Root never leaves a file of its own in a
// folder that the service account can change.
[[nodiscard]] VoidResult write_public_setup_log(const std::string& public_folder,
                                                std::string_view text);

}  // namespace quil::app
