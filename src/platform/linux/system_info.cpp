/*
 * Answers questions about a process, memory and the system's version by reading small text files
 * under /proc and /etc afresh on each call. The reading and splitting lie in the proc helpers; the
 * class picks fields, converts units and decides what a missing file means: none, or zeros for the
 * memory figures.
 */
#include "platform/system_info.hpp"

#include <unistd.h>

#include <string_view>

#include "base/text.hpp"
#include "platform/linux/proc_text.hpp"

namespace quil::platform {
namespace {

class ProcSystemInfo final : public SystemInfo {
  public:
    std::optional<ProcessSnapshot> process(pid_t pid) const override {
        const auto text = proc::read_small("/proc/" + std::to_string(pid) + "/stat");
        if (!text) return std::nullopt;
        const auto found = proc::stat_fields(*text);
        // The list starts at the state, the third field of the stat line, so index i is field i +
        // 3: user time (14) is at 11, system time (15) at 12 and resident pages (24) at 21. Hence
        // at least 22 entries.
        if (!found || found->size() < 22 || (*found)[0].empty()) return std::nullopt;
        const auto& fields = *found;
        ProcessSnapshot snap;
        snap.state = fields[0][0];
        const long ticks = ::sysconf(_SC_CLK_TCK);
        const long page = ::sysconf(_SC_PAGESIZE);
        const auto utime = proc::to_u64(fields[11]).value_or(0);
        const auto stime = proc::to_u64(fields[12]).value_or(0);
        // Multiplying first keeps the fraction of a second: 250 ticks at 100 per second give 2500
        // ms, not 2000.
        if (ticks > 0)
            snap.cpu_time_ms = (utime + stime) * 1000 / static_cast<std::uint64_t>(ticks);
        const auto rss = proc::to_u64(fields[21]).value_or(0);
        if (page > 0) snap.resident_bytes = rss * static_cast<std::uint64_t>(page);
        return snap;
    }

    MemoryFigures memory() const override {
        MemoryFigures m;
        const auto text = proc::read_small("/proc/meminfo");
        if (!text) return m;
        const auto bytes = [&](std::string_view name) {
            return proc::meminfo_bytes(*text, name).value_or(0);
        };
        m.total = bytes("MemTotal");
        m.free = bytes("MemFree");
        m.available = bytes("MemAvailable");
        // The figures are unsigned, so a missing or larger "available" must not wrap the
        // difference.
        m.used = m.total > m.available ? m.total - m.available : 0;
        m.swap_total = bytes("SwapTotal");
        m.swap_free = bytes("SwapFree");
        return m;
    }

    std::optional<int> memory_pressure_level() const override {
        const auto text = proc::read_small("/proc/pressure/memory");
        if (!text) return std::nullopt;
        return proc::memory_pressure_level(*text);
    }

    std::optional<std::string> os_product_version() const override {
        const auto text = proc::read_small("/etc/os-release");
        if (!text) return std::nullopt;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            // A last line without a newline leaves nothing, which ends the loop.
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (!starts_with(line, "VERSION_ID=")) continue;
            line.remove_prefix(11);
            // Two characters at least, so that a lone quote is not taken for a pair.
            if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
                line.back() == line.front()) {
                line = line.substr(1, line.size() - 2);
            }
            return std::string(line);
        }
        return std::nullopt;
    }
};

}  // namespace

const SystemInfo& system_info() {
    static const ProcSystemInfo* info = new ProcSystemInfo;
    return *info;
}

}  // namespace quil::platform
