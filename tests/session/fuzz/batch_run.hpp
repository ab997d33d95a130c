// What the session's two fuzz targets do with a task batch once a frame gave one: the steps the
// protected area takes on it (the short-task check while warm, the pooled check, the request
// walk on a direct engine, serving and degraded), and the reply written as the session sends it.
#pragma once

#include <memory>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "protected/batch.hpp"
#include "records/frames.hpp"
#include "sealing/device_key.hpp"
#include "sealing/reply_batch.hpp"

namespace quil::fuzzing {

struct BatchWorld {
    std::shared_ptr<const sealing::DeviceKey> device_key;
    std::string key_id;
    engine::EngineHost host;
    protected_area::PoolSnapshot snapshot;
    std::shared_ptr<lifecycle::RuntimeState> warm = lifecycle::RuntimeState::create();
    sealing::TaskCounters counters;

    BatchWorld() {
        // A fixed key, so that a test can seal to it.
        std::array<unsigned char, 32> scalar{};
        scalar.fill(0x11);
        auto key = sealing::DeviceKey::from_scalar(scalar);
        require(key.has_value(), "device key");
        device_key = *key;
        key_id = sealing::key_id_of(device_key->public_key());

        host.engines["m@1"] = std::make_unique<EchoEngine>();
        host.engines["cls@2"] = std::make_unique<EchoEngine>();
        // A pooled model with sizing, for the short-task check.
        protected_area::SnapshotEntry entry;
        entry.max_new_tokens = records::MaxNewTokens{records::MaxNewTokens::PerUseCase{
            {"summary", 200}, {"chat", 64}}};
        entry.sizing = records::DudoSizing{2.5, 100, 1000};
        entry.task_type = "summary";
        snapshot["m@1"] = std::move(entry);
        lifecycle::GuardDecision decision;
        decision.heat = registry::HeatLevel::Warm;
        warm->set_guard_decision(decision);
    }

    static sealing::TaskContext context() {
        return {"dev-1", platform::LockedBuffer::copy_of(std::string_view("sk-1"))};
    }
};

inline void require_reply(const sealing::ReplyBatch& reply) {
    require_json_text(
        records::json_frame_text(sealing::build_task_reply_json(reply, std::nullopt)),
        "reply frame is JSON");
    std::string text;
    sealing::write_reply_batch(reply, text);
    require_json_text(text, "reply batch is JSON");
}

// Runs the batch as the area would and checks every reply it writes; the replies of the serving
// run are returned for the caller to seal.
inline sealing::ReplyBatch run_batch(BatchWorld& w, const json::Value& batch) {
    const auto context = BatchWorld::context();
    if (auto busy = protected_area::check_short_task(*w.warm, w.snapshot, batch, context))
        require_reply(*busy);
    (void)protected_area::all_models_pooled(batch, w.snapshot);

    protected_area::BatchSettings degraded{std::nullopt, protected_area::ServingState::Degraded,
                                           &w.counters, nullptr};
    require_reply(protected_area::run_batch_inline(w.host, degraded, batch, context));

    protected_area::BatchSettings serving{64, protected_area::ServingState::Serving, &w.counters,
                                          nullptr};
    sealing::ReplyBatch reply = protected_area::run_batch_inline(w.host, serving, batch, context);
    require_reply(reply);
    // One result per request, unless the whole batch was refused for another session.
    const json::Value* requests = batch.get("requests");
    if (requests != nullptr && requests->is_array() &&
        !protected_area::check_reply_session(batch, context)) {
        require(reply.requests.size() == requests->as_array()->size(), "one result per request");
    }
    return reply;
}

}  // namespace quil::fuzzing
