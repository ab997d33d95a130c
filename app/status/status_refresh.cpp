/*
 * Runs one refresh as a fixed sequence: check for a replaced program, read the state, settle the
 * action under way, then write the tray and, when a window exists, its page. RefreshState carries
 * what lasts from one call to the next, namely the pending action, the notice and the last texts
 * sent, which are compared so that unchanged ones are not sent again. The pending action is
 * settled before anything is shown, so the tray and the page agree with each other. A restart for
 * a new program file does not come back here when it succeeds.
 */
#include "status/status_refresh.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "sealing/rfc3339.hpp"
#include "status/local_time.hpp"

namespace quil::app {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Part seconds are cut off, so 1.9 s counts as 1.
std::int64_t whole_seconds(Clock::Duration d) {
    return duration_cast<seconds>(d).count();
}

// The words before and after the administrator step reported success; `finished` chooses between
// them.
std::string_view base_text(AdminAction kind, bool finished) {
    switch (kind) {
        case AdminAction::Start:
            return finished ? "Starting: the service checks this machine and registers"
                            : "Starting";
        case AdminAction::Stop:
            return finished ? "Stopping: it finishes what it is doing first" : "Stopping";
        case AdminAction::Reset:
            return finished ? "Restarting and registering afresh" : "Resetting";
        case AdminAction::Updates: return finished ? "Saving the update setting" : "Saving";
        case AdminAction::Check:
            return finished ? "Checking for updates: one is installed if there is one"
                            : "Checking for updates";
        case AdminAction::Setup:
            return finished ? "Key stored; the service is starting and registers"
                            : "Storing the key";
        case AdminAction::Tasks: return finished ? "Saved; the service restarts with it" : "Saving";
        case AdminAction::Aside:
            return finished ? "Saved; the service applies it within 20 s" : "Saving";
    }
    return "Saving";
}

// Whether the service's own files show the action done.
bool confirmed(const PendingAction& p, const StatusSummary& s, const RefreshConfig& cfg,
               Clock::SteadyTime now_steady, Clock::SystemTime now_utc) {
    switch (p.kind) {
        case AdminAction::Start:
        case AdminAction::Reset: return s.running && s.live;
        // A service that does not run writes no fresh status, so only `running` counts here.
        case AdminAction::Stop: return !s.running;
        case AdminAction::Updates: {
            const auto info = read_update_info_in(cfg.public_folder);
            // An absent setting confirms nothing, neither on nor off.
            return info.autoUpdate && *info.autoUpdate == (p.value == 1);
        }
        case AdminAction::Check: {
            const auto info = read_update_info_in(cfg.public_folder);
            if (!info.checkedAt) return false;
            const auto at = sealing::parse_rfc3339(*info.checkedAt);
            if (!at) return false;
            // `started_at` is on the steady clock and `checkedAt` is in UTC, so the start is moved
            // over by taking the elapsed time from the present UTC time.
            const auto started_utc = now_utc - (now_steady - p.started_at);
            // The extra second allows for a stamp in whole seconds: a check begun at 12:00:05.7
            // and stamped 12:00:05 still counts, because 12:00:06 is not before the start.
            return *at + seconds(1) >= started_utc;
        }
        case AdminAction::Setup:
            // The wait of k_key_settle keeps a status from before the new key from confirming the
            // action at once.
            return p.finished_at && now_steady >= *p.finished_at &&
                   now_steady - *p.finished_at >= k_key_settle && s.running && s.live &&
                   !s.needsKey;
        case AdminAction::Tasks: {
            if (!s.running || !s.live) return false;
            const auto status = load_public_status_in(cfg.public_folder);
            // A missing cap counts as 0, so a request for 0 is confirmed once the file names no
            // cap.
            const std::uint64_t cap = status ? status->taskCap.value_or(0) : 0;
            return cap == p.value;
        }
        case AdminAction::Aside:
            // A stopped service has nothing to apply now, so the action is done without looking at
            // the level.
            return !s.running || (s.live && current_aside_level_in(cfg.public_folder) == p.value);
    }
    return false;
}

void follow_pending(RefreshState& st, const StatusSummary& s, const RefreshConfig& cfg,
                    Clock::SteadyTime now_steady, Clock::SystemTime now_utc) {
    // Until the administrator step has finished there is nothing to confirm and no time limit
    // runs.
    if (!st.pending || !st.pending->finished_at) return;
    // A reference into `st.pending`, so `p` must not be used after a reset.
    const PendingAction& p = *st.pending;
    if (confirmed(p, s, cfg, now_steady, now_utc)) {
        st.pending.reset();
        return;
    }
    // Counted from the end of the administrator step, so time spent at the approval prompt does
    // not use it up. Confirmation is tested first and wins even at this moment.
    if (now_steady >= *p.finished_at && now_steady - *p.finished_at >= k_give_up_after) {
        st.pending.reset();
        st.notice = Notice{std::string(k_gave_up_notice), now_steady, true};
    }
}

// Restarts as the new version when an upgrade replaced the program file; returns only when
// there is nothing to do or the restart failed.
void upgrade_check(const RefreshState& st, RefreshHost& host, const RefreshConfig& cfg) {
    if (cfg.stamp == nullptr) return;
    const auto path = cfg.stamp->replaced();
    if (!path) return;
    // Logged beforehand, because a successful exec_program does not return.
    host.write_app_log("the program file was replaced (an upgrade): restarting as the new version");
    const std::string error = host.exec_program(*path, !st.window.has_value());
    // The refresh carries on with the old program. The stamp is left as it was, so the next
    // refresh tries again.
    std::fprintf(stderr, "could not restart as the new version (%s): %s\n", path->c_str(),
                 error.c_str());
}

std::optional<std::chrono::nanoseconds> mtime_of(const struct stat& st) {
    // The nanoseconds count too, so a file replaced within the same second with one of equal size
    // can still be noticed.
    return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

}  // namespace

std::string_view admin_action_name(AdminAction kind) {
    switch (kind) {
        case AdminAction::Start: return "start";
        case AdminAction::Stop: return "stop";
        case AdminAction::Reset: return "reset";
        case AdminAction::Updates: return "updates";
        case AdminAction::Check: return "check";
        case AdminAction::Setup: return "setup";
        case AdminAction::Tasks: return "tasks";
        case AdminAction::Aside: return "aside";
    }
    return "start";
}

std::string_view action_failure_phrase(AdminAction kind) {
    switch (kind) {
        case AdminAction::Start: return "Could not start the service";
        case AdminAction::Stop: return "Could not stop the service";
        case AdminAction::Reset: return "Could not reset the service";
        case AdminAction::Updates: return "Could not change the update setting";
        case AdminAction::Check: return "Could not check for updates";
        case AdminAction::Setup: return "Could not store the operator key";
        case AdminAction::Tasks: return "Could not change how many tasks run at once";
        case AdminAction::Aside: return "Could not change when it steps aside";
    }
    return "Could not do that";
}

std::string progress_text(const PendingAction& p, Clock::SteadyTime now) {
    std::string_view base;
    if (p.finished_at) {
        // After 1 s an unfinished start reads "Starting (1 s)…" and after 2 s it speaks of the
        // approval prompt, because 1500 ms have passed. Once finished, the longer words take over.
        base = base_text(p.kind, true);
    } else if (now >= p.started_at && now - p.started_at >= std::chrono::milliseconds(1500)) {
        base = "Waiting for your approval in the system prompt";
    } else {
        base = base_text(p.kind, false);
    }
    // The count runs from the request through all stages and does not begin again when the step
    // finishes.
    const std::int64_t secs = now >= p.started_at ? whole_seconds(now - p.started_at) : 0;
    return std::string(base) + " (" + std::to_string(secs) + " s)\u2026";
}

bool notice_is_fresh(const Notice& notice, Clock::SteadyTime now) {
    if (now < notice.shown_at) return true;
    // Compared in whole seconds: a plain notice is still shown at 9.9 s and gone at 10 s.
    return whole_seconds(now - notice.shown_at) < (notice.is_error ? 30 : 10);
}

bool ExecutableStamp::record(const std::string& path) {
    struct stat st {};
    // When this fails, an earlier record stays as it was.
    if (::stat(path.c_str(), &st) != 0) return false;
    std::lock_guard lock(m_mutex);
    m_taken = Taken{path, mtime_of(st), static_cast<std::uint64_t>(st.st_size)};
    return true;
}

void ExecutableStamp::clear() {
    std::lock_guard lock(m_mutex);
    m_taken.reset();
}

std::optional<std::string> ExecutableStamp::replaced() const {
    std::lock_guard lock(m_mutex);
    if (!m_taken) return std::nullopt;
    struct stat st {};
    // A file that is briefly absent while it is being replaced gives none, and a later refresh
    // looks again.
    if (::stat(m_taken->path.c_str(), &st) != 0) return std::nullopt;
    if (mtime_of(st) == m_taken->mtime && static_cast<std::uint64_t>(st.st_size) == m_taken->size)
        return std::nullopt;
    return m_taken->path;
}

ExecutableStamp& executable_stamp() {
    // Never deleted, so the stamp stays usable for code that runs while the process shuts down.
    static ExecutableStamp* stamp = new ExecutableStamp();
    return *stamp;
}

void refresh_status(RefreshState& st, RefreshHost& host, const RefreshConfig& cfg, bool force) {
    const Clock& clock = *cfg.clock;
    upgrade_check(st, host, cfg);

    const auto status = load_public_status_in(cfg.public_folder);
    const std::uint64_t max_age =
        force || st.window.has_value() || st.pending.has_value() ? 0 : k_probe_reuse_s;
    const LaunchdState launchd = host.probe_service_state(max_age);
    const StatusSummary summary = describe_status(status, launchd, clock.system_now());

    // Only a change is logged, or the same failure would fill the log at every refresh. Empty
    // words are remembered too, so a failure that returns is logged again.
    if (summary.technical != st.last_technical) {
        if (!summary.technical.empty()) host.write_app_log("the service says: " + summary.technical);
        st.last_technical = summary.technical;
    }

    follow_pending(st, summary, cfg, clock.steady_now(), clock.system_now());

    // Read after follow_pending, which may just have set a notice, so that its age is counted from
    // a time not later than this.
    const Clock::SteadyTime now = clock.steady_now();
    const bool busy = st.pending.has_value();
    std::optional<std::string> progress;
    if (st.pending) progress = progress_text(*st.pending, now);
    const Notice* fresh =
        st.notice && notice_is_fresh(*st.notice, now) ? &*st.notice : nullptr;

    // The view refers to `summary` and to the notice inside `st`, so the host may use it only
    // during this call.
    host.update_tray(TrayView{summary, busy, progress, fresh});

    if (st.window) {
        PageActions actions = page_controls(summary, busy);
        // Overrides what page_controls decided, for an app that offers no updates of its own.
        if (!cfg.updates_offered) {
            actions.updates_offered = false;
            actions.can_toggle_updates = false;
            actions.can_check = false;
        }
        actions.progress_text = progress;
        if (fresh) {
            actions.notice_text = fresh->text;
            actions.notice_is_error = fresh->is_error;
        }
        if (st.pending) actions.pending_name = std::string(admin_action_name(st.pending->kind));
        const auto recent = read_recent_activity_file(
            cfg.public_folder + "/" + std::string(k_activity_file_name), clock.system_now());
        const UpdateInfo update = read_update_info_in(cfg.public_folder);
        std::string json = build_page_state(summary, actions, recent, update, clock.system_now());
        // While an action runs, the seconds in its progress text change the JSON, so the page
        // keeps counting. `force` sends it even when nothing changed.
        if (force || json != st.last_page_json) {
            host.run_page_script(page_render_script(json));
            st.last_page_json = std::move(json);
        }
        // The request is kept until the page is shown and cleared before the script runs, so the
        // setup opens once.
        if (st.ask_key && st.window->page_shown) {
            st.ask_key = false;
            host.run_page_script(std::string(k_open_setup_script));
        }
        // A page that never says "ready" still gets its window shown.
        if (!st.window->page_shown && now >= st.window->opened_at &&
            now - st.window->opened_at > k_late_show) {
            // The key request was looked at above, so one that is still waiting is served by the
            // next refresh.
            st.window->page_shown = true;
            host.show_window();
        }
    }

    const bool idle = !st.window && !st.pending;
    // The clock is read again so that the pause starts after the work: 3 s when idle, 1 s with a
    // window or an action under way.
    st.refresh_due = clock.steady_now() + (idle ? k_refresh_idle : k_refresh_open);
}

}  // namespace quil::app
