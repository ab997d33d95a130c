/*
 * Holds one optional alarm behind a mutex: posting overwrites it, withdrawing empties it if a test
 * matches, and readers get a copy.
 */
#include "trace/stuck_alarm.hpp"

#include <atomic>
#include <mutex>

namespace quil {
namespace {

struct AlarmCell {
    std::mutex mutex;
    std::optional<records::Stuck> stuck;  // guarded by mutex
};

AlarmCell& cell() {
    static AlarmCell* c = new AlarmCell;
    return *c;
}

std::atomic<std::uint64_t> g_alarm_counter{0};

}  // namespace

std::uint64_t post_stuck_alarm(std::string what, std::uint64_t quiet_s,
                               std::vector<std::uint32_t> pids, bool alarm) {
    const std::uint64_t seq = g_alarm_counter.fetch_add(1) + 1;
    records::Stuck stuck{seq, std::move(what), quiet_s, std::move(pids), alarm};
    std::lock_guard lock(cell().mutex);
    cell().stuck = std::move(stuck);
    return seq;
}

bool withdraw_stuck_alarm_if(const std::function<bool(const records::Stuck&)>& about) {
    std::lock_guard lock(cell().mutex);
    // The test runs with the mutex held, so it must not call back into the functions here that
    // take the same mutex.
    if (!cell().stuck || !about(*cell().stuck)) return false;
    cell().stuck.reset();
    return true;
}

bool withdraw_stuck_alarm_for(std::uint32_t pid) {
    // Only the first id counts: with pids 7 and 9, a call for 9 leaves the alarm in place, and an
    // alarm without pids is not matched.
    return withdraw_stuck_alarm_if(
        [pid](const records::Stuck& s) { return !s.pids.empty() && s.pids.front() == pid; });
}

std::optional<records::Stuck> current_stuck_alarm() {
    std::lock_guard lock(cell().mutex);
    return cell().stuck;
}

}  // namespace quil
