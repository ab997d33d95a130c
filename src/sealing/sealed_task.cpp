#include "sealing/sealed_task.hpp"

#include "records/json/json.hpp"

namespace quil::sealing {
namespace {

// The "requestId" text of the first element of the batch's "requests", or the empty text.
std::string first_request_id(const json::Value& batch) {
    const json::Value* requests = batch.get("requests");
    if (requests == nullptr) return {};
    const auto* items = requests->as_array();
    if (items == nullptr || items->empty()) return {};
    const json::Value* id = items->front().get("requestId");
    if (id == nullptr || id->as_string() == nullptr) return {};
    return *id->as_string();
}

// Parses the opened bytes into a value without leaving a clear copy behind in a failed read.
std::optional<json::Value> parse_batch(std::string_view text) {
    json::Reader reader(text);
    json::Value value;
    if (!reader.read_value(value) || !reader.finish()) {
        wipe_key(value);
        return std::nullopt;
    }
    return value;
}

}  // namespace

OpenedTask::~OpenedTask() {
    wipe_key(batch);
}

void wipe_key(json::Value& value) {
    // An explicit stack: a value can be nested as deep as its reader allows.
    std::vector<json::Value*> pending{&value};
    while (!pending.empty()) {
        json::Value* v = pending.back();
        pending.pop_back();
        if (std::string* s = v->as_string()) {
            platform::secure_zero(s->data(), s->capacity());
            s->clear();
        } else if (auto* items = v->as_array()) {
            for (auto& item : *items)
                pending.push_back(&item);
        } else if (auto* members = v->as_object()) {
            for (auto& member : *members)
                pending.push_back(&member.value);
        }
    }
}

tl::expected<OpenedTask, ReplyBatch> open_sealed_task(const SealKey& key,
                                                      const SealedTaskFrame& frame,
                                                      const TaskContext& context,
                                                      TaskCounters& counters, EventLog& log) {
    auto refuse = [&](OpenFailure why) {
        return tl::unexpected(reply_sealed_open_failed(context, frame.request_id, counters,
                                                       open_failure_text(why), log));
    };
    std::optional<std::string_view> key_id;
    if (frame.key_id) key_id = *frame.key_id;
    const auto info = task_info(context.device_id, context.session_key.bytes());
    auto payload = open_sealed_payload(
        key.key, key.key_id, {frame.v, frame.enc, frame.ct, key_id, frame.request_id}, info);
    if (!payload) return refuse(payload.error());

    auto batch = parse_batch(payload->text());
    payload->plaintext.release();
    if (!batch) return refuse(OpenFailure::NotJson);
    if (first_request_id(*batch) != frame.request_id) {
        wipe_key(*batch);
        return refuse(OpenFailure::RequestIdMismatch);
    }
    OpenedTask task;
    task.request_id = frame.request_id;
    task.response_key = std::move(payload->response_key);
    task.batch = std::move(*batch);
    return task;
}

tl::expected<SealedResult, ReplyBatch> seal_response(ReplyBatch& batch,
                                                     const std::string& request_id,
                                                     const ResponseKey& response_key,
                                                     const TaskContext& context) {
    // Sized before writing: a buffer that grew would leave its earlier copy on the heap.
    std::string json_text;
    json_text.reserve(reply_batch_length_bound(batch));
    write_reply_batch(batch, json_text);
    for (auto& result : batch.requests)
        wipe_key(result.response);

    auto sealed = seal_payload(json_text, request_id, response_key);
    // seal_payload has wiped the text; a failure before it did leaves it to be wiped here.
    platform::secure_zero(json_text.data(), json_text.capacity());
    if (!sealed) return tl::unexpected(error_reply(context, request_id, "adapter_error"));
    SealedResult out;
    out.type = "sealed_result";
    out.v = 1;
    out.request_id = request_id;
    out.device_id = context.device_id;
    out.nonce = std::move(sealed->nonce);
    out.ct = std::move(sealed->ct);
    return out;
}

}  // namespace quil::sealing
