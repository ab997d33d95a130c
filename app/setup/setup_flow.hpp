// The controller of the setup window: the phases of a first installation, the page's messages,
// the key check, the one install thread and its result, and the following of the freshly
// started service through its public status file. Everything it does is also written to the
// setup log.
//
// Thread-safety: everything here runs on the main thread, inside the event loop. The install
// thread owns only its copies and reports back through the InstallStarter's callback, which
// the window layer turns into an event on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "setup/privileged_install.hpp"
#include "setup/setup_page.hpp"

namespace quil::app {

// What the controller asks of the window and its web view.
class SetupWindow {
  public:
    virtual ~SetupWindow() = default;
    virtual void install_menu() = 0;
    virtual void show() = 0;
    // Focus when visible and not minimised.
    virtual void focus() = 0;
    // While the system prompt waits, the window must not take the keyboard back.
    virtual void set_can_take_focus(bool can) = 0;
    [[nodiscard]] virtual bool has_focus() const = 0;
    virtual void unminimize() = 0;
    virtual void request_attention() = 0;
    virtual void run_script(const std::string& script) = 0;
};

// Starts the install thread with the package and the trimmed key; the thread runs the
// privileged part and hands its outcome back to the event loop.
using InstallStarter = std::function<void(const std::string& package, const std::string& key)>;

struct SetupConfig {
    std::string package;
    std::string log_path;
    // The service's public status file, followed after a successful install.
    std::string status_file = default_public_folder() + "/status.json";
    // The installed app, started by "open": where the app's Debian package puts it.
    std::string installed_app = std::string(k_installed_app);
    // Set when this computer runs another system than the packages are built for.
    std::optional<SystemMismatch> unsupported;
    const Clock* clock = &system_clock();
};

inline constexpr std::chrono::seconds k_follow_limit{900};
inline constexpr std::chrono::milliseconds k_tick{500};

class SetupFlow {
  public:
    SetupFlow(SetupConfig config, SetupWindow& window, InstallStarter start_install);

    void on_loop_start();
    void on_close_request();
    void on_page_message(std::string_view text);
    void on_install_finished(const InstallOutcome& outcome);
    // The periodic work; the loop calls it after every event and at least every k_tick.
    void tick();

    // Set once the app should end, with its exit code.
    [[nodiscard]] std::optional<int> exit_code() const { return m_exit; }
    [[nodiscard]] SetupPhase phase() const { return m_phase; }
    [[nodiscard]] const std::string& last_render() const { return m_last_render; }
    [[nodiscard]] bool following() const { return m_last_status_line.has_value(); }

    void render(bool force);

  private:
    void log(std::string_view text) const;
    void start_install(std::string_view key);
    void follow_service();

    SetupConfig m_cfg;
    SetupWindow& m_window;
    InstallStarter m_start_install;
    SetupPhase m_phase;
    std::string m_last_render;
    std::optional<std::string> m_notice;
    std::optional<std::string> m_failure;
    Clock::SteadyTime m_follow_since{};
    std::optional<std::string> m_last_status_line;
    Clock::SteadyTime m_created;
    std::optional<Clock::SteadyTime> m_install_started;
    std::uint64_t m_log_offset = 0;
    bool m_shown = false;
    bool m_refocused = false;
    bool m_app_installed = true;
    std::optional<int> m_exit;
};

// One line about the machine's memory: pressure, available memory and swap.
[[nodiscard]] std::string memory_report();

}  // namespace quil::app
