// The public view of the service's status (status.json in the public folder, mode 0644), read
// by the menu-bar app and by users without administrator rights. It holds nothing about keys,
// pins, the registry's address, refusals or process hardening.
//
// 31 keys, none required: a missing key takes its empty value. Written in the indented layout
// without a line end after the closing brace; `tasksRunning`, `taskSlots`, `heat`, `taskCap`
// and `guard` only when set, `ownerLines` only when a line is set.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/guard.hpp"
#include "records/json/record.hpp"
#include "records/status_parts.hpp"

namespace quil::records {

struct PublicStatus {
    std::string version;
    std::string state;
    std::string environment;
    std::string device_id;
    bool serving = false;
    std::optional<std::string> pause_reason;
    bool sealed_delivery = false;
    std::string accelerator;
    std::string gpu_backend;
    std::string gpu_device;
    std::vector<PublicModel> models;
    std::uint64_t tasks_completed = 0;
    std::uint64_t tasks_failed = 0;
    std::optional<std::string> last_error;
    std::optional<std::string> last_register_at;
    std::string updated_at;
    std::string phase;
    std::string activity;
    std::string hint;
    std::string stop_note;
    std::vector<BlockedModel> blocked_models;
    std::vector<std::string> recent;
    std::string local_api;
    bool local_api_auth = false;
    std::optional<std::uint64_t> max_input_tokens;
    std::optional<std::uint64_t> tasks_running;
    std::optional<std::uint64_t> task_slots;
    std::optional<std::string> heat;
    std::optional<std::uint64_t> task_cap;
    std::optional<GuardStatus> guard;
    OwnerLines owner_lines;
    friend bool operator==(const PublicStatus&, const PublicStatus&) = default;
};

const json::Record<PublicStatus>& json_record(json::Tag<PublicStatus>);

// The file's text; bytes of texts that are not UTF-8 are replaced by U+FFFD so that the file
// always reads back.
[[nodiscard]] std::string write_public_status(const PublicStatus& status);
// One whole document; only white space may follow the record.
[[nodiscard]] Result<PublicStatus> read_public_status(std::string_view text);

}  // namespace quil::records
