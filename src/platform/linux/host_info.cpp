/*
 * Answers questions about the machine from uname, sysconf, statvfs and the text the kernel shows
 * under /proc and /sys. The one shared object has no fields, so each call reads again and a
 * failure shows up as an empty value or a fallback. Free space takes the longest path: the folder
 * is resolved to a real path, matched against the current mount list, and the mount point chosen
 * there is what statvfs measures.
 */
#include "platform/host_info.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "platform/linux/proc_text.hpp"

namespace quil::platform {
namespace {

namespace fs = std::filesystem;

// Matches the exact lower-case text with its "0x" prefix. An id not listed is passed through
// unchanged, so callers can see a raw id instead of a word.
std::string vendor_word(const std::string& pci_vendor) {
    if (pci_vendor == "0x10de") return "nvidia";
    if (pci_vendor == "0x1002" || pci_vendor == "0x1022") return "amd";
    if (pci_vendor == "0x8086") return "intel";
    if (pci_vendor == "0x1af4") return "virtio";
    if (pci_vendor == "0x15ad") return "vmware";
    if (pci_vendor == "0x1234") return "qemu";
    if (pci_vendor == "0x1a03") return "aspeed";
    return pci_vendor.empty() ? "unknown" : pci_vendor;
}

// With a null buffer realpath allocates the result, which has to go back through free. It fails
// when any component is missing, and free_bytes_at relies on that to notice a folder not made yet.
std::optional<std::string> canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// "\040" and the other octal escapes of /proc/self/mountinfo back into their bytes.
std::string unescape_mount_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash needs three octal digits after it; one too near the end, or followed by
        // anything else, is copied as it stands. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && field.size() - i >= 4) {
            const auto octal = [](char c) { return c >= '0' && c <= '7'; };
            if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
                out.push_back(static_cast<char>((field[i + 1] - '0') * 64 +
                                                (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The mount points in the order the kernel lists them (the fifth field of each mountinfo line).
std::vector<std::string> mount_points() {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = 0;
        // Four skipped spaces leave the position at the start of the fifth field. A line with
        // fewer fields ends at npos and is dropped.
        for (int field = 0; field < 4 && at != std::string::npos; ++field) {
            at = line.find(' ', at);
            if (at != std::string::npos) ++at;
        }
        if (at == std::string::npos) continue;
        const std::size_t end = line.find(' ', at);
        out.push_back(unescape_mount_field(std::string_view(line).substr(
            at, end == std::string::npos ? std::string::npos : end - at)));
    }
    return out;
}

class LinuxHostInfo final : public HostInfo {
  public:
    std::string os_type() const override {
        utsname u{};
        if (uname(&u) != 0) return "Linux";
        return u.sysname;
    }

    std::string kernel_release() const override {
        utsname u{};
        if (uname(&u) != 0) return {};
        return u.release;
    }

    std::string manufacturer() const override {
        const std::string vendor = proc::first_line_of("/sys/class/dmi/id/sys_vendor");
        return is_valid_utf8(vendor) ? vendor : std::string();
    }

    std::vector<std::string> processors() const override {
        std::ifstream in("/proc/cpuinfo");
        std::vector<std::string> list;
        std::string line;
        while (std::getline(in, line)) {
            // Each "processor" line opens an empty entry that a later "model name" fills, so a
            // processor without a model name still counts.
            if (line.rfind("processor", 0) == 0) list.emplace_back();
            if (line.rfind("model name", 0) == 0 && !list.empty()) {
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    list.back() = std::string(trim_text(line.substr(colon + 1)));
                }
            }
        }
        // With no entries parsed, the count of online processors gives that many empty names; if
        // sysconf fails too, the list stays empty.
        if (list.empty()) {
            const long n = sysconf(_SC_NPROCESSORS_ONLN);
            list.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        return list;
    }

    std::optional<std::uint64_t> free_bytes_at(const std::string& path) const override {
        std::optional<std::string> resolved = canonical(path);
        if (!resolved) {
            // A folder not made yet: its parent's volume, when the last component is a name.
            const fs::path p(path);
            // Only one missing level is forgiven: "/data/new" falls back to "/data", and a bare
            // "new" to ".". A path ending in a slash has no filename and yields nothing.
            if (!p.has_filename() || p.parent_path() == p) return std::nullopt;
            resolved = canonical(p.parent_path().empty() ? "." : p.parent_path().string());
        }
        if (!resolved) return std::nullopt;
        const std::vector<std::string> mounts = mount_points();
        const auto chosen = volume_for_path(mounts, *resolved);
        if (!chosen) return std::nullopt;
        struct statvfs s {};
        if (statvfs(mounts[*chosen].c_str(), &s) != 0) return std::nullopt;
        // f_bavail is what unprivileged users may still use, counted in f_frsize units: 1000
        // blocks of 4096 make 4096000 bytes. Widening comes before the product so it cannot
        // overflow a narrower type.
        return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    }

    std::optional<std::string> host_name() const override {
        utsname u{};
        if (uname(&u) != 0) return std::nullopt;
        return std::string(u.nodename);
    }

    std::vector<DisplayDevice> display_devices() const override {
        std::vector<DisplayDevice> list;
        std::vector<fs::path> cards;
        const fs::path drm = "/sys/class/drm";
        if (const auto names = list_folder_path(drm.native())) {
            for (const std::string& name : *names) {
                // card0, card1, ...; not the connectors (card0-HDMI-A-1).
                if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) {
                    cards.push_back(drm / name);
                }
            }
        }
        // Orders by text, so "card10" comes before "card2".
        std::sort(cards.begin(), cards.end());
        for (const auto& card : cards) {
            const std::string device = card.string() + "/device";
            const std::string vendor = proc::first_line_of(device + "/vendor");
            const std::string product = proc::first_line_of(device + "/device");
            std::string name = proc::first_line_of(device + "/label");
            if (name.empty()) name = vendor_word(vendor) + " display device " + product;
            list.push_back({name, vendor_word(vendor)});
        }
        return list;
    }

    std::optional<std::string> localtime_link() const override {
        std::error_code ec;
        // Reads one link without following it further, so the target may be relative. A plain file
        // in its place is an error and gives no value.
        const fs::path target = fs::read_symlink("/etc/localtime", ec);
        if (ec) return std::nullopt;
        return target.string();
    }

    std::int64_t utc_offset_seconds(Clock::SystemTime at) const override {
        const std::time_t t = Clock::SystemTime::clock::to_time_t(at);
        std::tm local{};
        if (localtime_r(&t, &local) == nullptr) return 0;
        // The offset in force at that moment, daylight saving included, positive east of
        // Greenwich: 3600 for one hour ahead.
        return local.tm_gmtoff;
    }
};

}  // namespace

// Picks the longest mount point that contains the path and returns its index in the caller's list.
// For "/database/x" with mounts "/" and "/data", the character after "/data" is "b", not a slash,
// so index 0 wins.
std::optional<std::size_t> volume_for_path(const std::vector<std::string>& mount_points,
                                          std::string_view resolved_path) {
    std::optional<std::size_t> best;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < mount_points.size(); ++i) {
        std::string_view mount = mount_points[i];
        while (mount.size() > 1 && mount.back() == '/') mount.remove_suffix(1);
        // The root needs its own case: its slash is already the separator, so the check for
        // another one after it would reject "/home".
        const bool leads =
            mount == "/" ? resolved_path.starts_with('/')
                         : resolved_path.starts_with(mount) &&
                               (resolved_path.size() == mount.size() ||
                                resolved_path[mount.size()] == '/');
        // On equal length the later entry wins, because a newer mount on the same point hides the
        // older one.
        if (leads && (!best || mount.size() >= best_length)) {
            best = i;
            best_length = mount.size();
        }
    }
    return best;
}

const HostInfo& system_host_info() {
    static const LinuxHostInfo* info = new LinuxHostInfo;
    return *info;
}

}  // namespace quil::platform
