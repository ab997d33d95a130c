/*
 * Converts the full service status to and from its JSON text, and keeps the written file within
 * what the reader accepts. Before writing, write_status measures how deeply the refusal's detail
 * is nested and replaces a detail that is too deep with null. The text is then laid out from the
 * record table and its encoding repaired. read_status uses the same table but needs no such step.
 */
#include "records/status.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace quil::records {

using json::defaulted;
using json::field;
using json::Omit;

const json::Record<Status>& json_record(json::Tag<Status>) {
    // Keys under `field` must be present, so a text without `pid` is refused; those under
    // `defaulted`, such as `gpuCompute` or `phase`, may be missing and take their empty value.
    // `Omit::WhenUnset` leaves a key out of the written text when it holds nothing.
    // `pinnedTlsAnchors` names its codec, json::Usize, explicitly.
    static const json::Record<Status> record(
        "Status", {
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

namespace {

// Levels of nesting inside `v`: 0 for a scalar, 1 for a flat array or object.
std::size_t nesting_of(const json::Value& v) {
    std::size_t deepest = 0;
    // An explicit stack replaces recursion, so a deeply nested value uses heap memory and not the
    // call stack. The number beside each pointer counts the arrays and objects around that value.
    // The pointers stay valid because `v` is not changed during the walk.
    std::vector<std::pair<const json::Value*, std::size_t>> stack{{&v, 0}};
    while (!stack.empty()) {
        // Copies the pair, since pop_back destroys the element it came from.
        const auto [value, depth] = stack.back();
        stack.pop_back();
        if (const auto* items = value->as_array()) {
            // Counts the container itself, even when it is empty, so [] gives 1. For
            // {"a":[1,{"b":2}]} the outer object gives 1, the array 2 and the inner object 3, and
            // the scalars add nothing.
            deepest = std::max(deepest, depth + 1);
            for (const json::Value& item : *items)
                stack.emplace_back(&item, depth + 1);
        } else if (const auto* members = value->as_object()) {
            deepest = std::max(deepest, depth + 1);
            for (const json::Member& m : *members)
                stack.emplace_back(&m.value, depth + 1);
        }
    }
    return deepest;
}

// The registry's refusal detail sits one level deeper in this file than in the answer it came
// from; a detail that would pass the reader's nesting limit here is left out (written as null)
// so that the file stays readable.
constexpr std::size_t k_detail_nesting_limit = json::k_depth_limit - 3;

}  // namespace

std::string write_status(const Status& status) {
    // The test for a refusal must come first, because the second half reads through the optional.
    // A detail nested exactly to the limit is kept; one level more and it is dropped.
    if (status.refusal && nesting_of(status.refusal->detail) > k_detail_nesting_limit) {
        // `status` is const, so the change needs a copy; it is made only in this case, and the
        // usual path writes without one.
        Status copy = status;
        // Only the detail is lost: a default Value is null, and the refusal's other members are
        // still written.
        copy.refusal->detail = json::Value();
        return lossy_utf8(json::to_json_text(copy, json::Layout::Pretty));
    }
    // Repairs the encoding after the layout, so that bytes that are not UTF-8 in any text cannot
    // make the file unreadable.
    return lossy_utf8(json::to_json_text(status, json::Layout::Pretty));
}

// A detail that was dropped on writing comes back as null, so the status read can differ from the
// one written.
Result<Status> read_status(std::string_view text) {
    return json::read_json<Status>(text);
}

}  // namespace quil::records
