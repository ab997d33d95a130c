/*
 * Handles a start that failed: it counts failures in a row, tells the trace, the diagnostic log,
 * the activity log and the status file about them, and then holds the process for a growing time
 * before it ends. The count lives in a small JSON record in the state folder, so it carries over
 * from one process to the next. The waiting function reads and rewrites that record, derives the
 * wait from it, and refreshes the status until the time is up or a stop arrives.
 */
#include "service/failed_start.hpp"

#include <algorithm>
#include <limits>

#include "base/file_io.hpp"
#include "config/activity_log.hpp"
#include "config/work_folders.hpp"
#include "service/start_status.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/trace.hpp"

namespace quil {
namespace {

constexpr std::uint64_t k_record_read_cap = 65536;
}  // namespace

const json::Record<FailedStartRecord>& json_record(json::Tag<FailedStartRecord>) {
    using R = FailedStartRecord;
    // Built once, on the first call, and kept for the life of the process, so the returned
    // reference stays valid. The strings are the keys in the stored file; renaming one cuts the
    // link to records already written.
    static const json::Record<FailedStartRecord> record("FailedStartRecord",
                                                        {
                                                            json::defaulted<&R::count>("count"),
                                                            json::defaulted<&R::last_at>("lastAt"),
                                                            json::defaulted<&R::step>("step"),
                                                        });
    return record;
}

std::string write_failed_start_record(const FailedStartRecord& record) {
    return json::to_json_text(record, json::Layout::Compact);
}

Result<FailedStartRecord> read_failed_start_record(std::string_view text) {
    return json::read_json<FailedStartRecord>(text);
}

// Only computes the number; storing it is left to the caller. A missing, unreadable or malformed
// record counts as no earlier failure and gives 1, while a stored 4 gives 5.
std::uint32_t next_failure_count(const std::string& state_folder) {
    auto bytes =
        read_file_bytes(join_path(state_folder, k_startup_failures_file), k_record_read_cap);
    if (!bytes) return 1;
    auto record = read_failed_start_record(*bytes);
    if (!record) return 1;
    // Stays at the maximum, since adding 1 would wrap to 0 and bring back the shortest wait.
    if (record->count == std::numeric_limits<std::uint32_t>::max()) return record->count;
    return record->count + 1;
}

std::chrono::seconds failed_start_wait(std::uint32_t count) {
    // Counts 1, 2 and 3 wait 30, 60 and 120 seconds. The exponent stops at 6, which keeps the
    // shift in range for huge counts; 30 << 6 is 1920, so from count 7 on the limit of 1800
    // applies. A count of 0 is treated like 1.
    const std::uint32_t doublings = std::min<std::uint32_t>(count == 0 ? 0 : count - 1, 6);
    return std::chrono::seconds(std::min<std::uint64_t>(30ull << doublings, 1800));
}

std::string failed_start_wait_text(std::uint32_t count) {
    const auto wait = failed_start_wait(count).count();
    // Counts up to 2 wait at most 60 seconds; from 3 on each wait is a whole number of minutes, so
    // the division loses nothing. This must be kept in step with failed_start_wait.
    if (count <= 2) return std::to_string(wait) + " s";
    return std::to_string(wait / 60) + " min";
}

std::string minimum_requirements_text(std::optional<FailureKey> step, std::uint64_t seconds) {
    // Minutes are rounded up so the text does not promise too early a retry: 90 seconds reads "2
    // min", 89 reads "89 s". Zero is shown as "1 s".
    const std::string time = seconds >= 90
                                 ? std::to_string((seconds + 59) / 60) + " min"
                                 : std::to_string(std::max<std::uint64_t>(seconds, 1)) + " s";
    if (step == FailureKey::OsVersion) {
        return "Upgrade the operating system to a newer release. Quillon Dudo starts by itself "
               "afterwards (it checks again in " +
               time + ").";
    }
    return "It tries again by itself in " + time +
           ". If this keeps happening, send the files in the logs folder (trace.log) to Quillon.";
}

// Returns true when a stop ended the wait and false when the time ran out.
bool wait_after_failed_start(const Paths& paths, const std::string& environment, const Error& error,
                             const StopReceiver& stop, const ServiceEnv& env) {
    const std::optional<FailureKey> key = failure_key_of(error);
    const std::string step = key ? std::string(failure_key_word(*key)) : "other";
    const std::string text = start_failure_text(error);
    const bool admin = env.accounts.effective_uid() == 0;

    // As administrator the start failed before the service account was taken on; a record
    // written now would belong to root and could not be rewritten by the account later.
    std::uint32_t count = 1;
    if (!admin) {
        count = next_failure_count(paths.state_dir);
        // The new count is stored before the wait begins, so it holds even if the process is
        // killed meanwhile. A failed write is ignored: the wait still happens, but the next start
        // counts from the old record.
        const FailedStartRecord record{count, rfc3339_utc_text(env.clock.system_now()), step};
        (void)write_file_atomically(join_path(paths.state_dir, k_startup_failures_file),
                                    write_failed_start_record(record), FileAccess::Service,
                                    env.accounts);
    }
    const auto wait = failed_start_wait(count);

    std::string first = "start-up failed";
    if (count >= 2) first += " (" + std::to_string(count) + " failed starts in a row)";
    trace_line(first + ": " + text);
    trace_line("the process waits " + failed_start_wait_text(count) +
               " and then ends; the service manager starts it again (Stop ends the wait)");
    diag::error(diag::k_startup_target, "start-up failed: " + error.chain_text(),
                {{"step", step},
                 {"failures_in_a_row", count},
                 {"wait_s", static_cast<std::uint64_t>(wait.count())}});

    ActivityLog activity(join_path(paths.public_dir, "activity.log"), env.clock, env.accounts);
    // Earlier lines are loaded because the status writes below include activity.recent(). As
    // administrator the log is read but no line is added.
    activity.set_recent(read_text_lines(activity.path()));
    if (!admin) activity.append_timestamped_line("state: failed (" + step + ")");

    // A fixed point on the steady clock: each round measures what is left of it, so early wake-ups
    // and changes to the system time do not stretch the wait.
    const auto deadline = env.clock.steady_now() + wait;
    for (;;) {
        // A sender that has gone away is treated like a stop request.
        if (stop.stop_requested() || stop.sender_gone()) break;
        const auto now = env.clock.steady_now();
        const auto remaining = now >= deadline ? Clock::Duration::zero() : deadline - now;
        if (remaining == Clock::Duration::zero()) return false;
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
        // Rewritten each round so the retry time in it counts down. The fraction of a second is
        // cut off, so the last round may pass 0, which the text shows as "1 s".
        write_start_status(
            paths.public_dir,
            StartStatus{environment, "failed", text,
                        minimum_requirements_text(key, static_cast<std::uint64_t>(whole)), text,
                        activity.recent()},
            env.clock, env.accounts);
        if (await_stop_or_remaining(remaining, stop, env.clock) == WaitOutcome::Stop) break;
    }
    trace_text("stop asked for while waiting after a failed start-up: the process ends");
    // Replaces the "failed" status, whose promise of an automatic retry no longer holds, but keeps
    // the failure text.
    write_start_status(
        paths.public_dir,
        StartStatus{environment, "stopped", "Stopped. The last start failed: " + text,
                    "Press Start to try again.", text, activity.recent()},
        env.clock, env.accounts);
    return true;
}

}  // namespace quil
