#include "sealing/entry_commands.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "base/folder_walk.hpp"
#include "base/unique_fd.hpp"
#include "config/work_folders.hpp"
#include "platform/process.hpp"
#include "sealing/base64url.hpp"
#include "sealing/device_key_store.hpp"
#include "sealing/identity.hpp"
#include "sealing/operator_key.hpp"
#include "sealing/secrets_folder.hpp"

namespace quil::sealing {
namespace {

constexpr unsigned k_max_remove_depth = 64;

const char* const k_no_identity =
    "this computer has no device identity yet: the service makes one at its first start "
    "(reading it needs administrator rights)";

// The keychain the commands use: the caller's, or the stand-in in the protected folder.
class KeychainChoice {
  public:
    explicit KeychainChoice(const EntryEnv& env) {
        if (env.keychain != nullptr) {
            m_keychain = env.keychain;
        } else {
            m_owned = platform::file_keychain(keychain_folder(env.paths.secrets_dir), env.accounts);
            m_keychain = m_owned.get();
        }
    }
    const platform::Keychain& get() const { return *m_keychain; }

  private:
    std::unique_ptr<platform::Keychain> m_owned;
    const platform::Keychain* m_keychain = nullptr;
};

std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) return buf;
    return path;
}

std::size_t component_count(const std::string& path) {
    std::size_t n = 0;
    bool in_name = false;
    for (const char c : path) {
        if (c == '/') {
            in_name = false;
        } else if (!in_name) {
            in_name = true;
            ++n;
        }
    }
    return n;
}

// Trees of the system whose direct sub-folders belong to the system or to other programs: an
// override naming one of those (a log folder set to /var/log) must not have it emptied.
constexpr std::string_view k_system_trees[] = {
    "/bin",  "/boot", "/dev",  "/etc", "/lib", "/lib32",     "/lib64", "/libx32",
    "/proc", "/run",  "/sbin", "/sys", "/usr", "/usr/local", "/var",
};

// Whether a canonical path is "/", directly under it, or directly in one of the system trees.
bool system_folder(const std::string& real) {
    if (component_count(real) < 2) return true;
    const auto slash = real.rfind('/');
    const std::string_view parent = std::string_view(real).substr(0, slash);
    for (const auto tree : k_system_trees) {
        if (parent == tree) return true;
    }
    return false;
}

bool holds(const std::string& folder, const std::string& other) {
    if (other == folder) return true;
    return other.size() > folder.size() && other.compare(0, folder.size(), folder) == 0 &&
           other[folder.size()] == '/';
}

std::vector<std::string> home_folders() {
    std::vector<std::string> out;
    ::setpwent();
    while (const passwd* pw = ::getpwent()) {
        if (pw->pw_dir != nullptr && pw->pw_dir[0] == '/') out.emplace_back(pw->pw_dir);
    }
    ::endpwent();
    return out;
}

void remove_folder(const std::string& path, const std::vector<std::string>& keep) {
    if (!removable_folder(path, keep)) return;
    const auto [parent, name] = split_path(path);
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    // Never following a link nor entering another file system; what cannot be removed is left.
    (void)remove_tree_at(dir.get(), name, k_max_remove_depth);
}

// The configuration file goes only when it is a settings file: a mistaken override naming some
// other file of the machine must not delete it.
void remove_config_file(const std::string& path) {
    constexpr std::string_view k_ext = ".toml";
    if (path.size() <= k_ext.size() ||
        path.compare(path.size() - k_ext.size(), k_ext.size(), k_ext) != 0) {
        return;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlink(path.c_str());
}


// The folder that holds the state folder (the data folder), taken back for root when an earlier
// version or someone else left it writable by others: until then anything in it may have been
// planted, so a link where one of the service's folders belongs is removed, never followed. The
// data folder is root's first, so that nothing new can be planted while this looks.
void secure_data_folder(const Paths& paths, const std::function<void(std::string_view)>& print) {
    auto trimmed = [](std::string p) {
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        return p;
    };
    const std::string state = trimmed(paths.state_dir);
    if (state.rfind('/') == std::string::npos || state.rfind('/') == 0) return;
    const std::string data = trimmed(state.substr(0, state.rfind('/')));
    const auto slash = data.rfind('/');
    if (slash == std::string::npos) return;
    const std::string parent = slash == 0 ? "/" : data.substr(0, slash);
    const std::string name = data.substr(slash + 1);
    const UniqueFd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.ok()) return;
    const UniqueFd folder(
        ::openat(up.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.ok() || ::fstat(folder.get(), &st) != 0) return;
    if (st.st_uid == 0 && (st.st_mode & 022) == 0) return;
    if (::fchown(folder.get(), 0, 0) != 0 || ::fchmod(folder.get(), 0755) != 0) {
        print("folders: " + data + " could not be taken back for root\n");
        return;
    }
    for (const std::string* path :
         {&paths.public_dir, &paths.state_dir, &paths.models_dir, &paths.secrets_dir}) {
        const std::string entry = trimmed(*path);
        if (entry.substr(0, entry.rfind('/') + 1) != data + "/") continue;
        const std::string leaf = entry.substr(entry.rfind('/') + 1);
        struct stat link {};
        if (::fstatat(folder.get(), leaf.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode) && ::unlinkat(folder.get(), leaf.c_str(), 0) == 0) {
            print("folders: removed a link at " + *path + " (" + data +
                  " was writable by others, so it may have been planted)\n");
        }
    }
}

}  // namespace

bool removable_folder(const std::string& path, const std::vector<std::string>& keep) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::string real = canonical(path);
    if (real.empty() || real[0] != '/' || system_folder(real)) return false;
    for (const auto& k : keep) {
        if (k.empty()) continue;
        if (holds(real, canonical(k))) return false;
    }
    return true;
}

VoidResult run_reset(bool restart, const EntryEnv& env) {
    if (!env.accounts.running_as_admin()) {
        return fail(error_from_static(
            "reset touches the service's private state — run it as administrator / with sudo"));
    }
    const auto removed = env.services.reset_runtime_state(env.paths);
    std::string summary;
    for (const auto& name : removed) {
        if (!summary.empty()) summary += ", ";
        summary += name;
    }
    if (summary.empty()) summary = "nothing to remove";
    env.print("runtime state reset (" + summary + ")\n");
    if (!restart) return {};
    QUIL_TRY_VOID(env.services.restart_service());
    env.print("service restarted\n");
    return {};
}

VoidResult run_keys(KeysAction action, const EntryEnv& env) {
    const auto identity = read_identity_file(env.paths.state_dir);
    if (!identity) return fail(error_from_static(k_no_identity));
    if (action == KeysAction::Rotate) {
        QUIL_TRY_VOID(request_identity_reset(env.paths.state_dir, ResetReason::OperatorRotation,
                                             env.clock, env.accounts));
        env.print("device " + identity->device_id +
                  ": a new key and a new device id are made when the service starts next — "
                  "restart the service (quillon-edge service restart)\n");
        return {};
    }
    const KeychainChoice keychain(env);
    QUIL_TRY(DeviceKeyRecord key,
             load_or_create_device_key(env.paths.secrets_dir, identity->key_account,
                                       {keychain.get(), env.accounts}, KeyCreation::Never));
    std::string lines = "device      " + identity->device_id + "\n" + "key id      " + key.key_id +
                        "\n" + "storage     " + std::string(key_storage_text(key.storage)) + "\n" +
                        "public key  " + base64url_encode(key.key->public_key()) + "\n";
    for (const auto& note : key.notes)
        lines += "note        " + note + "\n";
    env.print(lines);
    return {};
}

VoidResult run_uninstall_cleanup(const EntryEnv& env) {
    const KeychainChoice keychain(env);
    if (const auto identity = read_identity_file(env.paths.state_dir)) {
        delete_device_key(env.paths.secrets_dir, identity->key_account,
                          {keychain.get(), env.accounts});
    }
    remove_operator_key(env.paths.secrets_dir, {keychain.get(), env.accounts});

    std::vector<std::string> keep = home_folders();
    keep.push_back(platform::executable_folder());
    keep.push_back(env.paths.runtime_dir);
    keep.push_back(env.paths.public_dir);
    for (const auto* folder : {&env.paths.secrets_dir, &env.paths.state_dir, &env.paths.models_dir,
                               &env.paths.logs_dir}) {
        remove_folder(*folder, keep);
    }
    // The self-update's downloads and install.log, kept apart from the state folder so that only
    // root can write there, go with it.
    remove_folder(updates_dir(env.paths), keep);
    remove_config_file(env.paths.config_file);
    return {};
}

VoidResult run_repair_folders(const EntryEnv& env) {
    if (!env.accounts.running_as_admin()) {
        env.print("folders: not checked (this needs administrator rights)\n");
        return {};
    }
    secure_data_folder(env.paths, env.print);
    const HandedBack counts = env.services.hand_back_folders(env.paths);
    env.print("folders: " + std::to_string(counts.handed_back) +
              " item(s) of the administrator account or of no account handed back to the service "
              "account, " +
              std::to_string(counts.left) + " left as they are\n");
    // The folders themselves as the service makes them at its start, so that an installation
    // over a data folder of an earlier version leaves them right: missing ones made, owners and
    // modes set, the protected folder root's with the service account's group. A link in the
    // place of one is refused, never followed; the service's start then reports it.
    auto not_ready = [&](const std::string& folder, const Error& error) {
        env.print("folders: " + folder + " is not ready: " + error.chain_text() + "\n");
    };
    const std::pair<const std::string*, FileAccess> service_folders[] = {
        {&env.paths.public_dir, FileAccess::Public},
        {&env.paths.state_dir, FileAccess::Service},
        {&env.paths.models_dir, FileAccess::Service},
    };
    for (const auto& [folder, kind] : service_folders) {
        if (auto made = create_folder(*folder, kind, env.accounts); !made) {
            not_ready(*folder, made.error());
        }
    }
    if (auto secrets = open_secrets_folder(env.paths.secrets_dir, MakeFolder::Yes, env.accounts);
        !secrets) {
        not_ready(env.paths.secrets_dir, secrets.error());
    }
    return {};
}

VoidResult run_watchdog(const EntryEnv& env) {
    return env.services.watchdog_check(env.paths);
}

}  // namespace quil::sealing
