/*
 * Reads environment.json back through a chain of gates: size-limited read, UTF-8 check, JSON
 * decoding, fingerprint comparison and word check. The first gate that refuses ends in nullopt, so
 * a caller can't tell a missing file from a stale one.
 */
#include "config/remembered_environment.hpp"

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "config/locked_secret.hpp"
#include "config/paths.hpp"
#include "config/setting_checks.hpp"

namespace quil {
namespace {

// A real record is under a hundred bytes.
constexpr std::uint64_t k_remembered_file_limit = 1 << 20;

}  // namespace

// The function-local static is built once, on first use, and the returned reference stays valid
// afterwards.
const json::Record<RememberedEnvironment>& json_record(json::Tag<RememberedEnvironment>) {
    static const json::Record<RememberedEnvironment> record(
        "RememberedEnvironment",
        {
            json::field<&RememberedEnvironment::environment>("environment"),
            json::field<&RememberedEnvironment::key_fingerprint>("keyFingerprint"),
        });
    return record;
}

std::optional<DeployEnvironment> check_remembered_environment(const std::string& state_dir,
                                                              std::string_view operator_key) {
    const auto text =
        read_file_bytes(join_path(state_dir, k_environment_file_name), k_remembered_file_limit);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    const auto record = json::read_json<RememberedEnvironment>(*text);
    if (!record) return std::nullopt;
    // Comparing before the word is read keeps an environment learnt under another key from being
    // used.
    if (record->key_fingerprint != key_fingerprint_hex(operator_key)) return std::nullopt;
    const auto environment = check_environment(record->environment);
    if (!environment) return std::nullopt;
    return *environment;
}

}  // namespace quil
