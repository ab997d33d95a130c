/*
 * Keeps crash, unfit and registration history in one in-memory state and writes the whole of it to
 * disk after a change, so the next process can judge how this one ended. A start loads the file
 * and calls account_previous_run before the first set_phase_marker; otherwise this run's marker
 * would be taken for the previous run's. A marker left behind without a clean-stop reason counts
 * as a crash. Deadlines are stored as absolute times and compared with the ledger's clock on use,
 * so they carry over a restart.
 */
#include "lifecycle/ledger.hpp"

#include <algorithm>
#include <cerrno>

#include "base/file_io.hpp"
#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "config/work_folders.hpp"
#include "lifecycle/cpu_priority.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/disk_space.hpp"
#include "trace/trace.hpp"

namespace quil::lifecycle {

namespace {

constexpr std::uint64_t k_ledger_cap = 16 * 1024 * 1024;

// Wall-clock time, because the stored times must still mean something to a later process.
records::TimeMs now_ms(const Ledger& ledger) {
    return ledger.clock->unix_millis();
}

// A failed write is ignored here: the change stays in memory and goes out with the next successful
// save.
void save(const Ledger& ledger) {
    (void)save_guard_state(ledger);
}

}  // namespace

// The ledger keeps a pointer to the clock, so the clock must outlive it. No read or parse problem
// reaches the caller as an error.
Ledger load_guard_state(const std::string& state_folder, const Clock& clock) {
    Ledger ledger;
    ledger.path = state_folder + "/init-state.json";
    ledger.clock = &clock;
    auto text = read_file_bytes(ledger.path, k_ledger_cap);
    if (!text) {
        // A missing file is normal on a first start and is not reported; other read errors are.
        if (text.error().os_error() != ENOENT) {
            trace_line("crash ledger: init-state.json could not be read (" +
                       text.error().chain_text() + "); starting from an empty ledger");
            diag::warn(k_runloop_target, "init-state.json unreadable; empty ledger",
                       {{"error", text.error().chain_text()}});
        }
        return ledger;
    }
    std::string problem;
    if (!is_valid_utf8(*text)) {
        problem = "not UTF-8";
    } else if (auto state = records::read_state(*text)) {
        ledger.state = std::move(*state);
        return ledger;
    } else {
        problem = state.error().chain_text();
    }
    trace_line("crash ledger: init-state.json is damaged (" + problem +
               "); starting from an empty ledger");
    diag::warn(k_runloop_target, "init-state.json damaged; empty ledger", {{"error", problem}});
    return ledger;
}

VoidResult save_guard_state(const Ledger& ledger) {
    // The ledger stays whole on a full disk (the old file is replaced only by a whole new one)
    // and in memory; the next save after space is back writes everything since.
    auto saved = write_file_atomically(ledger.path, records::write_state(ledger.state),
                                       FileAccess::AdminOnly);
    const std::string folder = split_path(ledger.path).folder;
    if (saved) {
        disk_full_notice().write_succeeded(folder);
    } else {
        (void)disk_full_notice().write_failed(folder, "init-state.json", saved.error());
    }
    return saved;
}

// There is one marker, so each call replaces the last. It is saved before returning, so that a
// crash during the step finds it on disk.
void set_phase_marker(Ledger& ledger, records::Phase phase, std::optional<std::string> model,
                      bool gpu) {
    ledger.state.phase = records::Marker{
        .phase = phase, .model = std::move(model), .gpu = gpu, .at = now_ms(ledger)};
    save(ledger);
}

// The key is "model@version", so another version of the model is unaffected. A repeated verdict
// replaces the old one and starts its 24 hours anew.
void mark_unfit(Ledger& ledger, const std::string& model_id, const std::string& model_version,
                const std::string& reason) {
    ledger.state.unfit[model_id + "@" + model_version] =
        records::UnfitVerdict{.model_id = model_id,
                              .model_version = model_version,
                              .reason = reason,
                              .until = now_ms(ledger) + k_day_ms};
    save(ledger);
    diag::warn(k_runloop_target, "model marked unfit for 24h",
               {{"model", model_id}, {"version", model_version}, {"reason", reason}});
}

void prune_unfit(Ledger& ledger) {
    const auto now = now_ms(ledger);
    const auto removed = std::erase_if(
        ledger.state.unfit, [&](const auto& entry) { return entry.second.until <= now; });
    if (removed > 0) save(ledger);
}

// Pruning first means that being in the map is enough to be unfit; the call may therefore write
// the file.
bool is_unfit(Ledger& ledger, const std::string& key) {
    prune_unfit(ledger);
    return ledger.state.unfit.contains(key);
}

// The second test matches a phrase in the error text, so rewording that message where it is
// produced would change the verdict.
bool failure_warrants_unfit(std::string_view reason, std::string_view error_text) {
    if (reason == "network") return false;
    return error_text.find("protected area stopped") == std::string_view::npos;
}

// A hold that has run out is erased and saved on the way, which is why the ledger is not const.
std::optional<records::TimeMs> model_block_until(Ledger& ledger, const std::string& key) {
    const auto it = ledger.state.model_blocks.find(key);
    if (it == ledger.state.model_blocks.end()) return std::nullopt;
    if (it->second > now_ms(ledger)) return it->second;
    ledger.state.model_blocks.erase(it);
    save(ledger);
    return std::nullopt;
}

// Read-only, unlike model_block_until: an expired demotion stays in the map and is merely ignored.
bool gpu_demoted(const Ledger& ledger, const std::string& key) {
    const auto it = ledger.state.gpu_demotions.find(key);
    return it != ledger.state.gpu_demotions.end() && it->second > now_ms(ledger);
}

std::vector<UnfitEntry> unfit_for_registration(Ledger& ledger) {
    prune_unfit(ledger);
    const auto now = now_ms(ledger);
    std::vector<UnfitEntry> out;
    for (const auto& [key, verdict] : ledger.state.unfit)
        out.push_back({verdict.model_id, verdict.model_version, verdict.reason});
    // Adds crash holds still in force. A key that also has an unfit verdict is skipped, so it is
    // listed once, with the verdict's reason.
    for (const auto& [key, until] : ledger.state.model_blocks) {
        if (until <= now || ledger.state.unfit.contains(key)) continue;
        // Splits at the last '@', so an id may contain one itself: "a@b@2" gives "a@b" and "2". A
        // key without '@' is reported as version "1".
        const auto at = key.rfind('@');
        if (at == std::string::npos) {
            out.push_back({key, "1", "crashed"});
        } else {
            out.push_back({key.substr(0, at), key.substr(at + 1), "crashed"});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const UnfitEntry& a, const UnfitEntry& b) {
        return a.model_id < b.model_id;
    });
    return out;
}

PreviousRun account_previous_run(Ledger& ledger) {
    PreviousRun run;
    // Both values are taken out and the result saved below, so the same crash is not counted again
    // at the next start.
    run.marker = std::exchange(ledger.state.phase, std::nullopt);
    run.clean_shutdown = std::exchange(ledger.state.clean_shutdown, std::nullopt);
    if (run.marker && !run.clean_shutdown) {
        run.unclean = true;
        const auto& marker = *run.marker;
        const auto now = now_ms(ledger);
        const bool model_step = marker.phase == records::Phase::Loading ||
                                marker.phase == records::Phase::Sampling ||
                                marker.phase == records::Phase::Running;
        if (model_step && marker.model) {
            const auto& key = *marker.model;
            auto& times = ledger.state.model_crashes[key];
            std::erase_if(times, [&](records::TimeMs t) { return !(now - t < k_day_ms); });
            // Tested before the new crash is added, so it means an earlier one less than 24 hours
            // ago. A first crash at 10:00 only leaves a record; a second at 15:00 holds the model
            // until 15:00 the next day.
            const bool repeated = !times.empty();
            times.push_back(now);
            if (repeated) {
                ledger.state.model_blocks[key] = now + k_day_ms;
                run.blocked = true;
                diag::warn(k_runloop_target, "model blocklisted for 24h after repeated crashes",
                           {{"model", key}});
            }
            // One crash on the GPU is enough for this: the model is kept off it for seven days,
            // even when it is not put on hold.
            if (marker.gpu) ledger.state.gpu_demotions[key] = now + k_week_ms;
        }
        run.crash_reason = marker.gpu ? "gpu_crash_suspected" : "oom_suspected";
    }
    save(ledger);
    return run;
}

std::optional<records::TimeMs> cooldown_left(const Ledger& ledger) {
    if (ledger.state.cooldown_until && *ledger.state.cooldown_until > now_ms(ledger))
        return ledger.state.cooldown_until;
    return std::nullopt;
}

bool note_register_attempt(Ledger& ledger) {
    const auto now = now_ms(ledger);
    auto& attempts = ledger.state.init_attempts;
    std::erase_if(attempts, [&](records::TimeMs t) { return !(now - t < k_attempt_window_ms); });
    // Counts the earlier attempts under 60 s old, so the fourth in a window trips the brake.
    // Attempts at 0, 10 and 20 s pass; one at 30 s returns false and sets the cooldown to end at
    // 330 s. Clearing the list lets counting start afresh afterwards.
    const bool brake = attempts.size() >= 3;
    attempts.push_back(now);
    if (brake) {
        ledger.state.cooldown_until = now + k_cooldown_ms;
        attempts.clear();
    }
    save(ledger);
    return !brake;
}

void take_back_attempt(Ledger& ledger) {
    auto& attempts = ledger.state.init_attempts;
    if (attempts.empty()) return;
    // The newest attempt is found by its time, not its position. The list can be empty here, since
    // the brake clears it.
    attempts.erase(std::max_element(attempts.begin(), attempts.end()));
    save(ledger);
}

// Dropping the marker and storing the reason go out in one save, so the next start sees a clean
// end.
void record_clean_stop(Ledger& ledger, const std::string& reason) {
    ledger.state.phase.reset();
    ledger.state.clean_shutdown = reason;
    save(ledger);
}

}  // namespace quil::lifecycle
