// The full status record of the running service (status.json in the state folder, mode 0600):
// 46 keys in a fixed order. The status writer writes it; the `status` command reads it back.
//
// Written in the indented layout without a line end after the closing brace. Keys 1 to 30 are
// always written (unset optional texts as null); `refusal`, `tasksRunning`, `taskSlots`, `heat`,
// `taskCap` and `guard` only when set; `ownerLines` only when a line is set.
//
// Read: 22 keys are required; `gpuCompute`, the texts after `updatedAt`, `localApiAuth`, the two
// lists after `updatedAt` and `ownerLines` take defaults; the optional keys read absent and null
// alike as unset. The array form needs the first 30 values (`gpuCompute` may be missing only at
// the end).
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/accelerator.hpp"
#include "records/guard.hpp"
#include "records/json/record.hpp"
#include "records/status_parts.hpp"

namespace quil::records {

struct Status {
    std::string version;
    std::uint32_t pid = 0;
    std::string state;
    std::string device_id;
    std::string environment;
    std::string registry;
    std::string runtime_variant;
    std::string accelerator;
    std::optional<std::string> accelerator_device;
    std::string key_storage;
    std::string key_id;
    GpuCompute gpu_compute = new_none_entry();
    bool sealed_delivery = false;
    bool session_in_header = false;
    std::uint64_t pinned_tls_anchors = 0;
    std::uint64_t pin_violations = 0;
    std::string resource_policy;
    bool serving = false;
    std::optional<std::string> pause_reason;
    std::vector<ModelStatus> models;
    std::uint64_t tasks_completed = 0;
    std::uint64_t tasks_failed = 0;
    std::uint64_t tasks_sealed = 0;
    std::uint64_t sealed_open_failures = 0;
    // The process-hardening outcome: what was applied, what could not be, and what was seen of
    // tampering; unset where the platform has no such hardening.
    std::optional<std::vector<std::string>> hardening_applied;
    std::optional<std::vector<std::string>> hardening_missing;
    std::optional<std::string> tamper;
    std::optional<std::string> last_error;
    std::optional<std::string> last_register_at;
    std::string updated_at;
    std::optional<Refusal> refusal;
    std::string phase;  // the text shown to the user, not the ledger's step word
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
    friend bool operator==(const Status&, const Status&) = default;
};

const json::Record<Status>& json_record(json::Tag<Status>);

// The file's text. Bytes of texts that are not UTF-8 are replaced by U+FFFD so that the file
// always reads back.
[[nodiscard]] std::string write_status(const Status& status);
// One whole document; only white space may follow the record.
[[nodiscard]] Result<Status> read_status(std::string_view text);

}  // namespace quil::records
