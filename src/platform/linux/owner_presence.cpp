// Power supplies, terminal access times and logind's seat and session records.
#include "platform/owner_presence.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/file_io.hpp"
#include "base/folder_walk.hpp"
#include "platform/linux/proc_text.hpp"

namespace quil::platform {
namespace {

namespace fs = std::filesystem;

// "key=value" lines as logind's files and loginctl write them.
std::optional<std::string_view> value_of(std::string_view text, std::string_view key) {
    // Each pass cuts one line off the front of the text. A last line without a line end is still
    // read: find gives npos, substr takes the rest, and the emptied text ends the loop. With
    // duplicate keys the first line wins.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // The '=' must follow the key directly, so a search for "ACTIVE" passes over
        // "ACTIVE_UID=1000". The strict size check keeps line[key.size()] in range, and "ACTIVE="
        // still yields an empty value rather than none.
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

// Takes an optional so that a result of value_of can be passed straight in. A missing key, an
// empty value, a number too large for T and trailing characters ("1000x") all come out as none.
template <class T>
std::optional<T> whole_number(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    T v{};
    const auto [p, err] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (err != std::errc() || p != text->data() + text->size()) return std::nullopt;
    return v;
}

// logind writes "ACTIVE_UID=<uid>" for the session in front of the seat.
std::optional<uid_t> seat_user_of(std::string_view seat_record) {
    return whole_number<uid_t>(value_of(seat_record, "ACTIVE_UID"));
}

// logind's session names ("2", "c1"): nothing that could leave its folder or read as an option.
bool plain_session_name(std::string_view name) {
    // The name becomes part of a file path in graphical() and an argument of the logind query, so
    // '/', '.' and '-' are all refused. The cast matters because isalnum is undefined for negative
    // char values.
    return !name.empty() && name.size() <= 64 &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
           });
}

Clock::SystemTime access_time(const struct stat& st) {
    return Clock::SystemTime(std::chrono::duration_cast<Clock::SystemTime::duration>(
        std::chrono::seconds(st.st_atim.tv_sec) + std::chrono::nanoseconds(st.st_atim.tv_nsec)));
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads everything below m_root, so the same code works on a folder tree laid out like the real
// one. The clock is held by reference and must outlive this object.
class LinuxOwnerPresence final : public OwnerPresence {
  public:
    LinuxOwnerPresence(std::string root, const Clock& clock, SessionIdleQuery ask_logind)
        : m_root(std::move(root)), m_clock(clock), m_ask_logind(std::move(ask_logind)) {
        // The paths appended later start with '/', so a root of "/" shrinks to an empty string and
        // "/dev" results instead of "//dev".
        while (!m_root.empty() && m_root.back() == '/')
            m_root.pop_back();
    }

    PowerSource read_power_source() const override { return read_power_supplies(m_root); }

    UserActivity read_user_idle() const override {
        UserActivity out;
        const std::optional<std::string> seat = read_text(m_root + std::string(k_seat_record));
        const std::optional<uid_t> seat_user = seat ? seat_user_of(*seat) : std::nullopt;
        // No seat record, no readable ACTIVE_UID and a seat held by root all count as nobody
        // present.
        out.user_present = seat_user && *seat_user != 0;

        std::optional<Clock::SystemTime> newest = newest_terminal_input();
        const auto now = m_clock.system_now();
        // The session name is a view into *seat, which has to stay alive through this block. For a
        // session that is not graphical the terminal times stand as they are.
        if (const auto session = seat ? value_of(*seat, "ACTIVE") : std::nullopt;
            session && plain_session_name(*session) && graphical(std::string(*session))) {
            const auto since = graphical_input(std::string(*session), now);
            // The two optional layers mean different things. An empty outer one discards the
            // terminal times, an empty inner one leaves them alone, and a time replaces them only
            // when it is later.
            if (!since) {
                // Its input never reaches a terminal: without logind nothing tells when it had
                // some, and old terminal times would make someone at it look away.
                newest.reset();
            } else if (*since && (!newest || **since > *newest)) {
                newest = **since;
            }
        }
        if (newest) {
            // An input time at or after now gives zero, never a negative idle time. That is also
            // the path for a graphical session in use, where graphical_input returns now itself.
            // Without any time, idle is left unset.
            out.idle = now > *newest
                           ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - *newest)
                           : std::chrono::nanoseconds(0);
        }
        out.summary = user_activity_summary(out.user_present, out.idle);
        return out;
    }

  private:
    static std::optional<std::string> read_text(const std::string& path) {
        auto text = read_file_bytes(path, 65536);
        if (!text) return std::nullopt;
        return std::move(*text);
    }

    // Virtual consoles (tty1, tty2, ...) and pseudo-terminals (pts/0, ...): whatever is typed
    // at a console, over ssh or into a terminal window is read from one of them.
    std::optional<Clock::SystemTime> newest_terminal_input() const {
        // The latest access time over all terminals wins. One that vanishes between the listing
        // and the stat call is skipped, and none is returned if no terminal could be read.
        std::optional<Clock::SystemTime> newest;
        const auto consider = [&](const fs::path& path) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return;
            const auto t = access_time(st);
            if (!newest || t > *newest) newest = t;
        };
        const fs::path dev = m_root + "/dev";
        if (const auto names = list_folder_path(dev.native())) {
            for (const std::string& name : *names) {
                // Accepts "tty1" and "tty12", but not "tty" (nothing after the prefix), "tty0" (an
                // alias for the console in front) or "ttyS0" (a serial port). The size check comes
                // first because name[3] is read after it.
                if (name.size() > 3 && name.rfind("tty", 0) == 0 && name[3] != '0' &&
                    all_digits(std::string_view(name).substr(3))) {
                    consider(dev / name);
                }
            }
        }
        const fs::path pts = dev / "pts";
        if (const auto names = list_folder_path(pts.native())) {
            for (const std::string& name : *names) {
                // Leaves out "ptmx", which is the multiplexer and not a terminal.
                if (all_digits(name)) consider(pts / name);
            }
        }
        return newest;
    }

    // A session record that cannot be read counts as not graphical, so read_user_idle then relies
    // on terminal times alone.
    bool graphical(const std::string& session) const {
        const auto record = read_text(m_root + "/run/systemd/sessions/" + session);
        if (!record) return false;
        const auto type = value_of(*record, "TYPE");
        return type && (*type == "x11" || *type == "wayland" || *type == "mir");
    }

    // When the graphical session last had input, as logind has it: none when logind gave no
    // usable answer; an empty time when the session is idle since a time it does not give.
    std::optional<std::optional<Clock::SystemTime>> graphical_input(const std::string& session,
                                                                    Clock::SystemTime now) const {
        if (!m_ask_logind) return std::nullopt;
        const std::optional<std::string> answer = m_ask_logind(session);
        if (!answer) return std::nullopt;
        // The hint is itself optional: a missing one equals neither "no" nor "yes" and falls
        // through to the second test, which returns none.
        const auto hint = value_of(*answer, "IdleHint");
        if (hint == "no") return std::optional<Clock::SystemTime>(now);
        if (hint != "yes") return std::nullopt;
        // logind gives this in microseconds since 1970, so 1700000000000000 stands for second
        // 1700000000.
        const auto since = whole_number<std::uint64_t>(value_of(*answer, "IdleSinceHint"));
        // The type is spelled out so that the outer optional is filled and only the inner one is
        // empty. A plain nullopt would tell the caller that logind gave no answer.
        if (!since || *since == 0) return std::optional<Clock::SystemTime>();
        return std::optional<Clock::SystemTime>(
            Clock::SystemTime(std::chrono::duration_cast<Clock::SystemTime::duration>(
                std::chrono::microseconds(*since))));
    }

    std::string m_root;
    const Clock& m_clock;
    SessionIdleQuery m_ask_logind;
};

}  // namespace

PowerSource read_power_supplies(const std::string& root) {
    std::string base = root;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    PowerSource out;
    std::optional<double> level;
    std::string battery_status;
    bool any_adapter = false;
    bool adapter_online = false;
    std::vector<fs::path> supplies;
    const fs::path folder = base + "/sys/class/power_supply";
    if (const auto names = list_folder_path(folder.native())) {
        for (const std::string& name : *names)
            supplies.push_back(folder / name);
    }
    // Folder listings come in no fixed order. Sorting makes the choice of battery below
    // repeatable, with BAT0 ahead of BAT1.
    std::sort(supplies.begin(), supplies.end());
    for (const auto& dir : supplies) {
        // The kernel lists the batteries of wireless input devices beside the machine's own.
        if (proc::first_line_of((dir / "scope").string()) == "Device") continue;
        const std::string type = proc::first_line_of((dir / "type").string());
        if (type == "Battery") {
            // Only the first battery with a readable capacity counts. One that fails to parse
            // leaves level empty, so the next may take its place.
            if (level) continue;
            const std::string capacity = proc::first_line_of((dir / "capacity").string());
            double v = 0;
            const auto [p, err] =
                std::from_chars(capacity.data(), capacity.data() + capacity.size(), v);
            if (capacity.empty() || err != std::errc() || p != capacity.data() + capacity.size()) {
                continue;
            }
            // The kernel reports percent: "87" becomes 0.87. The status is read from the same
            // battery, so the two values belong together.
            level = v / 100.0;
            battery_status = proc::first_line_of((dir / "status").string());
        } else if (type == "Mains" || type == "USB" || type == "USB_C") {
            // Seeing an adapter and seeing it online are recorded apart, because the final choice
            // differs between an unplugged adapter and a machine that lists none.
            any_adapter = true;
            if (proc::first_line_of((dir / "online").string()) == "1") adapter_online = true;
        }
    }
    // Without a usable battery the result keeps its initial values, whatever the adapters said.
    if (!level) return out;
    out.battery_level = *level;
    out.battery_known = true;
    // A listed adapter decides alone: all offline means battery power, even if the status says
    // "Charging". With none listed, every status but "Discharging" counts as mains power,
    // including an empty one.
    out.on_ac_power = any_adapter ? adapter_online : battery_status != "Discharging";
    return out;
}

// An idle time of 1500000000 ns reads "idle_for=Some(1.5s)", and a missing one "idle_for=None".
std::string user_activity_summary(bool user_present, std::optional<std::chrono::nanoseconds> idle) {
    std::string idle_text = "None";
    if (idle) {
        idle_text = fmt::format("Some({}s)", static_cast<double>(idle->count()) / 1e9);
    }
    return fmt::format("user_present={} idle_for={}", user_present ? "true" : "false", idle_text);
}

std::optional<uid_t> read_seat_user(const std::string& seat_record) {
    auto text = read_file_bytes(seat_record, 65536);
    if (!text) return std::nullopt;
    return seat_user_of(*text);
}

std::unique_ptr<OwnerPresence> make_linux_owner_presence(std::string root, const Clock& clock,
                                                         SessionIdleQuery ask_logind) {
    return std::make_unique<LinuxOwnerPresence>(std::move(root), clock, std::move(ask_logind));
}

}  // namespace quil::platform
