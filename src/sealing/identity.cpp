/*
 * Settles which device identity a node runs with and keeps it across restarts.
 * load_or_create_identity reads identity.json and mints when there is none. Otherwise it weighs a
 * pending reset request (service manager starts only), then a changed machine, and last loads the
 * recorded key. Minting stores the key before the record that refers to it, and a reset removes
 * the old key and the request only afterwards. Reset requests come from request_identity_reset and
 * pass through a small file in the state folder, tied to one device id.
 */
#include "sealing/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.hpp"
#include "base/folder_walk.hpp"
#include "base/unique_fd.hpp"
#include "config/work_folders.hpp"
#include "sealing/identity_records.hpp"
#include "sealing/rfc3339.hpp"

namespace quil::sealing {
namespace {

constexpr std::uint64_t k_max_identity_file = 64 * 1024;
// An off_t because it is compared with st_size; the read loop casts it to size_t.
constexpr off_t k_max_reset_request = 1024;
constexpr const char* k_device_key_context = "the device key could not be loaded or created";
constexpr const char* k_identity_context = "the device identity could not be loaded or created";

// The lambda hands back the bare pointer, so context must outlive the error; the callers pass the
// string literals above.
IdentityFailure step_failure(const char* step, const char* context, Error error) {
    return {step, error_with_cause(std::move(error), [context] { return context; })};
}

// A request that has passed the checks of reset_asked. conflict_reset_at is what the new
// identity.json will carry: the present time for a conflict, the old identity's value for a
// rotation.
struct ResetAsk {
    ResetReason reason;
    std::optional<std::string> conflict_reset_at;
};

// The text of identity-reset.json, read without following a link; none when there is no such
// file or it is not a regular file of at most 1024 bytes that can be read. The file stays: it is
// removed once it has been acted on, or right away when it is not acted on.
std::optional<std::string> peek_reset_request(int dir, const std::string& name) {
    struct stat st {};
    // The kind and size are checked before opening, so a FIFO, device or link under this name is
    // turned away without being opened.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_size > k_max_reset_request) return std::nullopt;
    // The entry may be swapped after the check above: O_NOFOLLOW makes the open fail on a link,
    // and O_NONBLOCK keeps it from hanging on a FIFO that has no writer.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    // One byte more than the limit, so a file that grew after the size check shows itself: 1024
    // bytes leave done at 1024 and pass, while a longer file fills all 1025 and is refused below.
    std::string buf(static_cast<std::size_t>(k_max_reset_request) + 1, '\0');
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ::read(fd.get(), buf.data() + done, buf.size() - done);
        // A signal interrupted the read before any byte arrived; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > static_cast<std::size_t>(k_max_reset_request)) return std::nullopt;
    buf.resize(done);
    return buf;
}

// Removes the request whatever its kind, and makes the removal durable. The error, if any.
std::optional<Error> remove_reset_request(int dir, const std::string& name) {
    // Without flags this removes a file or the link itself, not its target. A directory reported
    // as EISDIR gets a second try with AT_REMOVEDIR, which succeeds only when it is empty.
    int rc = ::unlinkat(dir, name.c_str(), 0);
    if (rc != 0 && errno == EISDIR) rc = ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    // A request that is already gone counts as removed.
    if (rc != 0 && errno != ENOENT) return Error::from_errno();
    (void)::fsync(dir);
    return std::nullopt;
}

// A request that is acted on; it is removed only after the new identity is on disk, so a crash
// in between leaves it for the next start.
struct PendingReset {
    ResetAsk ask;
    // The state folder stays open from the check to the removal, so the request is removed from
    // the very folder it was found in, even if the path is renamed meanwhile.
    UniqueFd dir;
};

// Returns a request only when it is to be acted on. A request that is present but refused is
// removed here, and the start goes on with the existing identity.
std::optional<PendingReset> reset_asked(const std::string& state_folder,
                                        const IdentityFile& identity, const IdentityEnv& env) {
    auto opened = open_folder_path(state_folder, env.accounts.running_as_admin());
    // A state folder that cannot be opened means no reset, not a failed start.
    if (!opened) return std::nullopt;
    UniqueFd dir = std::move(*opened);
    const std::string name(k_reset_request_file);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;

    // An empty result from here on means that something lies under the request's name but is not
    // acted on, which leads to the removal at the end.
    const auto ask = [&]() -> std::optional<ResetAsk> {
        const auto text = peek_reset_request(dir.get(), name);
        if (!text) return std::nullopt;
        const auto request = read_reset_request(*text);
        if (!request) return std::nullopt;
        // Ties a request to one identity. After a reset whose request could not be removed, the
        // leftover still names the old id, so it cannot replace the new identity as well.
        if (request->device_id != identity.device_id) {
            env.log.info("a request for a new identity names another device id: ignored");
            return std::nullopt;
        }
        if (request->reason == "identity_conflict") {
            // One reading of the clock serves both the limit check and the stamp stored below, so
            // the next conflict is measured from the moment this one was allowed.
            const auto now = env.clock.system_now();
            if (!conflict_reset_allowed(identity, now)) {
                env.log.warn(
                    "the registry said this device id is shared again within the hour: keeping "
                    "the identity");
                return std::nullopt;
            }
            return ResetAsk{ResetReason::IdentityConflict, rfc3339_text(now)};
        }
        if (request->reason == "operator_rotation") {
            // The earlier conflict time is carried over; dropping it would let a rotation clear
            // the limit on conflict resets.
            return ResetAsk{ResetReason::OperatorRotation, identity.conflict_reset_at};
        }
        // Any other reason is refused, including "machine_changed", which reset_reason_text can
        // produce but which is not accepted as a request.
        return std::nullopt;
    }();
    if (ask) {
        // A request that could never be removed would be acted on at every start.
        if (::faccessat(dir.get(), ".", W_OK, AT_EACCESS) != 0) {
            env.log.warn("a new identity was asked for but the request cannot be removed (" +
                         Error::from_errno().chain_text() + "): ignored");
            return std::nullopt;
        }
        return PendingReset{std::move(*ask), std::move(dir)};
    }
    if (auto failed = remove_reset_request(dir.get(), name)) {
        env.log.warn("a new identity was asked for but the request cannot be removed (" +
                     failed->chain_text() + "): ignored");
    }
    return std::nullopt;
}

// identity.json: none when it is missing or is no usable identity record (not JSON, a required
// member missing, an empty device id); the error when it cannot be read.
Result<std::optional<IdentityFile>> read_identity_for_start(const std::string& state_folder) {
    const std::string path = join_path(state_folder, k_identity_file);
    auto text = read_file_bytes(path, k_max_identity_file, FollowLinks::No);
    if (!text) {
        // Only ENOENT counts as having no identity, because an empty result makes the caller mint
        // a new one. Other failures, such as EACCES, go on as errors and stop the start.
        if (text.error().os_error() == ENOENT) return std::optional<IdentityFile>();
        return fail(
            error_with_cause(std::move(text).error(), [&] { return "cannot read " + path; }));
    }
    auto identity = read_identity_json(*text);
    if (!identity || identity->device_id.empty()) return std::optional<IdentityFile>();
    return std::optional<IdentityFile>(std::move(*identity));
}

}  // namespace

// These words are also what reset_asked compares a request's reason with, so a change here must be
// made there too.
std::string_view reset_reason_text(ResetReason r) {
    switch (r) {
        case ResetReason::IdentityConflict:
            return "identity_conflict";
        case ResetReason::OperatorRotation:
            return "operator_rotation";
        case ResetReason::MachineChanged:
            return "machine_changed";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "operator_rotation";
}

// Unlike read_identity_for_start, this folds read errors into "none", so its result must not be
// used to decide that a new identity may be minted.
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
    // The lambda gathers both steps, making the folder and writing the file, so that a failure of
    // either gets the same message below.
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

// Makes the key first and the record last: a failure before the write leaves identity.json as it
// was. The caller deletes any old key.
IdentityResult<Identity> mint_identity(const Paths& paths, const MachineFingerprint& machine,
                                       std::optional<ResetReason> reason,
                                       std::optional<std::string> conflict_reset_at,
                                       const IdentityEnv& env) {
    // The new key gets a reference of its own, so the old identity's key is still there if a later
    // step fails.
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
    // The id comes from the public key, so replacing the key also replaces the id.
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
    // Stays empty when the identity is the node's first, or replaces an unusable record.
    out.reset_reason = reason;
    out.new_identity = true;
    out.key = std::move(*key);
    return out;
}

IdentityResult<Identity> load_or_create_identity(const Paths& paths, Starter starter,
                                                 const IdentityEnv& env) {
    const MachineFingerprint machine = machine_fingerprint(env.uuid);
    auto read = read_identity_for_start(paths.state_dir);
    // An identity that cannot be read is not replaced: the device would lose its id.
    if (!read)
        return tl::unexpected(
            step_failure("identity", k_identity_context, std::move(read).error()));
    if (!read->has_value()) return mint_identity(paths, machine, std::nullopt, std::nullopt, env);
    std::optional<IdentityFile> identity = std::move(*read);

    // A start from a terminal neither acts on a request nor removes it; it waits for the service
    // manager's next start.
    if (starter == Starter::ServiceManager) {
        if (auto pending = reset_asked(paths.state_dir, *identity, env)) {
            env.log.warn("a new identity was asked for: replacing the key and the id",
                         {{"old", identity->device_id},
                          {"reason", std::string(reset_reason_text(pending->ask.reason))}});
            // The new key and identity.json are on disk before the old key and the request go:
            // a crash at any point leaves either the old identity with its key and the request
            // (acted on at the next start) or the new identity with its key.
            auto minted = mint_identity(paths, machine, pending->ask.reason,
                                        std::move(pending->ask.conflict_reset_at), env);
            // On failure the old key and the request are both left in place, so the next service
            // start tries again.
            if (!minted) return minted;
            delete_device_key(paths.secrets_dir, key_account(*identity),
                              {env.keychain, env.accounts});
            if (auto failed =
                    remove_reset_request(pending->dir.get(), std::string(k_reset_request_file))) {
                env.log.warn("the request for a new identity cannot be removed (" +
                             failed->chain_text() +
                             "): it names the old device id and is ignored from now on");
            }
            return minted;
        }
    }
    if (machine_changed(*identity, machine)) {
        env.log.warn("machine fingerprint changed (cloned image?) — minting a new identity",
                     {{"old", identity->device_id}});
        // The conflict time moves to the new identity, so the limit on conflict resets outlasts a
        // change of machine.
        return mint_identity(paths, machine, ResetReason::MachineChanged,
                             identity->conflict_reset_at, env);
    }

    auto key = load_or_create_device_key(paths.secrets_dir, key_account(*identity),
                                         {env.keychain, env.accounts});
    if (!key) {
        return tl::unexpected(
            step_failure("device_key", k_device_key_context, std::move(key).error()));
    }
    // Only the service's own start writes updates back to identity.json; a terminal start leaves
    // the record alone.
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
            // Failure is only logged: the id and key are already loaded, and a later service start
            // can record the details again.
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
    // The request names the current id, so reset_asked drops it if the identity has been replaced
    // by the time it is read.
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
