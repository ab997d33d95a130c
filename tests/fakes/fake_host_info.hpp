// Machine facts the test writes.
#pragma once

#include "platform/host_info.hpp"

namespace quil::testing {

// Returns machine facts from public fields, with a Linux system and a host name filled in and the
// rest empty or zero until the test sets them.
class FakeHostInfo final : public platform::HostInfo {
  public:
    std::string type = "Linux";
    std::string release = "6.1.0-test";
    std::string maker;
    std::vector<std::string> cpus;
    std::optional<std::uint64_t> free_bytes;
    std::vector<platform::DisplayDevice> displays;
    std::optional<std::string> localtime;
    std::optional<std::string> hostname = "node-test";
    std::int64_t offset_seconds = 0;

    std::string os_type() const override { return type; }
    std::string kernel_release() const override { return release; }
    std::string manufacturer() const override { return maker; }
    std::vector<std::string> processors() const override { return cpus; }
    // The path is ignored: every folder reports the same free space, or none while the field is
    // empty.
    std::optional<std::uint64_t> free_bytes_at(const std::string&) const override {
        return free_bytes;
    }
    std::vector<platform::DisplayDevice> display_devices() const override { return displays; }
    std::optional<std::string> host_name() const override { return hostname; }
    std::optional<std::string> localtime_link() const override { return localtime; }
    // The moment asked about is ignored, so the offset is the same all year and no daylight saving
    // change can be shown.
    std::int64_t utc_offset_seconds(Clock::SystemTime) const override { return offset_seconds; }
};

}  // namespace quil::testing
