// The first start-up step: the settings from their four sources, checked. A service that the
// service manager started on a machine without an operator key does not fail (and get restarted
// over and over): it publishes a "needs_key" status for the app and looks again every 15 s until
// a key appears or a stop arrives. From a terminal the same missing key fails at once.
//
// Thread-safety: runs on the service's main thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "config/settings_resolution.hpp"
#include "service/service_env.hpp"
#include "service/startup_results.hpp"
#include "service/stop_signal.hpp"

namespace quil {

inline constexpr std::string_view k_waiting_for_key_activity = "Waiting for the operator key";

// The status.json the app reads while the service waits for a key: state and phase
// "needs_key", the environment as the raw layers name it, and the activity and hint, which name
// the note of an unreadable stored key when there is one.
[[nodiscard]] std::string waiting_status_text(const std::string& environment,
                                              const std::optional<std::string>& stored_key_note,
                                              Clock::SystemTime now);

using SettingsOutcome = std::variant<ResolvedSettings, StartupStop, Error>;

// The validated settings, a stop (asked for before or during a wait), or a failure: a settings
// failure carries the key `settings`. `environment` is kept at the environment's name as far as
// it is known.
[[nodiscard]] SettingsOutcome load_settings_for_start(const Settings& caller_layer,
                                                      const Paths& paths, const StopReceiver& stop,
                                                      bool started_by_service_manager,
                                                      std::string& environment,
                                                      const ServiceEnv& env);

}  // namespace quil
