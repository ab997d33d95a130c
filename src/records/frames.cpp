/*
 * Reads a sealed task frame from parsed JSON and builds the messages that carry task replies back.
 * Plain replies are built as a value tree, with metrics as a member beside them. For the sealed
 * path, the same reply members are written straight to text without metrics, and a separate
 * envelope carries the `ct` text and the metrics. json_frame_text turns a finished tree into
 * compact text.
 */
#include "records/frames.hpp"

namespace quil::records {

using json::field;

const json::Record<SealedTaskFrame>& json_record(json::Tag<SealedTaskFrame>) {
    static const json::Record<SealedTaskFrame> record(
        "SealedTaskFrame", {
                               field<&SealedTaskFrame::type>("type"),
                               field<&SealedTaskFrame::v>("v"),
                               field<&SealedTaskFrame::suite>("suite"),
                               field<&SealedTaskFrame::request_id>("requestId"),
                               field<&SealedTaskFrame::key_id>("keyId"),
                               field<&SealedTaskFrame::enc>("enc"),
                               field<&SealedTaskFrame::ct>("ct"),
                           });
    return record;
}

Result<SealedTaskFrame> read_sealed_task_frame(const json::Value& frame) {
    return json::read_json_from_value<SealedTaskFrame>(frame);
}

namespace {

// Builds one element of "requests" for the plain reply. build_sealed_requests_json writes the same
// keys in the same order by hand, so a member added or renamed here must be changed there too.
json::Value reply_entry(const TaskReply& reply) {
    json::Object metadata;
    // Counts the members that will be inserted: processingTime is always there, and each set
    // option adds one. With a tracking pixel and output tokens but no input tokens this gives 3.
    // Unset options are left out, not written as null.
    metadata.reserve(1 + (reply.tracking_pixel ? 1 : 0) + (reply.output_tokens ? 1 : 0) +
                     (reply.input_tokens ? 1 : 0));
    metadata.insert("processingTime", json::Value::from_u64(reply.processing_time));
    if (reply.tracking_pixel) metadata.insert("trackingPixel", *reply.tracking_pixel);
    if (reply.output_tokens) {
        metadata.insert("outputTokens", json::Value::from_u64(*reply.output_tokens));
    }
    if (reply.input_tokens) {
        metadata.insert("inputTokens", json::Value::from_u64(*reply.input_tokens));
    }
    json::Object entry;
    entry.reserve(7);
    entry.insert("requestId", reply.request_id);
    entry.insert("modelId", reply.model_id);
    entry.insert("modelVersion", reply.model_version);
    entry.insert("response", reply.response);
    entry.insert("error", json::Value::boolean(reply.error));
    entry.insert("errorMessage", reply.error_message);
    entry.insert("metadata", std::move(metadata));
    return entry;
}

}  // namespace

// `metrics` is taken by value so that its tree can be moved into the result instead of copied.
// With no replies, "requests" is still present as an empty array.
json::Value build_task_reply_json(std::string_view device_id, std::string_view session_key,
                                  const std::vector<TaskReply>& replies,
                                  std::optional<json::Value> metrics) {
    json::Value::Array requests;
    requests.reserve(replies.size());
    for (const TaskReply& reply : replies)
        requests.push_back(reply_entry(reply));
    json::Object top;
    top.reserve(3);
    top.insert("deviceId", device_id);
    top.insert("sessionKey", session_key);
    top.insert("requests", std::move(requests));
    if (metrics) top.insert("metrics", std::move(*metrics));
    return top;
}

// Writes through the writer directly, so no value tree is built for the replies. Metrics have no
// place in this text; they go into the envelope, outside `ct`.
void build_sealed_requests_json(std::string_view device_id, std::string_view session_key,
                                const std::vector<TaskReply>& replies, std::string& out) {
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    w.field_string("deviceId", device_id);
    w.field_string("sessionKey", session_key);
    w.key("requests");
    w.begin_array();
    for (const TaskReply& reply : replies) {
        w.begin_object();
        w.field_string("requestId", reply.request_id);
        w.field_string("modelId", reply.model_id);
        w.field_string("modelVersion", reply.model_version);
        w.field_value("response", reply.response);
        w.field_bool("error", reply.error);
        w.field_string("errorMessage", reply.error_message);
        w.key("metadata");
        w.begin_object();
        w.field_u64("processingTime", reply.processing_time);
        // The same presence tests as in reply_entry, so both paths leave out the same keys.
        if (reply.tracking_pixel) w.field_string("trackingPixel", *reply.tracking_pixel);
        if (reply.output_tokens) w.field_u64("outputTokens", *reply.output_tokens);
        if (reply.input_tokens) w.field_u64("inputTokens", *reply.input_tokens);
        w.end_object();
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

// The fields of `sealed` are copied over as they stand, and `metrics` is moved in last.
json::Value build_sealed_envelope_json(const SealedResult& sealed,
                                       std::optional<json::Value> metrics) {
    json::Object frame;
    // Six fixed members and room for the optional metrics.
    frame.reserve(7);
    frame.insert("type", sealed.type);
    frame.insert("v", json::Value::from_u64(sealed.v));
    frame.insert("requestId", sealed.request_id);
    frame.insert("deviceId", sealed.device_id);
    frame.insert("nonce", sealed.nonce);
    frame.insert("ct", sealed.ct);
    if (metrics) frame.insert("metrics", std::move(*metrics));
    return frame;
}

std::string json_frame_text(const json::Value& frame) {
    std::string out;
    // Only a starting size: a longer frame makes the string grow.
    out.reserve(128);
    json::append_value(out, frame, json::Layout::Compact);
    return out;
}

}  // namespace quil::records
