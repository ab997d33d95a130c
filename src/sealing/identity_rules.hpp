// The pure rules of the device identity: the machine fingerprint, key references, when a conflict
// reset may act, and whether a loaded key is recorded with the identity.
//
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/platform_uuid.hpp"

namespace quil::sealing {

// The record of identity.json. Absent optional members are left out when written.
struct IdentityFile {
    std::uint64_t v = 2;
    std::string device_id;
    std::string created_at;
    std::string machine;
    std::optional<std::string> key_ref;
    std::optional<std::string> key_id;
    std::optional<std::string> key_storage;
    std::optional<std::string> conflict_reset_at;
};

// The account the device seal key is stored under: key_ref when present and not empty, else the
// device id.
[[nodiscard]] std::string key_account(const IdentityFile& identity);

// The machine fingerprint: lowercase hex of the first 16 bytes of
// SHA-256("macos" 0x00 uuid 0x00).
[[nodiscard]] std::string fingerprint_of_uuid(std::string_view uuid);

struct MachineFingerprint {
    std::string text;    // of the platform identifier, or of the empty text when unknown
    bool known = false;  // false when the identifier could not be read this time
};

[[nodiscard]] MachineFingerprint machine_fingerprint(const platform::PlatformUuid& uuid);

// Whether the identity was minted on another machine. A fingerprint that could not be read now,
// or one recorded while it could not be read, says nothing about the machine: a passing failure
// to read the identifier must not throw the identity away.
[[nodiscard]] bool machine_changed(const IdentityFile& identity, const MachineFingerprint& now);

// A new key reference: a random (version 4) UUID as 32 lowercase hex digits without hyphens.
[[nodiscard]] Result<std::string> new_key_ref();

// True when no conflict reset is recorded (or its time does not parse), or when it lies at least
// 3600 whole seconds away from now, in either direction.
[[nodiscard]] bool conflict_reset_allowed(const IdentityFile& identity, Clock::SystemTime now);

enum class KeyRecordAction { Keep, Record };

// Whether the loaded key's id and storage are written into identity.json: always when none are
// recorded; never when they match; otherwise when the loaded store ranks at least as high as the
// recorded one ("tpm" above "os_keystore" above "file" and every other name).
[[nodiscard]] KeyRecordAction key_record_action(const IdentityFile& identity,
                                                std::string_view loaded_storage,
                                                std::string_view loaded_key_id);

}  // namespace quil::sealing
