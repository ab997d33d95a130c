// A separate process for the trace tests: the trace is process-wide and set once, so scenarios
// that need a fresh process, or several processes at once, run here.
//
//   trace_helper write PATH KIND TAG THREADS COUNT PAD
//       starts the trace and writes COUNT lines "TAG<t> <i> <x * PAD>" from each of THREADS
//       threads.
//   trace_helper no-trace PATH
//       never starts the trace; tries every trace operation and prints the step numbers.
//   trace_helper refused PATH LOGS_DIR
//       starts the trace, writes a line, starts the diagnostic log in LOGS_DIR (no terminal
//       output), and writes two more lines.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "trace/diagnostic_log.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace {

int write_mode(char** argv) {
    const std::string path = argv[2];
    const std::string kind = argv[3];
    const std::string tag = argv[4];
    const int threads = std::atoi(argv[5]);
    const int count = std::atoi(argv[6]);
    const std::string pad(static_cast<std::size_t>(std::atoi(argv[7])), 'x');
    quil::start_trace(path, kind);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            quil::set_thread_name("w" + std::to_string(t));
            for (int i = 0; i < count; ++i) {
                quil::trace_line(tag + std::to_string(t) + " " + std::to_string(i) + " " + pad);
            }
        });
    }
    for (auto& w : workers)
        w.join();
    return 0;
}

int no_trace_mode(char** argv) {
    (void)argv;
    quil::trace_line("a line without a trace");
    quil::trace_memory_line("start");
    quil::set_runtime_capture(true);
    quil::capture_runtime_text("captured\n");
    quil::trace_runtime_line();
    const auto first = quil::begin_step("first");
    const auto second = quil::begin_named_step("second");
    const int ran = quil::timed_step("timed", [] { return 7; });
    std::printf("%llu %llu %d %zu %d\n", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(second), ran, quil::list_open_steps().size(),
                quil::trace_started() ? 1 : 0);
    return 0;
}

int refused_mode(char** argv) {
    quil::start_trace(argv[2], "service");
    quil::trace_line("before the diagnostic log");
    auto writer = quil::diag::start_diagnostic_log("info", argv[3], true);
    quil::trace_line("after the diagnostic log");
    quil::trace_line("and once more");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 8) return write_mode(argv);
    if (mode == "no-trace" && argc == 3) return no_trace_mode(argv);
    if (mode == "refused" && argc == 4) return refused_mode(argv);
    std::fprintf(stderr, "usage: trace_helper write|no-trace|refused ...\n");
    return 2;
}
