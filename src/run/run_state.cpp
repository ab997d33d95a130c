/*
 * Builds the run's record from the context and offers the small services the run steps share. The
 * constructor connects the ledger, the status writer and the run callbacks to the same clock,
 * runtime state and context. Later steps change the record's fields, and write_status_files and
 * save_ledger copy them back into the context before writing them out. Telemetry and the activity
 * log are optional, and their helpers do nothing when these are absent.
 */
#include "run/run_state.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "config/work_folders.hpp"
#include "lifecycle/model_files_step.hpp"
#include "lifecycle/resource_policy.hpp"
#include "records/ledger.hpp"
#include "base/text.hpp"
#include "trace/trace.hpp"

namespace quil::run {

// The clock reference is bound to deps.clock after deps has been moved in, which relies on deps
// being declared before clock.
RunState::RunState(RunContext& ctx, RunDeps d)
    : context(ctx), deps(std::move(d)), clock(*deps.clock) {
    ledger.state = context.ledger;
    ledger.path = join_path(context.paths.state_dir, "init-state.json");
    ledger.clock = &clock;
    // A status word already in the context is carried on; "starting" is only for an empty one.
    run.word = context.status.state.empty() ? "starting" : context.status.state;
    run.stop = context.stop.token();
    run.clock = &clock;
    // Both callbacks capture this object's address, so it must stay in place for as long as they
    // can be called.
    run.activity = [this](const std::string& line) { activity(line); };
    run.write_status_files = [this] { write_status_files(); };
    runtime = lifecycle::RuntimeState::create(clock);
    runtime->set_owner_lines(context.handover.settings.owner_lines);
    // Total memory that cannot be read is kept as 0.
    memory.total_memory = deps.memory->total_bytes().value_or(0);
    memory.service_pid = ::getpid();
    identity_instance = random_uuid();
    status_writer.state_dir = context.paths.state_dir;
    status_writer.public_dir = context.paths.public_dir;
    status_writer.config_file = context.paths.config_file;
    status_writer.state = runtime;
    // The writer and the local API share this one table, so the API serves what the writer last
    // put there.
    status_writer.local_models = local_models;
    status_writer.activity = context.activity;
    status_writer.download = progress;
    status_writer.clock = &clock;
}

// Null unless the area is running, so callers must check before use.
const protected_area::ProtectedArea* RunState::area() const {
    const auto& handle = context.handover.protected_area;
    return handle.running() ? handle.state.get() : nullptr;
}

void RunState::activity(const std::string& line) const {
    if (context.activity) context.activity->append_timestamped_line(line);
}

void RunState::event(std::string_view name, registry::EventFields fields) const {
    if (telemetry) registry::record_event(*telemetry, name, std::move(fields));
}

// Refreshes the context's status from the run, gathers the counters into a view and writes the
// files. The view points at the local model list and at the ledger, so it is valid only during
// this call.
void RunState::write_status_files() {
    records::Status& s = context.status;
    s.state = run.word;
    s.last_error = run.last_error;
    s.refusal = refusal;
    std::vector<records::ModelStatus> models;
    for (const auto& [key, entry] : model_table) models.push_back(entry.status);
    status::RunView view;
    view.models = &models;
    const auto& backend = context.handover.llama_compute.backend;
    view.accelerator_label = backend.empty() ? std::string("none") : backend;
    view.policy_serving = s.serving;
    view.policy_pause = s.pause_reason;
    // With no running area the request totals keep their initial values.
    if (const auto* a = area()) {
        auto& c = a->counters();
        view.totals.completed = c.completed.load();
        view.totals.failed = c.failed.load();
        view.totals.sealed = c.sealed.load();
        view.totals.sealed_open_failures = c.open_failures.load();
    }
    if (const auto& pins = context.handover.http_clients.pin_stats)
        view.totals.pin_violations = pins->violations.load();
    view.ledger = &ledger.state;
    status::write_status_files(s, status_writer, view);
    if (deps.write_status) deps.write_status(s);
}

// The context's copy is updated first and so stays current even if writing the file fails; that
// failure is ignored.
void RunState::save_ledger() {
    context.ledger = ledger.state;
    (void)lifecycle::save_guard_state(ledger);
}

double RunState::uniform() {
    if (deps.uniform) return deps.uniform();
    // Each thread seeds its own engine once, so draws need no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

const platform::OwnerPresence& RunState::presence() {
    if (deps.presence != nullptr) return *deps.presence;
    // Created on first use and kept, so the returned reference stays valid as long as this record.
    if (!m_own_presence) m_own_presence = lifecycle::make_machine_owner_presence(clock);
    return *m_own_presence;
}

std::string random_uuid() {
    unsigned char b[16] = {};
    // If OpenSSL cannot supply the bytes, all 16 are drawn from the standard random device
    // instead.
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& c : b) c = static_cast<unsigned char>(rd());
    }
    // Sets the version nibble to 4 and, in the next line, the top two bits of byte 8 to binary 10:
    // 0xff becomes 0x4f and 0xbf respectively.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating zero.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

// An entry without a version and one with version "1" give the same key, so the two count as one
// model.
std::string key_of(const records::SlmConfig& model) {
    return lifecycle::model_key(model.model_id,
                                model.model_version.empty() ? "1" : model.model_version);
}

}  // namespace quil::run
