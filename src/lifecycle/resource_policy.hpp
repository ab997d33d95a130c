// The owner's resource policy: whether the node takes tasks now (always, only while the user is
// away, or inside a schedule; optionally never on battery), evaluated every 15 s of a connected
// session, and the pause notices that tell the session about every change of the pause state,
// whatever paused the node (the policy, the heat and load guard, the memory guardrail).
//
// Thread-safety: runs on the connected phase's task; RuntimeState takes its own lock and the
// session command channel may be shared with the session's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "config/settings.hpp"
#include "config/settings_resolution.hpp"
#include "lifecycle/outcomes.hpp"
#include "lifecycle/runtime_state.hpp"
#include "platform/owner_presence.hpp"
#include "platform/tool_paths.hpp"
#include "registry/telemetry.hpp"

namespace quil::lifecycle {

inline constexpr auto k_policy_period = std::chrono::seconds(15);

// Asks logind through the loginctl tool, with a limit of 10 s, for a session's idle hint; none
// when the tool cannot run, fails or does not answer in time.
[[nodiscard]] platform::SessionIdleQuery logind_idle_query(
    const platform::ToolPaths& tools = platform::ToolPaths::defaults(),
    const Clock& clock = system_clock());

// This machine's owner presence as the service and `doctor` read it: the readers under "/" with
// logind asked through loginctl.
[[nodiscard]] std::unique_ptr<platform::OwnerPresence> make_machine_owner_presence(
    const Clock& clock = system_clock());

// What the session was last told about pausing.
enum class NoticeKind { Resumed, Paused, Degraded };
struct PauseNotice {
    NoticeKind kind = NoticeKind::Resumed;
    std::string reason;  // only for Paused
    bool operator==(const PauseNotice&) const = default;
};

// Sends at most one command: Resumed, Degraded, or the text "paused:<reason>" (also when only
// the reason of a pause changed), and makes `next` the last notice even when the channel was full
// or closed and the command was dropped.
void notify_pause_change(SessionCommands& commands, PauseNotice& last_notified,
                         const PauseNotice& next);

// The owner's settings the policy reads.
struct PolicySettings {
    ResourcePolicyKind policy = ResourcePolicyKind::Always;
    std::optional<std::string> schedule;
    std::chrono::seconds idle_time{600};
    bool pause_on_battery = true;
};
[[nodiscard]] PolicySettings policy_settings_of(const ResolvedSettings& settings);

struct PolicyDecision {
    bool serve = true;
    std::string_view reason;  // "on_battery", "always", "idle", "user_active", ...
    bool operator==(const PolicyDecision&) const = default;
};

// Known to run on its battery: a battery was found and no adapter feeds the machine.
[[nodiscard]] bool on_battery(const platform::PowerSource& power);

// The decision table. `activity` is read only under the idle-only policy (none: the reading
// failed); the schedule is checked in local time at `now`.
[[nodiscard]] PolicyDecision decide_resource_policy(
    const PolicySettings& settings, bool battery,
    const std::optional<platform::UserActivity>& activity, Clock::SystemTime now);

// The connected phase's own fields; they start afresh with every connected phase.
struct PolicyPhase {
    bool serving = true;
    bool degraded = false;  // the memory guardrail's
    std::optional<std::string> pause_reason;
    PauseNotice last_notified;
};

// What one evaluation reaches beyond the phase.
struct ResourcePolicyParts {
    PolicySettings settings;
    const platform::OwnerPresence& presence;
    RuntimeState& runtime;
    SessionCommands& commands;
    const registry::Telemetry& telemetry;
    // The protected area's serving switch: true pauses its intake, false serves normally.
    std::function<void(bool paused)> set_paused;
    bool& run_serving;                             // shown in the status files
    std::optional<std::string>& run_pause_reason;  // shown in the status files
    std::function<void()> write_status_files;
    const Clock& clock = system_clock();
};

// One evaluation: readings, the one-slot rule on battery, the decision, and on a change the
// protected area's switch, the "policy.paused"/"policy.resumed" event and the status files;
// every time the pause reason in RuntimeState and a pause notice to the session.
void evaluate_resource_policy(PolicyPhase& phase, ResourcePolicyParts& parts);

}  // namespace quil::lifecycle
