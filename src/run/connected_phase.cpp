/*
 * Carries one registration response through to the outcome that tells the caller how to go on:
 * stop, retry at once, retry slowly or back off. serve_connected() builds a Phase, whose set_up()
 * applies the registry's settings, prepares the models, checks address and sealing and starts the
 * session on the async runtime. From then on the two sides talk through two channels: session
 * events come in and are read by loop(), while commands such as close requests go out. loop() also
 * runs timed checks of policy, memory and CPU priority between events, and end() puts the shared
 * state back afterwards. State that outlasts the phase is in RunState.
 */
#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "lifecycle/cpu_priority.hpp"
#include "lifecycle/memory_guardrail.hpp"
#include "lifecycle/model_purge.hpp"
#include "lifecycle/resource_policy.hpp"
#include "records/status_parts.hpp"
#include "registry/registration.hpp"
#include "run/run.hpp"
#include "sealing/hpke.hpp"
#include "session/protected_task_area.hpp"
#include "session/session.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/trace.hpp"

namespace quil::run {
namespace {

using namespace std::chrono_literals;

// Periods are measured on the steady clock. Both checks are due at once when the loop starts, so
// they first run on its first pass and then about every ten seconds.
constexpr auto k_memory_period = 10s;
constexpr auto k_priority_period = 10s;
// Counted from the hello acknowledgement; when it has passed, report_primary_failure() tells the
// registry and asks for the close.
constexpr auto k_primary_report_delay = 1500ms;
// The two waits of a stop add up: tasks get up to 15 s to finish, then the session up to 3 s to
// close, so a stop can take about 18 s.
constexpr auto k_stop_task_wait = 15s;
constexpr auto k_stop_close_wait = 3s;

// The first section found is used whole and the two are never merged: when both exist, guardrails
// given only under "native" are not seen. Null when neither exists.
const json::Value* section_of(const json::Value& config) {
    if (const json::Value* s = config.get("macos-app")) return s;
    return config.get("native");
}

// Null gives an empty result, so callers can pass the outcome of a lookup in a missing section or
// key without testing it first.
std::optional<std::uint64_t> non_negative_integer(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    return v->as_u64();
}

using lifecycle::NoticeKind;
using lifecycle::PauseNotice;

// Used for log and trace lines: the items summarize and translate give ["summarize", "translate"],
// and no items give [].
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + items[i] + "\"";
    }
    return out + "]";
}

// One object serves one response, so the acknowledgement, the deadlines and the pause state start
// fresh with each registration. The RunState is held by reference and must outlive the object.
class Phase {
  public:
    Phase(RunState& state, registry::RegisterResponse response)
        : m_state(state), m_response(std::move(response)) {}

    // end() runs only after loop(). When set_up() returns an outcome, no session was started and
    // the resets in end() are not made.
    RegisterOutcome run() {
        if (auto early = set_up()) return *early;
        RegisterOutcome outcome = loop();
        end();
        return outcome;
    }

  private:
    // ---- set-up ----------------------------------------------------------------------------

    // The steps before the session, in order; an outcome from one of them ends the phase there.
    std::optional<RegisterOutcome> set_up() {
        // The order matters: the guardrails come from the section found here, the concurrency test
        // needs the settings and models of the steps before it, and the hello reports which models
        // turned out ready.
        const json::Value* section = take_connection_settings();
        take_session_identity();
        keep_models();
        const json::Value* guardrails = section ? section->get("guardrails") : nullptr;
        apply_guardrails(guardrails);
        if (auto early = prepare_models()) return early;
        if (auto early = test_concurrency(guardrails)) return early;
        const auto* area = m_state.area();
        if (auto early = check_address_and_sealing(area)) return early;
        return start_session(hello_context(), area);
    }

    // The section of the registry's settings for this node, after its connection settings were
    // taken from it (or from the top level).
    const json::Value* take_connection_settings() {
        RunState& s = m_state;
        const json::Value none;
        const json::Value& config = m_response.config_settings ? *m_response.config_settings : none;
        const json::Value* section = section_of(config);
        // A "connection" inside the section wins over one at the top level. With neither,
        // s.connection keeps the value it had, which may come from an earlier phase.
        if (section && section->get("connection")) {
            s.connection = lifecycle::read_connection_settings(section->get("connection"));
        } else if (const json::Value* top = config.get("connection")) {
            s.connection = lifecycle::read_connection_settings(top);
        }
        // The pointer leads into m_response, not into a copy, so it stays good for the rest of
        // set_up() as long as the response's settings are left alone.
        return section;
    }

    void take_session_identity() {
        RunState& s = m_state;
        m_session_key = m_response.session_key.value_or("");
        // An empty device id in the response counts as missing, and the one from the handover is
        // used. The result goes to telemetry, the hello and the session context, so this step must
        // come before all three.
        m_device_id = m_response.device_id && !m_response.device_id->empty()
                          ? *m_response.device_id
                          : s.context.handover.identity.device_id;
        if (s.telemetry) {
            registry::set_telemetry_device_id(*s.telemetry, m_device_id);
            registry::set_telemetry_session_key(*s.telemetry, m_session_key);
        }
    }

    // The assigned models that name an id, a task type and an address; folders of others go.
    void keep_models() {
        // The order of the response is kept, and the first model that passes becomes the primary
        // one: if the first entry has no address and the second is complete, the second is the
        // primary.
        for (const auto& m : m_response.slm_config) {
            if (!m.model_id.empty() && !m.task_type.empty() && !m.model_url.empty())
                m_models.push_back(m);
        }
        // With no usable model there is no list of folders to keep, so the purge is put off;
        // purge_done stays unset and a later response can still trigger it.
        if (!m_models.empty()) purge_stale_model_folders(m_state, m_models);
    }

    // The task limits, the concurrency settings and the default sample budget.
    void apply_guardrails(const json::Value* guardrails) {
        RunState& s = m_state;
        // The first model's own limit wins over the guardrail: with 4096 on the model and 8192 in
        // maxInputTokens the limit is 4096. With neither it stays empty, and that empty value is
        // passed on too.
        std::optional<std::uint64_t> max_input =
            !m_models.empty() && m_models.front().max_input_tokens
                ? m_models.front().max_input_tokens
                : non_negative_integer(guardrails ? guardrails->get("maxInputTokens") : nullptr);
        const std::optional<std::uint64_t> warm_runs =
            non_negative_integer(guardrails ? guardrails->get("warmRuns") : nullptr);
        if (const auto* area = s.area()) (void)area->set_limits(max_input, warm_runs);
        s.default_max_input_tokens = max_input;
        lifecycle::RegistrySettingsDeps deps;
        deps.owner_max_parallel_tasks = s.context.handover.settings.max_parallel_tasks;
        deps.start_threads = s.context.handover.task_slots;
        deps.owner_max_cpu_threads = s.context.handover.settings.max_cpu_threads;
        deps.logical_cores = s.context.handover.hardware.cpu_cores;
        deps.activity = [&s](const std::string& line) { s.activity(line); };
        deps.start_guard_thread = [&s] { start_guard(s); };
        // The area is looked up when the callback runs, not when it is made, and without an area
        // the call does nothing.
        deps.set_threads_per_task = [&s](std::uint64_t threads) {
            if (const auto* area = s.area()) (void)area->set_threads(threads);
        };
        // The area holds the runtime state only while several tasks may run at once; switching
        // that off hands it null.
        deps.set_several_at_once = [&s](bool on) {
            if (const auto* area = s.area()) (void)area->set_runtime_state(on ? s.runtime : nullptr);
        };
        lifecycle::read_concurrency_settings(s.registry_settings, s.priority, *s.runtime, guardrails,
                                             deps);
        s.default_sample_budget_ms =
            non_negative_integer(guardrails ? guardrails->get("sampleLatencyBudgetMs") : nullptr);
    }

    // The models prepared; a stop, or a primary model that became unfit here (the registry is
    // asked for another at once), ends the phase.
    std::optional<RegisterOutcome> prepare_models() {
        RunState& s = m_state;
        if (!m_models.empty()) {
            m_primary_key = key_of(m_models.front());
            // Noted before prepare_model(), which can itself make the model unfit. Only a model
            // that becomes unfit in this phase asks for another at once; one already excluded goes
            // on to connect, since otherwise a registry that kept assigning it would be asked
            // again without a pause.
            m_primary_was_excluded = lifecycle::is_unfit(s.ledger, *m_primary_key) ||
                                     lifecycle::model_block_until(s.ledger, *m_primary_key);
            lifecycle::set_status_word(s.run, "loading_models");
            prepare_model(s, m_models);
        }
        // Tested before the fitness of the model, so a stop that arrives during preparation ends
        // the phase as a stop and not as a request for another model.
        if (s.context.stop.stop_requested()) return RegisterOutcome{RegisterKind::Stop, {}};
        if (m_primary_key && !m_primary_was_excluded && lifecycle::is_unfit(s.ledger, *m_primary_key)) {
            const std::string reason = primary_failure().value_or("unknown");
            drop_pending_attempt(s);
            const auto& primary = m_models.front();
            s.event("model.unfit",
                    {.code = reason,
                     .message = *m_primary_key + " cannot run on this machine (" + reason +
                                "); asking the registry for another model",
                     .model_id = primary.model_id,
                     .model_version = primary.model_version,
                     .severity = "warn"});
            s.activity(primary.model_id + " cannot run on this machine (" + reason +
                       "); asking for another model");
            return RegisterOutcome{RegisterKind::RetryNow, {}};
        }
        return std::nullopt;
    }

    // The start-up concurrency test, where several tasks may run at once.
    std::optional<RegisterOutcome> test_concurrency(const json::Value* guardrails) {
        RunState& s = m_state;
        // Relies on apply_guardrails() having read the concurrency settings into the runtime. The
        // limit handed over is the guardrail's own value, without the first model's limit that
        // apply_guardrails() prefers.
        if (s.runtime->is_concurrency_enabled()) {
            test_startup_concurrency(
                s, non_negative_integer(guardrails ? guardrails->get("maxInputTokens") : nullptr),
                m_models);
            if (s.context.stop.stop_requested()) return RegisterOutcome{RegisterKind::Stop, {}};
        }
        return std::nullopt;
    }

    // The WebSocket address, and whether tasks come sealed and the session key in a header.
    std::optional<RegisterOutcome> check_address_and_sealing(
        const protected_area::ProtectedArea* area) {
        RunState& s = m_state;
        if (!m_response.ws_url || m_response.ws_url->empty()) {
            drop_pending_attempt(s);
            return RegisterOutcome{RegisterKind::RetrySlow, "no wsUrl in response"};
        }
        // The full reason goes into last_error, where the status can show it, while the outcome
        // carries only a short text.
        if (const auto refusal = session::ws_address_refusal(*m_response.ws_url)) {
            drop_pending_attempt(s);
            s.run.last_error = "the registry's WebSocket address is not used: " + *refusal;
            lifecycle::set_status_word(s.run, "refused");
            return RegisterOutcome{RegisterKind::RetrySlow, "wsUrl refused"};
        }
        const auto& ack = m_response.sealing;
        // Sealing needs an acceptance, a local area, and no contradiction. A key id or suite left
        // out of the acknowledgement is taken as agreement, but one that is present must match: an
        // accepted answer naming another key id leaves the session unsealed.
        m_sealed = ack && ack->accepted && area != nullptr &&
                   (!ack->key_id || *ack->key_id == area->key_id()) &&
                   (!ack->suite || *ack->suite == sealing::k_suite_name);
        m_header_ok = m_response.transport && m_response.transport->session_header;
        s.context.status.sealed_delivery = m_sealed;
        s.context.status.session_in_header = m_header_ok;
        if (!m_sealed) {
            s.event("security.sealed_delivery_unavailable",
                    {.code = "registry_not_sealing", .severity = "warn"});
            // Without sealing the phase normally goes on after a warning event; only this owner
            // setting turns it into a refusal. The status fields are set before this point, so
            // they are right in both cases.
            if (s.context.handover.settings.require_sealed_delivery) {
                drop_pending_attempt(s);
                s.run.last_error =
                    "registry did not acknowledge sealed delivery (require_sealed_delivery=true)";
                lifecycle::set_status_word(s.run, "refused");
                return RegisterOutcome{RegisterKind::RetrySlow, "sealed delivery required"};
            }
        }
        if (!m_header_ok) {
            s.event("security.session_in_url", {.code = "legacy_transport", .severity = "warn"});
        }
        return std::nullopt;
    }

    // The hello's models and capabilities, and whether the primary model is ready.
    session::SessionContext hello_context() {
        RunState& s = m_state;
        session::SessionContext ctx;
        for (const auto& m : m_models) {
            // Each kept model is listed, also those that failed: one missing from the table or not
            // idle is sent as an error. An empty version becomes "1" in the hello only; the table
            // lookup uses the model as it was assigned.
            const auto it = s.model_table.find(key_of(m));
            const bool idle = it != s.model_table.end() && it->second.status.idle();
            const auto state = idle ? records::ModelState::Idle : records::ModelState::Error;
            ctx.hello.slm_config.push_back({m.model_id, m.model_version.empty() ? "1" : m.model_version,
                                            std::string(records::to_word(state))});
        }
        // Capabilities come from idle models in the table, each named once in the order first met.
        // Two idle models with task type Summarize, both run by llama_cpp, give summarize and
        // translate, not four entries.
        std::set<std::string> seen;
        for (const auto& [key, entry] : s.model_table) {
            if (!entry.status.idle()) continue;
            std::vector<std::string> caps{lowered(entry.status.task_type)};
            if (entry.status.runner && *entry.status.runner == "llama_cpp") caps.push_back("translate");
            for (auto& c : caps) {
                if (seen.insert(c).second) m_capabilities.push_back(c);
            }
        }
        m_primary_not_ready = false;
        // on_hello_ack() reads this flag to choose between "ready" and "degraded". Without a
        // primary model it stays false.
        if (m_primary_key) {
            const auto it = s.model_table.find(*m_primary_key);
            m_primary_not_ready = it == s.model_table.end() || !it->second.status.idle();
        }
        return ctx;
    }

    // The capacity of the hello, then the registry session on the async runtime.
    std::optional<RegisterOutcome> start_session(session::SessionContext ctx,
                                                 const protected_area::ProtectedArea* area) {
        RunState& s = m_state;
        // One snapshot serves both the trace line and the hello, so the two agree. Later changes
        // reach the session through capacity_changed().
        const registry::CapacitySnapshot snapshot = s.runtime->refresh_capacity();
        m_measured = s.runtime->has_measured_concurrency();
        trace_line("hello: " +
                   std::string(m_measured ? "several tasks at once" : "heat and load guard, one slot") +
                   ": " + std::to_string(snapshot.slots) + " slot(s), heat " +
                   std::string(registry::heat_word(snapshot.heat)) +
                   (snapshot.pause ? ", paused (" + snapshot.pause->reason + ")" : std::string()));

        lifecycle::set_status_word(s.run, "connecting");
        trace_memory_line("before connect");
        s.event("ws.connect_started");

        // The sending end moves into the session and the receiving end stays here. The loop takes
        // a closed channel as the end of the session, even if no Closed event was seen.
        auto [events_tx, events_rx] = session::make_channel<session::SessionEvent>(session::k_event_room);
        m_events.emplace(std::move(events_rx));
        m_commands = std::make_shared<lifecycle::SessionCommands>(32);

        ctx.capacity = snapshot;
        ctx.hello.device_id = m_device_id;
        ctx.hello.session_key = m_session_key;
        ctx.hello.sdk_version = registry::sdk_version_text();
        ctx.hello.session_id = s.telemetry ? s.telemetry->session_id() : std::string();
        ctx.hello.capabilities = m_capabilities;
        ctx.device_id = m_device_id;
        ctx.session_key = platform::LockedBuffer::copy_of(std::string_view(m_session_key));
        ctx.ping_interval = s.connection.ping_interval;
        ctx.state = s.runtime;
        ctx.session_key_in_header = m_header_ok;
        ctx.sealed_delivery = m_sealed;
        ctx.pooled_admission = m_measured;

        session::SessionInputs inputs;
        inputs.context = std::move(ctx);
        inputs.address = *m_response.ws_url;
        inputs.clients = &s.context.handover.http_clients;
        if (area != nullptr) {
            inputs.area = session::make_protected_task_area(*area);
            // The pointer leads to the area's counters but shares ownership of the protected
            // area's state, so the counters stay alive for as long as the session holds it, even
            // after this phase is gone.
            inputs.counters = std::shared_ptr<sealing::TaskCounters>(
                s.context.handover.protected_area.state, &area->counters());
        }
        inputs.events = std::move(events_tx);
        inputs.commands = m_commands;
        inputs.clock = &s.clock;
        // Leaves before anything was started, so there is no session to close and loop() is not
        // entered.
        if (s.deps.io == nullptr) {
            return RegisterOutcome{RegisterKind::Backoff, "no async runtime for the session"};
        }
        session::run_registry_session(*s.deps.io, std::move(inputs));
        return std::nullopt;
    }

    std::optional<std::string> primary_failure() const {
        // Empty when there is no primary model, when the table has no entry for it, or when no
        // failure was recorded; the callers then report "unknown".
        if (!m_primary_key) return std::nullopt;
        const auto it = m_state.model_table.find(*m_primary_key);
        if (it == m_state.model_table.end()) return std::nullopt;
        return it->second.status.failure;
    }

    // ---- the loop --------------------------------------------------------------------------

    RegisterOutcome loop() {
        RunState& s = m_state;
        const Clock& clock = s.clock;
        const auto now0 = clock.steady_now();
        // All three checks start out due. Memory and priority run on the first pass, but policy
        // also waits for the acknowledgement, and on_hello_ack() moves it one full period further.
        m_policy_due = now0;
        m_memory_due = now0;
        m_priority_due = now0;
        m_capacity_seen = s.runtime->capacity_changes();

        while (true) {
            if (s.context.stop.stop_requested()) return stop_procedure();
            const auto now = clock.steady_now();
            // Checked on each pass and not on an event, because the registry may send nothing
            // while the deadline runs out.
            if (m_deadline && now >= *m_deadline) report_primary_failure();
            if (m_acked && now >= m_policy_due) {
                m_policy_due = now + lifecycle::k_policy_period;
                evaluate_policy();
            }
            if (now >= m_memory_due) {
                m_memory_due = now + k_memory_period;
                check_memory();
            }
            if (m_acked) {
                const auto changes = s.runtime->capacity_changes();
                // The runtime's change counter is compared, not the capacity itself, so several
                // changes between two passes lead to one call. Before the acknowledgement the old
                // count is kept, and a change made in that time is handled after it.
                if (changes != m_capacity_seen) {
                    m_capacity_seen = changes;
                    capacity_changed();
                }
            }
            if (now >= m_priority_due) {
                m_priority_due = now + k_priority_period;
                lifecycle::apply_cpu_priority(s.priority, *s.runtime);
                // Threads started since are lowered too; a failed move back to normal leaves
                // the threads lowered, so this is right either way.
                if (s.priority.lowered) (void)lifecycle::set_thread_priority(true);
                s.write_status_files();
            }
            // The wait sets the pace of the loop: with no events, a stop request or a due check is
            // noticed within about 100 ms. At most one event is handled per pass, so a busy
            // session does not hold up the checks.
            auto event = m_events->receive_for(100ms);
            if (!event) {
                // An empty result on an open channel is just the timeout.
                if (m_events->closed()) return {RegisterKind::Backoff, "session ended"};
                continue;
            }
            if (auto outcome = on_event(*event)) return *outcome;
        }
    }

    // An empty result keeps the loop running. Only a Closed event, or a stop during the
    // re-register delay, ends it from here. The other branches that want the session over send a
    // close request and let the loop go on until Closed arrives, whose reason outcome_of_close()
    // turns into the outcome.
    std::optional<RegisterOutcome> on_event(session::SessionEvent& event) {
        RunState& s = m_state;
        if (std::holds_alternative<session::HelloAck>(event)) {
            on_hello_ack();
            return std::nullopt;
        }
        if (auto* closed = std::get_if<session::Closed>(&event)) {
            json::Object data;
            data.insert("deliberate", json::Value::boolean(closed->closed_by_node));
            s.event("ws.closed", {.code = "close_" + std::to_string(closed->code),
                                  .data = json::Value(std::move(data))});
            // Once acknowledged, the attempt was already settled by on_hello_ack(), so only a
            // close before that has one to drop.
            if (!m_acked) drop_pending_attempt(s);
            return outcome_of_close(*closed);
        }
        if (auto* update = std::get_if<session::PolicyUpdate>(&event)) {
            // Unlike at registration, an update without connection settings does not leave the old
            // ones in place: the reader is called with null and its result replaces them. The
            // running session must be told its ping interval; max_staleness is read here at the
            // next ping.
            s.connection = lifecycle::read_connection_settings(
                update->connection ? &*update->connection : nullptr);
            (void)m_commands->try_send(lifecycle::SetPingInterval{s.connection.ping_interval});
            s.event("ws.policy_applied", {.code = "ok"});
            return std::nullopt;
        }
        if (auto* rereg = std::get_if<session::Reregister>(&event)) {
            // A random share of the requested delay spreads nodes that were all told to
            // re-register together: a draw of 0.25 with delay_ms 8000 waits 2000 ms. The wait
            // blocks this loop, so no events or timed checks are handled meanwhile.
            const std::uint64_t delay =
                whole_ms(s.uniform() * static_cast<double>(rereg->delay_ms));
            diag::info("quillon_dudo::run", "server requested re-register (" +
                                                rereg->reason.value_or("unspecified") + ") in " +
                                                std::to_string(delay) + "ms");
            if (lifecycle::sleep_until(std::chrono::milliseconds(delay), s.run)) {
                lifecycle::send_session_close(*m_commands, 1000, "reregister");
                return std::nullopt;
            }
            lifecycle::send_session_close(*m_commands, 1000, "host_stop");
            return RegisterOutcome{RegisterKind::Stop, {}};
        }
        if (std::holds_alternative<session::Pinged>(event)) {
            // Age is looked at only when a ping comes in. The close reason leads to an immediate
            // retry once the Closed event arrives.
            if (s.registered_at &&
                s.clock.steady_now() - *s.registered_at > s.connection.max_staleness) {
                diag::info("quillon_dudo::run", "registration stale — re-registering");
                lifecycle::send_session_close(*m_commands, 1000, "stale_reregister");
            }
            return std::nullopt;
        }
        if (std::holds_alternative<session::PlaintextRefused>(event)) {
            s.event("security.plaintext_task_refused", {.code = "downgrade_refused", .severity = "error"});
            return std::nullopt;
        }
        if (std::holds_alternative<session::TaskStarted>(event)) {
            ++s.running;
            task_bookkeeping();
            return std::nullopt;
        }
        if (std::holds_alternative<session::TaskFinished>(event)) {
            // The test keeps the unsigned count from wrapping below zero if a finish arrives
            // without a counted start.
            if (s.running > 0) --s.running;
            task_bookkeeping();
            const auto* area = s.area();
            // A nonzero out-of-memory count closes the session with the reason "guardrail", which
            // outcome_of_close() maps to a stop and not to a reconnect.
            if (area && area->counters().out_of_memory.load() != 0) {
                s.event("guardrail.shutdown", {.code = "oom", .severity = "error"});
                lifecycle::send_session_close(*m_commands, 4002, "guardrail");
            }
        }
        return std::nullopt;
    }

    // The reason decides, not the code. "guardrail" stops whoever closed, but "host_stop" and
    // "shutdown" count only when this node closed; sent by the server they fall through to a
    // back-off. A server close with 1001 and "going away" gives "socket closed (1001 going away)".
    static RegisterOutcome outcome_of_close(const session::Closed& c) {
        if (c.reason == "guardrail") return {RegisterKind::Stop, {}};
        if (c.closed_by_node && (c.reason == "host_stop" || c.reason == "shutdown"))
            return {RegisterKind::Stop, {}};
        if (c.reason == "reregister" || c.reason == "stale_reregister")
            return {RegisterKind::RetryNow, {}};
        if (c.reason == "primary_model_load_failed")
            return {RegisterKind::RetrySlow, "primary model failed"};
        return {RegisterKind::Backoff,
                "socket closed (" + std::to_string(c.code) + " " + c.reason + ")"};
    }

    void on_hello_ack() {
        RunState& s = m_state;
        m_acked = true;
        s.reconnect_count = 0;
        // An acknowledged session proves the start-up worked, so the stored attempts and cooldown
        // are cleared. When no attempt is pending, they are left as they are.
        if (s.attempt_pending) {
            s.attempt_pending = false;
            s.ledger.state.init_attempts.clear();
            s.ledger.state.cooldown_until.reset();
            s.save_ledger();
        }
        lifecycle::set_phase_marker(s.ledger, records::Phase::Running, std::nullopt, false);
        s.save_ledger();
        // The registration's errors are over; a model the node could not fetch still says why.
        s.run.last_error = s.model_files_error;
        s.event("ws.hello_ack", {.code = std::string(records::to_word(records::ModelState::Idle))});
        s.event("sdk.init_succeeded");
        diag::info("quillon_dudo::run", "device ready",
                   {{"device_id", m_device_id}, {"sealed", m_sealed},
                    {"capabilities", quoted_list(m_capabilities)}});
        trace_line("connected and acknowledged: capabilities " + quoted_list(m_capabilities) +
                   ", sealed " + (m_sealed ? "true" : "false"));
        trace_memory_line("connected");
        // The memory check also runs before the acknowledgement and may already have set the
        // degraded state, so serving is worked out from the policy state and not simply set to
        // true.
        s.context.status.serving = m_policy.serving && !m_policy.degraded;
        s.context.status.pause_reason = m_policy.pause_reason;
        // This session has been sent no notice yet. Starting from an empty one lets
        // capacity_changed() compare the present state with that, so a pause that already exists
        // is not taken as reported.
        m_policy.last_notified = PauseNotice{};
        capacity_changed();
        if (m_primary_not_ready) {
            lifecycle::set_status_word(s.run, "degraded");
            m_deadline = s.clock.steady_now() + k_primary_report_delay;
        } else {
            lifecycle::set_status_word(s.run, "ready");
        }
        m_policy_due = s.clock.steady_now() + lifecycle::k_policy_period;
    }

    // Being degraded outranks a pause: while memory has the node degraded, a heat pause is not
    // announced separately. With neither, the empty notice stands for no pause.
    void capacity_changed() {
        RunState& s = m_state;
        PauseNotice next;
        if (m_policy.degraded) {
            next.kind = NoticeKind::Degraded;
        } else if (auto pause = s.runtime->read_pause()) {
            next = {NoticeKind::Paused, pause->reason};
        }
        lifecycle::notify_pause_change(*m_commands, m_policy.last_notified, next);
        lifecycle::apply_cpu_priority(s.priority, *s.runtime);
        auto guard = s.runtime->read_guard_pause();
        std::optional<std::pair<std::string, bool>> now;
        if (guard) now = std::make_pair(guard->reason, guard->settling);
        // Reason and settling flag are compared as a pair, so a guard pause that only starts to
        // settle also rewrites the status files, while an unchanged one does not.
        if (now != m_last_guard_pause) {
            m_last_guard_pause = now;
            s.write_status_files();
        }
    }

    void report_primary_failure() {
        RunState& s = m_state;
        // Cleared first so that the report goes out once. The text must be queued before the close
        // request, since the session is ending after that.
        m_deadline.reset();
        const std::string error = primary_failure().value_or("unknown");
        lifecycle::send_session_text(*m_commands, "primary_model_load_failed:" + error);
        s.event("ws.init_failure_reported", {.code = error, .severity = "error"});
        lifecycle::send_session_close(*m_commands, 4001, "primary_model_load_failed");
    }

    void evaluate_policy() {
        RunState& s = m_state;
        // The policy parts need telemetry, so without it no resource policy is applied at all.
        if (!s.telemetry) return;
        lifecycle::ResourcePolicyParts parts{
            lifecycle::policy_settings_of(s.context.handover.settings),
            s.presence(),
            *s.runtime,
            *m_commands,
            *s.telemetry,
            [&s](bool paused) {
                if (const auto* area = s.area())
                    (void)area->set_serving(paused ? protected_area::ServingState::Paused
                                                   : protected_area::ServingState::Serving);
            },
            s.context.status.serving,
            s.context.status.pause_reason,
            [&s] { s.write_status_files(); },
            s.clock};
        lifecycle::evaluate_resource_policy(m_policy, parts);
    }

    void check_memory() {
        RunState& s = m_state;
        // The guardrail works on a copy of the degraded and serving flags, which are written back
        // below. Without that, evaluate_policy() and capacity_changed() would not learn of a
        // memory pause.
        lifecycle::GuardrailPhase phase;
        phase.degraded = m_policy.degraded;
        phase.serving = m_policy.serving;
        phase.acked = m_acked;
        phase.run_serving = &s.context.status.serving;
        phase.status = &s.run;
        phase.session = m_commands.get();
        phase.set_run_mode = [&s](bool degraded) {
            if (const auto* area = s.area())
                (void)area->set_serving(degraded ? protected_area::ServingState::Degraded
                                                 : protected_area::ServingState::Serving);
        };
        phase.notify_pause_change = [this](std::optional<std::string> pause, bool degraded) {
            PauseNotice next;
            if (degraded) {
                next.kind = NoticeKind::Degraded;
            } else if (pause) {
                next = {NoticeKind::Paused, *pause};
            }
            // Shares last_notified with capacity_changed(), so both paths compare against the same
            // last notice.
            lifecycle::notify_pause_change(*m_commands, m_policy.last_notified, next);
        };
        phase.record_event = [&s](const std::string& type, const std::string& code,
                                  const std::string& severity) {
            s.event(type, {.code = code, .severity = severity});
        };
        lifecycle::check_memory_guardrail(s.memory, phase, *s.runtime, *s.deps.memory, s.clock);
        m_policy.degraded = phase.degraded;
        m_policy.serving = phase.serving;
    }

    void task_bookkeeping() {
        RunState& s = m_state;
        // With many short tasks this runs at each start and finish, so the status files are
        // written at most once a second. Without measured concurrency they are not written here.
        // The CPU priority is brought up to date each time.
        if (s.runtime->has_measured_concurrency() &&
            (!m_last_status_write || s.clock.steady_now() - *m_last_status_write >= 1s)) {
            m_last_status_write = s.clock.steady_now();
            s.write_status_files();
        }
        lifecycle::apply_cpu_priority(s.priority, *s.runtime);
    }

    RegisterOutcome stop_procedure() {
        RunState& s = m_state;
        // This loop replaces on_event() while stopping: it counts starts and finishes itself and
        // drops other events. With two tasks running, one finish leaves n at 1; if the other is
        // still running after 15 s, the close is sent anyway.
        std::uint64_t n = s.running;
        if (n != 0) {
            s.activity(n == 1 ? std::string("stop requested; finishing the current task first")
                              : "stop requested; finishing the " + std::to_string(n) +
                                    " running tasks first");
            const auto until = s.clock.steady_now() + k_stop_task_wait;
            while (n != 0 && s.clock.steady_now() < until) {
                auto event = m_events->receive_for(50ms);
                if (!event) {
                    if (m_events->closed()) break;
                    continue;
                }
                if (std::holds_alternative<session::TaskStarted>(*event)) ++n;
                if (std::holds_alternative<session::TaskFinished>(*event) && n > 0) --n;
            }
            s.running = n;
        }
        lifecycle::send_session_close(*m_commands, 1000, "host_stop");
        // Reading on until the channel closes gives the session time to carry out the close; the
        // events themselves are discarded.
        const auto until = s.clock.steady_now() + k_stop_close_wait;
        while (!m_events->closed() && s.clock.steady_now() < until) (void)m_events->receive_for(50ms);
        return {RegisterKind::Stop, {}};
    }

    void end() {
        RunState& s = m_state;
        // Returns the area to serving, so a paused or degraded state set during this phase does
        // not carry over into the next one.
        if (const auto* area = s.area()) (void)area->set_serving(protected_area::ServingState::Serving);
        if (m_commands) m_commands->close();
        m_events.reset();
        s.context.status.serving = false;
        m_acked = false;
        s.running = 0;
    }

    RunState& m_state;
    registry::RegisterResponse m_response;
    std::vector<records::SlmConfig> m_models;
    // Empty when no assigned model was usable; the checks on the primary model are then skipped.
    std::optional<std::string> m_primary_key;
    bool m_primary_was_excluded = false;
    bool m_sealed = false;
    bool m_header_ok = false;
    bool m_primary_not_ready = false;
    bool m_measured = false;
    std::string m_device_id;
    std::string m_session_key;
    std::vector<std::string> m_capabilities;
    // Empty until start_session() makes the channel, and emptied again by end(); loop() and the
    // handlers rely on it being set.
    std::optional<session::Receiver<session::SessionEvent>> m_events;
    std::shared_ptr<lifecycle::SessionCommands> m_commands;
    // Shared by the resource policy, the memory guardrail and the capacity notices, and used from
    // the loop's thread only.
    lifecycle::PolicyPhase m_policy;
    bool m_acked = false;
    // Set only when the hello was acknowledged while the primary model was not ready.
    std::optional<Clock::SteadyTime> m_deadline;
    Clock::SteadyTime m_policy_due{};
    Clock::SteadyTime m_memory_due{};
    Clock::SteadyTime m_priority_due{};
    std::uint64_t m_capacity_seen = 0;
    std::optional<std::pair<std::string, bool>> m_last_guard_pause;
    std::optional<Clock::SteadyTime> m_last_status_write;
};

}  // namespace

void purge_stale_model_folders(RunState& s, const std::vector<records::SlmConfig>& models) {
    // Runs once per RunState. The flag is set before the work, so a purge that fails is not tried
    // again on the next registration.
    if (s.purge_done) return;
    s.purge_done = true;
    lifecycle::PurgeSettings purge;
    if (const auto& grace = s.context.handover.settings.stale_model_grace) {
        // Converts to fractional days: a grace of 36 hours becomes 1.5. When the owner set none,
        // the default in PurgeSettings stands.
        purge.stale_model_grace_days =
            std::chrono::duration<double, std::ratio<86400>>(*grace).count();
    }
    purge.pinned_models = s.context.handover.settings.pinned_models;
    (void)lifecycle::purge_stale_models(
        s.context.paths.models_dir, models, purge, s.clock,
        [&s](const lifecycle::PurgedModel& purged) {
            json::Object data;
            data.insert("key", purged.key);
            data.insert("bytes", json::Value::from_u64(purged.bytes));
            // One report per folder: folded into the first, the other keys would be lost.
            s.event("model.cache_purged", {.code = "unreferenced",
                                           .data = json::Value(std::move(data)),
                                           .distinct = true});
        });
}

// Blocks the calling thread for the whole phase, from model preparation to the end of the session.
// The response is taken over, and the state must stay alive until this returns.
RegisterOutcome serve_connected(RunState& state, registry::RegisterResponse response) {
    Phase phase(state, std::move(response));
    return phase.run();
}

}  // namespace quil::run
