// Power supplies, input-device access times and logind's seat record.
#include "platform/owner_presence.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/file_io.hpp"

namespace quil::platform {
namespace {

namespace fs = std::filesystem;

std::string first_line(const std::string& path) {
    auto text = read_file_bytes(path, 4096);
    if (!text) return {};
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

class LinuxOwnerPresence final : public OwnerPresence {
  public:
    LinuxOwnerPresence(std::string root, const Clock& clock)
        : m_root(std::move(root)), m_clock(clock) {
        while (!m_root.empty() && m_root.back() == '/')
            m_root.pop_back();
    }

    // A battery with a readable capacity gives the level; the machine is on its adapter when a
    // mains or USB supply is online, or, when the machine lists none, when the battery is not
    // discharging. Without a battery the defaults stand, as for a desktop.
    PowerSource read_power_source() const override {
        PowerSource out;
        std::optional<double> level;
        std::string battery_status;
        bool any_adapter = false;
        bool adapter_online = false;
        std::vector<fs::path> supplies;
        std::error_code ec;
        for (fs::directory_iterator it(m_root + "/sys/class/power_supply", ec), end;
             !ec && it != end; it.increment(ec)) {
            supplies.push_back(it->path());
        }
        std::sort(supplies.begin(), supplies.end());
        for (const auto& dir : supplies) {
            const std::string type = first_line((dir / "type").string());
            if (type == "Battery") {
                if (level) continue;
                const std::string capacity = first_line((dir / "capacity").string());
                double v = 0;
                const auto [p, err] =
                    std::from_chars(capacity.data(), capacity.data() + capacity.size(), v);
                if (capacity.empty() || err != std::errc() ||
                    p != capacity.data() + capacity.size()) {
                    continue;
                }
                level = v / 100.0;
                battery_status = first_line((dir / "status").string());
            } else if (type == "Mains" || type == "USB" || type == "USB_C") {
                any_adapter = true;
                if (first_line((dir / "online").string()) == "1") adapter_online = true;
            }
        }
        if (!level) return out;
        out.battery_level = *level;
        out.battery_known = true;
        out.on_ac_power = any_adapter ? adapter_online : battery_status != "Discharging";
        return out;
    }

    UserActivity read_user_idle() const override {
        UserActivity out;
        out.user_present = seat_user_present();
        std::optional<Clock::SystemTime> newest;
        std::error_code ec;
        for (fs::directory_iterator it(m_root + "/dev/input", ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().filename().string().rfind("event", 0) != 0) continue;
            struct stat st {};
            if (::stat(it->path().c_str(), &st) != 0) continue;
            const auto t =
                Clock::SystemTime(std::chrono::duration_cast<Clock::SystemTime::duration>(
                    std::chrono::seconds(st.st_atim.tv_sec) +
                    std::chrono::nanoseconds(st.st_atim.tv_nsec)));
            if (!newest || t > *newest) newest = t;
        }
        if (newest) {
            const auto now = m_clock.system_now();
            out.idle = now > *newest
                           ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - *newest)
                           : std::chrono::nanoseconds(0);
        }
        out.summary = user_activity_summary(out.user_present, out.idle);
        return out;
    }

  private:
    bool seat_user_present() const {
        const auto uid = read_seat_user(m_root + std::string(k_seat_record));
        return uid && *uid != 0;
    }

    std::string m_root;
    const Clock& m_clock;
};

}  // namespace

std::string user_activity_summary(bool user_present, std::optional<std::chrono::nanoseconds> idle) {
    std::string idle_text = "None";
    if (idle) {
        idle_text = fmt::format("Some({}s)", static_cast<double>(idle->count()) / 1e9);
    }
    return fmt::format("user_present={} idle_for={}", user_present ? "true" : "false", idle_text);
}

std::optional<uid_t> read_seat_user(const std::string& seat_record) {
    // logind writes "ACTIVE_UID=<uid>" for the session in front of the seat.
    auto text = read_file_bytes(seat_record, 65536);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        constexpr std::string_view key = "ACTIVE_UID=";
        if (line.rfind(key, 0) != 0) continue;
        const std::string_view value = line.substr(key.size());
        uid_t uid = 0;
        const auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), uid);
        if (err != std::errc() || p != value.data() + value.size() || value.empty()) {
            return std::nullopt;
        }
        return uid;
    }
    return std::nullopt;
}

std::unique_ptr<OwnerPresence> make_linux_owner_presence(std::string root, const Clock& clock) {
    return std::make_unique<LinuxOwnerPresence>(std::move(root), clock);
}

}  // namespace quil::platform
