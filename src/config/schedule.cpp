/*
 * Turns schedule text into windows on two levels: parse_schedule splits at ';' and cuts each
 * window into days and time range, and read_days splits the days at ','. Clock times and day words
 * are read by the helpers of setting_checks. The first error ends the parse and drops the windows
 * already collected.
 */
#include "config/schedule.hpp"

#include "base/text.hpp"
#include "config/setting_checks.hpp"

namespace quil {
namespace {

// Sets flags and never clears one, so overlapping items merge and the caller must pass a cleared
// array. An empty item, as in "mon,,tue", fails in parse_weekday.
VoidResult read_days(std::string_view days_part, std::array<bool, 7>& days) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = days_part.find(',', pos);
        const std::string_view item = trim_text(days_part.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        const std::string word = lowered(item);
        if (word == "*" || word == "daily") {
            days.fill(true);
        } else if (const std::size_t dash = item.find('-'); dash != std::string_view::npos) {
            QUIL_TRY(const std::uint8_t first, parse_weekday(item.substr(0, dash)));
            QUIL_TRY(const std::uint8_t last, parse_weekday(item.substr(dash + 1)));
            // Testing the end after setting the day, and stepping modulo 7, lets a range cross
            // Sunday: "fri-mon" sets 4, 5, 6, 0, and "mon-mon" sets just 0.
            for (std::uint8_t d = first;; d = static_cast<std::uint8_t>((d + 1) % 7)) {
                days[d] = true;
                if (d == last) break;
            }
        } else {
            QUIL_TRY(const std::uint8_t day, parse_weekday(item));
            days[day] = true;
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return {};
}

}  // namespace

Result<std::vector<ScheduleWindow>> parse_schedule(std::string_view text) {
    std::vector<ScheduleWindow> windows;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t semicolon = text.find(';', pos);
        const std::string_view window = trim_text(text.substr(
            pos, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - pos));
        if (!window.empty()) {
            // The last blank divides, so days may contain blanks ("mon, tue 09:00-17:00") but the
            // range may not.
            const std::size_t blank = window.rfind(' ');
            if (blank == std::string_view::npos) {
                return fail(format_error("window must be \"<days> HH:MM-HH:MM\": \"{}\"",
                                         mask_operator_keys(window)));
            }
            const std::string_view range = window.substr(blank + 1);
            const std::size_t dash = range.find('-');
            if (dash == std::string_view::npos) {
                return fail(format_error("time range must be HH:MM-HH:MM: \"{}\"",
                                         mask_operator_keys(range)));
            }
            ScheduleWindow w;
            QUIL_TRY(w.start, parse_schedule_time(range.substr(0, dash)));
            QUIL_TRY(w.end, parse_schedule_time(range.substr(dash + 1)));
            // 24:00 is accepted just as an end: 00:00-24:00 gives 0 and 1440. A start above the
            // end passes, as 22:00-06:00 gives 1320 and 360.
            if (w.start == 1440 || w.start == w.end) {
                return fail(format_error("empty time range \"{}\"", mask_operator_keys(range)));
            }
            QUIL_TRY_VOID(read_days(window.substr(0, blank), w.days));
            windows.push_back(w);
        }
        if (semicolon == std::string_view::npos) break;
        pos = semicolon + 1;
    }
    if (windows.empty()) return fail(format_error("schedule has no windows"));
    return windows;
}

}  // namespace quil
