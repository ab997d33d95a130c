/*
 * Makes one registration attempt and turns the registry's answer into what the run does next.
 * try_register passes the crash-loop guard, notes the attempt in the ledger, collects the device's
 * facts and sends them, then branches on the four kinds of reply. An accepted reply leads on into
 * serving; the other paths return an outcome that asks for a retry at some pace, a restart or a
 * stop. The ledger and the copy of its state in the context are shared throughout, and the copy is
 * refreshed after the ledger has been worked on.
 */
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/file_io.hpp"
#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "config/locked_secret.hpp"
#include "config/settings_resolution.hpp"
#include "config/remembered_environment.hpp"
#include "config/work_folders.hpp"
#include "lifecycle/ledger.hpp"
#include "lifecycle/registry_settings.hpp"
#include "records/cached_model.hpp"
#include "registry/device_facts.hpp"
#include "run/run.hpp"
#include "sealing/base64url.hpp"
#include "sealing/identity.hpp"
#include "status/refusal.hpp"
#include "supervise/update_store.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/trace.hpp"

namespace quil::run {
namespace {

// The most that is read of one model's meta file: 1 << 20 is 1,048,576 bytes.
constexpr std::uint64_t k_meta_cap = 1 << 20;
// 1 GiB in bytes. It only decides the "low memory" word in the trace line and does not hold back a
// registration.
constexpr std::uint64_t k_low_memory = 1'073'741'824;
// Seconds, and signed, because identity_conflict also compares against the negative value.
constexpr long long k_conflict_hold_s = 3600;

// Wall-clock time, not steady time: try_register subtracts it from the cool-down's end, which has
// to be on the same scale of milliseconds since the epoch.
std::int64_t now_ms(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock.system_now().time_since_epoch())
        .count();
}

// Best effort: a folder that can not be listed gives an empty list, and an entry without a
// readable meta file is passed over, so a damaged cache never blocks the registration.
std::vector<registry::CachedModelEntry> cached_models(const std::string& models_folder) {
    std::vector<registry::CachedModelEntry> out;
    const auto names = list_folder_path(models_folder);
    if (!names) return out;
    for (const auto& name : *names) {
        const std::string folder = join_path(models_folder, name);
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a model folder is skipped just like a
        // plain file.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        auto text = read_file_bytes(join_path(folder, ".ql-meta.json"), k_meta_cap);
        if (!text) continue;
        auto meta = records::read_cached_model_meta(*text);
        if (!meta) continue;
        // Id and version come from the meta file; the folder's name plays no part in what is
        // reported.
        out.push_back({meta->model_id, meta->model_version});
    }
    return out;
}

std::string status_text(const std::optional<long>& status) {
    return status ? "Some(" + std::to_string(*status) + ")" : std::string("None");
}

std::string environment_name(const RunState& state) {
    return std::string(environment_word(state.context.environment.environment));
}

// Waits out a cool-down in place. A wait that is cut short ends in Stop; a completed one returns
// RetryNow, since the delay has already been served here.
RegisterOutcome cooldown_wait(RunState& state, std::int64_t remaining_ms) {
    lifecycle::set_status_word(state.run, "cooldown");
    state.event("sdk.init_failed", {.code = "crash_loop", .severity = "error"});
    if (!lifecycle::sleep_until(std::chrono::milliseconds(remaining_ms), state.run)) {
        return {RegisterKind::Stop, {}};
    }
    return {RegisterKind::RetryNow, {}};
}

// Asks for a new identity at most once per hold period, so that two machines sharing an id do not
// keep resetting. With a reset noted 600 s ago the identity stays and the slow pace applies; at
// 3600 s or more a new reset is requested.
RegisterOutcome identity_conflict(RunState& state) {
    const auto& paths = state.context.paths;
    bool keep = false;
    // Without a readable record there is no telling when the last reset was, so the identity is
    // kept.
    if (auto record = sealing::read_identity_record(paths.state_dir); !record) {
        keep = true;
    } else if (record->conflict_reset_at) {
        // The age is negative when the clock was set back after the reset. The hold covers both
        // directions: -600 s still counts as recent, -5000 s does not. When no age can be worked
        // out, the hold does not apply.
        if (auto since = supervise::seconds_since(*record->conflict_reset_at, state.clock);
            since && (*since < k_conflict_hold_s && *since > -k_conflict_hold_s)) {
            keep = true;
        }
    }
    if (!keep) {
        auto asked = sealing::request_identity_reset(
            paths.state_dir, sealing::ResetReason::IdentityConflict, state.clock);
        if (asked) {
            state.event("identity.reset_requested",
                        {.code = "identity_conflict", .severity = "warn"});
            // The reset is only requested at this point; the new key and id are made when the
            // service starts again, hence Restart and not a retry.
            return {RegisterKind::Restart,
                    "this device id is in use on another machine: the service starts again to "
                    "make its own key and id"};
        }
        diag::warn("quillon_dudo::run",
                   "this device id is in use on another machine, but a new identity cannot be "
                   "asked for: " +
                       asked.error().chain_text());
        return {RegisterKind::RetrySlow, "refusal: identity_conflict"};
    }
    diag::warn("quillon_dudo::run",
               "the registry says this device id is in use on another machine, again within the "
               "hour: keeping the identity and asking again later");
    trace_line(
        "identity: the device id is reported as shared again within the hour; the identity "
        "stays and the registration is tried again later");
    return {RegisterKind::RetrySlow, "refusal: identity_conflict"};
}

// The key was refused on this environment: the next environment, the slow pace, or the wait
// for a new key.
RegisterOutcome key_rejected(RunState& state, long status) {
    auto& h = state.context.handover;
    lifecycle::KeyRejectedParts parts{state.context.environment,
                                      h.settings.operator_key,
                                      h.identity.device_id,
                                      state.ledger,
                                      state.attempt_pending,
                                      state.run,
                                      *state.telemetry,
                                      state.connection.retry_slow_on_auth_failure,
                                      state.deps.read_operator_key,
                                      {}};
    // A reader supplied through the dependencies wins; the key file is the default.
    if (!parts.read_operator_key) {
        const std::string secrets = state.context.paths.secrets_dir;
        // Captures the folder's path by value, so the reader does not depend on this call's
        // locals. A missing key is an empty optional and not an error, which keeps "no key there"
        // apart from "could not read it"; a key that is found goes into a locked buffer.
        parts.read_operator_key = [secrets]() -> Result<std::optional<platform::LockedBuffer>> {
            QUIL_TRY(auto key, read_operator_key_file(secrets));
            if (!key) return std::optional<platform::LockedBuffer>();
            return std::optional<platform::LockedBuffer>(
                platform::LockedBuffer::copy_of(key->view()));
        };
    }
    const RegisterOutcome outcome =
        lifecycle::handle_key_rejected(parts, static_cast<std::uint16_t>(status));
    // The handler was given the ledger and may have changed it, so the context's copy is renewed
    // before the outcome is returned.
    state.context.ledger = state.ledger.state;
    return outcome;
}

}  // namespace

// Keeps the ledger and the context's copy in step; calling the lifecycle function directly would
// leave the context with the older state.
void drop_pending_attempt(RunState& state) {
    lifecycle::drop_pending_attempt(state.ledger, state.attempt_pending);
    state.context.ledger = state.ledger.state;
}

// Collects everything the registry is told about this device. It runs anew for each attempt, so
// the cached models, unfit verdicts and device facts are those of the moment.
registry::RegisterRequest registration_facts(RunState& state) {
    const auto& h = state.context.handover;
    registry::RegisterRequest r;
    r.device_id = h.identity.device_id;
    r.env = environment_name(state);
    registry::apply_settings(r, h.settings);
    r.cached_models = cached_models(state.context.paths.models_dir);
    for (const auto& u : lifecycle::unfit_for_registration(state.ledger))
        r.unfit_models.push_back({u.model_id, u.model_version, u.reason});

    auto& d = r.device;
    const auto facts = registry::read_device_facts(*state.deps.host, *state.deps.system,
                                                   state.context.paths.models_dir,
                                                   state.presence().read_power_source());
    registry::fill_device_description(d, facts);
    d.timezone = registry::time_zone_text(*state.deps.env, *state.deps.host, state.clock.system_now());
    d.delivery = h.delivery_kind;
    d.arch = std::string(registry::build_arch_name());
    d.benchmark_score = h.speed_score;
    d.accelerator = std::string(records::accelerator_words().word(h.selection.accelerator.kind));
    d.accelerator_device = h.selection.device_name;
    d.resource_policy = std::string(resource_policy_word(h.settings.resource_policy));
    d.gpu_compute = h.llama_compute;
    // Sealing is offered only while the protected area exists; without it the request still goes
    // out, just with no offer. Only the public key and its id are put into the request.
    if (const auto* area = state.area()) {
        d.sealing = registry::SealingOffer{sealing::base64url_encode(area->public_key()),
                                           area->key_id(), h.key_storage};
    }
    d.key_storage = h.key_storage;
    d.identity = registry::IdentityOffer{state.identity_instance, true};
    return r;
}

// Settles on the environment that has just answered. A pinned environment is left alone, with
// nothing written.
void remember_environment(RunState& state) {
    auto& env = state.context.environment;
    if (env.mode == EnvironmentMode::Pinned) return;
    const std::string name = environment_name(state);
    // The file is written only when the environment was not yet remembered. The mode and name set
    // below make this condition false on later calls, so a reconnect does not rewrite it.
    if (env.mode == EnvironmentMode::Automatic ||
        (env.mode == EnvironmentMode::Remembered && env.remembered.empty())) {
        const std::string_view key = state.context.handover.settings.operator_key.view();
        // The record holds the key's fingerprint, not the key itself.
        RememberedEnvironment record{name,
                                     key_fingerprint_hex(is_valid_utf8(key) ? key : std::string_view())};
        (void)write_file_atomically(
            join_path(state.context.paths.state_dir, std::string(k_environment_file_name)),
            json::to_json_text(record, json::Layout::Pretty), FileAccess::Service);
        state.activity("connected to the " + name + " environment");
    }
    env.mode = EnvironmentMode::Remembered;
    env.remembered = name;
    env.fallback = lifecycle::fallback_after(env.environment);
}

// The order matters: the attempt is noted in the ledger before the facts are read and the request
// is sent, so a crash in either leaves a trace for the next start to count.
RegisterOutcome try_register(RunState& state) {
    // The crash-loop guard: the attempt is on file before anything risky happens.
    if (auto until = lifecycle::cooldown_left(state.ledger)) {
        // The ledger gives an end time, the wait needs a length: an end 90 s ahead becomes 90,000
        // ms.
        return cooldown_wait(state, *until - now_ms(state.clock));
    }
    const bool admitted = lifecycle::note_register_attempt(state.ledger);
    state.context.ledger = state.ledger.state;
    // This attempt was itself turned down by the ledger, so the full cool-down starts now instead
    // of a remainder.
    if (!admitted) return cooldown_wait(state, lifecycle::k_cooldown_ms);
    state.attempt_pending = true;

    lifecycle::set_status_word(state.run, "registering");
    const registry::RegisterRequest request = registration_facts(state);
    // Shifting by 20 divides by 1,048,576, so 1,073,741,824 bytes are shown as 1024 MB. Exactly
    // that amount is not yet low memory, since the comparison below is strict.
    const std::uint64_t avail_mb = request.device.available_memory_bytes >> 20;
    trace_line("register: sending (reported available memory " + std::to_string(avail_mb) +
               " MB, low memory " +
               (request.device.available_memory_bytes < k_low_memory ? "true" : "false") + ")");
    const auto t0 = state.clock.steady_now();
    const auto& h = state.context.handover;
    registry::RegisterReply reply = registry::register_device(
        *h.http_clients.api, state.context.environment.registry_url, h.settings.operator_key.view(),
        request, registry::process_diagnostics(), state.context.stop.token());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             state.clock.steady_now() - t0)
                             .count();
    // Worded before the reply is acted on, because the accepted branch moves the response away and
    // then serves before it returns.
    std::string outcome;
    if (const auto* a = std::get_if<registry::Accepted>(&reply)) {
        outcome = "accepted, " + std::to_string(a->response.slm_config.size()) + " model(s) assigned";
    } else if (const auto* r = std::get_if<registry::Refused>(&reply)) {
        outcome = "refused (" + r->code + ")";
    } else if (const auto* k = std::get_if<registry::AuthRejected>(&reply)) {
        outcome = "operator key rejected (HTTP " + std::to_string(k->status) + ")";
    } else {
        outcome = "failed (status " + status_text(std::get<registry::Failed>(reply).status) + ")";
    }
    trace_line("register: " + outcome + " after " + std::to_string(elapsed) + " ms");
    // Set after every reply, failures included, and on the steady clock; last_register_at below
    // changes only on acceptance.
    state.registered_at = state.clock.steady_now();

    if (auto* a = std::get_if<registry::Accepted>(&reply)) {
        // The status's registration time is the registry's last yes: a refusal or a failed
        // request leaves the time of the one before (none before the first).
        state.context.status.last_register_at = rfc3339_utc_text(state.clock.system_now());
        remember_environment(state);
        state.refusal.reset();
        // The attempt is still pending when serving begins: unlike the refused and failed
        // branches, this one does not drop it first.
        return serve_connected(state, std::move(a->response));
    }
    if (auto* r = std::get_if<registry::Refused>(&reply)) {
        // A refusal also settles the environment, as the registry there accepted the key and
        // judged the request; a rejected key does not get this far.
        remember_environment(state);
        if (r->response.config_settings) {
            // Connection settings are replaced only when the refusal brings some; otherwise the
            // earlier ones stay in force.
            if (const json::Value* c = lifecycle::find_connection_object(*r->response.config_settings))
                state.connection = lifecycle::read_connection_settings(c);
        }
        drop_pending_attempt(state);
        records::Refusal refusal;
        refusal.code = r->code;
        refusal.rule = r->response.rule;
        refusal.model_id = r->response.model_id;
        refusal.candidates_tried = r->response.candidates_tried;
        if (r->response.detail) refusal.detail = *r->response.detail;
        for (const auto& u : lifecycle::unfit_for_registration(state.ledger))
            refusal.unfit.push_back({u.model_id, u.reason});
        const std::string text =
            "refused: " + r->code + (r->response.rule ? " (" + *r->response.rule + ")" : "");
        trace_line("register: " + text + " — " + status::explain_refusal(refusal).first);
        state.run.last_error = text;
        // Moved only now, after the trace line above has used the refusal for its explanation.
        state.refusal = std::move(refusal);
        lifecycle::set_status_word(state.run, "refused");
        state.event("register.rejected", {.code = r->code, .severity = "warn"});
        // Comes after the status, error text and event are set, so a conflict is reported like
        // other refusals before its own handling begins.
        if (r->code == "identity_conflict") return identity_conflict(state);
        return {RegisterKind::RetrySlow, "refusal: " + r->code};
    }
    if (auto* k = std::get_if<registry::AuthRejected>(&reply)) {
        // key_rejected dereferences the telemetry, so without it the attempt is just dropped and
        // the slow pace applies.
        if (!state.telemetry) {
            drop_pending_attempt(state);
            return {RegisterKind::RetrySlow, "operator key rejected"};
        }
        // The pending attempt is not dropped here; the handler receives both the ledger and the
        // pending mark.
        return key_rejected(state, k->status);
    }
    // Failed is the one kind left. A new kind of reply needs its own branch above, or std::get
    // throws here.
    auto& failed = std::get<registry::Failed>(reply);
    drop_pending_attempt(state);
    state.run.last_error = failed.message;
    lifecycle::set_status_word(state.run, "offline");
    // A failure with an HTTP status gives a code such as "http_503"; one without a status counts
    // as "network".
    state.event("register.failed",
                {.code = failed.status ? "http_" + std::to_string(*failed.status) : "network",
                 .message = failed.message,
                 .severity = "warn"});
    // Backoff, not the slow pace of a refusal: the request failed without a verdict from the
    // registry on this device.
    return {RegisterKind::Backoff, "register error: " + failed.message};
}

}  // namespace quil::run
