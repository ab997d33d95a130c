// The guard's readings from /proc and /sys.
#include "platform/guard_sensors.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "platform/linux/proc_text.hpp"
#include "platform/system_info.hpp"

namespace quil::platform {
namespace {

namespace fs = std::filesystem;

constexpr unsigned k_most_fans = 10;

using proc::read_small;
using proc::split_blanks;
using proc::to_u64;

std::optional<std::int64_t> read_i64(const std::string& path) {
    const auto text = read_small(path);
    if (!text) return std::nullopt;
    return proc::to_i64(trim_text(*text));
}

double ticks_per_second() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

// The numeric suffix of names such as "thermal_zone3" or "hwmon12", for a stable order.
std::vector<fs::path> numbered_entries(const fs::path& dir, std::string_view prefix) {
    std::vector<std::pair<std::uint64_t, fs::path>> found;
    const auto names = list_folder_path(dir.native());
    if (!names) return {};
    for (const std::string& name : *names) {
        if (name.rfind(prefix, 0) != 0) continue;
        const auto n = to_u64(std::string_view(name).substr(prefix.size()));
        if (n) found.emplace_back(*n, dir / name);
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto& [n, p] : found)
        out.push_back(std::move(p));
    return out;
}

class LinuxGuardSensors final : public GuardSensors {
  public:
    explicit LinuxGuardSensors(std::string root) : m_root(std::move(root)) {
        while (m_root.size() > 1 && m_root.back() == '/')
            m_root.pop_back();
        if (m_root == "/") m_root.clear();
    }

    // The zones' temperatures against their trip points: at or over a "critical" or "hot" trip
    // the machine is serious, at or over a "passive" trip fair. Without readable zones it is
    // nominal (most machines without zones simply have nothing to report).
    std::optional<ThermalState> thermal_state() const override {
        ThermalState worst = ThermalState::Nominal;
        for (const auto& zone : numbered_entries(path("/sys/class/thermal"), "thermal_zone")) {
            const auto temp = read_i64((zone / "temp").string());
            if (!temp) continue;
            for (int i = 0; i < 64; ++i) {
                const std::string base = (zone / ("trip_point_" + std::to_string(i))).string();
                const auto type = read_small(base + "_type");
                if (!type) break;
                const auto trip = read_i64(base + "_temp");
                if (!trip || *trip <= 0 || *temp < *trip) continue;
                const std::string_view word = trim_text(*type);
                if (word == "critical" || word == "hot") {
                    worst = ThermalState::Serious;
                } else if (word == "passive" && worst == ThermalState::Nominal) {
                    worst = ThermalState::Fair;
                }
            }
        }
        return worst;
    }

    // The "cpu" line: user nice system idle iowait irq softirq steal (guest time is already in
    // user and nice). Idle time counts iowait: the processor was free.
    std::optional<CpuTimes> cpu_times() const override {
        const auto text = read_small(path("/proc/stat"));
        if (!text) return std::nullopt;
        const std::string_view all = *text;
        const std::string_view line = all.substr(0, all.find('\n'));
        const auto fields = split_blanks(line);
        if (fields.size() < 5 || fields[0] != "cpu") return std::nullopt;
        std::uint64_t total = 0;
        std::uint64_t idle = 0;
        for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
            const auto v = to_u64(fields[i]);
            if (!v) return std::nullopt;
            total += *v;
            if (i == 4 || i == 5) idle += *v;
        }
        const double tps = ticks_per_second();
        return CpuTimes{static_cast<double>(total) / tps, static_cast<double>(idle) / tps};
    }

    std::optional<double> own_cpu_seconds() const override {
        struct rusage use {};
        if (::getrusage(RUSAGE_SELF, &use) != 0) return std::nullopt;
        const auto secs = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        return secs(use.ru_utime) + secs(use.ru_stime);
    }

    // The fourth field of /proc/loadavg, "runnable/existing": the kernel's count of scheduling
    // entities on a run queue at the moment of reading.
    std::optional<unsigned> runnable_threads() const override {
        const auto text = read_small(path("/proc/loadavg"));
        if (!text) return std::nullopt;
        const auto fields = split_blanks(*text);
        if (fields.size() < 4) return std::nullopt;
        const auto slash = fields[3].find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const auto n = to_u64(fields[3].substr(0, slash));
        if (!n || *n > 1'000'000) return std::nullopt;
        return static_cast<unsigned>(*n);
    }

    std::optional<double> process_cpu_seconds(pid_t pid) const override {
        if (pid <= 0) return std::nullopt;
        const auto text = read_small(path("/proc/" + std::to_string(pid) + "/stat"));
        if (!text) return std::nullopt;
        const auto fields = proc::stat_fields(*text);
        if (!fields || fields->size() < 13) return std::nullopt;
        const auto utime = to_u64((*fields)[11]);
        const auto stime = to_u64((*fields)[12]);
        if (!utime || !stime) return std::nullopt;
        return static_cast<double>(*utime + *stime) / ticks_per_second();
    }

    // MemAvailable is the kernel's own estimate of what can be handed out without swapping,
    // the counterpart of free + inactive + purgeable pages.
    std::optional<double> memory_free() const override {
        const auto text = read_small(path("/proc/meminfo"));
        if (!text) return std::nullopt;
        const auto total = proc::meminfo_bytes(*text, "MemTotal");
        const auto available = proc::meminfo_bytes(*text, "MemAvailable");
        if (!total || !available || *total == 0) return std::nullopt;
        return std::clamp(static_cast<double>(*available) / static_cast<double>(*total), 0.0, 1.0);
    }

    // The pressure-stall figures stand in for the levels: the share of the last ten seconds in
    // which every task waited for memory ("full") or some did ("some").
    std::optional<int> memory_pressure_level() const override {
        const auto text = read_small(path("/proc/pressure/memory"));
        if (!text) return std::nullopt;
        return proc::memory_pressure_level(*text);
    }

    unsigned fan_count() const override { return static_cast<unsigned>(fans().size()); }

    std::optional<double> fan() const override {
        std::optional<double> highest;
        const auto list = fans();
        for (std::size_t i = 0; i < list.size() && i < k_most_fans; ++i) {
            const auto actual = read_i64(list[i] + "_input");
            const auto top = read_i64(list[i] + "_max");
            if (!actual || !top || *actual < 0 || *top <= 0) continue;
            const double share = static_cast<double>(*actual) / static_cast<double>(*top);
            if (std::isnan(share)) continue;
            if (!highest || share > *highest) highest = share;
        }
        return highest;
    }

    std::optional<double> gpu_utilization() const override { return std::nullopt; }

  private:
    std::string path(const std::string& absolute) const { return m_root + absolute; }

    // "<hwmon folder>/fanN" for every fanN_input, in folder and fan order.
    std::vector<std::string> fans() const {
        std::vector<std::string> out;
        for (const auto& hw : numbered_entries(path("/sys/class/hwmon"), "hwmon")) {
            std::vector<std::pair<std::uint64_t, std::string>> found;
            const auto names = list_folder_path(hw.native());
            if (!names) continue;
            for (const std::string& name : *names) {
                constexpr std::string_view suffix = "_input";
                if (name.rfind("fan", 0) != 0 || name.size() <= 3 + suffix.size() ||
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
                    continue;
                }
                const auto n =
                    to_u64(std::string_view(name).substr(3, name.size() - 3 - suffix.size()));
                if (n) found.emplace_back(*n, (hw / ("fan" + std::to_string(*n))).string());
            }
            std::sort(found.begin(), found.end());
            for (auto& [n, p] : found)
                out.push_back(std::move(p));
        }
        return out;
    }

    std::string m_root;
};

}  // namespace

std::unique_ptr<GuardSensors> make_linux_guard_sensors(std::string root) {
    return std::make_unique<LinuxGuardSensors>(std::move(root));
}

}  // namespace quil::platform
