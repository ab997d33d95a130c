/*
 * Runs the update command for the action it is given. Installing a local package and recording how
 * an outside installer ended are handled first and need no settings. The check and the update pass
 * share one preparation step that resolves the settings, reads the device id and builds the HTTP
 * clients. Each action ends by writing one line to the output, and a step that fails returns its
 * error before that line is written.
 */
#include "cli/update_command.hpp"

#include <sys/stat.h>

#include "base/version.hpp"
#include "config/settings_resolution.hpp"
#include "config/settings_sources.hpp"
#include "sealing/identity.hpp"
#include "registry/model_download.hpp"
#include "sealing/operator_key.hpp"
#include "supervise/update_store.hpp"

namespace quil::cli {

namespace {

struct Prepared {
    supervise::UpdateSettings settings;
    registry::HttpClients clients;
    std::string device_id;
};

Result<Prepared> prepare(const Paths& paths) {
    QUIL_TRY(SettingsSources sources, load_settings_sources(paths.config_file, Settings{}));
    const Settings merged = merge_settings_sources(sources);
    const OperatorKeyStore key_store = sealing::operator_key_store();
    // A key found in the merged settings makes the store lookup unnecessary; the store is asked
    // only when the settings hold none.
    if (!merged.operator_key) {
        auto stored = key_store(paths.secrets_dir);
        // The key itself is not needed here; only whether one exists. It is dropped (and wiped
        // with its locked memory) at once.
        const bool has_key = stored && stored->has_value();
        stored = std::optional<LockedSecret>();
        // A store that cannot be read counts as having no key, so the placeholder goes in then
        // too. It has to be set before sources is moved into resolve_settings, because a later
        // change would not reach the check.
        if (!has_key) sources.command.operator_key = SecretText(k_placeholder_operator_key);
    }
    QUIL_TRY(ResolvedSettings resolved, resolve_settings(std::move(sources), paths, key_store));
    Prepared p;
    p.settings.update_channel = resolved.update_channel;
    p.settings.auto_update = resolved.auto_update;
    p.settings.pinned_version = resolved.pinned_version;
    p.settings.update_manifest_url = resolved.update_manifest_url;
    // A missing identity file is no error: device_id stays empty and the action goes on with it.
    if (const auto identity = sealing::read_identity_file(paths.state_dir)) {
        p.device_id = identity->device_id;
    }
    QUIL_TRY(p.clients, registry::build_http_clients(resolved));
    return p;
}

std::string check_line(const supervise::UpdateCheck& check) {
    switch (check.kind) {
        case supervise::UpdateCheck::Kind::UpToDate:
            return fmt::format("up to date ({})", k_version);
        case supervise::UpdateCheck::Kind::Available:
            return fmt::format("update available: {} ({})", check.version, check.artifact.url);
        // Leaves the switch for the return at the end, the one text that carries a reason.
        case supervise::UpdateCheck::Kind::NotEligible:
            break;
    }
    return fmt::format("{} exists but this device is not eligible: {}", check.version,
                       check.reason);
}

std::string finish_installation(const Paths& paths, std::int32_t code,
                                const supervise::InstallEnv& env) {
    records::UpdateInfo info = records::read_update_state(paths.public_dir);
    // Copied out before the success branch clears info.latest, since both messages need the
    // version. A record without one reads "the update".
    const std::string version = info.latest.value_or("the update");
    info.installing_since.reset();
    // 3010 is the Windows Installer code for success with a restart pending, so it counts as
    // installed. With latest "2.1.0" it gives outcome "installed" and "Installed 2.1.0; restart
    // Windows to finish it"; a code such as 1603 takes the other branch, which leaves latest and
    // installed_at as they were.
    if (code == 0 || code == 3010) {
        info.outcome = "installed";
        info.detail = code == 0 ? fmt::format("Installed {}", version)
                                : fmt::format("Installed {}; restart Windows to finish it", version);
        info.installed_at = supervise::now_rfc3339(env.clock);
        info.latest.reset();
    } else {
        info.outcome = "failed";
        info.detail = fmt::format(
            "{} could not be installed: the Windows installer ended with code {} (its log is {})",
            version, code, join_path(supervise::updates_folder(paths), supervise::k_install_log));
    }
    supervise::replace_update_record(paths.public_dir, info, env.accounts);
    return info.detail;
}

}  // namespace

VoidResult run_update_command(const UpdateAction& action, Output& out,
                              const UpdateCommandEnv& env) {
    const Paths paths = resolve_paths();
    const supervise::InstallEnv& install = env.run.install;
    if (const auto* file = std::get_if<InstallFile>(&action)) {
        if (!install.accounts.running_as_admin()) {
            return fail(error_from_static("installing a package needs administrator rights"));
        }
        const std::string path = file->path.string();
        struct stat st {};
        // A link is refused like a folder: the administrator names the package itself.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return fail(format_error("no such package file: {}", path));
        }
        QUIL_TRY(std::string line,
                 supervise::install_package(paths, file->version, path, false, install));
        out.write(line + "\n");
        return {};
    }
    // The command succeeds even when the installer's code means failure; that outcome shows only
    // in the record and the printed line.
    if (const auto* finish = std::get_if<Finish>(&action)) {
        out.write(finish_installation(paths, finish->installer_exit, install) + "\n");
        return {};
    }
    QUIL_TRY(Prepared prepared, prepare(paths));
    if (std::holds_alternative<Check>(action)) {
        const std::string address = supervise::manifest_address(prepared.settings);
        // The client is picked by the manifest's own address, so the address has to be worked out
        // first.
        QUIL_TRY(supervise::UpdateCheck check,
                 supervise::fetch_verified_manifest(
                     registry::client_for_address(prepared.clients, address), prepared.settings,
                     prepared.device_id, env.run.update_key));
        out.write(check_line(check) + "\n");
        return {};
    }
    // std::get throws when the action holds another type, so a new kind of action needs its own
    // branch above this line.
    const bool force = std::get<Apply>(action).force;
    QUIL_TRY(std::string line, supervise::run_update(prepared.clients, prepared.settings, paths,
                                                     prepared.device_id, force, env.run));
    out.write(line + "\n");
    return {};
}

}  // namespace quil::cli
