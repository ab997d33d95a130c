// The routines that carry out the commands, as one table the entry dispatches to.
//
// build_routines() (routines.cpp) is the one place where this build's routines are named. A
// command whose routine is not part of this build ends with the error "`NAME` is not available
// in this build" (status 1), never with a silent success. Tests pass a table of their own.
//
// Routines that print write their results to the Output they are given (standard output in
// the program), so that a command's printed lines and the entry's own output keep their order.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/command_value.hpp"
#include "service/stop_signal.hpp"

namespace quil::cli {

class Output {
  public:
    virtual ~Output() = default;
    virtual void write(std::string_view text) = 0;
};

// Writes straight to a file descriptor, unbuffered, so output written before a failure is
// never lost or reordered. Write errors (a closed pipe) are ignored, as there is nowhere left
// to report them; a closed pipe never raises SIGPIPE on the process.
class FdOutput final : public Output {
  public:
    explicit FdOutput(int fd) : m_fd(fd) {}
    void write(std::string_view text) override;

  private:
    int m_fd;
};

struct Routines {
    // The service. `run_service_process` runs the whole service on the calling thread until
    // it stops, watching the receiver of the stop signal; `start_stop_signal_thread` takes the
    // signal's sending side and sends the stop on the first SIGTERM or interrupt.
    std::function<VoidResult(Settings caller_layer, StopReceiver stop,
                             bool started_by_service_manager)>
        run_service_process;
    std::function<void(StopSignal sender)> start_stop_signal_thread;
    std::function<VoidResult()> start_service_command;

    // Service control through service-control, which drives the systemd units.
    std::function<VoidResult()> service_start;
    std::function<VoidResult()> service_stop;
    std::function<VoidResult()> restart_service;
    std::function<Result<std::string>()> service_status;

    // Administrative commands.
    std::function<VoidResult(ConfigureArgs, Output&)> run_configure;
    std::function<VoidResult(bool json, Output&)> print_status;
    std::function<VoidResult(bool json, Output&)> run_doctor;
    std::function<VoidResult(UpdateAction, Output&)> run_update_command;

    // The small commands carried out beside the entry.
    std::function<VoidResult(Reset, Output&)> reset;
    std::function<VoidResult(KeysAction, Output&)> keys;
    std::function<VoidResult(Output&)> uninstall_cleanup;
    std::function<VoidResult(Output&)> repair_folders;
    std::function<VoidResult(Output&)> watchdog;

    // The developer's command and the child-process commands.
    std::function<VoidResult(DevInfer, Output&)> dev_infer;
    std::function<VoidResult(ProbeModel, Output&)> probe_model;
    std::function<VoidResult(Probe, Output&)> probe;
    std::function<VoidResult(ProbeLlama, Output&)> probe_llama;

    // Opens the trace of a child-process command ("probe", "trial", "dev"); reports nothing.
    std::function<void(const std::string& path, std::string_view kind)> start_trace;
};

// The routines of this build.
[[nodiscard]] Routines build_routines();

// A table in which every routine fails as not available; tests fill in what they exercise.
[[nodiscard]] Routines unavailable_routines();

}  // namespace quil::cli
