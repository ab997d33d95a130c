/*
 * Builds replies to tasks and turns them into JSON, either as compact text appended to a buffer or
 * as a value. The error path nests: a failed open is counted and logged, then becomes a one-result
 * batch whose entry carries the error code. To write text, a caller first reserves the length
 * bound and then calls the writer, so the two must change together.
 */
#include "sealing/reply_batch.hpp"

#include "base/text.hpp"
#include "records/json/format.hpp"
#include "records/json/writer.hpp"

namespace quil::sealing {
namespace {

// Gives failed results the same response shape as a text answer, only with empty text.
json::Value empty_text_response() {
    json::Object o;
    o.insert("text", json::Value(std::string()));
    return json::Value(std::move(o));
}

}  // namespace

std::string TaskContext::session_key_text() const {
    const std::string_view key = session_key.view();
    return is_valid_utf8(key) ? std::string(key) : std::string();
}

// Processing time and token counts are not set here and keep the defaults of the result type.
RequestResult build_result_entry(std::string request_id, std::string model_id,
                                 std::string model_version, std::string code,
                                 std::optional<std::string> tracking_pixel) {
    RequestResult r;
    r.request_id = std::move(request_id);
    r.model_id = std::move(model_id);
    r.model_version = std::move(model_version);
    r.response = empty_text_response();
    r.error = true;
    r.error_message = std::move(code);
    r.tracking_pixel = std::move(tracking_pixel);
    return r;
}

// The failure concerns the whole task, so no model is named: the model id is empty, the version
// "1", and the tracking pixel unset.
ReplyBatch error_reply(const TaskContext& context, std::string request_id, std::string code) {
    ReplyBatch batch;
    batch.device_id = context.device_id;
    batch.session_key = context.session_key_text();
    batch.requests.push_back(
        build_result_entry(std::move(request_id), "", "1", std::move(code), std::nullopt));
    return batch;
}

ReplyBatch reply_sealed_open_failed(const TaskContext& context, std::string request_id,
                                    TaskCounters& counters, std::string_view reason,
                                    EventLog& log) {
    // Relaxed order is enough, since the counter stands alone and no other data is published
    // through it. The `failed` counter is not touched here.
    counters.open_failures.fetch_add(1, std::memory_order_relaxed);
    log.warn("sealed task could not be opened", {{"reason", std::string(reason)}});
    return error_reply(context, std::move(request_id), "sealed_open_failed");
}

std::size_t reply_batch_length_bound(const ReplyBatch& batch) {
    // Keys, punctuation, the boolean, null for an unset tracking pixel and the three numbers at
    // their longest: what write_reply_batch writes besides the texts, with room to spare.
    constexpr std::size_t k_batch_frame = 64;
    // The fixed part of one result is 167 bytes with its comma, "false" and a null pixel. Three
    // 64-bit numbers of up to 20 digits bring it to 227. A new member in write_reply_batch has to
    // fit in the remaining 29 or raise this figure.
    constexpr std::size_t k_result_frame = 256;
    std::size_t n = k_batch_frame + json::quoted_length(batch.device_id) +
                    json::quoted_length(batch.session_key);
    for (const auto& r : batch.requests) {
        // Quoted lengths are used instead of sizes because escaping can lengthen a text.
        n += k_result_frame + json::quoted_length(r.request_id) + json::quoted_length(r.model_id) +
             json::quoted_length(r.model_version) + json::compact_length_bound(r.response) +
             json::quoted_length(r.error_message);
        // An unset pixel is written as null, which the frame already counts.
        if (r.tracking_pixel) n += json::quoted_length(*r.tracking_pixel);
    }
    return n;
}

// Appends without clearing `out`, so a caller that reserves has to add the bytes already there.
// The member order here is the order in the text.
void write_reply_batch(const ReplyBatch& batch, std::string& out) {
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    w.field_string("deviceId", batch.device_id);
    w.field_string("sessionKey", batch.session_key);
    w.key("requests");
    w.begin_array();
    // An empty batch still yields "requests":[].
    for (const auto& r : batch.requests) {
        w.begin_object();
        w.field_string("requestId", r.request_id);
        w.field_string("modelId", r.model_id);
        w.field_string("modelVersion", r.model_version);
        w.field_value("response", r.response);
        w.field_bool("error", r.error);
        w.field_string("errorMessage", r.error_message);
        w.key("metadata");
        w.begin_object();
        w.field_u64("processingTime", r.processing_time);
        w.field_optional_string("trackingPixel", r.tracking_pixel);
        w.field_optional_u64("outputTokens", r.output_tokens);
        w.field_optional_u64("inputTokens", r.input_tokens);
        w.end_object();
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

// Hands the work to the records layer, so this form does not go through write_reply_batch or its
// length bound.
json::Value build_task_reply_json(const ReplyBatch& batch, std::optional<json::Value> metrics) {
    return records::build_task_reply_json(batch.device_id, batch.session_key, batch.requests,
                                          std::move(metrics));
}

}  // namespace quil::sealing
