#include "records/status.hpp"

#include "records/text_repair.hpp"

namespace quil::records {

using json::defaulted;
using json::field;
using json::Omit;

const json::Record<Status>& json_record(json::Tag<Status>) {
    static const json::Record<Status> record(
        "Status",
        {
            field<&Status::version>("version"),
            field<&Status::pid>("pid"),
            field<&Status::state>("state"),
            field<&Status::device_id>("deviceId"),
            field<&Status::environment>("environment"),
            field<&Status::registry>("registry"),
            field<&Status::runtime_variant>("runtimeVariant"),
            field<&Status::accelerator>("accelerator"),
            field<&Status::accelerator_device>("acceleratorDevice"),
            field<&Status::key_storage>("keyStorage"),
            field<&Status::key_id>("keyId"),
            defaulted<&Status::gpu_compute>("gpuCompute"),
            field<&Status::sealed_delivery>("sealedDelivery"),
            field<&Status::session_in_header>("sessionInHeader"),
            field<&Status::pinned_tls_anchors, json::Usize>("pinnedTlsAnchors"),
            field<&Status::pin_violations>("pinViolations"),
            field<&Status::resource_policy>("resourcePolicy"),
            field<&Status::serving>("serving"),
            field<&Status::pause_reason>("pauseReason"),
            field<&Status::models>("models"),
            field<&Status::tasks_completed>("tasksCompleted"),
            field<&Status::tasks_failed>("tasksFailed"),
            field<&Status::tasks_sealed>("tasksSealed"),
            field<&Status::sealed_open_failures>("sealedOpenFailures"),
            field<&Status::hardening_applied>("hardeningApplied"),
            field<&Status::hardening_missing>("hardeningMissing"),
            field<&Status::tamper>("tamper"),
            field<&Status::last_error>("lastError"),
            field<&Status::last_register_at>("lastRegisterAt"),
            field<&Status::updated_at>("updatedAt"),
            defaulted<&Status::refusal>("refusal", Omit::WhenUnset),
            defaulted<&Status::phase>("phase"),
            defaulted<&Status::activity>("activity"),
            defaulted<&Status::hint>("hint"),
            defaulted<&Status::stop_note>("stopNote"),
            defaulted<&Status::blocked_models>("blockedModels"),
            defaulted<&Status::recent>("recent"),
            defaulted<&Status::local_api>("localApi"),
            defaulted<&Status::local_api_auth>("localApiAuth"),
            defaulted<&Status::max_input_tokens>("maxInputTokens"),
            defaulted<&Status::tasks_running>("tasksRunning", Omit::WhenUnset),
            defaulted<&Status::task_slots>("taskSlots", Omit::WhenUnset),
            defaulted<&Status::heat>("heat", Omit::WhenUnset),
            defaulted<&Status::task_cap>("taskCap", Omit::WhenUnset),
            defaulted<&Status::guard>("guard", Omit::WhenUnset),
            defaulted<&Status::owner_lines>("ownerLines", Omit::WhenUnset),
        });
    return record;
}

std::string write_status(const Status& status) {
    return repair_utf8(json::to_json_text(status, json::Layout::Pretty));
}

Result<Status> read_status(std::string_view text) { return json::read_json<Status>(text); }

}  // namespace quil::records
