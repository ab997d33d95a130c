// A stand-in for the program's own child commands, built by the test suite. The parent starts
// it as it would start itself ("probe ...", "probe-llama --dir D", "probe-model ..."); what it
// does comes from variables whose names do not begin with QUIL_ (those the parent withholds):
//
//   FAKE_CHILD_MODE (or FAKE_CHILD_MODE_<last component of --dir> for the llama.cpp probe):
//     print   write FAKE_CHILD_STDOUT and FAKE_CHILD_STDERR, end with FAKE_CHILD_EXIT (0)
//     signal  write FAKE_CHILD_STDOUT, then die by FAKE_CHILD_SIGNAL
//     crash   die by FAKE_CHILD_SIGNAL at once
//     sleep   start a grandchild that sleeps too (its pid in FAKE_CHILD_PIDFILE), then sleep
//     flood   write 8 MiB to standard output and 1 MiB to standard error, then FAKE_CHILD_STDOUT
//     env     print the names of the variables it got, one line joined by ","
//     spec    print a TrialResult whose reason is the length of the --spec text ("-": of
//             standard input) and whether it came on standard input
//     threads print a TrialResult whose reason is QUIL_MAX_CPU_THREADS ("none" when unset)
//   FAKE_CHILD_COUNT, when set, names a file to which one line is appended per start.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

void write_out(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* count = std::getenv("FAKE_CHILD_COUNT")) {
        std::ofstream(count, std::ios::app) << (args.empty() ? "" : args[0]) << "\n";
    }
    std::string mode = env_or("FAKE_CHILD_MODE", "print");
    std::string spec;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--dir") {
            std::string dir = args[i + 1];
            const auto slash = dir.find_last_of('/');
            const std::string name = "FAKE_CHILD_MODE_" + dir.substr(slash + 1);
            mode = env_or(name.c_str(), mode.c_str());
        }
        if (args[i] == "--spec") spec = args[i + 1];
    }
    const std::string out = env_or("FAKE_CHILD_STDOUT", "");
    if (mode == "print") {
        write_out(1, out);
        write_out(2, env_or("FAKE_CHILD_STDERR", ""));
        return std::atoi(env_or("FAKE_CHILD_EXIT", "0").c_str());
    }
    if (mode == "signal" || mode == "crash") {
        if (mode == "signal") write_out(1, out);
        const int sig = std::atoi(env_or("FAKE_CHILD_SIGNAL", "11").c_str());
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return 99;
    }
    if (mode == "sleep") {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            for (;;) ::pause();
        }
        if (const char* pidfile = std::getenv("FAKE_CHILD_PIDFILE")) {
            std::ofstream(pidfile) << grandchild << "\n";
        }
        for (;;) ::pause();
    }
    if (mode == "flood") {
        const std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 16; ++i) write_out(2, chunk);
        for (int i = 0; i < 128; ++i) write_out(1, chunk + "\n");
        write_out(1, out);
        return 0;
    }
    if (mode == "env") {
        std::string names;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (!names.empty()) names += ",";
            names += entry.substr(0, entry.find('='));
        }
        write_out(1, names + "\n");
        return 0;
    }
    if (mode == "threads") {
        write_out(1, "{\"use_gpu\":false,\"gpu_ms\":null,\"cpu_ms\":null,\"reason\":\"" +
                         env_or("QUIL_MAX_CPU_THREADS", "none") + "\"}\n");
        return 0;
    }
    if (mode == "spec") {
        bool from_stdin = spec == "-";
        if (from_stdin) spec.assign(std::istreambuf_iterator<char>(std::cin), {});
        write_out(1, "{\"use_gpu\":false,\"gpu_ms\":null,\"cpu_ms\":null,\"reason\":\"" +
                         std::to_string(spec.size()) + (from_stdin ? " stdin" : " argument") +
                         "\"}\n");
        return 0;
    }
    return 2;
}
