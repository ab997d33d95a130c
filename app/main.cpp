// The desktop app's entry: chooses its mode from the command line (or a package beside it) and
// runs setup mode with its window until the flow ends it.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

#include "applog/app_log.hpp"
#include "base/version.hpp"
#include "gtk/setup_window.hpp"
#include "platform/process.hpp"
#include "setup/app_folders.hpp"
#include "setup/requirements.hpp"
#include "setup/setup_start.hpp"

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
    config.too_old = check_system_requirements();
    if (config.too_old) append_setup_log(log_path, requirement_log_line(*config.too_old));
    SetupRunner runner(std::move(config), std::move(penv), std::move(*window));
    return runner.run();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const quil::app::AppMode mode = quil::app::select_mode(args, quil::platform::executable_path());
    if (mode.package) return run_setup(*mode.package, argc, argv);

    quil::app::start_app_log(quil::app::app_log_path());
    quil::app::install_app_log_fault_hook();
    quil::app::write_app_log_text("started: Quillon Dudo app " + std::string(quil::k_version) +
                                  " (process " + std::to_string(::getpid()) + ")");
    std::fprintf(stderr, "Quillon Dudo: the tray mode is not part of this build yet\n");
    return 0;
}
