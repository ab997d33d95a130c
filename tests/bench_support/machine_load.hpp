// The machine's load average around a benchmark run. Figures taken while other programs crowded
// the cores say more about the machine than about the code, so every benchmark prints the load
// when it starts and when it ends, and warns when it went over the number of cores.
#pragma once

#include <cstdio>
#include <thread>

namespace quil::bench {

class MachineLoadReport {
public:
    MachineLoadReport() { print("start"); }
    ~MachineLoadReport() { print("end"); }
    MachineLoadReport(const MachineLoadReport&) = delete;
    MachineLoadReport& operator=(const MachineLoadReport&) = delete;

private:
    static void print(const char* when) {
        double one = 0, five = 0, fifteen = 0;
        std::FILE* file = std::fopen("/proc/loadavg", "r");
        const bool read = file != nullptr && std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen) == 3;
        if (file != nullptr) std::fclose(file);
        const unsigned cores = std::thread::hardware_concurrency();
        if (!read) {
            std::fprintf(stderr, "load average at %s: unknown (/proc/loadavg unreadable)\n", when);
            return;
        }
        std::fprintf(stderr, "load average at %s: %.2f %.2f %.2f (%u cores)\n", when, one, five, fifteen,
                     cores);
        if (cores > 0 && one > cores) {
            std::fprintf(stderr,
                         "WARNING: the load (%.2f) exceeded the %u cores: other work shared the machine, "
                         "so the figures above are unreliable\n",
                         one, cores);
        }
    }
};

}  // namespace quil::bench
