// The operator key: the credential the node presents to the registry. It lives in operator.key in
// the protected folder (root's; the service account's group may read it, see secrets_folder.hpp);
// an item in the system keychain, left by earlier installations,
// is still read when the file has no key, and moved into the file when root reads it.
//
// Thread-safety: every function may run on any thread; the remembered keychain problem is guarded
// by its own mutex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/settings_resolution.hpp"
#include "platform/accounts.hpp"
#include "platform/keychain.hpp"
#include "platform/locked_memory.hpp"
#include "sealing/event_log.hpp"

namespace quil::sealing {

inline constexpr std::string_view k_operator_key_file = "operator.key";
inline constexpr std::string_view k_legacy_service = "ai.quillon.dudo";
inline constexpr std::string_view k_legacy_account = "operator-key";

// What the operator key functions reach of the system.
struct OperatorKeyEnv {
    const platform::Keychain& keychain;
    const platform::Accounts& accounts = platform::system_accounts();
    EventLog& log = null_event_log();
};

// The key, trimmed, in locked memory; none when there is no key anywhere.
[[nodiscard]] Result<std::optional<platform::LockedBuffer>> load_operator_key(
    const std::string& protected_folder, const OperatorKeyEnv& env);

// Writes operator.key (mode 0640, root's with the service account's group when run as root),
// then deletes the legacy keychain item.
[[nodiscard]] VoidResult write_operator_key(const std::string& protected_folder,
                                            std::string_view key, const OperatorKeyEnv& env);

// Removes operator.key and the legacy keychain item; failures are ignored.
void remove_operator_key(const std::string& protected_folder, const OperatorKeyEnv& env);

// Deletes the legacy item, and duplicates of it, up to 8 in all; failures are ignored.
void delete_legacy_keychain_key(const platform::Keychain& keychain);

// The store the settings resolution asks when no settings layer gives the key: operator.key, then
// the legacy keychain item, with the keychain stand-in of the protected folder it is given.
// `log` must outlive the store.
[[nodiscard]] OperatorKeyStore operator_key_store(EventLog& log = null_event_log());

// The process-wide memory of the last keychain problem that was logged, so that the same problem
// is not logged again at every read.
[[nodiscard]] std::optional<std::string> read_keychain_problem();
void store_keychain_problem(std::optional<std::string> problem);

}  // namespace quil::sealing
