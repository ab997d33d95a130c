/*
 * Turns the text printed by two macOS tools into a power source and an idle time. Both parsers
 * pass the raw bytes through lossy_utf8 and then walk the result line by line with a callback,
 * which returns true to go on and false once the deciding line was seen, readable or not. A number
 * counts only when the parser consumes the whole field, so trailing text makes the reading absent
 * instead of approximate.
 */
#include "guard/owner_tools.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/text.hpp"

namespace quil::guard {
namespace {

// Lines as the output shows them, without "\n" or a "\r" before it.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // Without a newline nl is npos and substr takes the rest, so an unterminated last line is
        // still delivered.
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

std::string_view without_plus(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return s;
}

std::optional<double> parse_decimal(std::string_view s) {
    s = without_plus(s);
    // from_chars would accept a minus sign, so negative values have to be refused here.
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

platform::PowerSource parse_pmset_batt(std::string_view raw) {
    const std::string output = lossy_utf8(raw);
    const bool on_ac = output.find("'AC Power'") != std::string::npos;
    std::optional<double> level;
    for_each_line(output, [&](std::string_view line) {
        if (line.find("InternalBattery") == std::string_view::npos) return true;
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        // In "InternalBattery-0<tab>85%; discharging" the field is cut at '%' to "85", which ends
        // as the level 0.85. A missing tab or '%' gives npos and leaves the field whole.
        std::string_view field = line.substr(tab + 1);
        field = field.substr(0, field.find('\t'));
        field = field.substr(0, field.find('%'));
        level = parse_decimal(trim_text(field));
        return false;
    });
    platform::PowerSource out;
    // Without a level the default value goes back, and the on_ac found above is dropped with it.
    if (!level) return out;
    out.battery_level = *level / 100.0;
    out.battery_known = true;
    out.on_ac_power = on_ac;
    return out;
}

std::optional<std::chrono::nanoseconds> parse_ioreg_idle(std::string_view raw) {
    const std::string output = lossy_utf8(raw);
    std::optional<std::chrono::nanoseconds> idle;
    for_each_line(output, [&](std::string_view line) {
        if (line.find("\"HIDIdleTime\"") == std::string_view::npos) return true;
        const auto eq = line.rfind('=');
        if (eq == std::string_view::npos) return false;
        const std::string_view number = without_plus(trim_text(line.substr(eq + 1)));
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
        // The upper bound keeps the cast to a signed count below from turning a huge number
        // negative.
        if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
            v > static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count())) {
            return false;
        }
        idle = std::chrono::nanoseconds(static_cast<std::int64_t>(v));
        return false;
    });
    return idle;
}

}  // namespace quil::guard
