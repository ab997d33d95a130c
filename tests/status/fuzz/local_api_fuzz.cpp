// Fuzz target over the local API: the bytes a client sends on one connection go through the
// request reader's steps (the head found within its limit, parse_head, the body cut to its
// length), then decide_local_request with and without a token, and a task through admission
// and the reply of a real protected area whose engine echoes its input. Every answer must be an
// HTTP/1.1 response whose body reads back as JSON, and whatever reached the path, the method or
// an error message must not have made it anything else.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "protected/area.hpp"
#include "sealing/device_key.hpp"
#include "status/routes.hpp"

namespace {

using namespace quil;
using fuzzing::require;

struct World {
    std::optional<protected_area::ProtectedArea> area;
    std::shared_ptr<lifecycle::RuntimeState> state = lifecycle::RuntimeState::create();
    std::shared_ptr<status::LocalModelTable> models = std::make_shared<status::LocalModelTable>();
    std::shared_ptr<status::LocalGate> gate = std::make_shared<status::LocalGate>();
    std::shared_ptr<const LockedSecret> token;

    World() {
        protected_area::AreaParts parts;
        for (const char* key : {"sum@1", "cls@2"}) {
            parts.host.engines[key] = std::make_unique<fuzzing::EchoEngine>();
            engine::ModelRecord record;
            record.spec.key = key;
            parts.host.records[key] = std::move(record);
        }
        auto key = sealing::DeviceKey::generate();
        require(key.has_value(), "device key");
        parts.device_key = *key;
        parts.log = std::shared_ptr<sealing::EventLog>(&sealing::null_event_log(),
                                                       [](sealing::EventLog*) {});
        auto spawned = protected_area::spawn_protected_area(std::move(parts));
        require(spawned.has_value(), "protected area");
        area.emplace(std::move(*spawned));
        models->replace({{"sum", "1", "summarization", true},
                         {"cls", "2", "sequence_classification", true},
                         {"chat", "3", "chat", false}});
        token = std::make_shared<const LockedSecret>(keep_secret_in_memory(std::string("s3cret-token")));
    }

    status::RouteContext context(bool with_token) const {
        return status::RouteContext{.area = *area,
                                    .token = with_token ? token : nullptr,
                                    .state = state,
                                    .models = models,
                                    .gate = gate,
                                    .clock = &system_clock(),
                                    .admission_wait = status::k_admission_wait,
                                    .stop = {}};
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

struct Read {
    status::ReadOutcome outcome = status::ReadOutcome::Malformed;
    status::LocalRequest request;
};

// The connection reader's steps over bytes that arrive in full chunks and then end: the head
// looked for after each chunk, given up at the head limit; the body read to its length, a
// shorter one used as it came.
Read read_request(std::string_view wire) {
    Read result;
    std::size_t taken = 0;
    std::string buffer;
    std::size_t head_len = 0;
    for (;;) {
        if (const auto len = status::head_length(buffer)) {
            head_len = *len;
            break;
        }
        if (buffer.size() >= status::k_longest_head || taken == wire.size()) return result;
        const std::size_t n = std::min(status::k_read_chunk, wire.size() - taken);
        buffer.append(wire.substr(taken, n));
        taken += n;
    }
    auto parsed = status::parse_head(std::string_view(buffer).substr(0, head_len));
    if (!parsed) return result;
    result.request = std::move(*parsed);
    if (result.request.content_length > status::k_largest_body) {
        result.outcome = status::ReadOutcome::TooLarge;
        return result;
    }
    const auto want = static_cast<std::size_t>(result.request.content_length);
    std::string body = buffer.substr(head_len);
    body.append(wire.substr(taken));
    if (body.size() > want) body.resize(want);
    result.request.body = std::move(body);
    result.outcome = status::ReadOutcome::Complete;
    return result;
}

void check_response(const status::LocalResponse& response) {
    const std::string text = status::render_response(response);
    require(text.starts_with("HTTP/1.1 "), "status line");
    const auto end_of_head = text.find("\r\n\r\n");
    require(end_of_head != std::string::npos, "head ends");
    // Nothing from the request may end a header line early and start a header of its own.
    const std::string_view head = std::string_view(text).substr(0, end_of_head + 2);
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n') require(i > 0 && head[i - 1] == '\r', "bare line feed in the head");
        if (head[i] == '\r') require(i + 1 < head.size() && head[i + 1] == '\n', "bare return");
    }
    std::string_view body = std::string_view(text).substr(end_of_head + 4);
    if (!response.events) {
        fuzzing::require_json_text(body, "body is JSON");
        return;
    }
    // A stream: events of one JSON line each, then the end mark.
    constexpr std::string_view k_done = "data: [DONE]\n\n";
    require(body.ends_with(k_done), "the stream ends with its mark");
    body.remove_suffix(k_done.size());
    while (!body.empty()) {
        require(body.starts_with("data: "), "an event is a data line");
        const auto end = body.find("\n\n");
        require(end != std::string_view::npos, "an event ends with a blank line");
        fuzzing::require_json_text(body.substr(6, end - 6), "an event is JSON");
        body.remove_prefix(end + 2);
    }
}

// The local API's way for a task, taken on this thread: admission, the area's reply, the answer.
status::LocalResponse run_task(status::TaskPlan plan, const status::RouteContext& context) {
    auto admission = status::admit_local_request(*context.state, context.gate, *context.clock,
                                                 context.stop, context.admission_wait);
    if (!admission) return status::admission_refused_answer(context);
    auto reply = context.area.await_protected_reply(status::area_model_key(plan),
                                                    std::move(plan.input));
    admission.reset();
    return status::local_task_answer(plan, std::move(reply), context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    const Read read = read_request(fuzzing::as_text(data, size));
    for (const bool with_token : {false, true}) {
        const status::RouteContext context = w.context(with_token);
        auto decided = status::decide_local_request(read.outcome, read.request, context);
        if (auto* plan = std::get_if<status::TaskPlan>(&decided)) {
            require(read.outcome == status::ReadOutcome::Complete, "a task from a bad read");
            require(plan->model.ready, "a task for a model that is not ready");
            check_response(run_task(std::move(*plan), context));
        } else {
            check_response(std::get<status::LocalResponse>(decided));
        }
    }
    return 0;
}
