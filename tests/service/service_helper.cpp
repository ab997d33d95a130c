// A separate process for the service tests whose scenario changes the whole process: signal
// handlers, the drop to the service account.
//
//   service_helper stop-signal TRACE
//       starts the trace and the stop-signal thread, opens one step, and has three waiters wait
//       for the stop; prints "ready", then "woken" once all three woke; then reads its standard
//       input to the end (the test closes it once it has sent any further signal) and exits 0.
//   service_helper drop
//       drops to the service account and prints "<result> <uid> <euid> <suid> <gid> <egid>
//       <sgid> <groups> <root again>".
//   service_helper work-folder STATE TRACE
//       starts the trace, drops to the service account and prepares the work folder.
//   service_helper start STATE MODELS TRACE
//       starts the trace, hands back the folders, drops and prepares the work folder: the order
//       of a start under the service manager. Prints "<handed back> <left>".
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "service/service_account.hpp"
#include "service/stop_signal.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace {

using namespace quil;

int stop_signal_mode(const std::string& trace) {
    start_trace(trace, "service");
    StopSignal signal;
    const StopReceiver stop = signal.receiver();
    start_stop_signal_thread(std::move(signal));
    (void)begin_step("hardware: detect");
    std::vector<std::thread> waiters;
    waiters.emplace_back([stop] { stop.wait(); });
    waiters.emplace_back(
        [stop] { (void)system_clock().wait_for(std::chrono::hours(1), stop.token()); });
    waiters.emplace_back([stop] {
        while (await_stop_or_15s(stop) != WaitOutcome::Stop) {
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    for (auto& w : waiters)
        w.join();
    std::printf("woken %d\n", stop.stop_requested() ? 1 : 0);
    std::fflush(stdout);
    // The test sends a second signal before it lets the helper go on; it must change nothing.
    for (char byte = 0;;) {
        const ssize_t n = ::read(0, &byte, 1);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    trace_line("still running after the stop");
    return 0;
}

int drop_mode() {
    auto dropped = drop_to_service_account();
    if (!dropped) {
        std::printf("error %s\n", dropped.error().chain_text().c_str());
        return 1;
    }
    uid_t r, e, s;
    gid_t rg, eg, sg;
    getresuid(&r, &e, &s);
    getresgid(&rg, &eg, &sg);
    const int groups = getgroups(0, nullptr);
    const bool root_again = setuid(0) == 0 || seteuid(0) == 0;
    std::printf("%s %u %u %u %u %u %u %d %s\n", *dropped ? "true" : "false", r, e, s, rg, eg, sg,
                groups, root_again ? "root-again" : "no-way-back");
    return 0;
}

int work_folder_mode(const std::string& state, const std::string& trace) {
    start_trace(trace, "service");
    auto dropped = drop_to_service_account();
    if (!dropped) return 3;
    auto prepared = prepare_work_folder(state);
    std::printf("%s\n", prepared ? "ok" : prepared.error().chain_text().c_str());
    return prepared ? 0 : 1;
}

int start_mode(const std::string& state, const std::string& models, const std::string& trace) {
    start_trace(trace, "service");
    Paths paths;
    paths.state_dir = state;
    paths.models_dir = models;
    const auto counts = hand_back_folders(paths);
    auto dropped = drop_to_service_account();
    if (!dropped) return 3;
    auto prepared = prepare_work_folder(state);
    std::printf("%llu %llu\n", static_cast<unsigned long long>(counts.handed_back),
                static_cast<unsigned long long>(counts.left));
    return prepared ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stop-signal" && argc == 3) return stop_signal_mode(argv[2]);
    if (mode == "drop" && argc == 2) return drop_mode();
    if (mode == "work-folder" && argc == 4) return work_folder_mode(argv[2], argv[3]);
    if (mode == "start" && argc == 5) return start_mode(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: service_helper stop-signal|drop|work-folder|start ...\n");
    return 2;
}
