#include "platform/system_info.hpp"

#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "base/file_io.hpp"
#include "base/text.hpp"

namespace quil::platform {
namespace {

constexpr std::uint64_t k_small_file = 1 << 20;

std::vector<std::string_view> split_blanks(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ')
            ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::optional<std::uint64_t> to_u64(std::string_view s) {
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The value of a "Name:   1234 kB" line of /proc/meminfo, in bytes.
std::uint64_t meminfo_bytes(std::string_view text, std::string_view name) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
            line[name.size()] != ':') {
            continue;
        }
        const auto fields = split_blanks(line.substr(name.size() + 1));
        if (fields.empty()) return 0;
        const auto v = to_u64(fields[0]);
        if (!v) return 0;
        return fields.size() > 1 && fields[1] == "kB" ? *v * 1024 : *v;
    }
    return 0;
}

// "some avg10=1.23 avg60=... total=..." -> 1.23
std::optional<double> pressure_avg10(std::string_view text, std::string_view kind) {
    const auto start = text.find(kind);
    if (start == std::string_view::npos) return std::nullopt;
    const auto key = text.find("avg10=", start);
    if (key == std::string_view::npos) return std::nullopt;
    const std::string number(text.substr(key + 6, text.find(' ', key) - key - 6));
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    if (end == number.c_str()) return std::nullopt;
    return v;
}

class ProcSystemInfo final : public SystemInfo {
  public:
    std::optional<ProcessSnapshot> process(pid_t pid) const override {
        auto text = read_file_bytes("/proc/" + std::to_string(pid) + "/stat", k_small_file);
        if (!text) return std::nullopt;
        // The command name may hold blanks and parentheses: the fields begin after the last ')'.
        const auto close = text->rfind(')');
        if (close == std::string::npos) return std::nullopt;
        const auto fields = split_blanks(std::string_view(*text).substr(close + 1));
        // fields[0] is the state (field 3); utime, stime are fields 14, 15; rss is field 24.
        if (fields.size() < 22 || fields[0].empty()) return std::nullopt;
        ProcessSnapshot snap;
        snap.state = fields[0][0];
        const long ticks = ::sysconf(_SC_CLK_TCK);
        const long page = ::sysconf(_SC_PAGESIZE);
        const auto utime = to_u64(fields[11]).value_or(0);
        const auto stime = to_u64(fields[12]).value_or(0);
        if (ticks > 0)
            snap.cpu_time_ms = (utime + stime) * 1000 / static_cast<std::uint64_t>(ticks);
        const auto rss = to_u64(fields[21]).value_or(0);
        if (page > 0) snap.resident_bytes = rss * static_cast<std::uint64_t>(page);
        return snap;
    }

    MemoryFigures memory() const override {
        MemoryFigures m;
        auto text = read_file_bytes("/proc/meminfo", k_small_file);
        if (!text) return m;
        m.total = meminfo_bytes(*text, "MemTotal");
        m.free = meminfo_bytes(*text, "MemFree");
        m.available = meminfo_bytes(*text, "MemAvailable");
        m.used = m.total > m.available ? m.total - m.available : 0;
        m.swap_total = meminfo_bytes(*text, "SwapTotal");
        m.swap_free = meminfo_bytes(*text, "SwapFree");
        return m;
    }

    // The pressure-stall figures stand in for the levels: the share of the last ten seconds
    // in which every task waited for memory ("full") or some did ("some").
    std::optional<int> memory_pressure_level() const override {
        auto text = read_file_bytes("/proc/pressure/memory", k_small_file);
        if (!text) return std::nullopt;
        const auto some = pressure_avg10(*text, "some");
        const auto full = pressure_avg10(*text, "full");
        if (!some) return std::nullopt;
        if (full && *full >= 10.0) return k_pressure_critical;
        if (*some >= 10.0) return k_pressure_warning;
        return k_pressure_normal;
    }

    std::optional<std::string> os_product_version() const override {
        auto text = read_file_bytes("/etc/os-release", k_small_file);
        if (!text) return std::nullopt;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (!starts_with(line, "VERSION_ID=")) continue;
            line.remove_prefix(11);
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
