/*
 * Composes the service's status record and writes it as two status.json files, the full one and a
 * reduced public one. write_status_files fills the record in dependency order: totals, models,
 * pause, capacity and holds come first, because status_texts turns those fields into the sentences
 * people read. public_view then copies the finished record's public part, so both files stem from
 * one moment. StatusWriter carries memory between calls, which spaces out reads of the owner's
 * settings and lines in the activity log. During downloads, report_download_progress repeatedly
 * has refresh_download_progress read the public file back, change its download texts and replace
 * it, without touching the full record.
 */
#include "status/status_files.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "config/setting_checks.hpp"
#include "config/settings_sources.hpp"
#include "config/work_folders.hpp"
#include "guard/texts.hpp"
#include "records/guard.hpp"
#include "records/status_parts.hpp"
#include "status/refusal.hpp"
#include "trace/disk_space.hpp"
#include "trace/trace.hpp"

namespace quil::status {

namespace {

constexpr auto k_owner_lines_interval = std::chrono::seconds(10);
// Least time between two counter lines in the activity log. The first line of a run does not wait
// for it.
constexpr auto k_task_line_interval = std::chrono::seconds(60);
constexpr std::string_view k_no_model = "no model";
// Shared by both writers of the public file, so the note reads the same whichever of them wrote
// last.
constexpr std::string_view k_download_stop_note = "Stop (the download resumes at the next start)";

std::string join_path(const std::string& folder, std::string_view name) {
    return folder + "/" + std::string(name);
}

// The ledger's milliseconds as the status files' time text; empty when the clock cannot hold it.
std::string time_text_of_ms(std::int64_t ms) {
    // A system clock that counts nanoseconds in 64 bits multiplies the milliseconds by 1,000,000.
    // Beyond about 9,223,372,036,854 ms (the year 2262) that product would overflow, which is
    // undefined for signed integers, so the range is tested before converting.
    constexpr std::int64_t k_limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (ms > k_limit || ms < -k_limit) return {};
    return rfc3339_utc_text(Clock::SystemTime(std::chrono::milliseconds(ms)));
}

std::string underscores_to_blanks(std::string_view word) {
    std::string out(word);
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

// Empty while the total is unknown, which also keeps the division away from zero. The leading
// blank lets the caller append the text straight to a name: 1,500,000,000 of 4,000,000,000 bytes
// gives " (37% of 4000 MB)", rounded down.
std::string progress_text(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return {};
    // The product received * 100 would wrap for huge counts, so those are taken as 100 at once.
    // The outer min holds the figure at 100 when more bytes were counted than the total says.
    const std::uint64_t percent = std::min<std::uint64_t>(
        received > std::numeric_limits<std::uint64_t>::max() / 100 ? 100 : received * 100 / total,
        100);
    return " (" + std::to_string(percent) + "% of " + std::to_string(total / 1'000'000) + " MB)";
}

void trace_with(const StatusWriter& writer, std::string line) {
    if (writer.trace) {
        writer.trace(std::move(line));
    } else {
        trace_line(std::move(line));
    }
}

void activity_line(const StatusWriter& writer, std::string_view text) {
    if (writer.activity) writer.activity->append_timestamped_line(text);
}

// Takes over the owner's lines from the settings file when they changed. If the file cannot be
// read or its lines fail the check, the lines in force stay as they are.
void refresh_owner_lines(StatusWriter& writer) {
    const auto now = writer.clock->steady_now();
    if (writer.owner_lines_read_at && now - *writer.owner_lines_read_at < k_owner_lines_interval)
        return;
    // Noted before the read, so a failed read or check also waits out the interval instead of
    // being repeated at each status write.
    writer.owner_lines_read_at = now;
    auto layer = read_config_file(writer.config_file, *writer.accounts);
    if (!layer) return;
    auto lines = check_owner_line_fractions(*layer);
    if (!lines) return;
    // The comparison is with the lines in force, not with the file's earlier content, so an
    // unchanged setting is neither logged nor set again.
    if (*lines == writer.state->read_owner_lines()) return;
    trace_with(writer, "heat and load guard: the owner's lines are now " +
                           records::write_owner_lines(*lines));
    activity_line(writer, records::any_owner_line(*lines) ? "pause lines: your stricter ones apply"
                                                          : "pause lines: Quillon's own");
    writer.state->set_owner_lines(*lines);
}

// Merges the ledger's two kinds of hold into one list, leaving out those that have run out (a hold
// ending exactly now counts as over). Order matters: the entries of model_blocks come first, and
// status_texts names only the front one.
std::vector<std::pair<std::string, std::int64_t>> blocked_until(const records::State* ledger,
                                                                std::int64_t now_ms) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    if (!ledger) return out;
    for (const auto& [key, until] : ledger->model_blocks)
        if (until > now_ms) out.emplace_back(key, until);
    for (const auto& entry : ledger->unfit) {
        const std::string& key = entry.first;
        if (entry.second.until <= now_ms) continue;
        // A key held in both places is listed once, with the time from model_blocks even if the
        // other is later: blocked until 5000 and unfit until 9000 gives 5000.
        const bool listed =
            std::any_of(out.begin(), out.end(), [&](const auto& b) { return b.first == key; });
        if (!listed) out.emplace_back(key, entry.second.until);
    }
    return out;
}

// Writes one line for the growth since the last line, not since the last call. With 40 / 2 logged
// and 47 / 2 now, it says "+7 completed, +0 failed (total 47 / 2)". Growth inside the interval is
// not lost: the logged totals stay put, so the next line includes it.
void log_task_counters(StatusWriter& writer, const records::Status& status) {
    const std::uint64_t completed = status.tasks_completed;
    const std::uint64_t failed = status.tasks_failed;
    if (completed == writer.logged_completed && failed == writer.logged_failed) return;
    const auto now = writer.clock->steady_now();
    const bool first = writer.logged_completed == 0 && writer.logged_failed == 0;
    if (!first && writer.logged_at && now - *writer.logged_at < k_task_line_interval) return;
    // The totals are unsigned, so a total below the logged one would wrap to a huge increase. It
    // counts as 0 instead.
    const auto increase = [](std::uint64_t now_total, std::uint64_t logged) {
        return now_total > logged ? now_total - logged : 0;
    };
    activity_line(
        writer, "tasks: +" + std::to_string(increase(completed, writer.logged_completed)) +
                    " completed, +" + std::to_string(increase(failed, writer.logged_failed)) +
                    " failed (total " + std::to_string(completed) + " / " + std::to_string(failed) +
                    ")");
    writer.logged_completed = completed;
    writer.logged_failed = failed;
    writer.logged_at = now;
}

}  // namespace

// Works only from its arguments and changes nothing outside. The status word picks the first
// texts, then a hold may replace them, and the stop note comes last because it depends on the
// final phase.
StatusTexts status_texts(const records::Status& s, const std::optional<std::string>& ready_model,
                         std::string_view accelerator_label, const std::string& download_name,
                         std::uint64_t received, std::uint64_t total, std::uint64_t running,
                         std::int64_t now_ms,
                         const std::vector<std::pair<std::string, std::int64_t>>& blocked) {
    StatusTexts t;
    const std::string& word = s.state;
    const std::string model_text = ready_model.value_or(std::string(k_no_model));
    const std::string accelerator =
        accelerator_label == "none" ? std::string("cpu") : std::string(accelerator_label);
    const std::string last_error = s.last_error.value_or("");
    // The word alone does not mean that tasks are taken: the same two words with serving false
    // fall to the next branch, which explains the pause.
    if ((word == "ready" || word == "degraded") && s.serving) {
        t.phase = "serving";
        if (word == "ready") {
            t.activity = "Serving " + model_text + " on " + accelerator;
            if (s.heat == std::optional<std::string>("warm"))
                t.activity += "; cooling down: short tasks only";
        } else {
            t.activity = "Serving with reduced capacity (memory pressure)";
            t.hint = "Close other memory-hungry programs";
        }
    } else if (word == "ready" || word == "degraded") {
        // Not serving and no reason given: the decision is still open, so the text speaks of a
        // check rather than a pause.
        if (!s.pause_reason) {
            t.phase = "checking";
            t.activity = "Connected; checking whether this machine may serve right now";
        } else {
            // Only the reason "heat" gets a phase of its own; other reasons share "paused". The
            // guard's figures may be absent, in which case explain_pause receives null.
            t.phase = *s.pause_reason == "heat" ? "cooling" : "paused";
            const records::GuardStatus* guard = s.guard ? &*s.guard : nullptr;
            std::tie(t.activity, t.hint) = guard::explain_pause(*s.pause_reason, guard);
        }
    } else if (word == "starting") {
        t.phase = "starting";
        t.activity = "Starting";
    } else if (word == "registering" || word == "cooldown") {
        t.phase = "registering";
        t.activity = "Registering with Quillon";
    } else if (word == "connecting") {
        t.phase = "connecting";
        t.activity = "Connecting to Quillon";
    } else if (word == "offline") {
        t.phase = "offline";
        t.activity = "Cannot reach Quillon: " + last_error;
        t.hint = "Check the network connection; retrying";
    } else if (word == "refused") {
        t.phase = "refused";
        if (s.refusal) {
            std::tie(t.activity, t.hint) = explain_refusal(*s.refusal);
        } else {
            t.activity = "Quillon declined this computer: " + last_error;
            t.hint = "It asks again every 10 minutes by itself";
        }
    } else if (word == "auth_failed") {
        t.phase = "auth_failed";
        t.activity = "The operator key was not accepted by Quillon";
        t.hint = "Enter a valid key: \"Change operator key\" in the Quillon Dudo app";
    } else if (word == "gave_up") {
        t.phase = "stopped";
        t.activity = "Gave up after repeated failures";
        t.hint = "Start the service again";
    } else if (word == "shutdown") {
        t.phase = "stopped";
        t.activity = "Stopped";
        // Must be tested before the plain "loading_models" branch below, which would otherwise
        // take the download case as well.
        t.hint = "Start the service to serve again";
    } else if (word == "loading_models" && !download_name.empty()) {
        t.phase = "downloading";
        t.activity = "Downloading " + download_name + progress_text(received, total);
        t.hint = "Keep the machine on; a stop resumes the download later";
    } else if (word == "loading_models") {
        t.phase = "preparing";
        t.activity = "Loading and testing the model";
    } else {
        // A status word without a branch of its own still gives usable texts: the word itself
        // becomes the phase, and "some_word" is shown as "some word".
        t.phase = word;
        t.activity = underscores_to_blanks(word);
    }

    // A hold is shown only when no model is idle and the phase would otherwise suggest progress or
    // service. Phases such as paused, offline, refused or downloading keep their own texts, since
    // those tell the user something more pressing.
    if (!blocked.empty() && !ready_model &&
        (t.phase == "serving" || t.phase == "preparing" || t.phase == "connecting")) {
        const auto& [model, until] = blocked.front();
        // Whole hours, rounded down but never below 1: 9,000,000 ms left (2.5 hours) shows 2 h,
        // and 20 minutes show 1 h rather than 0 h.
        const std::int64_t hours = std::max<std::int64_t>(1, (until - now_ms) / 3'600'000);
        t.phase = "blocked";
        t.activity =
            model + " is on hold for " + std::to_string(hours) + " h after repeated crashes";
        t.hint = "Use \"Reset and re-register\" in the Quillon Dudo app to try it again now";
    }

    // Uses the phase left by the hold above, so "blocked" gets the plain "Stop". Running tasks are
    // mentioned for paused and cooling too, because tasks begun before a pause may still be under
    // way.
    if ((t.phase == "paused" || t.phase == "serving" || t.phase == "cooling") && running > 1) {
        t.stop_note = "Stop (finishes the " + std::to_string(running) + " running tasks first)";
    } else if ((t.phase == "paused" || t.phase == "serving" || t.phase == "cooling") &&
               running == 1) {
        t.stop_note = "Stop (finishes the current task first)";
    } else if (t.phase == "downloading") {
        t.stop_note = std::string(k_download_stop_note);
    } else {
        t.stop_note = "Stop";
    }
    return t;
}

// Copies field by field, so a field added to records::Status stays out of the public file until it
// is named here. The refusal record, the sealed-task counters and the pin violations are left out
// this way.
records::PublicStatus public_view(const records::Status& s) {
    records::PublicStatus p;
    p.version = s.version;
    p.state = s.state;
    p.environment = s.environment;
    p.device_id = s.device_id;
    p.serving = s.serving;
    p.pause_reason = s.pause_reason;
    p.sealed_delivery = s.sealed_delivery;
    p.accelerator = s.accelerator;
    p.gpu_backend = s.gpu_compute.backend;
    p.gpu_device = s.gpu_compute.device;
    // Each model is narrowed as well: its version, among other things, is not passed on.
    for (const auto& m : s.models) {
        p.models.push_back(records::PublicModel{m.model_id, m.status, m.accelerator, m.task_type,
                                                m.context_tokens});
    }
    p.tasks_completed = s.tasks_completed;
    p.tasks_failed = s.tasks_failed;
    p.last_error = s.last_error;
    p.last_register_at = s.last_register_at;
    p.updated_at = s.updated_at;
    p.phase = s.phase;
    p.activity = s.activity;
    p.hint = s.hint;
    p.stop_note = s.stop_note;
    p.blocked_models = s.blocked_models;
    p.recent = s.recent;
    p.local_api = s.local_api;
    p.local_api_auth = s.local_api_auth;
    p.max_input_tokens = s.max_input_tokens;
    p.tasks_running = s.tasks_running;
    p.task_slots = s.task_slots;
    p.heat = s.heat;
    p.task_cap = s.task_cap;
    p.guard = s.guard;
    p.owner_lines = s.owner_lines;
    return p;
}

void write_status_files(records::Status& status, StatusWriter& writer, const RunView& run) {
    const Clock& clock = *writer.clock;
    // Set before any work, so it marks when the last write began, not that it succeeded.
    writer.last_write = clock.steady_now();
    status.tasks_completed = run.totals.completed;
    status.tasks_failed = run.totals.failed;
    status.tasks_sealed = run.totals.sealed;
    status.sealed_open_failures = run.totals.sealed_open_failures;
    status.pin_violations = run.totals.pin_violations;

    // No table means no models: the list is emptied rather than left from the previous call, and
    // the local API's table below is emptied with it.
    status.models = run.models ? *run.models : std::vector<records::ModelStatus>{};
    if (writer.local_models) {
        // Built completely and then handed over in one call, so the table is never filled entry by
        // entry in place. Whether a model is idle is judged at this moment and holds until the
        // next write.
        std::vector<LocalModelEntry> table;
        table.reserve(status.models.size());
        for (const auto& m : status.models)
            table.push_back({m.model_id, m.model_version, m.task_type, m.idle()});
        writer.local_models->replace(std::move(table));
    }

    // Runs before the lines are copied into the record, so a changed setting already shows in this
    // write.
    refresh_owner_lines(writer);
    auto& state = *writer.state;
    status.owner_lines = state.read_owner_lines();

    // Read once and used for both fields, so serving and pause_reason cannot come from two
    // different guard states. Serving needs the consent of both guard and policy; when both give a
    // reason, the policy's is the one shown.
    const auto guard_pause = state.read_guard_pause();
    status.serving = !guard_pause && run.policy_serving;
    if (run.policy_pause) {
        status.pause_reason = run.policy_pause;
    } else if (guard_pause) {
        status.pause_reason = guard_pause->reason;
    } else {
        status.pause_reason.reset();
    }
    status.guard = state.read_guard_status();

    // Read apart from the capacity figures, because the stop note needs a count even when
    // concurrency has not been measured.
    const std::uint64_t running = state.read_running();
    if (state.has_measured_concurrency()) {
        const auto capacity = state.read_capacity();
        status.tasks_running = capacity.running;
        // task_slots holds the free slots, not all of them: 4 slots with 3 running gives 1. When
        // more run than there are slots, as after the capacity shrank, it is 0 instead of a
        // wrapped difference.
        status.task_slots =
            capacity.slots > capacity.running ? capacity.slots - capacity.running : 0;
        status.heat = std::string(registry::heat_word(state.read_heat()));
    } else {
        // The record is reused between calls, so the figures must be cleared here or old ones
        // would stay in the files.
        status.tasks_running.reset();
        status.task_slots.reset();
        status.heat.reset();
    }

    // One reading of the time serves updated_at, the test for holds that have run out and the
    // hours left, so the three agree.
    const auto now = clock.system_now();
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    status.updated_at = rfc3339_utc_text(now);
    std::string download_name;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    if (writer.download) {
        download_name = writer.download->label();
        received = writer.download->downloaded.load();
        total = writer.download->total.load();
    }

    const auto blocked = blocked_until(run.ledger, now_ms);
    status.blocked_models.clear();
    for (const auto& [key, until] : blocked)
        status.blocked_models.push_back({key, time_text_of_ms(until)});

    status.recent = writer.activity ? writer.activity->recent() : std::vector<std::string>{};

    std::optional<std::string> ready_model;
    for (const auto& m : status.models) {
        if (m.idle()) {
            ready_model = m.model_id;
            break;
        }
    }
    // Must follow the steps above, since it reads serving, pause_reason, guard, heat and
    // last_error from the record. A full-disk message set below therefore reaches these texts at
    // the next call at the earliest.
    auto texts = status_texts(status, ready_model, run.accelerator_label, download_name, received,
                              total, running, now_ms, blocked);
    status.phase = std::move(texts.phase);
    status.activity = std::move(texts.activity);
    status.hint = std::move(texts.hint);
    status.stop_note = std::move(texts.stop_note);

    // A full disk is the last error while it lasts: said here whenever this can be written.
    if (auto full = disk_full_notice().status_text()) status.last_error = std::move(*full);

    // A failed write is tried again at the next call; the other file is still written.
    for (const auto& [folder, bytes, access] :
         {std::tuple{writer.state_dir, records::write_status(status), FileAccess::Service},
          std::tuple{writer.public_dir, records::write_public_status(public_view(status)),
                     FileAccess::Public}}) {
        // Both contents were made when the list was built, before the first write, so they carry
        // the same updated_at. The outcome goes to the notice that was asked above, so whatever it
        // changes there can show in last_error only from the next call on.
        auto written = write_file_atomically(join_path(folder, "status.json"), bytes, access,
                                             *writer.accounts);
        if (written) {
            disk_full_notice().write_succeeded(folder);
        } else {
            (void)disk_full_notice().write_failed(folder, "status.json", written.error());
        }
    }

    // Comes after the recent lines were copied, so a line logged here can appear in the files from
    // the next write on.
    log_task_counters(writer, status);
}

// Fields unrelated to the download keep what the last full write put there. False also covers a
// failed write.
bool refresh_download_progress(const std::string& public_dir,
                               const models::DownloadProgress& download, const Clock& clock,
                               const platform::Accounts& accounts) {
    const std::string path = join_path(public_dir, "status.json");
    auto bytes = read_file_bytes(path);
    if (!bytes) return false;
    auto parsed = records::read_public_status(*bytes);
    if (!parsed) return false;
    records::PublicStatus status = std::move(*parsed);
    status.updated_at = rfc3339_utc_text(clock.system_now());
    const std::string name = download.label();
    const std::uint64_t received = download.downloaded.load();
    const std::uint64_t total = download.total.load();
    // A label means that a download is under way. With 250,000,000 of 1,000,000,000 bytes the
    // model's status becomes "downloading 25% of 1000 MB"; with the total unknown it is
    // "downloading, 250 MB so far".
    if (!name.empty()) {
        std::string word;
        std::string detail;
        if (total > 0) {
            const std::uint64_t percent = std::min<std::uint64_t>(
                received > std::numeric_limits<std::uint64_t>::max() / 100 ? 100
                                                                           : received * 100 / total,
                100);
            detail = std::to_string(percent) + "% of " + std::to_string(total / 1'000'000) + " MB";
            word = "downloading " + detail;
        } else {
            detail = std::to_string(received / 1'000'000) + " MB so far";
            word = "downloading, " + detail;
        }
        status.phase = "downloading";
        status.activity = "Downloading " + name + ": " + detail;
        status.stop_note = std::string(k_download_stop_note);
        // The label is compared with the model ids. A model not yet in the list gets an entry with
        // only its name and status, so that readers see it while it downloads.
        auto entry =
            std::find_if(status.models.begin(), status.models.end(),
                         [&](const records::PublicModel& m) { return m.model_id == name; });
        if (entry != status.models.end()) {
            entry->status = word;
        } else {
            status.models.push_back(
                records::PublicModel{name, word, std::nullopt, "", std::nullopt});
        }
    } else {
        // The prefix fits both wordings above, so these must keep starting with "downloading" or
        // finished entries would stay in the list. Phase and activity are left to the next
        // write_status_files.
        std::erase_if(status.models, [](const records::PublicModel& m) {
            return m.status.starts_with("downloading");
        });
    }
    return write_file_atomically(path, records::write_public_status(status), FileAccess::Public,
                                 accounts)
        .has_value();
}

// The folder, clock and accounts are held by reference and must outlive this task, while the
// progress cell is kept alive by its shared pointer. A failed tick is not fatal: the next one
// simply tries again.
void report_download_progress(const std::string& public_dir,
                              std::shared_ptr<const models::DownloadProgress> download,
                              std::stop_token stop, const Clock& clock,
                              const platform::Accounts& accounts) {
    while (!stop.stop_requested()) {
        (void)refresh_download_progress(public_dir, *download, clock, accounts);
        if (clock.wait_for(std::chrono::seconds(10), stop)) return;
    }
}

}  // namespace quil::status
