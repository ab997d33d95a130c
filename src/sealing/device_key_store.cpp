#include "sealing/device_key_store.hpp"

#include <unistd.h>

#include <optional>

#include "base/file_io.hpp"
#include "config/paths.hpp"
#include "config/work_folders.hpp"
#include "records/key_file.hpp"
#include "sealing/base64url.hpp"
#include "sealing/identity_records.hpp"

namespace quil::sealing {
namespace {

constexpr std::string_view k_no_store = "no hardware or OS key store available";
constexpr std::string_view k_self_test_info = "quil-edge key self-test";
// A key file is about a hundred bytes; anything much larger is not one.
constexpr std::uint64_t k_max_key_file = 64 * 1024;

std::string store_error_note(std::string_view cause) {
    return "hardware key store error: " + std::string(cause);
}

Result<std::shared_ptr<const DeviceKey>> key_from_scalar(std::span<const unsigned char> scalar) {
    auto key = DeviceKey::from_scalar(scalar);
    if (!key) return fail(error_from_static("invalid secret scalar"));
    return std::move(*key);
}

// Steps 1 to 3: the keychain. A key (not yet self-tested), or none with the notes saying why.
std::shared_ptr<const DeviceKey> key_from_keychain(const std::string& protected_folder,
                                                   std::string_view account,
                                                   const DeviceKeyEnv& env, KeyCreation creation,
                                                   std::vector<std::string>& notes) {
    if (!env.keychain.open()) {
        notes.emplace_back(k_no_store);
        return nullptr;
    }
    auto found = env.keychain.find(k_device_seal_service, account);
    if (found && *found) {
        auto key = key_from_scalar((*found)->bytes());
        if (!key) {
            notes.push_back(store_error_note(key.error().chain_text()));
            return nullptr;
        }
        return *key;
    }
    if (!env.accounts.running_as_admin()) {
        notes.emplace_back(k_no_store);
        return nullptr;
    }
    if (creation == KeyCreation::Never) {
        notes.emplace_back("the OS key store holds no key for this device");
        return nullptr;
    }
    auto made = DeviceKey::generate();
    if (!made) {
        notes.push_back(store_error_note(made.error().chain_text()));
        return nullptr;
    }
    const auto scalar = (*made)->secret_scalar();
    // The store lives in the protected folder; made here, that folder must still be the service
    // account's, as the file store would have made it.
    if (auto folder = create_folder(protected_folder, FileAccess::Service, env.accounts); !folder) {
        notes.push_back(store_error_note(folder.error().chain_text()));
        return nullptr;
    }
    auto again = env.keychain.find(k_device_seal_service, account);
    const bool present = again && *again;
    auto stored = present ? env.keychain.update(k_device_seal_service, account, scalar)
                          : env.keychain.add(k_device_seal_service, account, scalar);
    if (!stored) {
        notes.push_back(store_error_note(stored.error().message));
        return nullptr;
    }
    return *made;
}

}  // namespace

std::string_view key_storage_text(KeyStorage s) {
    return s == KeyStorage::OsKeystore ? "os_keystore" : "file";
}

std::string keychain_folder(std::string_view protected_folder) {
    return join_path(protected_folder, "keychain");
}

VoidResult self_test_device_key(const DeviceKey& key) {
    const auto info = bytes_of(k_self_test_info);
    const auto aad = bytes_of("t");
    QUIL_TRY(Encapsulation sender, encap(key.public_key(), info));
    QUIL_TRY(std::vector<unsigned char> ct,
             context_seal(sender.context, aad, bytes_of("self-test")));
    auto receiver = dhkem_decap(sender.enc, key, info);
    if (!receiver) return fail(error_from_static(hpke_error_text(receiver.error()).data()));
    auto opened = aead_open_locked(*receiver, aad, ct);
    if (!opened) return fail(error_from_static(hpke_error_text(opened.error()).data()));
    if (opened->view() != "self-test") return fail(error_from_static("key self-test mismatch"));
    return {};
}

Result<DeviceKeyRecord> load_or_create_device_key(const std::string& protected_folder,
                                                  std::string_view account, const DeviceKeyEnv& env,
                                                  KeyCreation creation) {
    DeviceKeyRecord record;
    if (auto key = key_from_keychain(protected_folder, account, env, creation, record.notes)) {
        if (auto tested = self_test_device_key(*key); tested) {
            record.key_id = key_id_of(key->public_key());
            record.key = std::move(key);
            record.storage = KeyStorage::OsKeystore;
            return record;
        } else {
            record.notes.push_back("os_keystore: self-test failed: " + tested.error().chain_text());
        }
    }

    const std::string path = join_path(protected_folder, k_device_key_file);
    std::shared_ptr<const DeviceKey> key;
    // Why the file gave no key, for a caller that may not make one.
    std::optional<Error> unusable;
    // The protected folder belongs to the service account: a link there is never followed.
    if (auto text = read_file_bytes(path, k_max_key_file, FollowLinks::No)) {
        WipedText wiped{std::move(*text)};
        auto file = records::read_key_file(wiped.text);
        if (!file) {
            unusable = error_with_cause(std::move(file).error(),
                                        [&] { return path + " is not a device key file"; });
        } else if (file->device_id != account) {
            unusable = error_from_string(path + " holds the key of another device");
        } else if (auto scalar = base64url_decode_locked(file->key.view())) {
            QUIL_TRY(key, key_from_scalar(scalar->bytes()));
        } else {
            unusable = error_from_string(path + " holds a key that does not decode");
        }
    } else {
        unusable = error_with_cause(std::move(text).error(), [&] { return "cannot read " + path; });
    }
    if (!key && creation == KeyCreation::Never) return fail(std::move(*unusable));
    if (!key) {
        QUIL_TRY(key, DeviceKey::generate());
        records::KeyFile file;
        file.device_id = std::string(account);
        {
            const WipedText encoded{base64url_encode(key->secret_scalar())};
            file.key = platform::LockedBuffer::copy_of(std::string_view(encoded.text));
        }
        const platform::LockedBuffer text = records::write_key_file(file);
        auto written = [&]() -> VoidResult {
            QUIL_TRY_VOID(create_folder(protected_folder, FileAccess::Service, env.accounts));
            return write_file_atomically(path, text.view(), FileAccess::Service, env.accounts);
        }();
        if (!written) {
            return fail(error_with_cause(std::move(written).error(),
                                         [&] { return "cannot write " + path; }));
        }
    }
    QUIL_TRY_VOID(self_test_device_key(*key));
    record.key_id = key_id_of(key->public_key());
    record.key = std::move(key);
    record.storage = KeyStorage::File;
    return record;
}

void delete_device_key(const std::string& protected_folder, std::string_view account,
                       const DeviceKeyEnv& env) {
    const std::string path = join_path(protected_folder, k_device_key_file);
    ::unlink(path.c_str());
    if (!env.keychain.open()) return;
    (void)env.keychain.remove(k_device_seal_service, account);
}

}  // namespace quil::sealing
