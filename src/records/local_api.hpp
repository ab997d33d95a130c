// The bodies of the local API's two read-only answers, built from the table of loaded models,
// and the two helpers that pick the user's text out of a chat request. The bodies are generic
// values whose members keep the order given here; the API writes them compact.
//
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json/value.hpp"

namespace quil::records {

// One entry of the table of loaded models, in the table's order.
struct ModelTableEntry {
    std::string model_id;
    std::string version;
    std::string task_type;
    bool ready = false;
};

// {"id","object":"model","owned_by":"quillon","version","task_type"} for each ready entry, in
// order; entries that are not ready are dropped.
[[nodiscard]] std::vector<json::Value> write_model_list_json(std::vector<ModelTableEntry> entries);
// {"id","version","taskType","status":"idle"|"error"} for every entry, in order.
[[nodiscard]] std::vector<json::Value> write_api_status_json(
    const std::vector<ModelTableEntry>& entries);

// Whether some entry of the table is ready: the health answer's "ready".
[[nodiscard]] bool any_model_ready(const std::vector<ModelTableEntry>& entries);
// The body of GET /v1/models: {"object":"list","data":[...]}.
[[nodiscard]] json::Value model_list_body(std::vector<ModelTableEntry> entries);
// The body of GET /healthz: {"status","ready","models","served":{"local","rejected"}}.
[[nodiscard]] json::Value health_body(const std::vector<ModelTableEntry>& entries,
                                      std::uint64_t served_local, std::uint64_t rejected);

// Of a chat request's messages, the last that is an object whose "role" is the string "user".
[[nodiscard]] const json::Value* find_last_user_message(const std::vector<json::Value>& messages);
// A message's "content" when it is a string; none when the message is not an object, has no
// "content" or the content is not a string.
[[nodiscard]] std::optional<std::string> message_content_text(const json::Value& message);

}  // namespace quil::records
