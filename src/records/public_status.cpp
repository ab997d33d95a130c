/*
 * Converts the public status to and from its JSON text through a single table of keys. Writing
 * lays the record out first and then repairs the text's encoding; reading takes the text as it
 * stands. Since each key has a default, the reader also accepts a file that lacks some of them.
 */
#include "records/public_status.hpp"

#include "base/text.hpp"

namespace quil::records {

using json::defaulted;
using json::Omit;

const json::Record<PublicStatus>& json_record(json::Tag<PublicStatus>) {
    using S = PublicStatus;
    // Each entry is `defaulted`, so the text {} reads as a status with `serving` false, zero
    // counts and empty texts. `Omit::WhenUnset` concerns writing: those keys disappear when they
    // hold nothing, while the others, such as `pauseReason`, are written even when unset.
    // `ownerLines` is not an optional, so it counts as unset when none of its lines is set.
    static const json::Record<PublicStatus> record(
        "PublicStatus", {
                            defaulted<&S::version>("version"),
                            defaulted<&S::state>("state"),
                            defaulted<&S::environment>("environment"),
                            defaulted<&S::device_id>("deviceId"),
                            defaulted<&S::serving>("serving"),
                            defaulted<&S::pause_reason>("pauseReason"),
                            defaulted<&S::sealed_delivery>("sealedDelivery"),
                            defaulted<&S::accelerator>("accelerator"),
                            defaulted<&S::gpu_backend>("gpuBackend"),
                            defaulted<&S::gpu_device>("gpuDevice"),
                            defaulted<&S::models>("models"),
                            defaulted<&S::tasks_completed>("tasksCompleted"),
                            defaulted<&S::tasks_failed>("tasksFailed"),
                            defaulted<&S::last_error>("lastError"),
                            defaulted<&S::last_register_at>("lastRegisterAt"),
                            defaulted<&S::updated_at>("updatedAt"),
                            defaulted<&S::phase>("phase"),
                            defaulted<&S::activity>("activity"),
                            defaulted<&S::hint>("hint"),
                            defaulted<&S::stop_note>("stopNote"),
                            defaulted<&S::blocked_models>("blockedModels"),
                            defaulted<&S::recent>("recent"),
                            defaulted<&S::local_api>("localApi"),
                            defaulted<&S::local_api_auth>("localApiAuth"),
                            defaulted<&S::max_input_tokens>("maxInputTokens"),
                            defaulted<&S::tasks_running>("tasksRunning", Omit::WhenUnset),
                            defaulted<&S::task_slots>("taskSlots", Omit::WhenUnset),
                            defaulted<&S::heat>("heat", Omit::WhenUnset),
                            defaulted<&S::task_cap>("taskCap", Omit::WhenUnset),
                            defaulted<&S::guard>("guard", Omit::WhenUnset),
                            defaulted<&S::owner_lines>("ownerLines", Omit::WhenUnset),
                        });
    return record;
}

std::string write_public_status(const PublicStatus& status) {
    // The repair can run over the finished text because JSON's own punctuation is ASCII and stays
    // as it is; only bytes inside texts change. A lone byte 0xFF in `hint`, for example, becomes
    // U+FFFD, which takes three bytes.
    return lossy_utf8(json::to_json_text(status, json::Layout::Pretty));
}

// A status whose texts were repaired on writing reads back with U+FFFD in them, so it does not
// compare equal to the one that was written.
Result<PublicStatus> read_public_status(std::string_view text) {
    return json::read_json<PublicStatus>(text);
}

}  // namespace quil::records
