/*
 * Drives one run from the start banner to the recorded stop. A single RunState passes through
 * every step: telemetry is loaded, the previous run is accounted for, the start events are
 * recorded and the local API is opened before the first registration attempt. The loop then turns
 * the outcome of each attempt into an immediate retry, a timed wait or an exit. The exits meet in
 * one stop sequence, which unloads the models, records a clean stop in the ledger and winds down
 * telemetry. Only a restart outcome makes the run return an error.
 */
#include <boost/asio/ip/tcp.hpp>

#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "config/work_folders.hpp"
#include "run/run.hpp"
#include "lifecycle/previous_run.hpp"
#include "sealing/secrets_folder.hpp"
#include "status/local_api.hpp"
#include "supervise/update_store.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::run {
namespace {

// Used as it is, without jitter, while the connection settings are not present, since there is
// then no base delay or cap to compute with.
constexpr auto k_unknown_settings_wait = std::chrono::seconds(600);
constexpr auto k_unload_limit = std::chrono::seconds(10);
// A restart gives queued events this long to go out before the telemetry task is cancelled; an
// ordinary stop uses the join limit below instead.
constexpr auto k_restart_send_limit = std::chrono::seconds(5);
constexpr auto k_telemetry_join_limit = std::chrono::seconds(3);

std::string accelerator_word(const records::Selection& selection) {
    return std::string(records::accelerator_words().word(selection.accelerator.kind));
}

json::Value number_or_null(double v) {
    return json::Value::from_f64(v);
}

// An empty backend and "none" both show as "cpu" here, whereas the status files keep "none" for
// them.
void start_banner(RunState& state) {
    const auto& h = state.context.handover;
    const std::string backend =
        h.llama_compute.backend == "none" || h.llama_compute.backend.empty()
            ? std::string("cpu")
            : h.llama_compute.backend;
    trace_line("device " + h.identity.device_id + " on " +
               std::string(environment_word(state.context.environment.environment)) + " (" +
               std::string(resource_policy_word(h.settings.resource_policy)) +
               "), accelerator " + accelerator_word(h.selection) + ", llama.cpp backend " +
               backend);
}

// Works on the run's ledger and then copies the result into the context, so that both hold the
// same state before the first save. Without telemetry the previous run is still accounted for, but
// there is no handle to report it through.
void check_previous_run(RunState& state) {
    if (state.telemetry) {
        (void)lifecycle::check_previous_run(state.ledger, *state.telemetry);
    } else {
        (void)lifecycle::account_previous_run(state.ledger);
    }
    state.context.ledger = state.ledger.state;
}

void record_start_events(RunState& state) {
    const auto& h = state.context.handover;
    if (h.identity.new_identity_reason) {
        state.event("identity.reminted",
                    {.code = *h.identity.new_identity_reason, .severity = "warn"});
    }
    // Both lists go out as arrays even when empty, and a probe without an error carries an
    // explicit null, so the event keeps the same fields whatever happened at start-up.
    json::Value::Array fallback;
    for (const auto& reason : h.identity.fallback_reasons) fallback.emplace_back(reason);
    json::Value::Array probes;
    for (const auto& attempt : h.selection.attempts) {
        json::Object p;
        p.insert("variant",
                 json::Value(std::string(records::runtime_variant_word(attempt.variant))));
        p.insert("ok", json::Value::boolean(attempt.ok));
        p.insert("ms", number_or_null(attempt.ms));
        p.insert("error", attempt.error ? json::Value(*attempt.error) : json::Value(nullptr));
        probes.emplace_back(std::move(p));
    }
    json::Object data;
    data.insert("accelerator", json::Value(accelerator_word(h.selection)));
    data.insert("variant",
                json::Value(std::string(records::runtime_variant_word(h.selection.variant))));
    data.insert("keyStorage", json::Value(h.key_storage));
    data.insert("keyFallback", json::Value(std::move(fallback)));
    data.insert("probe", json::Value(std::move(probes)));
    state.event("sdk.init_started", {.data = json::Value(std::move(data))});
}

// A load failure is traced and leaves state.telemetry empty. The run goes on: RunState::event then
// drops its events, and no telemetry task is started.
void make_telemetry(RunState& state) {
    const auto& h = state.context.handover;
    registry::TelemetryParts parts;
    parts.api = h.http_clients.api;
    parts.activity = state.context.activity;
    parts.clock = &state.clock;
    auto telemetry = registry::load_telemetry(
        std::move(parts), join_path(state.context.paths.state_dir, "event-buffer.json"),
        state.context.environment.registry_url,
        platform::LockedBuffer::copy_of(h.settings.operator_key.view()), h.identity.device_id);
    if (telemetry) {
        state.telemetry = std::move(*telemetry);
    } else {
        trace_line("telemetry: not started: " + telemetry.error().chain_text());
    }
}

// Opens the loopback listener and hands it to the local API. Nothing here ends the run: a port
// switched off, a protected area that is not running or a failed bind is reported, and the
// function returns.
void local_api_step(RunState& state) {
    const auto& settings = state.context.handover.settings;
    if (!settings.local_api_port) {
        trace_line("local API: off (local_api = false)");
        return;
    }
    std::string port = std::to_string(*settings.local_api_port);
    const auto* area = state.area();
    std::optional<boost::asio::ip::tcp::acceptor> listener;
    // The text reported when resolving gives no error but also no address; a later failure
    // replaces it.
    std::string error = "could not resolve to any address";
    if (state.deps.io != nullptr && area != nullptr) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::resolver resolver(*state.deps.io);
        const auto resolved = resolver.resolve("127.0.0.1", port, ec);
        if (ec) error = ec.message();
        // Takes the first address on which open, option, bind and listen all succeed. Each step
        // runs only if the one before left no error, so the text kept on failure is that of the
        // first step that failed for the last address tried.
        for (const auto& entry : resolved) {
            boost::asio::ip::tcp::acceptor acceptor(*state.deps.io);
            ec.clear();
            acceptor.open(entry.endpoint().protocol(), ec);
            // Must be set before bind: it lets a restarted service take the port again while old
            // connections still linger in TIME_WAIT.
            if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
            if (!ec) acceptor.bind(entry.endpoint(), ec);
            if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
            if (!ec) {
                listener.emplace(std::move(acceptor));
                break;
            }
            error = ec.message();
        }
    } else if (area == nullptr) {
        error = "the protected area is not running";
    }
    if (!listener) {
        trace_line("local API: port " + port + " could not be opened (" + error +
                   "); going on without it");
        state.activity("local API not available: port " + port +
                       " is in use by another program");
        diag::warn("quillon_dudo::run", "local API: cannot listen on 127.0.0.1:" + port + ": " + error);
        return;
    }
    // The port it listens on: with port 0 the kernel chose it, and that is the one clients need.
    boost::system::error_code bound_error;
    const auto bound = listener->local_endpoint(bound_error);
    if (!bound_error) port = std::to_string(bound.port());
    // Written only once the listener exists, so the status names an address that was really
    // opened.
    state.context.status.local_api = "http://127.0.0.1:" + port;
    state.context.status.local_api_auth = settings.local_api_token.has_value();
    trace_line("local API: listening on 127.0.0.1:" + port +
               (settings.local_api_token ? " (bearer token required)" : ""));
    state.activity("local API on http://127.0.0.1:" + port + " (for programs on this machine)");
    // Stays null when no token is configured; otherwise the API shares ownership of a locked copy
    // that does not depend on the settings.
    std::shared_ptr<const LockedSecret> token;
    if (settings.local_api_token) {
        token = std::make_shared<const LockedSecret>(
            platform::LockedBuffer::copy_of(settings.local_api_token->view()));
    }
    status::run_local_api(std::move(*listener), *area, std::move(token), state.runtime,
                          state.local_models, state.context.stop.token(), {}, state.clock);
}

// Waits until a stop is asked or its sender is gone.
void wait_for_stop(RunState& state) {
    state.context.stop.wait();
}

// Common end of the run for both a stop and a restart. The shutdown event is recorded first so
// that the flush on the restart path can still carry it, and the ledger is saved before any time
// is spent on telemetry.
VoidResult stop_sequence(RunState& state, const std::optional<std::string>& restart_reason,
                         std::optional<registry::TelemetryTask>& telemetry_task) {
    lifecycle::set_status_word(state.run, "shutdown");
    const std::string reason_word = restart_reason ? "identity_reset" : "host_stop";
    state.event("sdk.shutdown", {.code = reason_word});

    trace_line("stop: unloading the models");
    trace_memory_line("before unload");
    const auto t0 = state.clock.steady_now();
    {
        StepGuard unload(begin_step("stop: unload the models"));
        auto& handle = state.context.handover.protected_area;
        if (handle.running()) {
            // A failed unload is traced but does not hold up the stop; the clean stop is recorded
            // all the same.
            const auto unloaded = handle.state->unload_all(
                std::chrono::duration_cast<std::chrono::milliseconds>(k_unload_limit));
            if (!unloaded) trace_line("stop: " + unloaded.error().chain_text());
        }
    }
    trace_line("stop: models unloaded in " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  state.clock.steady_now() - t0)
                                  .count()) +
               " ms");

    lifecycle::record_clean_stop(state.ledger, reason_word);
    state.save_ledger();
    trace_line("stop: clean shutdown recorded");

    if (restart_reason) {
        // Flushing comes before the cancel, because the events still queued include the shutdown
        // event just recorded. The returned error carries the restart reason as its text.
        if (state.telemetry) registry::flush_events_within(*state.telemetry, k_restart_send_limit);
        if (telemetry_task) telemetry_task->cancel();
        trace_line("restart: " + *restart_reason);
        return fail(format_error("{}", *restart_reason));
    }
    // A task still flushing after the limit is abandoned and joined when it goes, with the run.
    if (telemetry_task) (void)telemetry_task->stop_within(k_telemetry_join_limit);
    return {};
}

}  // namespace

std::uint64_t whole_ms(double ms) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also gives
    // 0.
    if (!(ms > 0)) return 0;
    // The literal rounds to 2^64 as a double, one past the largest value, so equality has to be
    // caught too: casting an out-of-range double is undefined.
    if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

// The delay grows as initial x multiplier^count, or stays at the initial value with the fixed
// strategy. A NaN maximum means no cap. Jitter is added after the cap, so the result can exceed
// the maximum: initial 1000, multiplier 2, count 3 gives 8000, capped at 5000, and with jitter 500
// and u 0.5 the wait is 5250 ms.
Clock::Duration reconnect_delay(const lifecycle::ConnectionSettings& s, std::uint32_t count,
                                double u) {
    if (!s.present) return k_unknown_settings_wait;
    double base = s.initial_delay_ms;
    if (!s.fixed_strategy) base = s.initial_delay_ms * std::pow(s.multiplier, count);
    const double capped = std::isnan(s.max_delay_ms) ? base : std::min(base, s.max_delay_ms);
    return std::chrono::milliseconds(whole_ms(u * s.jitter_ms + capped));
}

// Does not grow with repeated refusals: a retry of 60 s with jitter 1000 and u 0.25 gives 60250 ms
// each time.
Clock::Duration refusal_delay(const lifecycle::ConnectionSettings& s, double u) {
    const double ms = std::chrono::duration<double, std::milli>(s.on_refusal_retry).count() +
                      static_cast<double>(whole_ms(u * s.jitter_ms));
    return std::chrono::milliseconds(whole_ms(ms));
}

VoidResult run_service(RunContext& context, RunDeps deps) {
    RunState state(context, std::move(deps));

    start_banner(state);
    // The telemetry handle first: the previous run's crash is one of its events.
    make_telemetry(state);
    check_previous_run(state);
    record_start_events(state);
    // The telemetry task's own thread: a slow registry never holds a runtime worker.
    std::optional<registry::TelemetryTask> telemetry_task;
    // The task works on the handle inside state. Being declared after state, it is destroyed
    // first, so the handle outlives it.
    if (state.telemetry) telemetry_task.emplace(*state.telemetry);
    local_api_step(state);
    supervise::record_installed_version(context.paths.public_dir,
                                        context.handover.settings.auto_update, state.clock);

    std::optional<std::string> restart_reason;
    std::string backoff_reason;
    // A break without a restart reason ends in success. Each wait returns false when it should not
    // be followed by another attempt, which also leads to the stop sequence.
    while (true) {
        if (context.stop.stop_requested()) break;
        const RegisterOutcome outcome = try_register(state);
        if (outcome.kind == RegisterKind::Stop) break;
        if (outcome.kind == RegisterKind::Restart) {
            restart_reason = outcome.text;
            break;
        }
        // Goes straight to the next attempt, with no delay and no change to the reconnect count.
        if (outcome.kind == RegisterKind::RetryNow) continue;
        // Refusals wait on their own schedule and do not count towards giving up.
        if (outcome.kind == RegisterKind::RetrySlow) {
            const auto delay = refusal_delay(state.connection, state.uniform());
            diag::info("quillon_dudo::run",
                       "next attempt in " +
                           std::to_string(
                               std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
                           "s (" + outcome.text + ")");
            if (!lifecycle::sleep_until(delay, state.run)) break;
            continue;
        }
        // Backoff.
        backoff_reason = outcome.text;
        const std::uint32_t give_up = state.connection.give_up_after_attempts;
        // The unsigned subtraction makes 0 mean "never give up": 0 - 1 wraps to 4294967295, which
        // no count exceeds. With a limit of 3, counts 0 to 2 still schedule a wait, and count 3
        // gives up.
        if (give_up - 1u < state.reconnect_count) {
            diag::error("quillon_dudo::run", "giving up after " +
                                                 std::to_string(state.reconnect_count) +
                                                 " reconnect attempts");
            lifecycle::set_status_word(state.run, "gave_up");
            // After giving up, the process stays idle until a stop is asked, then still goes
            // through the normal stop sequence.
            wait_for_stop(state);
            break;
        }
        // The delay uses the count before it is raised, so from a count of 0 the first wait is the
        // plain initial delay, while the event reports it as attempt 1.
        const auto delay =
            reconnect_delay(state.connection, state.reconnect_count, state.uniform());
        ++state.reconnect_count;
        json::Object data;
        data.insert("attempt", json::Value::from_u64(state.reconnect_count));
        data.insert("delayMs",
                    json::Value::from_u64(static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())));
        state.event("ws.reconnect_scheduled",
                    {.code = "network", .data = json::Value(std::move(data))});
        diag::info("quillon_dudo::run",
                   "next attempt in " +
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
                       "s (" + backoff_reason + ")");
        if (!lifecycle::sleep_until(delay, state.run)) break;
    }
    return stop_sequence(state, restart_reason, telemetry_task);
}

}  // namespace quil::run
