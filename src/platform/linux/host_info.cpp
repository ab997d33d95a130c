#include "platform/host_info.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/text.hpp"

namespace quil::platform {
namespace {

namespace fs = std::filesystem;

std::string read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string first_line(const std::string& path) {
    std::string text = read_small_file(path);
    const auto nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    return std::string(trim_text(text));
}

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
        const std::string vendor = first_line("/sys/class/dmi/id/sys_vendor");
        return is_valid_utf8(vendor) ? vendor : std::string();
    }

    std::vector<std::string> processors() const override {
        std::ifstream in("/proc/cpuinfo");
        std::vector<std::string> list;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("processor", 0) == 0) list.emplace_back();
            if (line.rfind("model name", 0) == 0 && !list.empty()) {
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    list.back() = std::string(trim_text(line.substr(colon + 1)));
                }
            }
        }
        if (list.empty()) {
            const long n = sysconf(_SC_NPROCESSORS_ONLN);
            list.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        return list;
    }

    std::optional<std::uint64_t> free_bytes_at(const std::string& path) const override {
        std::error_code ec;
        fs::path p = fs::weakly_canonical(path, ec);
        if (ec) p = path;
        for (int i = 0; i < 2; ++i) {
            struct statvfs s {};
            if (statvfs(p.c_str(), &s) == 0) {
                return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
            }
            if (!p.has_parent_path() || p.parent_path() == p) break;
            p = p.parent_path();
        }
        return std::nullopt;
    }

    PowerReading power_source() const override {
        PowerReading reading;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/sys/class/power_supply", ec)) {
            const std::string dir = entry.path().string();
            if (first_line(dir + "/type") != "Battery") continue;
            const std::string capacity = first_line(dir + "/capacity");
            if (capacity.empty()) continue;
            try {
                reading.charge_percent = std::stod(capacity);
            } catch (...) {
                continue;
            }
            reading.charging = first_line(dir + "/status") != "Discharging";
            break;
        }
        return reading;
    }

    std::vector<DisplayDevice> display_devices() const override {
        std::vector<DisplayDevice> list;
        std::error_code ec;
        std::vector<fs::path> cards;
        for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
            const std::string name = entry.path().filename().string();
            // card0, card1, ...; not the connectors (card0-HDMI-A-1).
            if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) {
                cards.push_back(entry.path());
            }
        }
        std::sort(cards.begin(), cards.end());
        for (const auto& card : cards) {
            const std::string device = card.string() + "/device";
            const std::string vendor = first_line(device + "/vendor");
            const std::string product = first_line(device + "/device");
            std::string name = first_line(device + "/label");
            if (name.empty()) name = vendor_word(vendor) + " display device " + product;
            list.push_back({name, vendor_word(vendor)});
        }
        return list;
    }

    std::optional<std::string> localtime_link() const override {
        std::error_code ec;
        const fs::path target = fs::read_symlink("/etc/localtime", ec);
        if (ec) return std::nullopt;
        return target.string();
    }

    std::int64_t utc_offset_seconds(Clock::SystemTime at) const override {
        const std::time_t t = Clock::SystemTime::clock::to_time_t(at);
        std::tm local{};
        if (localtime_r(&t, &local) == nullptr) return 0;
        return local.tm_gmtoff;
    }
};

}  // namespace

const HostInfo& system_host_info() {
    static const LinuxHostInfo* info = new LinuxHostInfo;
    return *info;
}

}  // namespace quil::platform
