/*
 * Parses the kernel's text formats without throwing on bad input: what does not read becomes none
 * or an empty string. The line parsers return views into the caller's text, so that text must
 * outlive the fields. Numbers must fill their whole field, and memory_pressure_level builds its
 * result from two passes over the same text.
 */
#include "platform/linux/proc_text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "platform/system_info.hpp"

namespace quil::platform::proc {
namespace {

// "some avg10=1.23 avg60=..." -> 1.23 for the line that starts with `kind`.
std::optional<double> pressure_avg10(std::string_view text, std::string_view kind) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const auto fields = split_blanks(line);
        if (fields.empty() || fields[0] != kind) continue;
        for (const auto field : fields) {
            if (field.rfind("avg10=", 0) != 0) continue;
            // strtod needs a terminated string, which a view into the middle of a line is not.
            const std::string number(field.substr(6));
            char* end = nullptr;
            // strtod sets errno only on failure, so a value left from an earlier call would make a
            // good number look bad.
            errno = 0;
            const double v = std::strtod(number.c_str(), &end);
            if (number.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0) {
                return std::nullopt;
            }
            return v;
        }
    }
    return std::nullopt;
}

template <typename T>
std::optional<T> whole_number(std::string_view s) {
    T v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> read_small(const std::string& path) {
    auto text = read_file_bytes(path, k_small_file);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string first_line_of(const std::string& path) {
    const auto text = read_small(path);
    if (!text) return {};
    // With no line end, find gives npos and substr keeps the whole text.
    return std::string(trim_text(std::string_view(*text).substr(0, text->find('\n'))));
}

std::vector<std::string_view> split_blanks(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n'))
            ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n')
            ++i;
        // Runs of blanks yield no empty fields, and trailing blanks end the loop without adding
        // one.
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::optional<std::uint64_t> to_u64(std::string_view s) {
    return whole_number<std::uint64_t>(s);
}

std::optional<std::int64_t> to_i64(std::string_view s) {
    return whole_number<std::int64_t>(s);
}

std::optional<std::vector<std::string_view>> stat_fields(std::string_view line) {
    // Searching from the end copes with a command name that holds ')': in "12 (a) b) S 1" the
    // fields are "S" and "1".
    const auto close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    return split_blanks(line.substr(close + 1));
}

std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // The colon must follow the name directly, so "Active" does not match "Active(anon):". The
        // size check keeps the index in range.
        if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
            line[name.size()] != ':') {
            continue;
        }
        const auto fields = split_blanks(line.substr(name.size() + 1));
        if (fields.empty()) return std::nullopt;
        const auto v = to_u64(fields[0]);
        if (!v) return std::nullopt;
        // "1234 kB" gives 1263616. A number without that unit is returned unchanged.
        return fields.size() > 1 && fields[1] == "kB" ? *v * 1024 : *v;
    }
    return std::nullopt;
}

std::optional<int> memory_pressure_level(std::string_view text) {
    const auto some = pressure_avg10(text, "some");
    const auto full = pressure_avg10(text, "full");
    if (!some) return std::nullopt;
    // The more severe test comes first: full 12 with some 30 is critical, while full 3 with some
    // 10 is a warning. A missing "full" line only rules out critical.
    if (full && *full >= 10.0) return k_pressure_critical;
    if (*some >= 10.0) return k_pressure_warning;
    return k_pressure_normal;
}

}  // namespace quil::platform::proc
