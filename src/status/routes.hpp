// What the local API answers to one request that was read: the order of checks, the four
// paths, and running a task through admission and the protected area.
//
// Deciding is quick and never waits; running a task waits (for a slot, then for the protected
// area), which the local API does on its event loop without blocking it.
//
// Thread-safety: the functions keep no state of their own; the handles in RouteContext are
// safe to share (see each type).
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "config/locked_secret.hpp"
#include "lifecycle/runtime_state.hpp"
#include "protected/area.hpp"
#include "records/json/value.hpp"
#include "status/admission.hpp"
#include "status/http.hpp"
#include "status/model_table.hpp"

namespace quil::status {

struct RouteContext {
    protected_area::ProtectedArea area;
    // Absent: no token asked for. A token that is empty or not UTF-8 matches nothing, so such a
    // setting can never open the API to every caller.
    std::shared_ptr<const LockedSecret> token;
    std::shared_ptr<lifecycle::RuntimeState> state;
    std::shared_ptr<LocalModelTable> models;
    std::shared_ptr<LocalGate> gate;
    const Clock* clock = &system_clock();
    Clock::Duration admission_wait = k_admission_wait;
    std::stop_token stop;
};

// A request that needs a model's work: which path, which model, what input.
struct TaskPlan {
    bool chat = false;
    // A chat request with "stream": true, answered as server-sent events once its answer is in.
    bool stream = false;
    LocalModelEntry model;
    json::Value input;
};

// How the reader ended.
enum class ReadOutcome { Complete, Malformed, TooLarge };

// The answer, or the task to run for it. Moves the counters for look-up failures.
[[nodiscard]] std::variant<LocalResponse, TaskPlan> decide_local_request(
    ReadOutcome outcome, const LocalRequest& request, const RouteContext& context);

// A task's way after deciding: admission (admit_local_request or an AdmissionAttempt with the
// context's gate, clock, stop and wait), then the protected area's reply for
// area_model_key(plan), then the answer. Neither answer below waits.

// The answer when admission refused: "the service is stopping" once a stop was asked, else the
// busy refusal of the regime, counted as rejected.
[[nodiscard]] LocalResponse admission_refused_answer(const RouteContext& context);
// "modelId@version".
[[nodiscard]] std::string area_model_key(const TaskPlan& plan);
// The answer for the area's reply (none: the area is gone), with the counters.
[[nodiscard]] LocalResponse local_task_answer(const TaskPlan& plan,
                                              std::optional<protected_area::LocalReply> reply,
                                              const RouteContext& context);

// The body when it is one JSON object and nothing else.
[[nodiscard]] std::optional<json::Value> parse_json_object_body(std::string_view body);
// The value of the first key that holds a string; none when that string is empty or no key
// holds one.
[[nodiscard]] std::optional<std::string> first_string_field(
    const json::Value& object, std::initializer_list<std::string_view> keys);

// Whether a configured token may be used at all: not empty, valid UTF-8.
[[nodiscard]] bool usable_token(std::string_view token);

}  // namespace quil::status
