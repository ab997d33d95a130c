/*
 * Finds the device seal key or makes one, and removes it again. load_or_create_device_key asks
 * key_from_keychain first; if that gives no key, or one that fails the self-test, the reason is
 * noted and device-seal.key is tried. What the file holds decides whether its key is used, an
 * error is returned or a new key is made. Another device's key that decodes is saved under its own
 * name before device-seal.key is replaced. The account ties a keychain item or a key file to one
 * identity, for loading as for deleting.
 */
#include "sealing/device_key_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/folder_walk.hpp"
#include "config/paths.hpp"
#include "records/key_file.hpp"
#include "sealing/base64url.hpp"
#include "sealing/identity_records.hpp"
#include "sealing/secrets_folder.hpp"

namespace quil::sealing {
namespace {

// Noted both when the keychain does not open and when no key was found and the process is not
// running as admin.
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
        // An item that is there but is not a valid scalar ends the keychain attempt with a note;
        // it is neither replaced nor removed here.
        if (!key) {
            notes.push_back(store_error_note(key.error().chain_text()));
            return nullptr;
        }
        return *key;
    }
    // From here on a key would have to be made and stored, which is left to an admin process. This
    // is tested before the creation mode, so a non-admin caller gets the same note in both modes.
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
    // The store lives in the protected folder, which stays root's.
    if (auto folder = open_secrets_folder(protected_folder, MakeFolder::Yes, env.accounts);
        !folder) {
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

// The text of device-seal.key, none when there is no such file (or no protected folder yet), or
// the error that kept it from being read.
Result<std::optional<std::string>> read_device_key_file(const std::string& protected_folder,
                                                        const platform::Accounts& accounts) {
    auto folder = open_secrets_folder(protected_folder, MakeFolder::No, accounts);
    if (!folder) {
        // Only ENOENT becomes an empty value, for the folder here and for the file below. Another
        // error, such as EACCES, goes up as an error, so the caller can tell a missing key from an
        // unreadable one.
        if (folder.error().os_error() == ENOENT) return std::optional<std::string>();
        return fail(std::move(folder).error());
    }
    auto text = read_secret_file(folder->get(), k_device_key_file, k_max_key_file, accounts);
    if (!text) {
        if (text.error().os_error() == ENOENT) return std::optional<std::string>();
        return fail(std::move(text).error());
    }
    return std::optional<std::string>(std::move(*text));
}

// The names of the kept keys in the opened protected folder ("device-seal.<key id>.key").
std::vector<std::string> kept_key_file_names(int folder_fd) {
    std::vector<std::string> names;
    auto all = list_folder(folder_fd);
    // A folder that cannot be listed counts as one without kept keys; delete_device_key then looks
    // at device-seal.key alone.
    if (!all) return names;
    constexpr std::string_view prefix = "device-seal.";
    constexpr std::string_view suffix = ".key";
    for (auto& n : *all) {
        // The length test keeps out device-seal.key itself, which has both the prefix and the
        // suffix because they share its one dot: it has 15 characters, and a match needs more than
        // 12 + 4 = 16.
        if (n.size() > prefix.size() + suffix.size() && n.starts_with(prefix) &&
            n.ends_with(suffix)) {
            names.push_back(std::move(n));
        }
    }
    return names;
}

// The key a key file holds, or none when it does not decode to a valid key.
std::optional<std::shared_ptr<const DeviceKey>> key_in_file(const records::KeyFile& file) {
    auto scalar = base64url_decode_locked(file.key.view());
    if (!scalar) return std::nullopt;
    auto key = key_from_scalar(scalar->bytes());
    if (!key) return std::nullopt;
    return std::move(*key);
}

}  // namespace

// Must keep to the pattern that kept_key_file_names looks for, or delete_device_key would no
// longer find the kept files.
std::string kept_key_file_name(std::string_view key_id) {
    return "device-seal." + std::string(key_id) + ".key";
}

std::string_view key_storage_text(KeyStorage s) {
    return s == KeyStorage::OsKeystore ? "os_keystore" : "file";
}

std::string keychain_folder(std::string_view protected_folder) {
    return join_path(protected_folder, "keychain");
}

// Seals with the public half alone and opens with the secret one, so it passes only when the two
// belong together. info and aad must be the same on both sides, since a difference in either makes
// opening fail.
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
            // The failing item stays in the keychain; the code goes on to the file as if no key
            // had been found.
            record.notes.push_back("os_keystore: self-test failed: " + tested.error().chain_text());
        }
    }

    const std::string path = join_path(protected_folder, k_device_key_file);
    auto read = read_device_key_file(protected_folder, env.accounts);
    // Only a missing or malformed file may be replaced: a file that cannot be read (no right to
    // it, an I/O error, no descriptor left) may hold the key the device id derives from.
    if (!read) {
        return fail(
            error_with_cause(std::move(read).error(), [&] { return "cannot read " + path; }));
    }
    std::optional<WipedText> found;
    if (read->has_value()) found.emplace(std::move(**read));
    std::shared_ptr<const DeviceKey> key;
    // Why the file gave no key, for a caller that may not make one.
    std::optional<Error> unusable;
    // Another identity's key found in the file: kept beside the new one, never overwritten.
    std::optional<std::string> kept_name;
    // Tells four cases apart: no file, not a key file, another device's key, or this account's.
    // Only the last can set key; the others set unusable, as does a key of this account that does
    // not decode.
    if (!found) {
        unusable = Error::from_os(ENOENT);
    } else {
        auto file = records::read_key_file(found->text);
        if (!file) {
            unusable = error_with_cause(std::move(file).error(),
                                        [&] { return path + " is not a device key file"; });
        } else if (file->device_id != account) {
            unusable = error_from_string(path + " holds the key of another device");
            // The name is derived from the key found, not from the account, so keys of several
            // earlier identities can lie side by side.
            if (auto other = key_in_file(*file))
                kept_name = kept_key_file_name(key_id_of((*other)->public_key()));
        } else if (auto scalar = base64url_decode_locked(file->key.view())) {
            QUIL_TRY(key, key_from_scalar(scalar->bytes()));
        } else {
            unusable = error_from_string(path + " holds a key that does not decode");
        }
    }
    if (!key && creation == KeyCreation::Never) {
        // A bare ENOENT does not say which file is meant, so the path is added here; the other
        // reasons were given it above.
        if (!found) {
            return fail(
                error_with_cause(std::move(*unusable), [&] { return "cannot read " + path; }));
        }
        return fail(std::move(*unusable));
    }
    if (!key) {
        if (kept_name) {
            // The old text goes to its new place unchanged, with its device id, and before
            // device-seal.key is overwritten. If this write fails the call stops, and
            // device-seal.key has not been touched.
            auto kept = write_secret_file(protected_folder, *kept_name, found->text, env.accounts);
            if (!kept) {
                return fail(error_with_cause(std::move(kept).error(), [&] {
                    return "cannot keep the other key in " +
                           join_path(protected_folder, *kept_name);
                }));
            }
        }
        QUIL_TRY(key, DeviceKey::generate());
        records::KeyFile file;
        file.device_id = std::string(account);
        {
            const WipedText encoded{base64url_encode(key->secret_scalar())};
            file.key = platform::LockedBuffer::copy_of(std::string_view(encoded.text));
        }
        const platform::LockedBuffer text = records::write_key_file(file);
        auto written =
            write_secret_file(protected_folder, k_device_key_file, text.view(), env.accounts);
        if (!written) {
            return fail(error_with_cause(std::move(written).error(),
                                         [&] { return "cannot write " + path; }));
        }
    }
    // Covers a key read from the file and a new one alike. There is no further store to try, so a
    // failure here is returned, not noted.
    QUIL_TRY_VOID(self_test_device_key(*key));
    record.key_id = key_id_of(key->public_key());
    record.key = std::move(key);
    record.storage = KeyStorage::File;
    return record;
}

void delete_device_key(const std::string& protected_folder, std::string_view account,
                       const DeviceKeyEnv& env) {
    if (auto folder = open_secrets_folder(protected_folder, MakeFolder::No, env.accounts)) {
        // The account's key in device-seal.key (not a newer identity's), and the account's keys
        // kept beside it.
        std::vector<std::string> names{std::string(k_device_key_file)};
        for (auto& name : kept_key_file_names(folder->get()))
            names.push_back(std::move(name));
        for (const auto& name : names) {
            auto text = read_secret_file(folder->get(), name, k_max_key_file, env.accounts);
            if (!text) continue;
            const WipedText wiped{std::move(*text)};
            const auto file = records::read_key_file(wiped.text);
            // The read and the removal both go through the open folder, and the device id in the
            // file decides, not the file's name. For account A, with B's key in device-seal.key
            // and A's in a kept file, only the kept file goes.
            if (file && file->device_id == account) {
                (void)::unlinkat(folder->get(), name.c_str(), 0);
            }
        }
        (void)::fsync(folder->get());
    }
    // Reached even when the folder could not be opened, so removing the keychain item does not
    // depend on the files.
    if (!env.keychain.open()) return;
    (void)env.keychain.remove(k_device_seal_service, account);
}

}  // namespace quil::sealing
