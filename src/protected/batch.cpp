#include "protected/batch.hpp"

#include <cmath>

#include "base/text.hpp"
#include "engine/llama/llama_helpers.hpp"
#include "sealing/sealed_task.hpp"
#include "trace/steps.hpp"

namespace quil::protected_area {
namespace {

const std::string* text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m != nullptr ? m->as_string() : nullptr;
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

sealing::ReplyBatch empty_batch(const sealing::TaskContext& context) {
    sealing::ReplyBatch out;
    out.device_id = context.device_id;
    out.session_key = context.session_key_text();
    return out;
}

sealing::RequestResult refused(const RequestNames& names, std::string code) {
    return sealing::build_result_entry(names.request_id, names.model_id, names.model_version,
                                       std::move(code), std::nullopt);
}

sealing::RequestResult success(sealing::TaskCounters& counters, const RequestNames& names,
                               json::Value output, std::chrono::nanoseconds duration,
                               std::optional<std::uint64_t> input_tokens,
                               std::optional<std::uint64_t> output_tokens,
                               const PixelStatus& pixel) {
    counters.completed.fetch_add(1, std::memory_order_relaxed);
    sealing::RequestResult r;
    r.request_id = names.request_id;
    r.model_id = names.model_id;
    r.model_version = names.model_version;
    r.response = std::move(output);
    r.processing_time = whole_millis(duration);
    r.tracking_pixel = std::string(pixel.word());
    r.input_tokens = input_tokens;
    r.output_tokens = output_tokens;
    return r;
}

// The checks every request goes through before it runs, in their order; the failure code, or
// none. `input` is the request's input copy, wiped on a refusal.
std::optional<std::string> refuse_before_run(const BatchSettings& settings, bool model_ready,
                                             json::Value& input) {
    if (settings.serving == ServingState::Degraded) return "degraded";
    if (settings.serving == ServingState::Paused) return "device_busy";
    if (!model_ready) return "model_not_ready";
    if (settings.max_input_tokens && estimated_input_size(input) > *settings.max_input_tokens) {
        return "input_too_large";
    }
    return std::nullopt;
}

const json::Value::Array* request_list(const json::Value& batch) {
    const json::Value* requests = batch.get("requests");
    return requests != nullptr ? requests->as_array() : nullptr;
}

json::Value input_copy(const json::Value& request) {
    const json::Value* input = request.get("input");
    return input != nullptr ? *input : json::Value();
}

}  // namespace

RequestNames read_request_names(const json::Value& request) {
    RequestNames n;
    if (const std::string* id = text_member(request, "requestId")) n.request_id = *id;
    if (const std::string* id = text_member(request, "modelId")) n.model_id = *id;
    const std::string* version = text_member(request, "modelVersion");
    n.model_version = version != nullptr && !version->empty() ? *version : "1";
    n.key = n.model_id + "@" + n.model_version;
    return n;
}

std::uint64_t estimated_input_size(const json::Value& input) {
    const std::string* text = text_member(input, "text");
    if (text == nullptr) return 0;
    std::uint64_t chars = 0;
    for (const char c : *text)
        chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return (chars + 3) / 4;
}

std::optional<sealing::ReplyBatch> check_reply_session(const json::Value& batch,
                                                       const sealing::TaskContext& context) {
    if (!batch.is_object()) return std::nullopt;
    const std::string* theirs = text_member(batch, "sessionKey");
    if (theirs == nullptr) return std::nullopt;
    // Read in place: no further copy of the session key is made.
    const std::string_view raw = context.session_key.view();
    const std::string_view ours = is_valid_utf8(raw) ? raw : std::string_view();
    bool same = theirs->size() == ours.size();
    if (same && !ours.empty()) {
        unsigned char diff = 0;
        for (std::size_t i = 0; i < ours.size(); ++i)
            diff |= static_cast<unsigned char>((*theirs)[i] ^ ours[i]);
        same = diff == 0;
    }
    if (same) return std::nullopt;
    std::string first_id;
    if (const json::Value::Array* requests = request_list(batch); requests != nullptr && !requests->empty()) {
        if (const std::string* id = text_member(requests->front(), "requestId")) first_id = *id;
    }
    return sealing::error_reply(context, std::move(first_id), "session_mismatch");
}

sealing::RequestResult engine_error_reply(sealing::TaskCounters& counters,
                                          const RequestNames& names,
                                          const engine::EngineError& error,
                                          std::optional<std::string> pixel) {
    counters.failed.fetch_add(1, std::memory_order_relaxed);
    std::string code;
    switch (error.kind) {
        case engine::EngineErrorKind::ModelNotReady:
            code = "model_not_ready";
            break;
        case engine::EngineErrorKind::CategoriesRequired:
            code = "classification_categories_required";
            break;
        case engine::EngineErrorKind::InputTooLarge:
            code = "input_too_large";
            break;
        case engine::EngineErrorKind::Cancelled:
            code = "cancelled";
            break;
        case engine::EngineErrorKind::OutOfMemory:
            counters.out_of_memory.fetch_add(1, std::memory_order_relaxed);
            code = error.message;
            break;
        case engine::EngineErrorKind::InferenceFailed:
            code = error.message;
            break;
    }
    return sealing::build_result_entry(names.request_id, names.model_id, names.model_version,
                                       std::move(code), std::move(pixel));
}

bool all_models_pooled(const json::Value& batch, const PoolSnapshot& snapshot) {
    const json::Value::Array* requests = request_list(batch);
    if (requests == nullptr) return false;
    for (const json::Value& r : *requests) {
        if (!snapshot.contains(read_request_names(r).key)) return false;
    }
    return true;
}

std::optional<sealing::ReplyBatch> check_short_task(lifecycle::RuntimeState& runtime_state,
                                                    const PoolSnapshot& snapshot,
                                                    const json::Value& batch,
                                                    const sealing::TaskContext& context) {
    if (runtime_state.read_heat() != registry::HeatLevel::Warm) return std::nullopt;
    const json::Value::Array* requests = request_list(batch);
    if (requests == nullptr || requests->empty()) return std::nullopt;
    const json::Value& first = requests->front();
    const RequestNames names = read_request_names(first);
    const auto entry = snapshot.find(names.key);
    if (entry == snapshot.end()) return std::nullopt;
    const SnapshotEntry& e = entry->second;
    if (!e.max_new_tokens || !e.sizing) return std::nullopt;
    const records::DudoSizing& sizing = *e.sizing;
    const std::uint64_t short_max = sizing.short_max_work.value_or(0);
    const std::uint64_t medium_max = sizing.medium_max_work.value_or(0);
    if (short_max == 0 || medium_max == 0 || short_max >= medium_max) return std::nullopt;

    const std::optional<double> given = sizing.work_per_output_token;
    const double w = given && std::isfinite(*given) && *given >= 0 && *given <= 10000 ? *given : 0;
    double tokens = 0;
    const json::Value empty;
    const json::Value* input = first.get("input");
    if (input == nullptr) input = &empty;
    if (given && w > 0) {
        const std::string* usecase = text_member(*input, "usecase");
        std::string_view use = usecase != nullptr ? trim_text(*usecase) : std::string_view();
        if (use.empty()) use = trim_text(e.task_type);
        tokens = static_cast<double>(engine::match_use_case(use, *e.max_new_tokens).value_or(256));
    }
    const double work = w * tokens + static_cast<double>(estimated_input_size(*input));
    if (work <= static_cast<double>(short_max)) return std::nullopt;
    return sealing::error_reply(context, names.request_id, "device_busy");
}

namespace {

// One walk over a batch's requests for both places a batch runs: every request goes through
// the same checks, in the same order, and becomes one result entry. `find` looks the request's
// model up (anything that tests false: not ready); `run` runs the request's input on what
// `find` gave. A set cancel flag refuses the requests not yet started.
template <class Find, class Run>
sealing::ReplyBatch walk_requests(const BatchSettings& settings, const json::Value& batch,
                                  const sealing::TaskContext& context,
                                  const engine::CancelFlag& cancel, Find&& find, Run&& run) {
    if (auto mismatch = check_reply_session(batch, context)) return std::move(*mismatch);
    sealing::ReplyBatch out = empty_batch(context);
    const json::Value::Array* requests = request_list(batch);
    if (requests == nullptr) return out;
    out.requests.reserve(requests->size());
    for (const json::Value& request : *requests) {
        const RequestNames names = read_request_names(request);
        auto target = find(names);
        const bool ready = static_cast<bool>(target);
        json::Value input;
        if (ready && settings.serving == ServingState::Serving) input = input_copy(request);
        std::optional<std::string> code = refuse_before_run(settings, ready, input);
        if (!code && cancel && cancel->load()) code = "cancelled";
        if (code) {
            sealing::wipe_key(input);
            out.requests.push_back(refused(names, std::move(*code)));
            continue;
        }
        const SharedPixelStatus pixel =
            start_pixel_fetch(settings.pixels, request.get("trackingPixel"));
        engine::EngineResult<engine::PoolAnswer> answer = run(target, names, input);
        sealing::wipe_key(input);
        if (answer) {
            out.requests.push_back(success(*settings.counters, names, std::move(answer->output),
                                           answer->duration, answer->input_tokens,
                                           answer->output_tokens, *pixel));
        } else {
            out.requests.push_back(engine_error_reply(*settings.counters, names, answer.error(),
                                                      std::string(pixel->word())));
        }
    }
    return out;
}

}  // namespace

sealing::ReplyBatch run_batch_inline(engine::EngineHost& host, const BatchSettings& settings,
                                     const json::Value& batch,
                                     const sealing::TaskContext& context) {
    return walk_requests(
        settings, batch, context, nullptr,
        [&](const RequestNames& names) { return engine::is_model_loaded(host, names.key); },
        [&](bool, const RequestNames& names,
            const json::Value& input) -> engine::EngineResult<engine::PoolAnswer> {
            auto ran = engine::run_model(host, names.key, input);
            if (!ran) return tl::unexpected(std::move(ran).error());
            // The direct path reports no token counts.
            return engine::PoolAnswer{std::move(ran->output), ran->duration, std::nullopt,
                                      std::nullopt};
        });
}

sealing::ReplyBatch build_task_reply(const BatchSettings& settings, const PoolSnapshot& snapshot,
                                     const json::Value& batch,
                                     const sealing::TaskContext& context,
                                     const engine::CancelFlag& cancel) {
    return walk_requests(
        settings, batch, context, cancel,
        [&](const RequestNames& names) -> const SnapshotEntry* {
            const auto entry = snapshot.find(names.key);
            return entry != snapshot.end() ? &entry->second : nullptr;
        },
        [&](const SnapshotEntry* entry, const RequestNames&, const json::Value& input) {
            if (entry->gpu) note_work_started();
            auto answer = request_runner(*entry->pool, input, cancel);
            if (entry->gpu) end_busy_interval();
            return answer;
        });
}

}  // namespace quil::protected_area
