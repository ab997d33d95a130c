// Fuzz target over the registry session's text frames: read_incoming_frame as the session calls
// it, before and after the acknowledgement, then what each kind of frame leads to. A sealed frame
// is opened with the device key (and refused, since nothing here can seal to it); a plain batch
// goes through the protected area's steps on an engine that echoes its input; a policy update
// through the connection settings reader. Every reply the node would send must read back as
// JSON, and the settings read must stay inside their ranges.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "lifecycle/registry_settings.hpp"
#include "sealing/sealed_task.hpp"
#include "session/fuzz/batch_run.hpp"
#include "session/session.hpp"
#include "session/task_intake.hpp"

namespace {

using namespace quil;
using fuzzing::require;

fuzzing::BatchWorld& world() {
    static auto* w = new fuzzing::BatchWorld();
    return *w;
}

void check_connection(const lifecycle::ConnectionSettings& c) {
    const double values[] = {c.ping_interval.count(), c.initial_delay_ms,    c.multiplier,
                             c.max_delay_ms,          c.jitter_ms,           c.max_staleness.count(),
                             c.on_refusal_retry.count()};
    for (const double v : values)
        require(std::isfinite(v) && v >= 0, "connection setting finite and not negative");
    require(c.ping_interval.count() >= 15 && c.ping_interval.count() <= 120, "ping interval");
    require(c.multiplier >= 1 && c.multiplier <= 4, "multiplier");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::BatchWorld& w = world();
    const std::string_view text = fuzzing::as_text(data, size);

    const session::IncomingFrame early = session::read_incoming_frame(text, false);
    require(std::holds_alternative<session::AckFrame>(early) ||
                std::holds_alternative<session::DroppedFrame>(early),
            "only an acknowledgement counts before the acknowledgement");

    session::IncomingFrame frame = session::read_incoming_frame(text, true);
    if (auto* sealed = std::get_if<session::SealedFrame>(&frame)) {
        const sealing::SealKey key{*w.device_key, w.key_id};
        auto opened = sealing::open_sealed_task(key, sealed->frame, fuzzing::BatchWorld::context(),
                                                w.counters, sealing::null_event_log());
        if (!opened) fuzzing::require_reply(opened.error());
    } else if (auto* batch = std::get_if<session::BatchFrame>(&frame)) {
        (void)session::batch_request_id(batch->message);
        (void)fuzzing::run_batch(w, batch->message);
    } else if (auto* policy = std::get_if<session::PolicyUpdate>(&frame)) {
        check_connection(lifecycle::read_connection_settings(
            policy->connection ? &*policy->connection : nullptr));
    } else if (auto* rereg = std::get_if<session::Reregister>(&frame)) {
        require(rereg->delay_ms <= 3'600'000, "re-registration within the hour");
    }
    return 0;
}
