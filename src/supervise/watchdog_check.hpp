// One pass of the `watchdog` command: the service seen from outside, the way the system sees
// it. Copies the app's setup log and the system's crash reports where support can read them,
// keeps the logs folder under its size caps, notes processes of this program that the service
// manager does not run, and hands every suspicion of a hang to the liveness judgement. It never
// stops, kills or restarts anything.
//
// Every create, replace and remove in a folder that the service account or a user can write goes
// through an opened folder handle without following links; the watch folder itself must not be
// a link.
//
// Thread-safety: one pass at a time per machine (the service manager's timer runs one).
#pragma once

#include "base/error.hpp"
#include "config/paths.hpp"
#include "supervise/watch_env.hpp"

namespace quil::supervise {

// Setup log copies are cut to this size.
inline constexpr std::uint64_t k_setup_log_cap = 8388608;
inline constexpr std::uint64_t k_log_cap = 2097152;
inline constexpr std::uint64_t k_log_keep = 1048576;
// A leftover is reported once its first sighting is older than this.
inline constexpr std::uint64_t k_leftover_grace_s = 44;
inline constexpr std::int64_t k_marker_lifetime_s = 604800;

// The watch folder: "watch" in the public folder's parent (or in the public folder itself when
// it has no parent).
[[nodiscard]] std::string watch_folder(const Paths& paths);

// The pass. Fails only when the watch folder cannot be made or given mode 0700.
[[nodiscard]] VoidResult watchdog_check(const Paths& paths, const WatchEnv& env = {});

}  // namespace quil::supervise
