// The device identity: one device id per node, derived from the device seal key's public key,
// kept in identity.json across restarts and replaced only when none exists, when the machine is
// not the one it was minted on (a copied disk image), or when a reset request asks for it.
//
// Thread-safety: runs on the start-up thread, once per process, before any task; the commands run
// it in their own processes. The reset request file is the only channel between processes: it is
// written atomically and removed before it is acted on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/paths.hpp"
#include "platform/accounts.hpp"
#include "platform/keychain.hpp"
#include "platform/platform_uuid.hpp"
#include "sealing/device_key_store.hpp"
#include "sealing/event_log.hpp"
#include "sealing/identity_rules.hpp"

namespace quil::sealing {

inline constexpr std::string_view k_identity_file = "identity.json";
inline constexpr std::string_view k_reset_request_file = "identity-reset.json";

enum class ResetReason { IdentityConflict, OperatorRotation, MachineChanged };
[[nodiscard]] std::string_view reset_reason_text(ResetReason r);

enum class Starter { ServiceManager, Terminal };

struct Identity {
    std::string device_id;
    std::string created_at;
    std::optional<ResetReason> reset_reason;
    bool new_identity = false;
    DeviceKeyRecord key;
};

// A failed identity step: which step failed ("device_key" or "identity") for the failed-start
// record, and the error.
struct IdentityFailure {
    std::string step;
    Error error;
};

template <class T>
using IdentityResult = tl::expected<T, IdentityFailure>;

// What the identity reaches of the system.
struct IdentityEnv {
    const platform::PlatformUuid& uuid = platform::system_platform_uuid();
    const platform::Keychain& keychain;
    const platform::Accounts& accounts = platform::system_accounts();
    const Clock& clock = system_clock();
    EventLog& log = null_event_log();
};

[[nodiscard]] IdentityResult<Identity> load_or_create_identity(const Paths& paths, Starter starter,
                                                               const IdentityEnv& env);

[[nodiscard]] IdentityResult<Identity> mint_identity(const Paths& paths,
                                                     const MachineFingerprint& machine,
                                                     std::optional<ResetReason> reason,
                                                     std::optional<std::string> conflict_reset_at,
                                                     const IdentityEnv& env);

// Asks for a new identity at the next start by the service manager.
[[nodiscard]] VoidResult request_identity_reset(
    const std::string& state_folder, ResetReason reason, const Clock& clock = system_clock(),
    const platform::Accounts& accounts = platform::system_accounts());

struct IdentityRef {
    std::string device_id;
    std::string key_account;
};

// The device id and key account of identity.json; none when there is no usable identity (missing,
// unreadable, not an identity record, or an empty device id).
[[nodiscard]] std::optional<IdentityRef> read_identity_file(const std::string& state_folder);
[[nodiscard]] std::optional<IdentityFile> read_identity_record(const std::string& state_folder);

// Writes identity.json (mode 0600, the service account's when run as root).
[[nodiscard]] VoidResult write_identity_file(
    const std::string& state_folder, const IdentityFile& identity,
    const platform::Accounts& accounts = platform::system_accounts());

}  // namespace quil::sealing
