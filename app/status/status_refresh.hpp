// The tray mode's status refresh: reads the daemon's public files and launchd's answer, words
// them, follows the administrator action under way, writes the tray and pushes the page state,
// and restarts the app when an upgrade replaced its program file.
//
// The refresh knows no toolkit: the tray, the window and launchd are reached through
// RefreshHost, time through the injectable Clock, so the whole cycle runs in tests.
//
// Thread-safety: refresh_status runs on the main thread only. ExecutableStamp is process-wide
// and guarded by its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "supervise/update_key.hpp"
#include "status/page_state.hpp"
#include "status/status_texts.hpp"

namespace quil::app {

// The administrator actions; the name of each is also its text on the page and in notices.
enum class AdminAction : std::uint8_t {
    Start = 0,
    Stop = 1,
    Reset = 2,
    Updates = 3,
    Check = 4,
    Setup = 5,
    Tasks = 6,
    Aside = 7,
};
[[nodiscard]] std::string_view admin_action_name(AdminAction kind);
// The start of the notice when the action failed: "Could not start the service", ...
[[nodiscard]] std::string_view action_failure_phrase(AdminAction kind);

// The action under way: started when the person asked, finished when the administrator step
// reported success, removed once the service's own files confirm it (or after too long).
struct PendingAction {
    Clock::SteadyTime started_at{};
    std::optional<Clock::SteadyTime> finished_at;
    AdminAction kind = AdminAction::Start;
    std::uint8_t value = 0;  // updates 1/0, tasks the count, aside the level
};

struct Notice {
    std::string text;
    Clock::SteadyTime shown_at{};
    bool is_error = false;
};

inline constexpr std::chrono::seconds k_give_up_after{91};
inline constexpr std::chrono::seconds k_key_settle{5};
inline constexpr std::string_view k_gave_up_notice =
    "This is taking longer than expected. Recent activity shows where it is.";

// The text shown while the action is under way, such as "Starting (3 s)…".
[[nodiscard]] std::string progress_text(const PendingAction& pending, Clock::SteadyTime now);
// A notice is shown for 10 s, an error for 30 s.
[[nodiscard]] bool notice_is_fresh(const Notice& notice, Clock::SteadyTime now);

// The app's program file as it was when tray mode began; a refresh that finds it replaced
// restarts the app as the new version.
class ExecutableStamp {
  public:
    struct Taken {
        std::string path;
        std::optional<std::chrono::nanoseconds> mtime;  // none: a time the file system cannot give
        std::uint64_t size = 0;
    };
    // Records the file's metadata; false (and nothing recorded) when it cannot be read.
    bool record(const std::string& path);
    void clear();
    // The path when the file on disk now differs in time or size; none when nothing is recorded,
    // the file cannot be read at the moment, or it is unchanged.
    [[nodiscard]] std::optional<std::string> replaced() const;

  private:
    mutable std::mutex m_mutex;
    std::optional<Taken> m_taken;
};
// The process's stamp.
ExecutableStamp& executable_stamp();

// The window the refresh knows of: when it opened and whether it was shown.
struct RefreshWindow {
    Clock::SteadyTime opened_at{};
    bool page_shown = false;
};

// The part of the tray mode's state that the refresh reads and writes.
struct RefreshState {
    std::optional<PendingAction> pending;
    std::optional<Notice> notice;
    std::string last_page_json;  // emptied when a new window opens
    bool ask_key = false;
    std::optional<RefreshWindow> window;  // present while the app window exists
    std::string last_technical;  // the service's technical words last written to app.log
    Clock::SteadyTime refresh_due{};
};

// What the tray shows after a refresh.
struct TrayView {
    const StatusSummary& summary;
    bool busy = false;
    std::optional<std::string> progress_text;
    const Notice* notice = nullptr;  // the notice while fresh
};

// What the refresh asks of the rest of the app.
class RefreshHost {
  public:
    virtual ~RefreshHost() = default;
    // launchd's answer, a cached one when it is at most `max_age_s` seconds old.
    virtual LaunchdState probe_service_state(std::uint64_t max_age_s) = 0;
    // The menu texts, tooltip and dot.
    virtual void update_tray(const TrayView& view) = 0;
    // Runs a script in the app window's page; results and errors are ignored.
    virtual void run_page_script(const std::string& script) = 0;
    // Makes the window visible and gives it the focus unless it is minimised or hidden.
    virtual void show_window() = 0;
    virtual void write_app_log(std::string_view text) = 0;
    // Replaces the process with the program at `path` ("--tray" as its one argument when
    // `tray_only`); returns only on failure, with the system's message.
    virtual std::string exec_program(const std::string& path, bool tray_only) = 0;
};

struct RefreshConfig {
    std::string public_folder;
    // Whether this build checks for updates itself: only with an update signing key. Without
    // one, updates come through the package manager and the app offers no update controls.
    bool updates_offered = !supervise::k_update_public_key.empty();
    const Clock* clock = &system_clock();
    ExecutableStamp* stamp = &executable_stamp();
};

inline constexpr std::chrono::seconds k_refresh_open{1};
inline constexpr std::chrono::seconds k_refresh_idle{3};
inline constexpr std::uint64_t k_probe_reuse_s = 15;
inline constexpr std::chrono::milliseconds k_late_show{2000};

// One refresh. `force` after anything the person did, after an action's result and at start;
// false only for the periodic refresh once refresh_due has passed.
void refresh_status(RefreshState& state, RefreshHost& host, const RefreshConfig& config,
                    bool force);

}  // namespace quil::app
