// What the node does when the registry rejects its operator key (HTTP 401 or 403): try the next
// environment the key may belong to, and when none is left either retry at the slow pace or wait
// for the operator to configure a new key, looking at operator.key once a minute and trying the
// same key again after 30 minutes. Every change of registry address or key is handed to the
// telemetry sender, so that event batches go where the registrations go.
//
// Thread-safety: runs on the run sequence's task, which lends these pieces of the run context to
// one user at a time; the telemetry handle takes its own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/locked_secret.hpp"
#include "config/settings.hpp"
#include "lifecycle/ledger.hpp"
#include "lifecycle/outcomes.hpp"
#include "platform/locked_memory.hpp"
#include "registry/telemetry.hpp"

namespace quil::lifecycle {

// Where the environment to register with came from: set by the owner (pinned), found from the
// key at an earlier start (remembered), or not known yet (automatic).
enum class EnvironmentMode { Pinned, Remembered, Automatic };

struct EnvironmentState {
    DeployEnvironment environment = DeployEnvironment::Production;
    std::string registry_url;
    EnvironmentMode mode = EnvironmentMode::Automatic;
    // The environments to try next when the key is refused, in order.
    std::vector<DeployEnvironment> fallback;
    // The name kept once the key's environment is known; empty while it is not.
    std::string remembered;
};

// The environments to try, in order, when the key is refused in a known environment.
[[nodiscard]] std::vector<DeployEnvironment> fallback_after(DeployEnvironment known);

inline constexpr auto k_key_poll = std::chrono::seconds(60);
// Polls after which the rejected key is tried again (30 minutes).
inline constexpr std::uint32_t k_key_polls = 30;

// Reads the operator key as the service may (operator.key in the protected folder, then the
// legacy keychain item): none while there is no key; an error is treated as no key yet.
using OperatorKeyReader = std::function<Result<std::optional<platform::LockedBuffer>>()>;

// The pieces of the run context that the rejection and the key wait work on.
struct KeyRejectedParts {
    EnvironmentState& environment;
    LockedSecret& operator_key;
    const std::string& device_id;  // the node's own, for the telemetry sender
    Ledger& ledger;
    bool& attempt_pending;
    RunStatus& status;  // status word, last error, activity line, waits, stop
    const registry::Telemetry& telemetry;
    bool retry_slow_on_auth_failure = false;  // from the registry's connection settings
    OperatorKeyReader read_operator_key;
    // The registry address of an environment; the built-in addresses when empty.
    std::function<std::string(DeployEnvironment)> registry_url_for;
};

// A reply for the pending attempt came back: it no longer counts towards the crash-loop brake.
// Nothing happens when no attempt is pending.
void drop_pending_attempt(Ledger& ledger, bool& pending);

// The registry rejected the key with this HTTP status. RetryNow on the next environment or after
// a new key (or the same key after 30 minutes); RetrySlow when the connection settings ask for
// it; Stop when a stop came during the key wait.
[[nodiscard]] RegisterOutcome handle_key_rejected(KeyRejectedParts& parts,
                                                  std::uint16_t http_status);

// The wait itself: 60 s polls of the operator key until it differs from the rejected one.
[[nodiscard]] RegisterOutcome wait_for_new_operator_key(KeyRejectedParts& parts);

// Points the telemetry sender at this registry and key (a locked copy of it), lifts a hold-off
// after a refused batch, forgets the session key, and sets the device id.
void hold_secret_locked(const registry::Telemetry& telemetry, std::string_view registry_url,
                        const LockedSecret& operator_key, const std::string& device_id);

}  // namespace quil::lifecycle
