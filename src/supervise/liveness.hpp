// The liveness judgement: from the beat file's age and record and the service process's age,
// whether the service is alive, silent (no fresh beat) or stuck (a fresh beat that carries an
// alarm); and, for a finding, one hang report and its two lines, within the report limits kept
// as markers in the watch folder. Nothing here stops, signals or restarts the service.
//
// Thread-safety: stateless; the judging functions run on the watcher's one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/beat.hpp"
#include "supervise/hang_report.hpp"
#include "supervise/watch_env.hpp"
#include "supervise/watcher_support.hpp"

namespace quil::supervise {

// A beat younger than this is fresh; a service younger than this is not judged by its beat.
inline constexpr std::uint64_t k_beat_fresh_s = 75;
// A service without any beat file is judged only from this age on.
inline constexpr std::uint64_t k_no_beat_grace_s = 300;
inline constexpr auto k_second_look_wait = std::chrono::seconds(12);
inline constexpr std::size_t k_max_alarm_reports = 4;

struct NoService {
    friend bool operator==(NoService, NoService) = default;
};
struct TooYoung {
    friend bool operator==(TooYoung, TooYoung) = default;
};
struct Alive {
    friend bool operator==(Alive, Alive) = default;
};
using LivenessVerdict = std::variant<NoService, TooYoung, Alive, records::Stuck, SilentCause>;

[[nodiscard]] LivenessVerdict decide_liveness(bool has_service_pid, std::uint32_t service_pid,
                                              std::uint64_t service_age_s, bool beat_age_known,
                                              std::uint64_t beat_age_s,
                                              const std::optional<records::Beat>& beat);

// Writes the report (public folder, 0644) and the compressed capture of every process (capture
// folder), prunes old reports and capture folders, and writes the trace line and, where the
// cause calls for one, the activity line. Every failure is absorbed.
void judge_liveness(const std::string& public_dir, const FolderHandle& watch,
                    const HangCause& cause, std::optional<std::uint32_t> service_pid,
                    const std::vector<ProcessRow>& rows, const WatchEnv& env);

// The watch folder's record of a full disk already said: this and the service's pid.
inline constexpr std::string_view k_disk_full_record = "disk-full-";

// A service silent because the disk holding its public folder is full (less than
// k_disk_full_below free) is no hang: says so once per service process on standard error (the
// journal), in the trace and in the activity log ("disk full: ..."), and answers true; the caller
// then makes no report. With space on the disk, forgets the record and answers false.
bool silent_for_a_full_disk(const std::string& public_dir, const FolderHandle& watch,
                            std::uint32_t service_pid, std::uint64_t silent_s,
                            const WatchEnv& env);
// Forgets that a full disk was said, so that the next one is said again.
void forget_full_disk(const FolderHandle& watch);

// The verdict Silent: waits 12 s, looks again at the service manager and the beat, and reports
// once per service process when the same process is still silent, unless the disk is full.
void second_look(const std::string& public_dir, const FolderHandle& watch,
                 std::uint32_t service_pid, std::uint64_t service_age_s,
                 const std::vector<ProcessRow>& rows, const WatchEnv& env);

// The verdict Stuck: reports each alarm of a service process once, at most four per process.
void report_alarm(const std::string& public_dir, const FolderHandle& watch,
                  std::uint32_t service_pid, const records::Stuck& stuck,
                  const std::vector<ProcessRow>& rows, const WatchEnv& env);

// The service's pid from a `status` answer of service-control, run under 10 s.
[[nodiscard]] std::optional<std::uint32_t> service_pid_now(const WatchEnv& env,
                                                           std::string* status_output = nullptr);

// "%Y%m%dT%H%M%SZ".
[[nodiscard]] std::string report_stamp(Clock::SystemTime t);

}  // namespace quil::supervise
