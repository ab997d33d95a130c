// The desktop app's entry: chooses its mode from the command line (or a package beside it) and
// runs setup mode with its window until the flow ends it, or tray mode until quit from its menu.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "applog/app_log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "gtk/setup_window.hpp"
#include "gtk/single_instance.hpp"
#include "gtk/tray_window.hpp"
#include "platform/process.hpp"
#include "setup/app_folders.hpp"
#include "setup/requirements.hpp"
#include "setup/setup_start.hpp"
#include "status/status_refresh.hpp"

namespace {

int run_setup(const std::string& package, int argc, char** argv) {
    using namespace quil::app;
    const auto& env = quil::platform::process_environment();
    const std::string log_path = setup_log_path(env);
    (void)start_setup_log(log_path, setup_log_header(package, env));
    PrivilegedEnv penv;
    append_setup_start_lines(log_path, penv.tools, penv.configure_program);

    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "setup window: no display to open the window on\n");
        return 101;
    }
    auto window = GtkSetupWindow::create();
    if (!window) {
        std::fprintf(stderr, "%s\n", window.error().chain_text().c_str());
        return 101;
    }
    SetupConfig config;
    config.package = package;
    config.log_path = log_path;
    config.unsupported = check_system_requirements();
    if (config.unsupported) append_setup_log(log_path, requirement_log_line(*config.unsupported));
    SetupRunner runner(std::move(config), std::move(penv), std::move(*window));
    return runner.run();
}

// Tray mode: the indicator and its menu; the window opens at once unless "--tray" was given
// (the session's autostart gives it). One per desktop session: a later start hands over to the
// running one, which opens its window unless "--tray" was given.
int run_tray(int argc, char** argv) {
    using namespace quil::app;
    bool tray_only = false;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--tray") tray_only = true;
    }
    (void)executable_stamp().record(quil::platform::executable_path());

    if (const auto log_path = app_log_path()) {
        start_app_log(log_path);
        std::string line = "started: Quillon Dudo app " + std::string(quil::k_version) +
                           " (process " + std::to_string(::getpid()) + ")";
        if (argc > 1) {
            line += ", arguments ";
            for (int i = 1; i < argc; ++i) {
                if (i > 1) line += " ";
                line += quil::lossy_utf8(argv[i]);
            }
        }
        write_app_log_text(line);
        install_app_log_fault_hook();
    }

    const InstanceClaim claim = claim_session_instance(!tray_only);
    if (claim.role == InstanceRole::HandedOver) {
        write_app_log_text(tray_only ? "already running in this session: nothing more to do"
                                     : "already running in this session: its window opens");
        return 0;
    }
    if (claim.role == InstanceRole::Alone) {
        write_app_log_text("cannot tell whether the app already runs in this session (" +
                           claim.detail + "): this one runs on its own");
    }

    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "tray: no display to show the tray icon on\n");
        return 101;
    }
    TrayConfig config;
    config.refresh.public_folder = public_folder();
    config.open_window_at_start = !tray_only;
    TrayRunner runner(std::move(config));
    on_second_start([&runner] {
        write_app_log_text("another start of the app handed over: the window opens");
        runner.reopen();
    });
    return runner.run();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const quil::app::AppMode mode = quil::app::select_mode(args, quil::platform::executable_path());
    // Versions that handed the operator key to root through a file in the app's folder left it
    // there when they ended during the password prompt.
    if (const auto folder = quil::app::app_log_folder()) (void)quil::app::remove_stale_key_files(*folder);
    if (mode.package) return run_setup(*mode.package, argc, argv);

    return run_tray(argc, argv);
}
