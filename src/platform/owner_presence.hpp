// Whether the machine runs on its battery, and whether its owner is at it: the power supplies
// and the time since the last keyboard or mouse input.
//
// Thread-safety: implementations keep no state; calls may run at the same time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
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

// The machine's own power source from <root>/sys/class/power_supply: its battery with a readable
// capacity gives the level; the machine is on its adapter when a mains or USB supply is online,
// or, when it lists none, when the battery is not discharging; without a battery the defaults
// stand, as for a desktop. Supplies of scope "Device" (the batteries of a wireless mouse,
// keyboard or pen) are not the machine's and count for nothing. The one reader of the power
// source: the guard, the hardware facts and registration all take theirs from here.
[[nodiscard]] PowerSource read_power_supplies(const std::string& root = "/");

// logind's record of the first seat, the one with the machine's own screen and keyboard.
inline constexpr std::string_view k_seat_record = "/run/systemd/seats/seat0";

// The user of the session in front of that seat (the record's "ACTIVE_UID="); none when nobody
// is logged in there or the record cannot be read.
[[nodiscard]] std::optional<uid_t> read_seat_user(const std::string& seat_record);

// "user_present=true idle_for=Some(2.5s)" or "... idle_for=None".
[[nodiscard]] std::string user_activity_summary(bool user_present,
                                                std::optional<std::chrono::nanoseconds> idle);

// Asks logind for one session's idle hint: the output of `loginctl show-session ID
// --property=IdleHint --property=IdleSinceHint` ("IdleHint=yes", "IdleSinceHint=" and the
// microseconds since 1970), none when it gave no answer.
using SessionIdleQuery = std::function<std::optional<std::string>(const std::string& session)>;

// The power source from read_power_supplies(root). The user is present when logind's seat0
// (<root>/run/systemd/seats/seat0) names an active user other than root. The idle time is the
// time since the newest input the machine can see:
// - a terminal's access time (<root>/dev/tty1.. and <root>/dev/pts/N), which the kernel moves
//   when input is read from it (to the nearest 8 s), as `w` reads it;
// - when seat0's active session is graphical (x11, wayland or mir in its
//   <root>/run/systemd/sessions/ID record), whose input never passes a terminal, the session's
//   idle hint from logind through `ask_logind`: not idle means input now, idle means input at
//   IdleSinceHint. Without an answer the idle time of a graphical session is unknown.
// The event devices of /dev/input are not read: the kernel does not move their access times
// when input arrives. Unknown when nothing above gives a time.
[[nodiscard]] std::unique_ptr<OwnerPresence> make_linux_owner_presence(
    std::string root = "/", const Clock& clock = system_clock(), SessionIdleQuery ask_logind = {});

}  // namespace quil::platform
