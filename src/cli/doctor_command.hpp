// The `doctor` command: what the service would see at start-up, gathered in one pass without
// the service (folders, settings, hardware, inference runtimes, TLS pins, the llama.cpp GPU,
// user activity, power) and whether the registry answers over the pinned TLS connection.
// Printed as aligned key/value lines or as JSON. What a check finds never fails the command.
//
// Thread-safety: runs on the calling thread; the registry request blocks it (30 s at most).
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "cli/routines.hpp"
#include "config/managed_preferences.hpp"
#include "config/paths.hpp"
#include "platform/accounts.hpp"
#include "platform/environment.hpp"
#include "platform/host_info.hpp"
#include "platform/owner_presence.hpp"
#include "platform/system_info.hpp"
#include "records/accelerator.hpp"
#include "records/json/value.hpp"

namespace quil::cli {

// What the command reaches of the system; tests give their own.
struct DoctorEnv {
    const platform::Environment& env = platform::process_environment();
    const platform::Accounts& accounts = platform::system_accounts();
    const platform::HostInfo& host = platform::system_host_info();
    const platform::SystemInfo& system = platform::system_info();
    // The Linux readings when unset.
    const platform::OwnerPresence* presence = nullptr;
    std::string managed_preferences_path = std::string(k_managed_preferences_path);
    // The llama.cpp probe of the runtime folder: the GPU it found, or why none. Unset: this
    // build has no probe, which reports as no GPU.
    std::function<Result<records::GpuCompute>(const std::string& runtime_folder)> llama_probe;
};

// The whole report, keys in their fixed order. Fails only when the pin set or the HTTP
// clients cannot be built.
[[nodiscard]] Result<json::Value> doctor_report(const Paths& paths, const DoctorEnv& env);

// One line per top-level key: the key right-aligned in 16 characters, ": ", the value (a text
// as it is, anything else as compact JSON).
[[nodiscard]] std::string doctor_lines(const json::Value& report);

[[nodiscard]] VoidResult run_doctor(bool json, Output& out, const Paths& paths,
                                    const DoctorEnv& env);

}  // namespace quil::cli
