/*
 * Decides what each local request gets. decide_local_request returns either a finished answer or a
 * TaskPlan, which chat_steps or infer_steps fills with a ready model and its input. A plan then
 * ends in admission_refused_answer or in local_task_answer, which shapes the model's output for
 * the route it came by. The model table, its counters, the token, the stop token and the clock
 * come in through RouteContext. Requests that find no model, are refused a slot or fail in the
 * engine count as rejected, results count as local; answers given because the service is stopping
 * count as neither.
 */
#include "status/routes.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/common.hpp"
#include "base/text.hpp"
#include "records/device_event.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "records/local_api.hpp"

namespace quil::status {

namespace {

using engine::EngineErrorKind;

LocalResponse ok(json::Value body) {
    return LocalResponse{200, std::move(body), {}, std::nullopt};
}

LocalResponse not_loaded(const std::optional<std::string>& model) {
    return error_response(
        404, "model " + model.value_or("(unspecified)") + " is not loaded on this machine",
        "model_not_local");
}

// Only the text of one message, the one find_last_user_message picks, becomes the model's input;
// the rest of the conversation is not passed on. Missing messages, a non-array and empty text all
// end in the same 400.
std::variant<LocalResponse, TaskPlan> chat_steps(const LocalRequest& req, const RouteContext& ctx) {
    auto body = parse_json_object_body(req.body);
    if (!body) return error_response(400, "invalid JSON body");
    std::optional<std::string> content;
    if (const json::Value* messages = body->get("messages"); messages && messages->is_array()) {
        if (const json::Value* user = records::find_last_user_message(*messages->as_array()))
            content = records::message_content_text(*user);
    }
    if (!content || content->empty())
        return error_response(400, "messages must contain a user message with string content");
    // Without a model name, or with an empty one, the first ready entry of the table serves the
    // request.
    const auto requested = first_string_field(*body, {"model"});
    auto model = find_ready_model(*ctx.models, requested, std::nullopt);
    if (!model) {
        // Requests with an unusable body have returned above and are not counted.
        ++ctx.models->counters.rejected;
        return not_loaded(requested);
    }
    json::Object input;
    input.insert("text", json::Value(std::move(*content)));
    // Only the JSON value true asks for a stream, as the clients that send it write it.
    const json::Value* stream = body->get("stream");
    const bool wants_stream = stream && stream->as_bool().value_or(false);
    return TaskPlan{true, wants_stream, std::move(*model), json::Value(std::move(input))};
}

// Works like chat_steps but takes the input from `text`, may choose a model by task type, and
// never plans a stream.
std::variant<LocalResponse, TaskPlan> infer_steps(const LocalRequest& req,
                                                  const RouteContext& ctx) {
    auto body = parse_json_object_body(req.body);
    if (!body) return error_response(400, "invalid JSON body");
    const json::Value* text = body->get("text");
    if (!text || !text->is_string() || text->as_string()->empty())
        return error_response(400, "field `text` is required");
    // When both keys hold a string the first listed wins: model over modelId, taskType over
    // usecase.
    const auto requested = first_string_field(*body, {"model", "modelId"});
    const auto task_type = first_string_field(*body, {"taskType", "usecase"});
    auto model = find_ready_model(*ctx.models, requested, task_type);
    if (!model) {
        ++ctx.models->counters.rejected;
        if (requested) return not_loaded(requested);
        return error_response(404,
                              "no ready model for taskType " + task_type.value_or("(unspecified)"),
                              "model_not_local");
    }
    json::Object input;
    input.insert("text", *text);
    // These options pass through as sent, with no check of their kind here; any other field of the
    // body is dropped.
    for (std::string_view key : {"categories", "top_k", "topK", "multi_label"}) {
        if (const json::Value* v = body->get(key)) input.insert(std::string(key), *v);
    }
    return TaskPlan{false, false, std::move(*model), json::Value(std::move(input))};
}

LocalResponse stopping_answer() {
    return error_response(503, "the service is stopping", "stopping");
}

// A guard pause is reported ahead of full slots. Heat has wording of its own, any other reason is
// quoted in brackets. Each case is a 503 with the code "busy", so a client can treat them alike.
LocalResponse refused_answer(lifecycle::RuntimeState& state) {
    if (const auto pause = state.read_guard_pause()) {
        if (pause->reason == "heat")
            return error_response(503, "busy: paused while this machine cools down", "busy");
        return error_response(
            503, "busy: paused while this machine is under load (" + pause->reason + ")", "busy");
    }
    if (state.has_measured_concurrency())
        return error_response(503, "busy: every slot is taken", "busy");
    return error_response(503, "busy: another local request is still running", "busy");
}

LocalResponse engine_error_answer(const engine::EngineError& error) {
    // These starting values are the answer for InferenceFailed, and would also hold for a kind
    // without a case.
    std::uint16_t status = 500;
    std::string_view code = "engine_error";
    switch (error.kind) {
        case EngineErrorKind::ModelNotReady:
            status = 404;
            code = "model_not_local";
            break;
        case EngineErrorKind::CategoriesRequired:
            status = 400;
            code = "classification_categories_required";
            break;
        case EngineErrorKind::InferenceFailed:
            break;
        case EngineErrorKind::OutOfMemory:
            status = 503;
            code = "out_of_memory";
            break;
        case EngineErrorKind::InputTooLarge:
            status = 413;
            code = "input_too_large";
            break;
        case EngineErrorKind::Cancelled:
            status = 503;
            code = "cancelled";
            break;
    }
    // Only the text is replaced; status and code still follow from the error's kind.
    const std::string message = error.message == "degraded"
                                    ? "the service is holding back under memory pressure"
                                    : error.message;
    return error_response(status, message, code);
}

// "chatcmpl-" and a new random UUID.
std::string new_chat_id() {
    // If no UUID can be made, the id is the bare prefix and the answer still goes out.
    const auto uuid = records::new_session_id();
    return "chatcmpl-" + (uuid ? *uuid : std::string());
}

std::int64_t seconds_since_epoch(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch())
        .count();
}

// The answer as a streaming chat client reads it: the whole text in one chunk, then the chunk
// that says why it ended. Both carry the same id, time and model.
std::vector<json::Value> chat_stream_events(std::string answer, const std::string& model_id,
                                            const Clock& clock) {
    const std::string id = new_chat_id();
    const std::int64_t created = seconds_since_epoch(clock);
    const auto chunk = [&](json::Object delta, json::Value finish_reason) {
        json::Object choice;
        choice.insert("index", json::Value::from_u64(0));
        choice.insert("delta", json::Value(std::move(delta)));
        choice.insert("finish_reason", std::move(finish_reason));
        json::Object body;
        body.insert("id", json::Value(id));
        body.insert("object", json::Value("chat.completion.chunk"));
        body.insert("created", json::Value::from_i64(created));
        body.insert("model", json::Value(model_id));
        body.insert("choices", json::Value(json::Value::Array{json::Value(std::move(choice))}));
        return json::Value(std::move(body));
    };
    // Role and text travel in the first delta; the second is empty and comes with the reason
    // "stop".
    json::Object delta;
    delta.insert("role", json::Value("assistant"));
    delta.insert("content", json::Value(std::move(answer)));
    std::vector<json::Value> events;
    events.push_back(chunk(std::move(delta), json::Value()));
    events.push_back(chunk(json::Object{}, json::Value("stop")));
    return events;
}

}  // namespace

bool usable_token(std::string_view token) {
    return !token.empty() && is_valid_utf8(token);
}

// Valid JSON that is not an object, such as [1], gives nothing, just like a parse failure, so
// callers can look up keys without another check.
std::optional<json::Value> parse_json_object_body(std::string_view body) {
    auto parsed = json::parse_json_bytes(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// A value that is not a string is passed over, but an empty string ends the search. With the keys
// model and modelId, {"model": 5, "modelId": "m1"} gives m1, while {"model": "", "modelId": "m1"}
// gives nothing.
std::optional<std::string> first_string_field(const json::Value& object,
                                              std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        const json::Value* v = object.get(key);
        if (v && v->is_string()) {
            if (v->as_string()->empty()) return std::nullopt;
            return *v->as_string();
        }
    }
    return std::nullopt;
}

// The order of the checks matters: first whether the request was read properly, then host and
// origin, then the health route, then the token, and the other routes last. With a token
// configured, a request without it gets 401 whether or not its path exists, the health check
// apart.
std::variant<LocalResponse, TaskPlan> decide_local_request(ReadOutcome outcome,
                                                           const LocalRequest& req,
                                                           const RouteContext& ctx) {
    if (outcome == ReadOutcome::Malformed) return error_response(400, "malformed request");
    if (outcome == ReadOutcome::TooLarge)
        return error_response(413, "request body is larger than 256 KiB");
    // Browsers name the host they think they talk to and send an origin with every cross-site
    // request: a page elsewhere that rebinds its name to 127.0.0.1 is turned away here. A second
    // host header could hide the first from this check while a proxy on the way acts on it.
    if (req.host_headers > 1 || (req.host && !is_loopback_host(*req.host)))
        return error_response(403, "only requests to a loopback host name are answered");
    // The header's mere presence is enough, whatever origin it names.
    if (req.origin) return error_response(403, "requests from web pages are not answered");
    // Answered ahead of the token check, so a health probe needs no token. The body is sent with
    // 503 as well as with 200.
    if (req.method == "GET" && req.path == "/healthz") {
        // One copy serves both the status and the body, so they agree on the models even if the
        // table is replaced meanwhile.
        const auto table = ctx.models->read();
        const bool ready = records::any_model_ready(table);
        return LocalResponse{static_cast<std::uint16_t>(ready ? 200 : 503),
                             records::health_body(table, ctx.models->counters.local.load(),
                                                  ctx.models->counters.rejected.load()),
                             {},
                             std::nullopt};
    }
    if (ctx.token) {
        const std::string_view token = ctx.token->view();
        const std::optional<std::string_view> header =
            req.authorization ? std::optional<std::string_view>(*req.authorization) : std::nullopt;
        // A configured token that is empty or not valid UTF-8 refuses every request that gets
        // here; it does not switch the check off.
        if (!usable_token(token) || !check_bearer_token(header, token))
            return error_response(401, "missing or invalid bearer token");
    }
    if (req.method == "GET" && req.path == "/v1/models")
        return ok(records::model_list_body(ctx.models->read()));
    if (req.method == "POST" && req.path == "/v1/chat/completions") return chat_steps(req, ctx);
    if (req.method == "POST" && req.path == "/infer") return infer_steps(req, ctx);
    // A known path with the wrong method ends here too: GET /infer gets 404, not 405.
    return error_response(404, "no route " + req.method + " " + req.path);
}

LocalResponse admission_refused_answer(const RouteContext& ctx) {
    // Admission stops waiting when the service stops; "busy" would send the client back for a
    // slot that never comes.
    if (ctx.stop.stop_requested()) return stopping_answer();
    // A stopping service has returned above, so a shutdown does not add to the rejected count.
    ++ctx.models->counters.rejected;
    return refused_answer(*ctx.state);
}

std::string area_model_key(const TaskPlan& plan) {
    return plan.model.model_id + "@" + plan.model.version;
}

// The reply has two layers: an empty optional means no reply came and is answered as stopping,
// while a reply may itself hold an engine error. Each reply that did come adds to exactly one
// counter. It is taken by value so that the output can be moved into the body.
LocalResponse local_task_answer(const TaskPlan& plan,
                                std::optional<protected_area::LocalReply> reply,
                                const RouteContext& ctx) {
    if (!reply) return stopping_answer();
    if (!*reply) {
        ++ctx.models->counters.rejected;
        return engine_error_answer(reply->error());
    }
    ++ctx.models->counters.local;
    auto& outcome = **reply;
    // Whole milliseconds, cut rather than rounded: 1.9 ms is reported as 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.duration).count();
    LocalResponse out;
    out.extra_headers.emplace_back("x-ql-processing-ms", std::to_string(ms));
    if (plan.chat) {
        // A chat answer has to be a string: output without a string under `text` is sent whole as
        // compact JSON.
        const json::Value* text = outcome.output.get("text");
        std::string answer = text && text->is_string()
                                 ? *text->as_string()
                                 : json::to_text(outcome.output, json::Layout::Compact);
        if (plan.stream) {
            out.events = chat_stream_events(std::move(answer), plan.model.model_id, *ctx.clock);
            return out;
        }
        json::Object message;
        message.insert("role", json::Value("assistant"));
        message.insert("content", json::Value(std::move(answer)));
        json::Object choice;
        choice.insert("index", json::Value::from_u64(0));
        choice.insert("message", json::Value(std::move(message)));
        choice.insert("finish_reason", json::Value("stop"));
        json::Object usage;
        // The usage keys are present but hold no counts, as none are known here.
        usage.insert("prompt_tokens", json::Value());
        usage.insert("completion_tokens", json::Value());
        usage.insert("total_tokens", json::Value());
        json::Object body;
        body.insert("id", json::Value(new_chat_id()));
        body.insert("object", json::Value("chat.completion"));
        body.insert("created", json::Value::from_i64(seconds_since_epoch(*ctx.clock)));
        body.insert("model", json::Value(plan.model.model_id));
        body.insert("choices", json::Value(json::Value::Array{json::Value(std::move(choice))}));
        body.insert("usage", json::Value(std::move(usage)));
        out.body = json::Value(std::move(body));
    } else {
        json::Object body;
        body.insert("model", json::Value(plan.model.model_id));
        body.insert("taskType", json::Value(plan.model.task_type));
        // The output goes out whole, with no field picked from it as for chat, and is moved since
        // nothing reads it afterwards.
        body.insert("response", std::move(outcome.output));
        out.body = json::Value(std::move(body));
    }
    return out;
}

}  // namespace quil::status
