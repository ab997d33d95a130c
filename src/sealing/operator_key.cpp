/*
 * Loads the registry credential from its protected file and falls back to a keychain item, which
 * it moves into the file when it runs as root. File trouble other than a missing file is returned
 * as an error, while keychain trouble is only logged and counts as having no key. The last
 * keychain problem is kept in a process-wide variable that reporting compares against and a
 * successful lookup clears. Writing puts the file in place before the keychain item is deleted, so
 * a failed write leaves the old copy usable.
 */
#include "sealing/operator_key.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "config/paths.hpp"
#include "sealing/device_key_store.hpp"
#include "sealing/secrets_folder.hpp"

namespace quil::sealing {
namespace {

// An operator key is a short token; anything larger is not one.
constexpr std::uint64_t k_max_key_file = 64 * 1024;

// Guards g_problem. The two accessors below take it themselves and it is not recursive, so do not
// call them while holding it.
std::mutex g_problem_mutex;
std::optional<std::string> g_problem;

// Holds the file's plain bytes and wipes the whole capacity on scope exit, including bytes past
// the current length.
struct WipedString {
    std::string text;
    ~WipedString() { platform::secure_zero(text.data(), text.capacity()); }
};

std::string keychain_status_text(const platform::KeychainFailure& f) {
    return "error " + std::to_string(f.status) + " (" + f.message + ")";
}

// Logs only when the text differs from the remembered one. After a successful lookup has cleared
// the memory, the same problem is logged again.
void report_problem(const std::string& problem, EventLog& log) {
    const auto remembered = read_keychain_problem();
    if (!remembered || *remembered != problem) {
        log.trace("operator key: an item in the item store exists but cannot be read: " + problem);
    }
    store_keychain_problem(problem);
}

}  // namespace

OperatorKeyStore operator_key_store(EventLog& log) {
    return [&log](const std::string& secrets_dir) -> Result<std::optional<LockedSecret>> {
        // The environment passed below holds only references, so this object has to stay alive
        // until the load returns.
        const auto keychain = platform::file_keychain(keychain_folder(secrets_dir));
        QUIL_TRY(auto key,
                 load_operator_key(secrets_dir, {*keychain, platform::system_accounts(), log}));
        if (!key) return std::optional<LockedSecret>();
        return std::optional(LockedSecret(std::move(*key)));
    };
}

std::optional<std::string> read_keychain_problem() {
    std::lock_guard lock(g_problem_mutex);
    return g_problem;
}

void store_keychain_problem(std::optional<std::string> problem) {
    std::lock_guard lock(g_problem_mutex);
    g_problem = std::move(problem);
}

Result<std::optional<platform::LockedBuffer>> load_operator_key(const std::string& protected_folder,
                                                                const OperatorKeyEnv& env) {
    const std::string path = join_path(protected_folder, k_operator_key_file);
    // Only root's own file is taken (a link is not followed): root would otherwise send whatever
    // someone else put there to the registry as the key.
    auto read = [&]() -> Result<std::string> {
        QUIL_TRY(const UniqueFd folder,
                 open_secrets_folder(protected_folder, MakeFolder::No, env.accounts));
        return read_secret_file(folder.get(), k_operator_key_file, k_max_key_file, env.accounts);
    }();
    if (!read) {
        // Only a missing file leads on to the keychain. Another failure, such as refused access,
        // stops here so that an older key is not used in its place unnoticed.
        if (read.error().os_error() != ENOENT) {
            return fail(
                error_with_cause(std::move(read).error(), [&] { return "cannot read " + path; }));
        }
    } else {
        WipedString bytes{std::move(*read)};
        if (!is_valid_utf8(bytes.text)) {
            return fail(error_from_string(path + " does not hold UTF-8 text"));
        }
        // A view into `bytes`, which is wiped at the end of this block, so the key is copied into
        // locked memory first. A file holding only whitespace falls through to the keychain.
        const std::string_view key = trim_text(bytes.text);
        if (!key.empty()) return std::optional(platform::LockedBuffer::copy_of(key));
    }

    if (auto opened = env.keychain.open(); !opened) {
        report_problem("cannot open the item store (" + opened.error().message + ")", env.log);
        return std::optional<platform::LockedBuffer>();
    }
    auto item = env.keychain.find(k_legacy_service, k_legacy_account);
    if (!item) {
        report_problem(keychain_status_text(item.error()), env.log);
        return std::optional<platform::LockedBuffer>();
    }
    // The lookup worked and found nothing: that ends an earlier problem, so it is forgotten.
    if (!*item) {
        store_keychain_problem(std::nullopt);
        return std::optional<platform::LockedBuffer>();
    }
    const platform::LockedBuffer& data = **item;
    if (!is_valid_utf8(data.view())) {
        report_problem("the stored item is not text", env.log);
        return std::optional<platform::LockedBuffer>();
    }
    const std::string_view key = trim_text(data.view());
    store_keychain_problem(std::nullopt);
    if (key.empty()) return std::optional<platform::LockedBuffer>();
    // `key` points into the item's buffer, so the caller gets a copy of its own.
    auto out = platform::LockedBuffer::copy_of(key);
    // The move is a bonus: if the write fails, the key is still returned and the item stays for
    // the next attempt.
    if (env.accounts.running_as_admin() && write_operator_key(protected_folder, key, env)) {
        env.log.trace("operator key: moved from the item store into the protected file");
    }
    return std::optional(std::move(out));
}

VoidResult write_operator_key(const std::string& protected_folder, std::string_view key,
                              const OperatorKeyEnv& env) {
    // Returns early on failure, before the delete, so the only copy of the key is not lost.
    QUIL_TRY_VOID(write_secret_file(protected_folder, k_operator_key_file, key, env.accounts));
    delete_legacy_keychain_key(env.keychain);
    return {};
}

void remove_operator_key(const std::string& protected_folder, const OperatorKeyEnv& env) {
    if (auto folder = open_secrets_folder(protected_folder, MakeFolder::No, env.accounts)) {
        (void)::unlinkat(folder->get(), std::string(k_operator_key_file).c_str(), 0);
    }
    delete_legacy_keychain_key(env.keychain);
}

void delete_legacy_keychain_key(const platform::Keychain& keychain) {
    if (!keychain.open()) return;
    // Each pass removes one item. A failure or an empty result ends the loop early, and the bound
    // ends it if the store keeps reporting removals.
    for (int i = 0; i < 8; ++i) {
        auto removed = keychain.remove(k_legacy_service, k_legacy_account);
        if (!removed || !*removed) return;
    }
}

}  // namespace quil::sealing
