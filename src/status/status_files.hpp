// The status writer: the running service's state as the two status files that other programs
// read. The full view (status.json in the state folder, 0600) is for the administrator; the
// public view (status.json in the public folder, 0644) for the menu-bar app, users and the
// watcher, and carries nothing about keys, pins, the registry's address or refusals.
//
// One call composes the full record in place (status word texts, serving and pause, models,
// blocked models, counters, recent lines, owner and guard lines, capacity figures), rebuilds the
// local API's model table, writes both files, and logs the task counters now and then.
//
// Thread-safety: one write_status_files at a time per StatusWriter (the run sequence's tasks
// take turns); the shared handles inside are safe to share. The download-progress tick may run
// beside it: both replace the public file atomically and the later one wins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "config/activity_log.hpp"
#include "lifecycle/runtime_state.hpp"
#include "models/model_files.hpp"
#include "platform/accounts.hpp"
#include "records/ledger.hpp"
#include "records/public_status.hpp"
#include "records/status.hpp"
#include "status/model_table.hpp"

namespace quil::status {

// What the writer works with for the whole run, and its own memory between calls.
struct StatusWriter {
    std::string state_dir;
    std::string public_dir;
    std::string config_file;  // the owner's lines are read from it at most every 10 s
    std::shared_ptr<lifecycle::RuntimeState> state;
    std::shared_ptr<LocalModelTable> local_models;       // may be null: no local API
    std::shared_ptr<ActivityLog> activity;               // may be null: no lines, no `recent`
    std::shared_ptr<models::DownloadProgress> download;  // may be null: no download runs
    const Clock* clock = &system_clock();
    const platform::Accounts* accounts = &platform::system_accounts();
    std::function<void(std::string)> trace;  // the trace's line writer when empty

    // The writer's memory.
    std::optional<Clock::SteadyTime> owner_lines_read_at;
    std::uint64_t logged_completed = 0;
    std::uint64_t logged_failed = 0;
    std::optional<Clock::SteadyTime> logged_at;
    std::optional<Clock::SteadyTime> last_write;
};

struct TaskTotals {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::uint64_t sealed = 0;
    std::uint64_t sealed_open_failures = 0;
    std::uint64_t pin_violations = 0;
};

// What the run holds at the moment of the write.
struct RunView {
    // The run's model table (id, version, task type, status word, runner, ...), in its order.
    const std::vector<records::ModelStatus>* models = nullptr;
    std::string accelerator_label;  // "none" is shown as "cpu"
    bool policy_serving = true;
    std::optional<std::string> policy_pause;
    TaskTotals totals;
    const records::State* ledger = nullptr;  // the crash and unfit ledger; null: none held
};

// `state` must already hold the status word. Failures to write either file are ignored.
void write_status_files(records::Status& status, StatusWriter& writer, const RunView& run);

// The public view of a full record.
[[nodiscard]] records::PublicStatus public_view(const records::Status& status);

// (phase, activity, hint) for the record's status word and what was filled in before them;
// `ready_model` is the first idle model's id, `running` the running-task count. Also applies
// the blocked-model override; returns the stop note as the fourth text.
struct StatusTexts {
    std::string phase;
    std::string activity;
    std::string hint;
    std::string stop_note;
};
[[nodiscard]] StatusTexts status_texts(
    const records::Status& status, const std::optional<std::string>& ready_model,
    std::string_view accelerator_label, const std::string& download_name, std::uint64_t received,
    std::uint64_t total, std::uint64_t running, std::int64_t now_ms,
    const std::vector<std::pair<std::string, std::int64_t>>& blocked);

// One tick of the download-progress writer: rewrites the public file's download texts from the
// progress cell. Skips (false) when the public file is missing or unreadable; never creates it.
bool refresh_download_progress(const std::string& public_dir,
                               const models::DownloadProgress& download,
                               const Clock& clock = system_clock(),
                               const platform::Accounts& accounts = platform::system_accounts());

// The download-progress task: a tick at once and then every 10 s until `stop`.
void report_download_progress(const std::string& public_dir,
                              std::shared_ptr<const models::DownloadProgress> download,
                              std::stop_token stop, const Clock& clock = system_clock(),
                              const platform::Accounts& accounts = platform::system_accounts());

}  // namespace quil::status
