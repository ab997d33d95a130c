/*
 * Formats instants as short local times and maps the owner's limits to a step-aside level and
 * back. The formatters convert through local_tm, and those that depend on the date compare
 * day_number values, not elapsed hours. The level functions compare six optional fractions with
 * two preset tables, which works only while tables and fields share one order.
 */
#include "status/local_time.hpp"

#include <array>
#include <cmath>
#include <ctime>

#include "setup/app_folders.hpp"

namespace quil::app {
namespace {

constexpr std::array<const char*, 12> k_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The rounding matters before 1970: half a second before the epoch becomes -1, where truncation
// would give 0 and so the next UTC day.
std::tm local_tm(Clock::SystemTime t) {
    // Whole seconds toward minus infinity, so an instant a moment before midnight stays on its day.
    const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm out{};
    ::localtime_r(&tt, &out);
    return out;
}

std::string two_digits(int n) {
    std::string s = std::to_string(n);
    return n < 10 ? "0" + s : s;
}

std::string hour_minute(const std::tm& tm) {
    return two_digits(tm.tm_hour) + ":" + two_digits(tm.tm_min);
}

// Days since the civil epoch of a calendar date, so two local dates subtract across months and
// years.
std::int64_t day_number(const std::tm& tm) {
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before. 29 February 2024 gives day 365 of 2023 and 1 March gives day 0 of 2024, and
    // the results differ by one. Callers use only differences.
    std::int64_t y = tm.tm_year + 1900;
    const int m = tm.tm_mon + 1;
    y -= m <= 2 ? 1 : 0;
    // Rounds down for negative years too, so that yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
}

// The order is that of lines_of, and aside_preset fills the record by position. The second table
// is stricter throughout: its maxima are lower, and its fifth value, a minimum of free memory, is
// higher.
constexpr std::array<double, 6> k_level1 = {0.3, 0.75, 0.1, 0.65, 0.15, 0.6};
constexpr std::array<double, 6> k_level2 = {0.15, 0.6, 0.05, 0.5, 0.2, 0.4};

// The pointers refer to the caller's record, which must outlive the array.
std::array<const std::optional<double>*, 6> lines_of(const OwnerLines& l) {
    return {&l.cpu_others_max_fraction, &l.cpu_total_max_fraction,   &l.gpu_others_max_fraction,
            &l.fan_max_fraction,       &l.memory_free_min_fraction, &l.gpu_busy_max_fraction};
}

// An absent line never matches. The negated comparison also rejects NaN, and the tolerance accepts
// small rounding differences.
bool matches(const OwnerLines& lines, const std::array<double, 6>& preset) {
    const auto all = lines_of(lines);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!*all[i] || !(std::fabs(**all[i] - preset[i]) < 1e-6)) return false;
    }
    return true;
}

}  // namespace

std::string local_hour_minute(Clock::SystemTime t) {
    return hour_minute(local_tm(t));
}

// Calendar days decide: 23:59 seen at 00:01 is "yesterday" after two minutes. A later day gives a
// negative difference and gets the month form.
std::string format_local_time(Clock::SystemTime t, Clock::SystemTime now) {
    const std::tm lt = local_tm(t);
    const std::int64_t days = day_number(local_tm(now)) - day_number(lt);
    if (days == 0) return "today " + hour_minute(lt);
    if (days == 1) return "yesterday " + hour_minute(lt);
    return std::string(k_months[static_cast<std::size_t>(lt.tm_mon) % 12]) + " " +
           std::to_string(lt.tm_mday) + ", " + hour_minute(lt);
}

std::string local_time_label(Clock::SystemTime t, Clock::SystemTime today) {
    const std::tm lt = local_tm(t);
    if (day_number(lt) == day_number(local_tm(today))) return hour_minute(lt);
    return std::to_string(lt.tm_mday) + " " + k_months[static_cast<std::size_t>(lt.tm_mon) % 12] +
           " " + hour_minute(lt);
}

// Any level other than 2 yields the first preset, so pass only 1 or 2.
OwnerLines aside_preset(std::uint8_t level) {
    const auto& p = level == k_aside_much_sooner ? k_level2 : k_level1;
    return OwnerLines{p[0], p[1], p[2], p[3], p[4], p[5]};
}

// Both presets set the first line, so without it the level is the service's own if all six are
// absent, and otherwise the owner's.
std::uint8_t aside_level_of(const OwnerLines& lines) {
    if (!lines.cpu_others_max_fraction) {
        for (const auto* line : lines_of(lines))
            if (*line) return k_aside_own_lines;
        return k_aside_service;
    }
    if (matches(lines, k_level1)) return k_aside_sooner;
    if (matches(lines, k_level2)) return k_aside_much_sooner;
    return k_aside_own_lines;
}

std::uint8_t current_aside_level_in(const std::string& folder) {
    const auto status = load_public_status_in(folder);
    return status ? aside_level_of(status->ownerLines) : k_aside_service;
}

std::uint8_t current_aside_level(const platform::Environment& env) {
    return current_aside_level_in(public_folder(env));
}

}  // namespace quil::app
