// What the benchmarks that set the node against a library share: the ratios of side-by-side
// rounds (each round's time of one side over the same round's of the other, so that a machine
// that drifts within minutes moves both), a folder of the run's own for whatever a benchmark
// lays out, and the threads each side used.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/core/compute_threads.hpp"

namespace quil::bench {

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
    std::size_t n = 0;
};

inline Spread spread_of(std::vector<double> v) {
    Spread s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.median = v[v.size() / 2];
    s.max = v.back();
    return s;
}

// Round by round, ours[i] / theirs[i].
inline std::vector<double> ratios_of(const std::vector<double>& ours,
                                     const std::vector<double>& theirs) {
    std::vector<double> out;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        if (theirs[i] > 0) out.push_back(ours[i] / theirs[i]);
    return out;
}

// "label  min 0.980  median 1.010  max 1.100  (n rounds)"
inline void print_ratios(const std::string& label, const std::vector<double>& ours,
                         const std::vector<double>& theirs) {
    const Spread s = spread_of(ratios_of(ours, theirs));
    std::printf("%-52s min %7.3f  median %7.3f  max %7.3f  (%zu rounds)\n", label.c_str(), s.min,
                s.median, s.max, s.n);
}

// "1,4" as {1, 4}; items that are not positive numbers are left out.
inline std::vector<int> thread_list(const char* text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (const int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
    return out;
}

// The lines of a node's trace (DATA/public/trace.log) that tell its threads per task, each on a
// line of its own after an indent; empty when there are none.
inline std::string traced_threads(const std::string& data) {
    std::ifstream in(data + "/public/trace.log");
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("threads per task: ") != std::string::npos) out += "\n    " + line;
    return out;
}

// A folder made for this run alone (mkdtemp under the temporary folder), removed at the end: two
// users' runs never share a path.
class PrivateFolder {
  public:
    PrivateFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        m_path = pattern;
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// Before each side of a round: a quiet quarter second, so that the workers the side before
// left spinning have gone to sleep, then the thread decision's reading begun afresh and another
// quiet stretch, so that its next reading covers no work of the side before. That side ran in
// this process, as the node's own work outside any computation as far as the decision can tell,
// which a node serving alone never has. Every side waits the same.
inline void quiet_start() {
    constexpr auto k_quiet = std::chrono::milliseconds(250);
    engine::ComputeThreads& compute = engine::process_compute_threads();
    static const std::uint64_t k_reader = compute.new_user();
    std::this_thread::sleep_for(k_quiet);
    (void)compute.try_acquire(k_reader, 2);
    std::this_thread::sleep_for(k_quiet);
}

// The process's compute-thread grants between two readings: how many computations ran on how
// many threads.
inline std::string threads_used(const engine::ComputeThreadsUse& before,
                                const engine::ComputeThreadsUse& after) {
    std::string out;
    std::uint64_t total = 0;
    double sum = 0;
    for (std::size_t t = 1; t < after.leases.size(); ++t) {
        const std::uint64_t n = after.leases[t] - before.leases[t];
        if (n == 0) continue;
        total += n;
        sum += static_cast<double>(t * n);
        out += (out.empty() ? "" : ", ") + std::to_string(n) + " on " + std::to_string(t);
    }
    if (total == 0) return "no computation";
    char mean[32];
    std::snprintf(mean, sizeof mean, "%.2f", sum / static_cast<double>(total));
    return std::string("mean ") + mean + " threads (" + out + ")";
}

}  // namespace quil::bench
