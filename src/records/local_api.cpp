/*
 * Turns the table of loaded models into the two answer bodies and finds the user's text in a chat
 * request. Each body function wraps an array made by its own list function: the model list holds
 * ready entries alone, the health body all of them. For a chat request, find_last_user_message
 * picks the message and message_content_text then takes its text.
 */
#include "records/local_api.hpp"

#include <algorithm>

#include "records/status_parts.hpp"

namespace quil::records {

// Takes the table by value so that the texts can be moved into the result; a caller that still
// needs its table passes a copy.
std::vector<json::Value> write_model_list_json(std::vector<ModelTableEntry> entries) {
    std::vector<json::Value> out;
    for (ModelTableEntry& e : entries) {
        if (!e.ready) continue;
        json::Object item;
        item.reserve(5);
        item.insert("id", std::move(e.model_id));
        item.insert("object", "model");
        item.insert("owned_by", "quillon");
        item.insert("version", std::move(e.version));
        item.insert("task_type", std::move(e.task_type));
        out.emplace_back(std::move(item));
    }
    return out;
}

// Reads the table without changing it, because health_body also derives its readiness from the
// same entries.
std::vector<json::Value> write_api_status_json(const std::vector<ModelTableEntry>& entries) {
    std::vector<json::Value> out;
    out.reserve(entries.size());
    for (const ModelTableEntry& e : entries) {
        json::Object item;
        item.reserve(4);
        item.insert("id", e.model_id);
        item.insert("version", e.version);
        // The key is `taskType` here but `task_type` in the model list; clients see both
        // spellings, so they are not interchangeable.
        item.insert("taskType", e.task_type);
        item.insert("status", to_word(e.ready ? ModelState::Idle : ModelState::Error));
        out.emplace_back(std::move(item));
    }
    return out;
}

// An empty table gives false, which health_body reports as "no_model".
bool any_model_ready(const std::vector<ModelTableEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const ModelTableEntry& e) { return e.ready; });
}

json::Value model_list_body(std::vector<ModelTableEntry> entries) {
    json::Object body;
    body.insert("object", "list");
    body.insert("data", write_model_list_json(std::move(entries)));
    return body;
}

json::Value health_body(const std::vector<ModelTableEntry>& entries, std::uint64_t served_local,
                        std::uint64_t rejected) {
    // With one ready entry and one that is not, the status is "ready" and `models` still lists
    // both, as "idle" and "error".
    const bool ready = any_model_ready(entries);
    json::Object served;
    served.insert("local", json::Value::from_u64(served_local));
    served.insert("rejected", json::Value::from_u64(rejected));
    json::Object body;
    body.insert("status", ready ? "ready" : "no_model");
    body.insert("ready", json::Value::boolean(ready));
    body.insert("models", write_api_status_json(entries));
    body.insert("served", std::move(served));
    return body;
}

// The pointer leads into `messages` and is valid only while that vector lives unchanged. For the
// roles user, assistant, user, assistant it is the third message.
const json::Value* find_last_user_message(const std::vector<json::Value>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const json::Value* role = it->get("role");
        if (role != nullptr && role->is_string() && *role->as_string() == "user") return &*it;
    }
    return nullptr;
}

// Returns a copy that outlives the message. An empty string counts as text, while content given as
// an array yields none.
std::optional<std::string> message_content_text(const json::Value& message) {
    const json::Value* content = message.get("content");
    if (content == nullptr || !content->is_string()) return std::nullopt;
    return *content->as_string();
}

}  // namespace quil::records
