// Restarting the service through service-control, which drives the systemd units: ask the running
// service to stop, wait for its process to go, stop both units (the service and the watcher's
// timer), start both. Each step is reported on the progress output as one line, "[TIME] service
// restart: STEP", with the UTC time in milliseconds.
//
// Thread-safety: one restart at a time per machine; the calling thread blocks.
#pragma once

#include <chrono>
#include <functional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "cli/routines.hpp"
#include "platform/tool_paths.hpp"

namespace quil::cli {

// What a command that restarts the service needs of it: one call that ends with the service
// started again, or the error of the step that failed.
using RestartService = std::function<VoidResult()>;

struct ServiceRestartEnv {
    platform::ToolPaths tools = platform::ToolPaths::defaults();
    const Clock& clock = system_clock();
    // How long the old process may take to go after the stop request.
    std::chrono::milliseconds stop_wait = std::chrono::seconds(30);
};

// Fails when the service's unit cannot be started again ("service-control start
// ai.quillon.dudo.service failed: " and the tool's exit status and error text).
[[nodiscard]] VoidResult restart_through_service_control(Output& progress,
                                                         const ServiceRestartEnv& env = {});

}  // namespace quil::cli
