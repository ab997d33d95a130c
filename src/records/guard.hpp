// The heat and load guard's report as both status files carry it: `GuardStatus` with its pause,
// readings and lines, and the owner's lines (`OwnerLines`, the settings' six fractions), which
// also stand alone in both files.
//
// All five records are lenient: no key is required, a missing key takes the member's default.
// Unset optional members are left out when written; `readings` and `owner` are written as {}
// when nothing is set.
//
// A line of `GuardLines` that is not a finite number is written as null (JSON has no other
// form for it) and null reads back as not-a-number, so a status file holding such a line stays
// readable.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "records/json/record.hpp"

namespace quil::records {

// The pause that the guard holds.
struct GuardPause {
    std::string reason;
    std::optional<double> value;
    std::optional<double> line;
    bool settling = false;
    std::vector<std::string> causes;
    friend bool operator==(const GuardPause&, const GuardPause&) = default;
};

// The guard's latest readings; each is unset when it could not be measured.
struct GuardReadings {
    std::optional<double> cpu_total;
    std::optional<double> cpu_own;
    std::optional<double> cpu_others;
    std::optional<double> gpu_others;
    std::optional<double> fan;
    std::optional<double> mem_free;
    std::optional<bool> mem_pressure;
    std::optional<bool> mem_warning;
    std::optional<double> gpu_busy;
    friend bool operator==(const GuardReadings&, const GuardReadings&) = default;
};

// The lines the guard applies.
struct GuardLines {
    double cpu_others = 0.0;
    double cpu_total = 0.0;
    double gpu_others = 0.0;
    double fan = 0.0;
    double memory_free = 0.0;
    double settle_fraction = 0.0;
    double gpu_busy = 0.0;
    double gpu_busy_window_s = 0.0;
    friend bool operator==(const GuardLines&, const GuardLines&) = default;
};

struct GuardStatus {
    std::string state;  // "serving", "settling" or "paused"
    std::string heat;   // "normal", "warm" or "hot"
    std::optional<GuardPause> pause;
    std::optional<std::string> reason;
    std::optional<double> value;
    std::optional<double> line;
    std::optional<std::uint64_t> settle_s;
    std::optional<std::uint64_t> calm_s;
    bool one_slot = false;
    GuardReadings readings;
    GuardLines lines;
    OwnerLines owner;
    std::string signals;
    friend bool operator==(const GuardStatus&, const GuardStatus&) = default;
};

const json::Record<GuardPause>& json_record(json::Tag<GuardPause>);
const json::Record<GuardReadings>& json_record(json::Tag<GuardReadings>);
const json::Record<GuardLines>& json_record(json::Tag<GuardLines>);
const json::Record<GuardStatus>& json_record(json::Tag<GuardStatus>);

// Whether at least one of the six lines is set.
[[nodiscard]] bool any_owner_line(const OwnerLines& lines);

// The set lines in one compact object, {} when none is set.
[[nodiscard]] std::string write_owner_lines(const OwnerLines& lines);

}  // namespace quil::records

namespace quil::json {
// `OwnerLines` as a record of six optional floats written only when set; "unset" for a
// containing record's Omit::WhenUnset means that no line is set.
template <>
struct Codec<OwnerLines> {
    static bool read(Reader& r, OwnerLines& out);
    static void write(Writer& w, const OwnerLines& lines);
    static bool is_unset(const OwnerLines& lines) { return !records::any_owner_line(lines); }
};
}  // namespace quil::json
