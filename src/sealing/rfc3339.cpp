/*
 * Converts between clock times and RFC 3339 text. Formatting splits the nanosecond count into
 * days, seconds of the day and a fraction, then turns the day number into a date. Parsing goes the
 * other way: a small cursor reads the fields in order, ranges are checked once the whole text has
 * matched, and the offset is subtracted to reach UTC. Both date conversions count years from
 * March, so the leap day comes last and needs no special case.
 */
#include "sealing/rfc3339.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace quil::sealing {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February belong to the previous March-based year. For 1970-01-01 this gives y =
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down; this
    // keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil: day 0 gives era 4, doe 135080, yoe 369 and mp 10, which is
// January 1, 1970.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters only on the final day
    // of an era: doe 146096 gives year 399, where it would otherwise give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// The month must already be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : k_days[m - 1];
}

// A cursor over the text. A failed digits or take leaves the position unchanged, so alternatives
// can be tried one after another.
class Reader {
  public:
    explicit Reader(std::string_view s) : m_s(s) {}
    // Needs exactly n digits; signs and spaces are refused. Callers ask for at most 4, far from
    // overflowing the value.
    std::optional<unsigned> digits(std::size_t n) {
        if (m_pos + n > m_s.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = m_s[m_pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        m_pos += n;
        return v;
    }
    bool take(char c) {
        if (m_pos < m_s.size() && m_s[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // Returns a null character at the end, which matches neither a digit nor a sign, so loops and
    // checks stop there.
    [[nodiscard]] char peek() const { return m_pos < m_s.size() ? m_s[m_pos] : '\0'; }
    [[nodiscard]] bool done() const { return m_pos == m_s.size(); }
    // Has no bounds check: call it only after peek has shown a real character.
    void skip() { ++m_pos; }

  private:
    std::string_view m_s;
    std::size_t m_pos = 0;
};

}  // namespace

std::string rfc3339_text(Clock::SystemTime t) {
    const auto since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = since / 1'000'000'000;
    std::int64_t nanos = since % 1'000'000'000;
    // Remainders take the sign of the count, so times before 1970 are moved to a positive
    // fraction, and below to a positive time of day. One nanosecond before the epoch becomes
    // 1969-12-31T23:59:59.999999999.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const Civil c = civil_from_days(days);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                  rest / 3600, rest / 60 % 60, rest % 60);
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 prints as .500 and
    // 1,500,000 as .001500. A zero fraction is left out.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    out += "+00:00";
    return out;
}

std::optional<Clock::SystemTime> parse_rfc3339(std::string_view text) {
    Reader r(text);
    const auto year = r.digits(4);
    if (!year || !r.take('-')) return std::nullopt;
    const auto month = r.digits(2);
    if (!month || !r.take('-')) return std::nullopt;
    const auto day = r.digits(2);
    if (!day || !(r.take('T') || r.take('t') || r.take(' '))) return std::nullopt;
    const auto hour = r.digits(2);
    if (!hour || !r.take(':')) return std::nullopt;
    const auto minute = r.digits(2);
    if (!minute || !r.take(':')) return std::nullopt;
    const auto second = r.digits(2);
    if (!second) return std::nullopt;
    std::int64_t nanos = 0;
    if (r.take('.')) {
        int count = 0;
        while (r.peek() >= '0' && r.peek() <= '9') {
            // Digits past the ninth are read but dropped, without rounding.
            if (count < 9) nanos = nanos * 10 + (r.peek() - '0');
            ++count;
            r.skip();
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".5" has one digit and becomes 500,000,000.
        for (int i = count; i < 9; ++i)
            nanos *= 10;
    }
    std::int64_t offset = 0;
    if (!(r.take('Z') || r.take('z'))) {
        const char sign = r.peek();
        if (sign != '+' && sign != '-') return std::nullopt;
        r.skip();
        const auto oh = r.digits(2);
        if (!oh || !r.take(':')) return std::nullopt;
        const auto om = r.digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // Positive offsets are ahead of UTC and are subtracted later: 12:00+02:00 is 10:00 UTC.
        offset = (sign == '+' ? 1 : -1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    }
    if (!r.done()) return std::nullopt;
    // The month is checked before days_in_month uses it, and the order of the tests guarantees
    // that.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    // A leap second counts as the last second of its minute.
    const unsigned sec = *second == 60 ? 59 : *second;
    const std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 +
                              static_cast<std::int64_t>(*hour) * 3600 + *minute * 60 + sec - offset;
    // Whole seconds with a second to spare at each end, so that adding the fraction cannot
    // overflow the nanosecond count either.
    using Limits = std::numeric_limits<Clock::SystemTime::rep>;
    constexpr std::int64_t k_per_second = Clock::SystemTime::period::den;
    // With a 64-bit nanosecond clock the limit is 9,223,372,036 seconds, so roughly the years 1677
    // to 2262 are accepted.
    if (secs >= Limits::max() / k_per_second || secs <= Limits::min() / k_per_second) {
        return std::nullopt;
    }
    return Clock::SystemTime(
        duration_cast<Clock::SystemTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace quil::sealing
