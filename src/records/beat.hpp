// The liveness beat (the file `alive` in the public folder) and its `Stuck` alarm. The beat is
// written whole in the compact layout; the watcher reads it back, every key of the beat being
// optional while the five keys of an alarm are required.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/json/record.hpp"

namespace quil::records {

// A step of the service that makes no progress, raised for the watcher.
struct Stuck {
    std::uint64_t seq = 0;
    std::string what;
    std::uint64_t quiet_s = 0;
    std::vector<std::uint32_t> pids;
    bool alarm = false;
    friend bool operator==(const Stuck&, const Stuck&) = default;
};

struct Beat {
    std::uint32_t pid = 0;
    std::string at;
    std::uint64_t beat = 0;
    std::uint64_t async_runtime_age_ms = 0;
    std::string version;
    std::uint64_t quiet_s = 0;
    std::vector<std::string> open;
    std::optional<Stuck> stuck;
    friend bool operator==(const Beat&, const Beat&) = default;
};

const json::Record<Stuck>& json_record(json::Tag<Stuck>);
const json::Record<Beat>& json_record(json::Tag<Beat>);

// An optional `Stuck` at the reader's position (null: none).
[[nodiscard]] Result<std::optional<Stuck>> read_stuck(json::Reader& reader);

// The beat's compact text, without the line end the beat file adds.
[[nodiscard]] std::string write_beat(const Beat& beat);
// One whole document; only white space may follow the record.
[[nodiscard]] Result<Beat> read_beat(std::string_view text);

}  // namespace quil::records
