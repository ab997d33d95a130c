// Facts about the machine the node describes to the registry that SystemInfo does not give:
// kernel name and release, maker, processors, free disk space, graphics devices and local time
// zone. (The power source is OwnerPresence's.)
//
// Every reading is taken afresh on each call. Nothing here fails: a fact that cannot be read
// comes back empty (or unset), and callers apply their own fallbacks.
//
// Thread-safety: implementations are stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace quil::platform {

struct DisplayDevice {
    std::string name;
    std::string vendor;  // lower case
};

class HostInfo {
  public:
    virtual ~HostInfo() = default;
    // The kernel's name for the system ("Linux").
    [[nodiscard]] virtual std::string os_type() const = 0;
    // The kernel's release ("6.1.0-18-amd64").
    [[nodiscard]] virtual std::string kernel_release() const = 0;
    // The machine's maker as its firmware reports it; empty when unknown.
    [[nodiscard]] virtual std::string manufacturer() const = 0;
    // The brand text of each logical processor, in the system's order.
    [[nodiscard]] virtual std::vector<std::string> processors() const = 0;
    // Space available to this process on the volume that holds the path: the path resolved to
    // its canonical form (or, when that fails, its parent folder's), and among the mounted
    // volumes the one whose mount point is the longest leading path of it (see
    // volume_for_path). None when neither resolves or no volume matches.
    [[nodiscard]] virtual std::optional<std::uint64_t> free_bytes_at(
        const std::string& path) const = 0;
    [[nodiscard]] virtual std::vector<DisplayDevice> display_devices() const = 0;
    // The kernel's host name; none when it cannot be read.
    [[nodiscard]] virtual std::optional<std::string> host_name() const = 0;
    // Where /etc/localtime points, when it is a symbolic link.
    [[nodiscard]] virtual std::optional<std::string> localtime_link() const = 0;
    // The local time's offset from UTC at that instant, in seconds east.
    [[nodiscard]] virtual std::int64_t utc_offset_seconds(Clock::SystemTime at) const = 0;
};

// Which of the mount points holds `resolved_path` (absolute and canonical): the one that is its
// longest leading path, compared component by component ("/data" holds "/data/x", not
// "/database"); of two equally long ones the later in the list, as a later mount covers an
// earlier one. None when no mount point leads the path.
[[nodiscard]] std::optional<std::size_t> volume_for_path(const std::vector<std::string>& mount_points,
                                                        std::string_view resolved_path);

// This machine, read from uname, /sys/class/dmi/id, /proc/cpuinfo, statvfs, /sys/class/drm and
// /etc/localtime.
const HostInfo& system_host_info();

}  // namespace quil::platform
