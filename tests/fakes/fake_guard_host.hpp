// The shared state's side of the heat and load guard as a recorder: limits, owner lines and task
// times set by the test; every published mode and status, sample and text kept in order.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "guard/heat_guard.hpp"

namespace quil::testing {

// Stands in for the guard's host with plain public fields: the test sets what the read methods
// return, and the publishing methods leave their arguments in other fields for the test to check.
// Limits are worked out afresh at each read, so a change to the limits or the owner lines shows at
// the next one. RecordingNotes does the same for the guard's text output. Neither class locks, so
// the test must not touch the fields while another thread runs the guard.
class FakeGuardHost final : public guard::GuardHost {
  public:
    std::optional<guard::GuardLimits> limits = guard::GuardLimits{};
    OwnerLines owner;
    bool several = false;
    // Starts at the largest duration, as if the last task were endlessly long ago; adding to it
    // would overflow.
    std::optional<guard::Duration> since_task = guard::Duration::max();
    guard::BusyView busy;
    std::vector<pid_t> children;

    std::vector<guard::GuardMode> modes;
    std::optional<records::GuardStatus> status;
    // Counts clearing writes (nullopt) too, so a repeated write of the same status still shows.
    int status_writes = 0;
    std::deque<guard::GuardSample> samples;

    std::optional<guard::GuardLimits> read_guard_limits() override {
        if (!limits) return std::nullopt;
        return guard::apply_owner_lines(*limits, owner);
    }
    bool guard_status_published() override { return status.has_value(); }
    void set_guard_status(std::optional<records::GuardStatus> s) override {
        status = std::move(s);
        ++status_writes;
    }
    void set_guard_mode(const guard::GuardMode& mode) override { modes.push_back(mode); }
    OwnerLines read_owner_lines() override { return owner; }
    bool several_tasks_enabled() override { return several; }
    std::optional<guard::Duration> time_since_last_task() override { return since_task; }
    void append_guard_sample(const guard::GuardSample& sample) override {
        // Goes through the guard's own history function, so the samples kept here follow its
        // rules.
        guard::append_to_history(samples, sample);
    }
    guard::BusyView busy_view() override { return busy; }
    std::vector<pid_t> child_pids() override { return children; }
};

class RecordingNotes final : public guard::GuardNotes {
  public:
    std::vector<std::string> traces;
    std::vector<std::string> activities;
    std::vector<std::string> events;

    void trace(const std::string& line) override { traces.push_back(line); }
    void activity(const std::string& line) override { activities.push_back(line); }
    // The fields are dropped; only the message can be checked.
    void event(const std::string& message, std::initializer_list<diag::Field>) override {
        events.push_back(message);
    }
    void clear() {
        traces.clear();
        activities.clear();
        events.clear();
    }
};

}  // namespace quil::testing
