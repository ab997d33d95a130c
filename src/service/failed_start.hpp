// A failed start of the service: counted in a row in startup-failures.json, shown in the public
// status and the activity log, and waited out (30 s doubling with every failed start in a row,
// at most 30 min) before the process ends so that the service manager starts it again. A stop
// during the wait ends it quietly with the status "stopped".
//
// Thread-safety: runs on the service's main thread; stateless otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/paths.hpp"
#include "records/json/record.hpp"
#include "service/service_env.hpp"
#include "service/startup_results.hpp"
#include "service/stop_signal.hpp"

namespace quil {

inline constexpr std::string_view k_startup_failures_file = "startup-failures.json";

// startup-failures.json. Every key may be missing; a key given twice makes the file invalid.
struct FailedStartRecord {
    std::uint32_t count = 0;
    std::string last_at;
    std::string step;
    friend bool operator==(const FailedStartRecord&, const FailedStartRecord&) = default;
};

const json::Record<FailedStartRecord>& json_record(json::Tag<FailedStartRecord>);

// One compact object: count, lastAt, step.
[[nodiscard]] std::string write_failed_start_record(const FailedStartRecord& record);
[[nodiscard]] Result<FailedStartRecord> read_failed_start_record(std::string_view text);

// The failed starts in a row this one makes: what the record in the state folder counts plus
// one (staying at the largest count), or 1 when it is missing, unreadable or invalid.
[[nodiscard]] std::uint32_t next_failure_count(const std::string& state_folder);

// min(30 s x 2^min(count - 1, 6), 30 min).
[[nodiscard]] std::chrono::seconds failed_start_wait(std::uint32_t count);
// "30 s", "60 s" for the first two failures in a row, then whole minutes: "2 min" .. "30 min".
[[nodiscard]] std::string failed_start_wait_text(std::uint32_t count);

// The retry hint: the time is whole minutes rounded up from 90 s on ("2 min"), else seconds, at
// least 1 ("29 s"). For a start that failed because the system is too old it tells how to
// update it; otherwise it says the service tries again by itself.
[[nodiscard]] std::string minimum_requirements_text(std::optional<FailureKey> step,
                                                    std::uint64_t seconds);

// Records the failed start (only as the service account: as administrator nothing is read or
// written and the count is 1), writes its trace lines, diagnostic event and activity line, and
// waits, rewriting the "failed" status every 15 s with the hint counting down. True when a stop
// ended the wait (the status is then "stopped"), false when the wait ran out.
[[nodiscard]] bool wait_after_failed_start(const Paths& paths, const std::string& environment,
                                           const Error& error, const StopReceiver& stop,
                                           const ServiceEnv& env);

}  // namespace quil
