// What the start-up sequence answers: ready with the hand-over, stop, or a failure; and the
// failure keys that name the step a failed start stopped at.
//
// A fatal step wraps its cause in its reason text (step_failure); the failed-start bookkeeping
// reads the key back from the error (failure_key_of). Layers below the service that attach a
// reason themselves (the identity subsystem: device_key, identity) add the same reason text as
// context, which failure_key_of recognises.
//
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace quil {

enum class FailureKey {
    Settings,
    Folders,
    DeviceKey,
    Identity,
    Account,
    WorkDir,
    OsVersion,
    InferenceTest,
    Runtime,
    Network,
};

// "settings", "folders", "device_key", ... as the failed-start record writes the step.
[[nodiscard]] std::string_view failure_key_word(FailureKey key);
// The sentence a failure of that step begins with, e.g. "its settings could not be read".
[[nodiscard]] std::string_view failure_reason(FailureKey key);

// The cause with the step's reason as its outermost context: "<reason>: <causes>".
[[nodiscard]] Error step_failure(FailureKey key, Error cause);
// The key whose reason appears in the error's chain (the outermost one), none for a failure
// without one (an async runtime that could not be built: recorded as "other").
[[nodiscard]] std::optional<FailureKey> failure_key_of(const Error& error);

// The start-up sequence stopped because a stop arrived while it waited for an operator key.
struct StartupStop {};

// The start-up sequence's answer; Handover is the start-up's ready record.
template <class Handover>
using StartupOutcome = std::variant<Handover, StartupStop, Error>;

}  // namespace quil
