// What the service process reaches of the system, in one place, so that the composition root
// passes the real services and tests pass fakes (a clock that moves by hand, an account database,
// an environment, a key store).
//
// Thread-safety: read-only once built; every member is safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "config/managed_preferences.hpp"
#include "config/settings_resolution.hpp"
#include "platform/accounts.hpp"
#include "platform/environment.hpp"
#include "platform/privileges.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "sealing/operator_key.hpp"
#include "service/process_list.hpp"
#include "service/startup_services.hpp"

namespace quil {

struct ServiceEnv {
    const Clock& clock = system_clock();
    const platform::Environment& env = platform::process_environment();
    const platform::Accounts& accounts = platform::system_accounts();
    const platform::Privileges& privileges = platform::system_privileges();
    const platform::SystemInfo& system = platform::system_info();
    const ProcessTable& processes = system_process_table();
    std::string exe_folder = platform::executable_folder();
    std::string managed_preferences_path = std::string(k_managed_preferences_path);
    OperatorKeyStore operator_key_store = sealing::operator_key_store(service_sealing_log());
    // The note left when a stored operator key exists but cannot be read.
    std::function<std::optional<std::string>()> stored_key_problem = sealing::read_keychain_problem;
    // Where the start's own messages for a person go (the "waiting for configuration" line).
    int terminal_fd = 2;
};

}  // namespace quil
