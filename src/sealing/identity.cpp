#include "sealing/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.hpp"
#include "base/unique_fd.hpp"
#include "config/work_folders.hpp"
#include "sealing/identity_records.hpp"
#include "sealing/rfc3339.hpp"

namespace quil::sealing {
namespace {

constexpr std::uint64_t k_max_identity_file = 64 * 1024;
constexpr off_t k_max_reset_request = 1024;
constexpr const char* k_device_key_context = "the device key could not be loaded or created";
constexpr const char* k_identity_context = "the device identity could not be loaded or created";

IdentityFailure step_failure(const char* step, const char* context, Error error) {
    return {step, error_with_cause(std::move(error), [context] { return context; })};
}

struct ResetAsk {
    ResetReason reason;
    std::optional<std::string> conflict_reset_at;
};

// Takes identity-reset.json away and reads it, without following a link. The text, or none.
std::optional<std::string> take_reset_request(const std::string& state_folder, EventLog& log) {
    UniqueFd dir(::open(state_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return std::nullopt;
    const std::string name(k_reset_request_file);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;

    std::optional<std::string> text;
    if (S_ISREG(st.st_mode) && st.st_size <= k_max_reset_request) {
        UniqueFd fd(
            ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.ok()) {
            std::string buf(static_cast<std::size_t>(k_max_reset_request) + 1, '\0');
            std::size_t done = 0;
            bool ok = true;
            while (done < buf.size()) {
                const ssize_t n = ::read(fd.get(), buf.data() + done, buf.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    ok = false;
                    break;
                }
                if (n == 0) break;
                done += static_cast<std::size_t>(n);
            }
            if (ok && done <= static_cast<std::size_t>(k_max_reset_request)) {
                buf.resize(done);
                text = std::move(buf);
            }
        }
    }
    int rc = ::unlinkat(dir.get(), name.c_str(), 0);
    if (rc != 0 && errno == EISDIR) rc = ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
    if (rc != 0) {
        const int err = errno;
        log.warn("a new identity was asked for but the request cannot be removed (" +
                 Error::from_os(err).chain_text() + "): ignored");
        return std::nullopt;
    }
    return text;
}

std::optional<ResetAsk> reset_asked(const std::string& state_folder, const IdentityFile& identity,
                                    const IdentityEnv& env) {
    const auto text = take_reset_request(state_folder, env.log);
    if (!text) return std::nullopt;
    const auto request = read_reset_request(*text);
    if (!request) return std::nullopt;
    if (request->device_id != identity.device_id) {
        env.log.info("a request for a new identity names another device id: ignored");
        return std::nullopt;
    }
    if (request->reason == "identity_conflict") {
        const auto now = env.clock.system_now();
        if (!conflict_reset_allowed(identity, now)) {
            env.log.warn(
                "the registry said this device id is shared again within the hour: keeping the "
                "identity");
            return std::nullopt;
        }
        return ResetAsk{ResetReason::IdentityConflict, rfc3339_text(now)};
    }
    if (request->reason == "operator_rotation") {
        return ResetAsk{ResetReason::OperatorRotation, identity.conflict_reset_at};
    }
    return std::nullopt;
}

}  // namespace

std::string_view reset_reason_text(ResetReason r) {
    switch (r) {
        case ResetReason::IdentityConflict:
            return "identity_conflict";
        case ResetReason::OperatorRotation:
            return "operator_rotation";
        case ResetReason::MachineChanged:
            return "machine_changed";
    }
    return "operator_rotation";
}

std::optional<IdentityFile> read_identity_record(const std::string& state_folder) {
    auto text = read_file_bytes(join_path(state_folder, k_identity_file), k_max_identity_file,
                                FollowLinks::No);
    if (!text) return std::nullopt;
    auto identity = read_identity_json(*text);
    if (!identity || identity->device_id.empty()) return std::nullopt;
    return std::move(*identity);
}

std::optional<IdentityRef> read_identity_file(const std::string& state_folder) {
    const auto identity = read_identity_record(state_folder);
    if (!identity) return std::nullopt;
    return IdentityRef{identity->device_id, key_account(*identity)};
}

VoidResult write_identity_file(const std::string& state_folder, const IdentityFile& identity,
                               const platform::Accounts& accounts) {
    const std::string path = join_path(state_folder, k_identity_file);
    auto written = [&]() -> VoidResult {
        QUIL_TRY_VOID(create_folder(state_folder, FileAccess::Service, accounts));
        return write_file_atomically(path, write_identity_json(identity), FileAccess::Service,
                                     accounts);
    }();
    if (!written) {
        return fail(error_with_cause(std::move(written).error(),
                                     [&] { return "cannot persist identity to " + path; }));
    }
    return {};
}

IdentityResult<Identity> mint_identity(const Paths& paths, const MachineFingerprint& machine,
                                       std::optional<ResetReason> reason,
                                       std::optional<std::string> conflict_reset_at,
                                       const IdentityEnv& env) {
    auto key_ref = new_key_ref();
    if (!key_ref) {
        return tl::unexpected(
            step_failure("device_key", k_device_key_context, std::move(key_ref).error()));
    }
    auto key = load_or_create_device_key(paths.secrets_dir, *key_ref, {env.keychain, env.accounts});
    if (!key) {
        return tl::unexpected(
            step_failure("device_key", k_device_key_context, std::move(key).error()));
    }
    IdentityFile file;
    file.device_id = device_id_from_public_key(key->key->public_key());
    file.created_at = rfc3339_text(env.clock.system_now());
    file.machine = machine.text;
    file.key_ref = *key_ref;
    file.key_id = key->key_id;
    file.key_storage = std::string(key_storage_text(key->storage));
    file.conflict_reset_at = std::move(conflict_reset_at);
    if (auto written = write_identity_file(paths.state_dir, file, env.accounts); !written) {
        return tl::unexpected(
            step_failure("identity", k_identity_context, std::move(written).error()));
    }
    env.log.info("minted device identity",
                 {{"device_id", file.device_id}, {"key_storage", *file.key_storage}});
    Identity out;
    out.device_id = file.device_id;
    out.created_at = file.created_at;
    out.reset_reason = reason;
    out.new_identity = true;
    out.key = std::move(*key);
    return out;
}

IdentityResult<Identity> load_or_create_identity(const Paths& paths, Starter starter,
                                                 const IdentityEnv& env) {
    const MachineFingerprint machine = machine_fingerprint(env.uuid);
    auto identity = read_identity_record(paths.state_dir);
    if (!identity) return mint_identity(paths, machine, std::nullopt, std::nullopt, env);

    if (starter == Starter::ServiceManager) {
        if (auto ask = reset_asked(paths.state_dir, *identity, env)) {
            env.log.warn("a new identity was asked for: replacing the key and the id",
                         {{"old", identity->device_id},
                          {"reason", std::string(reset_reason_text(ask->reason))}});
            delete_device_key(paths.secrets_dir, key_account(*identity),
                              {env.keychain, env.accounts});
            return mint_identity(paths, machine, ask->reason, std::move(ask->conflict_reset_at),
                                 env);
        }
    }
    if (machine_changed(*identity, machine)) {
        env.log.warn("machine fingerprint changed (cloned image?) — minting a new identity",
                     {{"old", identity->device_id}});
        return mint_identity(paths, machine, ResetReason::MachineChanged,
                             identity->conflict_reset_at, env);
    }

    auto key = load_or_create_device_key(paths.secrets_dir, key_account(*identity),
                                         {env.keychain, env.accounts});
    if (!key) {
        return tl::unexpected(
            step_failure("device_key", k_device_key_context, std::move(key).error()));
    }
    if (starter == Starter::ServiceManager) {
        bool write = false;
        const auto storage = std::string(key_storage_text(key->storage));
        if (key_record_action(*identity, storage, key->key_id) == KeyRecordAction::Record) {
            identity->key_id = key->key_id;
            identity->key_storage = storage;
            write = true;
        }
        // An identity minted while the machine id could not be read learns it now, so that a
        // later copy of this disk to another machine is still noticed.
        if (machine.known && identity->machine == fingerprint_of_uuid("") &&
            machine.text != identity->machine) {
            identity->machine = machine.text;
            write = true;
        }
        if (write) {
            if (auto written = write_identity_file(paths.state_dir, *identity, env.accounts);
                !written) {
                env.log.warn("could not record the device key with the identity: " +
                             written.error().chain_text());
            }
        }
    }
    Identity out;
    out.device_id = identity->device_id;
    out.created_at = identity->created_at;
    out.new_identity = false;
    out.key = std::move(*key);
    return out;
}

VoidResult request_identity_reset(const std::string& state_folder, ResetReason reason,
                                  const Clock& clock, const platform::Accounts& accounts) {
    const auto identity = read_identity_record(state_folder);
    if (!identity) {
        return fail(error_from_static(
            "there is no device identity yet: the service makes one at its first start"));
    }
    const std::string path = join_path(state_folder, k_reset_request_file);
    const ResetRequest request{std::string(reset_reason_text(reason)), identity->device_id,
                               rfc3339_text(clock.system_now())};
    auto written =
        write_file_atomically(path, write_reset_request(request), FileAccess::Service, accounts);
    if (!written) {
        return fail(
            error_with_cause(std::move(written).error(), [&] { return "cannot write " + path; }));
    }
    return {};
}

}  // namespace quil::sealing
