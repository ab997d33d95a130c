/*
 * Decides whether a moment falls inside a weekly schedule, using the local weekday and minute of
 * the day. schedule_decision parses the text, converts the time and asks in_schedule; a failure in
 * either of the first two steps counts as outside.
 */
#include "guard/schedule_window.hpp"

#include <ctime>

namespace quil::guard {

std::optional<LocalMoment> local_moment(Clock::SystemTime t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    if (::localtime_r(&secs, &local) == nullptr) return std::nullopt;
    // tm_wday counts from Sunday.
    const unsigned weekday = static_cast<unsigned>((local.tm_wday + 6) % 7);
    return LocalMoment{weekday, static_cast<unsigned>(local.tm_hour * 60 + local.tm_min)};
}

bool in_schedule(const std::vector<ScheduleWindow>& windows, LocalMoment at) {
    if (at.weekday > 6) return false;
    const unsigned yesterday = (at.weekday + 6) % 7;
    for (const auto& w : windows) {
        if (w.start < w.end) {
            // The start minute belongs to the window and the end minute does not: 540 to 600 holds
            // 599 but not 600.
            if (w.days[at.weekday] && w.start <= at.minute && at.minute < w.end) return true;
        } else if (w.start > w.end) {
            if (w.days[at.weekday] && at.minute >= w.start) return true;
            // After midnight the day the window began decides: Friday's 1320 to 120 holds
            // Saturday's minute 60. A window with equal start and end matches nothing.
            if (w.days[yesterday] && at.minute < w.end) return true;
        }
    }
    return false;
}

std::string_view schedule_decision(std::optional<std::string_view> schedule,
                                   Clock::SystemTime now) {
    if (!schedule) return "outside_schedule";
    const auto windows = parse_schedule(*schedule);
    const auto at = local_moment(now);
    if (!windows || !at || !in_schedule(*windows, *at)) return "outside_schedule";
    return "in_schedule";
}

}  // namespace quil::guard
