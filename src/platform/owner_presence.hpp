// Whether the machine runs on its battery, and whether its owner is at it: the power supplies
// and the time since the last keyboard or mouse input.
//
// Thread-safety: implementations keep no state; calls may run at the same time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace quil::platform {

struct PowerSource {
    double battery_level = 1.0;  // a fraction; 1.0 when unknown
    bool battery_known = false;
    bool on_ac_power = true;
    bool operator==(const PowerSource&) const = default;
};

struct UserActivity {
    std::string summary;  // "user_present=<bool> idle_for=<duration or None>"
    std::optional<std::chrono::nanoseconds> idle;
    bool user_present = false;
};

class OwnerPresence {
  public:
    virtual ~OwnerPresence() = default;
    [[nodiscard]] virtual PowerSource read_power_source() const = 0;
    [[nodiscard]] virtual UserActivity read_user_idle() const = 0;
};

// logind's record of the first seat, the one with the machine's own screen and keyboard.
inline constexpr std::string_view k_seat_record = "/run/systemd/seats/seat0";

// The user of the session in front of that seat (the record's "ACTIVE_UID="); none when nobody
// is logged in there or the record cannot be read.
[[nodiscard]] std::optional<uid_t> read_seat_user(const std::string& seat_record);

// "user_present=true idle_for=Some(2.5s)" or "... idle_for=None".
[[nodiscard]] std::string user_activity_summary(bool user_present,
                                                std::optional<std::chrono::nanoseconds> idle);

// <root>/sys/class/power_supply for the power source; for idle time, the newest access time of
// the event devices in <root>/dev/input against the clock; the user is present when logind's
// seat0 (<root>/run/systemd/seats/seat0) names an active user other than root.
[[nodiscard]] std::unique_ptr<OwnerPresence> make_linux_owner_presence(
    std::string root = "/", const Clock& clock = system_clock());

}  // namespace quil::platform
