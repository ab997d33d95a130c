#include "cli/routines.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "trace/trace.hpp"

namespace quil::cli {

void FdOutput::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(m_fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

template <class R, class... Args>
std::function<R(Args...)> not_available(std::string_view command) {
    return [text = "`" + std::string(command) + "` is not available in this build"](Args...) -> R {
        return fail(error_from_string(text));
    };
}

}  // namespace

Routines unavailable_routines() {
    Routines r;
    r.run_service_process = not_available<VoidResult, Settings, StopReceiver, bool>("run");
    // Keeps the sender for the life of the process, so the service never sees a stop.
    r.start_stop_signal_thread = [](StopSignal sender) {
        static auto* kept = new std::vector<StopSignal>();
        kept->push_back(std::move(sender));
    };
    r.start_service_command = not_available<VoidResult>("service run");
    r.launchctl_kickstart = not_available<VoidResult>("service start");
    r.launchctl_kill_term = not_available<VoidResult>("service stop");
    r.restart_service = not_available<VoidResult>("service restart");
    r.launchctl_print = not_available<Result<std::string>>("service status");
    r.run_configure = not_available<VoidResult, ConfigureArgs, Output&>("configure");
    r.print_status = not_available<VoidResult, bool, Output&>("status");
    r.run_doctor = not_available<VoidResult, bool, Output&>("doctor");
    r.run_update_command = not_available<VoidResult, UpdateAction, Output&>("update");
    r.reset = not_available<VoidResult, Reset, Output&>("reset");
    r.keys = not_available<VoidResult, KeysAction, Output&>("keys");
    r.uninstall_cleanup = not_available<VoidResult, Output&>("uninstall-cleanup");
    r.repair_folders = not_available<VoidResult, Output&>("repair-folders");
    r.watchdog = not_available<VoidResult, Output&>("watchdog");
    r.dev_infer = not_available<VoidResult, DevInfer, Output&>("dev-infer");
    r.probe_model = not_available<VoidResult, ProbeModel, Output&>("probe-model");
    r.probe = not_available<VoidResult, Probe, Output&>("probe");
    r.probe_llama = not_available<VoidResult, ProbeLlama, Output&>("probe-llama");
    r.start_trace = [](const std::string&, std::string_view) {};
    return r;
}

// The subsystems that carry out the commands replace their entries here as they join the build.
Routines build_routines() {
    Routines r = unavailable_routines();
    r.start_stop_signal_thread = [](StopSignal sender) {
        start_stop_signal_thread(std::move(sender));
    };
    r.start_trace = [](const std::string& path, std::string_view kind) { start_trace(path, kind); };
    return r;
}

}  // namespace quil::cli
