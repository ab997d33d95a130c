// Reading the kernel's small text files under /proc and /sys: the system's figures, the
// guard's sensors and the machine's hardware facts read the same formats through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::platform::proc {

// The most any of these files may hold; more means something else stands in its place.
inline constexpr std::uint64_t k_small_file = 1 << 20;

// The file's text, or none when it cannot be read (through read_file_bytes: regular files
// only, no waiting).
[[nodiscard]] std::optional<std::string> read_small(const std::string& path);

// The first line of a one-value file such as a sysfs attribute ("Battery\n"), without the
// blanks around it; empty when the file cannot be read.
[[nodiscard]] std::string first_line_of(const std::string& path);

// Fields separated by spaces, tabs or line ends.
[[nodiscard]] std::vector<std::string_view> split_blanks(std::string_view s);

// A whole decimal number and nothing else (no sign, no blanks).
[[nodiscard]] std::optional<std::uint64_t> to_u64(std::string_view s);
[[nodiscard]] std::optional<std::int64_t> to_i64(std::string_view s);

// The fields of a /proc/PID/stat line after the command name, which may itself hold blanks and
// parentheses: fields[0] is the state (field 3 of the line), fields[11] and fields[12] are utime
// and stime, fields[21] is rss. None when the line has no command name.
[[nodiscard]] std::optional<std::vector<std::string_view>> stat_fields(std::string_view line);

// The value of a "Name:   1234 kB" line of /proc/meminfo, in bytes; none when the line is
// missing or its number does not read.
[[nodiscard]] std::optional<std::uint64_t> meminfo_bytes(std::string_view text,
                                                         std::string_view name);

// /proc/pressure/memory as a pressure level (k_pressure_normal, _warning, _critical): the
// share of the last ten seconds in which every task waited for memory ("full") or some did
// ("some"). None when the "some" line does not read.
[[nodiscard]] std::optional<int> memory_pressure_level(std::string_view text);

}  // namespace quil::platform::proc
