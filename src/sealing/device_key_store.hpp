// Where the device seal key is kept and found again: the keychain first (store "os_keystore"),
// the file device-seal.key in the protected folder second (store "file"). Every key handed out
// has passed a self-test (seal to itself, open again).
//
// The file store replaces device-seal.key only when it is missing or malformed, never when it
// cannot be read. Another identity's key found there is kept beside the new one under its key id
// (kept_key_file_name), so a new identity on a changed machine never destroys the old key.
//
// Thread-safety: called once per process at start and by the commands; nothing is shared between
// calls. The DeviceKey returned is shared read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/accounts.hpp"
#include "platform/keychain.hpp"
#include "sealing/device_key.hpp"

namespace quil::sealing {

inline constexpr std::string_view k_device_seal_service = "ai.quillon.dudo.device-seal";
inline constexpr std::string_view k_device_key_file = "device-seal.key";

enum class KeyStorage { OsKeystore, File };
[[nodiscard]] std::string_view key_storage_text(KeyStorage s);

struct DeviceKeyRecord {
    std::string key_id;
    // Why the keychain was not used, in the order the reasons arose; empty when it was.
    std::vector<std::string> notes;
    std::shared_ptr<const DeviceKey> key;
    KeyStorage storage = KeyStorage::File;
};

// What the device key store reaches of the system.
struct DeviceKeyEnv {
    const platform::Keychain& keychain;
    const platform::Accounts& accounts = platform::system_accounts();
};

// The keychain stand-in of this platform: the "keychain" folder in the protected folder.
[[nodiscard]] std::string keychain_folder(std::string_view protected_folder);

// Whether a missing or unusable key may be replaced by a new one. The service makes keys; a
// command that only shows the key must never replace one, so a damaged key file is reported,
// not overwritten.
enum class KeyCreation { Allowed, Never };

[[nodiscard]] Result<DeviceKeyRecord> load_or_create_device_key(
    const std::string& protected_folder, std::string_view account, const DeviceKeyEnv& env,
    KeyCreation creation = KeyCreation::Allowed);

// The name under which the file store keeps another identity's key when it makes a new one:
// device-seal.<key id>.key beside device-seal.key.
[[nodiscard]] std::string kept_key_file_name(std::string_view key_id);

// Removes the account's key: the keychain item, device-seal.key when it holds the account's key
// (not a newer identity's), and the account's keys kept beside it; failures are ignored.
void delete_device_key(const std::string& protected_folder, std::string_view account,
                       const DeviceKeyEnv& env);

// Seals "self-test" to the key's own public key and opens it again with the key.
[[nodiscard]] VoidResult self_test_device_key(const DeviceKey& key);

}  // namespace quil::sealing
