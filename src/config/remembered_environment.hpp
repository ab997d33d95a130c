// environment.json: the registry environment learnt from an accepted registration, tied to the
// operator key that was in effect through the key's fingerprint.
//
// Thread-safety: stateless; the file is replaced atomically by its writer, so a reader sees the
// old or the new record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "records/json/record.hpp"

namespace quil {

struct RememberedEnvironment {
    std::string environment;      // "develop", "staging" or "production" as written
    std::string key_fingerprint;  // key_fingerprint_hex of the operator key

    bool operator==(const RememberedEnvironment&) const = default;
};

// Both keys required; the pretty layout writes `environment` then `keyFingerprint`.
const json::Record<RememberedEnvironment>& json_record(json::Tag<RememberedEnvironment>);

inline constexpr std::string_view k_environment_file_name = "environment.json";

// The remembered environment when environment.json in the state folder holds a readable record
// whose fingerprint matches the operator key exactly and whose word check_environment accepts;
// nothing in every other case. Never fails and logs nothing.
[[nodiscard]] std::optional<DeployEnvironment> check_remembered_environment(
    const std::string& state_dir, std::string_view operator_key);

}  // namespace quil
