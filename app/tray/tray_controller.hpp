// The tray mode's state and event handling without a toolkit: the loop's start, menu clicks, page
// messages, the results of administrator actions, the window's open and close, and the status
// refresh's host (the menu, the dot, the page scripts, the service manager probe).
//
// The toolkit side (the indicator, its menu, the window with its web view) is reached through
// TrayShell; workers are started through ActionStarter, whose results come back as
// on_action_finished on the main loop.
//
// Thread-safety: main thread only, one event at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "status/status_refresh.hpp"
#include "tray/admin_actions.hpp"
#include "tray/page_messages.hpp"
#include "tray/tray_menu.hpp"

namespace quil::app {

class TrayShell {
  public:
    virtual ~TrayShell() = default;
    // The eleven items and the indicator with the first dot; the error text when the indicator
    // could not be made (the items stay and are still updated).
    virtual std::optional<std::string> build_tray(const MenuView& first, const DotPixels& dot) = 0;
    virtual void apply_menu(const MenuView& view) = 0;
    virtual void set_dot(const DotPixels& dot) = 0;
    // The check item's tick as it is now (after the click toggled it).
    [[nodiscard]] virtual bool ticked(MenuItem item) const = 0;
    virtual void remove_tray() = 0;

    // A new hidden window with the status page; the error text when it could not be made.
    virtual std::optional<std::string> make_window() = 0;
    // The existing window restored, made visible and, unless minimised or hidden, focused.
    virtual void present_window() = 0;
    // Visible, and focused unless minimised or hidden (the page is ready).
    virtual void show_window() = 0;
    virtual void destroy_window() = 0;
    virtual void run_page_script(const std::string& script) = 0;

    // Starts the desktop's opener on the folder without waiting; the error text when it cannot.
    virtual std::optional<std::string> open_folder(const std::string& path) = 0;
    // Ends the loop with exit code 0.
    virtual void quit() = 0;
    // Replaces the process with the program; returns only on failure, with the system's message.
    virtual std::string exec_program(const std::string& path, bool tray_only) = 0;
};

class ActionStarter {
  public:
    virtual ~ActionStarter() = default;
    // Starts the worker of an accepted action; its result comes back through on_action_finished.
    virtual void start_action(AdminAction kind, std::uint8_t value) = 0;
    virtual void start_key_change(std::string key) = 0;
};

// The longest a refresh waits for the service manager's answer before it goes on with the last
// one known.
inline constexpr std::chrono::milliseconds k_probe_wait{300};

struct TrayConfig {
    RefreshConfig refresh;
    AdminEnv admin;
    bool open_window_at_start = true;
    std::chrono::milliseconds probe_wait = k_probe_wait;
};

// The service manager asked from the main loop without letting a hung tool freeze it: each
// question runs on a thread of its own, and the caller waits at most `wait` for its answer; the
// last answer known (undetermined before the first) stands in for one that is late, and a
// question still under way is not asked twice.
class ResponsiveProbe {
  public:
    ResponsiveProbe(platform::ToolPaths tools, const Clock& clock,
                    std::chrono::milliseconds wait = k_probe_wait);
    [[nodiscard]] LaunchdState ask(std::uint64_t max_age_s);

  private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    platform::ToolPaths m_tools;
    const Clock* m_clock;
    std::chrono::milliseconds m_wait;
};

class TrayController final : public RefreshHost {
  public:
    TrayController(TrayConfig config, TrayShell& shell, ActionStarter& starter);

    void on_loop_start();
    // The loop woke up (a timer or any event): the periodic refresh when it is due.
    void on_tick();
    void on_menu_click(std::string_view id);
    void on_page_message(std::string_view text);
    void on_action_finished(AdminAction kind, std::uint8_t value, const ActionOutcome& outcome);
    void on_close_request() { close_app_window(); }
    void on_reopen() { open_app_window(); }

    void open_app_window();
    void close_app_window();
    void start_admin_action(AdminAction kind, std::uint8_t value);
    void start_key_change(std::string_view key);
    void open_logs_folder();

    [[nodiscard]] const RefreshState& state() const { return m_state; }
    [[nodiscard]] bool menu_built() const { return m_menu_built; }
    [[nodiscard]] bool quitting() const { return m_quitting; }
    [[nodiscard]] Clock::SteadyTime refresh_due() const { return m_state.refresh_due; }

    // RefreshHost
    LaunchdState probe_service_state(std::uint64_t max_age_s) override;
    void update_tray(const TrayView& view) override;
    void run_page_script(const std::string& script) override;
    void show_window() override;
    void write_app_log(std::string_view text) override;
    std::string exec_program(const std::string& path, bool tray_only) override;

  private:
    void refresh(bool force);
    void set_notice(std::string text, bool is_error);
    void bring_window_forward();
    [[nodiscard]] Clock::SteadyTime now() const { return m_config.refresh.clock->steady_now(); }

    TrayConfig m_config;
    TrayShell& m_shell;
    ActionStarter& m_starter;
    RefreshState m_state;
    bool m_menu_built = false;
    bool m_quitting = false;
    std::uint8_t m_last_tone = 255;
    ResponsiveProbe m_probe;
};

// The app window's place: 440 points wide, the height from the main display's height (its
// pixels over the scale, less 120, kept within 480..680), centred as a box 80 points taller
// than the content, never left of or above the display's origin. Positions are in pixels.
struct WindowBox {
    int width = 440;
    int height = 480;
    long x = 0;
    long y = 0;
};
[[nodiscard]] WindowBox app_window_box(double scale, double width_px, double height_px,
                                       double origin_x, double origin_y);

}  // namespace quil::app
