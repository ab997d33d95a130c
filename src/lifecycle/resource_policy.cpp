/*
 * Decides whether the node takes tasks now and passes the answer on. evaluate_resource_policy
 * takes the readings, has decide_resource_policy turn them into a serve flag and a reason, writes
 * the reason into RuntimeState and then reads the pause back from there, so that a pause held by
 * the guard reaches the session by the same route. PolicyPhase carries the last decision and the
 * last notice from one evaluation to the next, and changes are found by comparing against it. The
 * logind query gives the presence readers a session's idle hint.
 */
#include "lifecycle/resource_policy.hpp"

#include <sys/wait.h>

#include "guard/schedule_window.hpp"
#include "lifecycle/cpu_priority.hpp"
#include "trace/bounded_command.hpp"
#include "trace/diagnostic_log.hpp"

namespace quil::lifecycle {

namespace {
constexpr unsigned k_loginctl_limit_seconds = 10;
}  // namespace

platform::SessionIdleQuery logind_idle_query(const platform::ToolPaths& tools,
                                             const Clock& clock) {
    // The clock is captured by address, so it must outlive the returned query.
    return [program = tools.path(platform::Tool::Loginctl),
            clock = &clock](const std::string& session) -> std::optional<std::string> {
        auto ran = run_bounded_command(
            program, {"show-session", session, "--property=IdleHint", "--property=IdleSinceHint"},
            k_loginctl_limit_seconds, *clock);
        // The exit code means something only after a normal exit, so WIFEXITED is tested first; a
        // tool ended by a signal counts as no answer.
        if (!ran || !WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) return std::nullopt;
        return std::move(ran->stdout_bytes);
    };
}

std::unique_ptr<platform::OwnerPresence> make_machine_owner_presence(const Clock& clock) {
    return platform::make_linux_owner_presence(
        "/", clock, logind_idle_query(platform::ToolPaths::defaults(), clock));
}

void notify_pause_change(SessionCommands& commands, PauseNotice& last_notified,
                         const PauseNotice& next) {
    // A repeated notice of the same kind is silent unless a pause has a new reason: "on_battery"
    // followed by "user_active" sends "paused:user_active".
    if (next.kind == last_notified.kind) {
        if (next.kind == NoticeKind::Paused && next.reason != last_notified.reason) {
            send_session_text(commands, "paused:" + next.reason);
            last_notified = next;
        }
        return;
    }
    switch (next.kind) {
        case NoticeKind::Resumed:
            (void)commands.try_send(Resumed{});
            break;
        case NoticeKind::Paused:
            send_session_text(commands, "paused:" + next.reason);
            break;
        case NoticeKind::Degraded:
            (void)commands.try_send(Degraded{});
            break;
    }
    last_notified = next;
}

PolicySettings policy_settings_of(const ResolvedSettings& settings) {
    return {.policy = settings.resource_policy,
            .schedule = settings.schedule,
            .idle_time = settings.idle_time,
            .pause_on_battery = settings.pause_on_battery};
}

bool on_battery(const platform::PowerSource& power) {
    // An unknown battery counts as not on battery, so a failed or empty reading does not pause the
    // node.
    return power.battery_known && !power.on_ac_power;
}

PolicyDecision decide_resource_policy(const PolicySettings& settings, bool battery,
                                      const std::optional<platform::UserActivity>& activity,
                                      Clock::SystemTime now) {
    // Battery comes before the policy, so it pauses even an "always" node while pause_on_battery
    // is set.
    if (battery && settings.pause_on_battery) return {false, "on_battery"};
    switch (settings.policy) {
        case ResourcePolicyKind::Always:
            return {true, "always"};
        case ResourcePolicyKind::IdleOnly:
            if (!activity) return {false, "activity_unknown"};
            if (!activity->user_present) return {true, "idle"};
            // The limit itself counts as idle: with idle_time 600 s, 599 s gives "user_active" and
            // 600 s gives "idle". A present user without an idle time counts as active.
            if (activity->idle && *activity->idle >= settings.idle_time) return {true, "idle"};
            return {false, "user_active"};
        case ResourcePolicyKind::Scheduled: {
            const std::optional<std::string_view> schedule =
                settings.schedule ? std::optional<std::string_view>(*settings.schedule)
                                  : std::nullopt;
            const std::string_view word = guard::schedule_decision(schedule, now);
            return {word == "in_schedule", word};
        }
    }
    return {true, "always"};
}

void evaluate_resource_policy(PolicyPhase& phase, ResourcePolicyParts& parts) {
    std::optional<platform::UserActivity> activity;
    if (parts.settings.policy == ResourcePolicyKind::IdleOnly)
        activity = parts.presence.read_user_idle();
    const bool battery = on_battery(parts.presence.read_power_source());

    // set_single_slot does not wake slot waiters itself, hence the notify_slots after it; the same
    // holds for set_pause_reason further down.
    parts.runtime.set_single_slot(battery);
    parts.runtime.notify_slots();

    const PolicyDecision decision =
        decide_resource_policy(parts.settings, battery, activity, parts.clock.system_now());
    const bool changed = decision.serve != phase.serving;
    bool reason_changed = false;
    if (changed) {
        phase.serving = decision.serve;
        phase.pause_reason =
            decision.serve ? std::nullopt : std::optional<std::string>(decision.reason);
        if (parts.set_paused) {
            // While the memory guardrail holds the node degraded, it keeps the area's mode.
            if (!decision.serve) {
                parts.set_paused(true);
            } else if (!phase.degraded) {
                parts.set_paused(false);
            }
        }
        registry::record_event(parts.telemetry, decision.serve ? "policy.resumed" : "policy.paused",
                               {.code = std::string(decision.reason)});
        diag::notice(k_runloop_target,
                     decision.serve ? "resource policy: serving" : "resource policy: paused",
                     {{"serving", decision.serve}, {"reason", decision.reason}});
    } else if (!decision.serve && phase.pause_reason != decision.reason) {
        // Still paused, for another reason (the user left but the machine went on battery):
        // the status and the session are told the reason that holds now, not the first one.
        phase.pause_reason = std::string(decision.reason);
        reason_changed = true;
        diag::notice(k_runloop_target, "resource policy: paused",
                     {{"serving", false}, {"reason", decision.reason}});
    }

    // Written on every evaluation and before read_pause, which must see the new reason to build
    // the right notice.
    parts.runtime.set_pause_reason(phase.pause_reason);
    parts.runtime.notify_slots();
    PauseNotice notice;
    // Degraded outranks a pause here. With neither, the notice keeps its default kind, Resumed.
    if (phase.degraded) {
        notice.kind = NoticeKind::Degraded;
    } else if (const auto pause = parts.runtime.read_pause()) {
        notice = {NoticeKind::Paused, pause->reason};
    }
    notify_pause_change(parts.commands, phase.last_notified, notice);

    // The status files show the node as serving only when neither the policy nor the memory
    // guardrail stops it; a guard pause does not enter this flag.
    parts.run_serving = phase.serving && !phase.degraded;
    parts.run_pause_reason = phase.pause_reason;
    if ((changed || reason_changed) && parts.write_status_files) parts.write_status_files();
}

}  // namespace quil::lifecycle
