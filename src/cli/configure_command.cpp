/*
 * Gathers one settings layer from the options, a key file and cloud user data, then applies it to
 * the key store and config.toml. run_configure drives the order: the layer is complete before
 * check_layer sees it, and the checks come before a key is removed or stored and before the file
 * is rewritten. The operator key leaves the layer before the merge, so it takes its own path
 * through store_key. A failure ends the run where it happens and undoes nothing, so a key may
 * already be stored when writing the file fails. With --show the run branches off to `show` before
 * the checks and changes neither the key store nor the file.
 */
#include "cli/configure_command.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "cli/setting_args.hpp"
#include "config/schedule.hpp"
#include "config/setting_checks.hpp"
#include "config/settings_sources.hpp"
#include "config/settings_toml.hpp"
#include "config/work_folders.hpp"
#include "records/update_record.hpp"
#include "sealing/device_key_store.hpp"
#include "sealing/operator_key.hpp"

namespace quil::cli {
namespace {

// As much as a key file may hold.
constexpr std::uint64_t k_key_file_cap = 1 << 20;

// The protected folder's secrets are root's with the service account's group, mode 0640: the
// service reads the key after it has given up root, so "only root" would not be true.
constexpr std::string_view k_key_store_words =
    "a file of root's that only root and the service account can read";

// True only for a value that was given and holds nothing but whitespace; an absent value is not
// blank.
bool blank(const std::optional<std::string>& text) {
    return text && trim_text(*text).empty();
}

// --ignore-empty: installers pass properties they were not given as "".
void drop_empty_values(Settings& layer) {
    // The key is a SecretText, so it is tested through its view and kept out of the list of plain
    // strings below.
    if (layer.operator_key && trim_text(layer.operator_key->view()).empty()) {
        layer.operator_key.reset();
    }
    for (std::optional<std::string>* text :
         {&layer.project_id, &layer.cust_param1, &layer.cust_param2, &layer.cust_param3,
          &layer.environment, &layer.resource_policy, &layer.schedule, &layer.accelerator,
          &layer.registry_url}) {
        // Unset means "not given", so the merge keeps what config.toml holds instead of replacing
        // it with an empty text.
        if (blank(*text)) text->reset();
    }
}

// Case and outer whitespace don't count: " Yes " gives true. Empty text gives nullopt, which
// leaves the choice alone. Any other word, "off" as well as a misspelt "onn", gives false and no
// error.
std::optional<bool> auto_update_from_text(std::string_view text) {
    const std::string word = lowered(trim_text(text));
    if (word.empty()) return std::nullopt;
    return word == "1" || word == "on" || word == "yes" || word == "true";
}

// Reads the key file and deletes it, whether or not the read worked: the file exists only to
// hand the key over once.
Result<SecretText> take_key_file(const std::string& path) {
    // The result is looked at only after the unlink, so none of the error returns below can leave
    // the file behind.
    auto bytes = read_file_bytes(path, k_key_file_cap);
    (void)::unlink(path.c_str());
    if (bytes && !is_valid_utf8(*bytes)) {
        // The bytes are wiped before the error replaces them, since the assignment would release
        // them as they are.
        platform::secure_zero(bytes->data(), bytes->size());
        bytes = fail(error_from_static("stream did not contain valid UTF-8"));
    }
    if (!bytes) {
        return fail(error_with_cause(std::move(bytes).error(),
                                     [&] { return fmt::format("cannot read the key file {}", path); }));
    }
    // Trimming lets the file end in a newline: "abc\n" gives the key "abc". The trimmed view
    // points into `bytes`, so the key must be built before the wipe.
    SecretText key(trim_text(*bytes));
    platform::secure_zero(bytes->data(), bytes->size());
    return key;
}

// Tells two failures apart: no user data could be read, or it was read but is not a valid settings
// document. Either one ends `configure` before the key store or config.toml is touched.
Result<Settings> cloud_layer(const MetadataAddresses& addresses) {
    QUIL_TRY(auto client, make_metadata_client());
    auto text = read_cloud_user_data(*client, addresses);
    if (!text) {
        return fail(error_with_cause(std::move(text).error(), [] {
            return "no Quillon Dudo settings found in the cloud instance metadata";
        }));
    }
    return with_context(parse_settings_toml(*text), [] {
        return "instance metadata is not a valid Quillon Dudo settings document";
    });
}

// Tests whether a fraction was given, not its size, so a 0 counts. Keep the list equal to the one
// run_configure clears at 0.
bool any_fraction(const Settings& s) {
    return s.cpu_others_max_fraction || s.cpu_total_max_fraction || s.gpu_others_max_fraction ||
           s.fan_max_fraction || s.memory_free_min_fraction || s.gpu_busy_max_fraction;
}

// The checks on this command's own layer (not on the file's), in a fixed order.
VoidResult check_layer(const Settings& layer) {
    // Absent values are skipped and the first failure is returned: with a bad project id and a bad
    // schedule, only the project id is reported.
    if (layer.operator_key) QUIL_TRY_VOID(check_operator_key_shape(layer.operator_key->view()));
    if (layer.project_id) QUIL_TRY_VOID(check_project_id(*layer.project_id));
    if (layer.cust_param1) QUIL_TRY_VOID(check_name_charset("cust_param1", *layer.cust_param1));
    if (layer.cust_param2) QUIL_TRY_VOID(check_name_charset("cust_param2", *layer.cust_param2));
    if (layer.cust_param3) QUIL_TRY_VOID(check_name_charset("cust_param3", *layer.cust_param3));
    if (layer.environment) QUIL_TRY_VOID(check_environment(*layer.environment));
    if (layer.resource_policy) QUIL_TRY_VOID(check_resource_policy(*layer.resource_policy));
    // Parsed for the error alone; the layer keeps the schedule as text.
    if (layer.schedule) QUIL_TRY_VOID(parse_schedule(*layer.schedule));
    if (layer.accelerator) QUIL_TRY_VOID(check_accelerator(*layer.accelerator));
    QUIL_TRY_VOID(check_owner_line_fractions(layer));
    return {};
}

// Storing, reading back, removing and --show all build their access here, so they look in the same
// keychain with the same accounts.
sealing::OperatorKeyEnv key_env(const platform::Keychain& keychain, const ConfigureEnv& env) {
    return sealing::OperatorKeyEnv{keychain, env.accounts};
}

VoidResult show(Output& out, const Paths& paths, const ConfigureEnv& env,
                const platform::Keychain& keychain) {
    // The empty Settings{} means that options given together with --show do not appear in the
    // output.
    QUIL_TRY(SettingsSources sources,
             load_settings_sources(paths.config_file, Settings{}, env.env,
                                   env.managed_preferences_path, env.accounts));
    Settings merged = merge_settings_sources(sources);
    bool stored = false;
    if (!merged.operator_key) {
        // The store is asked only when no settings source supplied a key. A failed load counts as
        // "not stored", so the rest of the configuration is still printed.
        auto key = sealing::load_operator_key(paths.secrets_dir, key_env(keychain, env));
        stored = key && key->has_value();
    }
    if (merged.operator_key) {
        // The placeholders replace the secrets before the text is made, so write_settings_toml
        // never receives the real values.
        merged.operator_key = SecretText("[set]");
    } else if (stored) {
        merged.operator_key = SecretText("[stored in the OS secret store]");
    }
    if (merged.local_api_token) merged.local_api_token = SecretText("[set]");
    QUIL_TRY(std::string text, write_settings_toml(merged));
    out.write(text + "\n");
    out.write(fmt::format("# config file: {}\n", paths.config_file));
    return {};
}

// Stores the key and reads it back; the key never reaches the settings file.
VoidResult store_key(Output& out, const SecretText& key, const Paths& paths,
                     const ConfigureEnv& env, const platform::Keychain& keychain) {
    QUIL_TRY_VOID(sealing::write_operator_key(paths.secrets_dir, key.view(), key_env(keychain, env)));
    auto back = sealing::load_operator_key(paths.secrets_dir, key_env(keychain, env));
    if (!back) {
        return fail(error_with_cause(std::move(back).error(), [] {
            return "the operator key was stored but cannot be read back";
        }));
    }
    // An absent key counts as a mismatch. The UTF-8 test stands before the comparison so that a
    // SecretText is made only from valid text.
    const bool same = back->has_value() && is_valid_utf8((*back)->view()) &&
                      SecretText((*back)->view()) == key;
    // Lets go of the buffer with the key as soon as the comparison is done, ahead of both the
    // error and the success path.
    back = std::optional<platform::LockedBuffer>();
    if (!same) {
        return fail(error_from_static(
            "the operator key was stored but a different value came back: not saved"));
    }
    out.write(fmt::format("operator key stored and read back ({})\n", k_key_store_words));
    return {};
}

}  // namespace

VoidResult write_settings_file(const std::string& path, const Settings& layer,
                               const platform::Accounts& accounts) {
    // The key is dropped from a copy because the layer is const, and here rather than in the
    // caller so that it holds for every layer passed in.
    Settings copy = layer;
    copy.operator_key.reset();
    QUIL_TRY(std::string toml, write_settings_toml(copy));
    const PathParts parts = split_path(path);
    // A bare name such as "config.toml" has no folder to create and goes straight to the write.
    if (path.find('/') != std::string::npos && !parts.folder.empty()) {
        // Root never follows a link planted in a folder that others can write on the way.
        auto folder = open_folder_path(parts.folder, accounts.running_as_admin(),
                                       MissingFolders::Create);
        if (!folder) {
            return fail(error_with_cause(std::move(folder).error(), [&] {
                return fmt::format("cannot create {}", parts.folder);
            }));
        }
    }
    return write_file_atomically(path, std::string(k_settings_file_header) + toml,
                                 FileAccess::GroupRead, accounts);
}

// Options win over cloud data, and the two together win over the file: a schedule given as an
// option replaces the one in the user data, which would replace the one in config.toml.
VoidResult run_configure(ConfigureArgs args, Output& out, const Paths& paths,
                         const ConfigureEnv& env) {
    // The command's own layer: the options, then what replaces or adjusts them.
    QUIL_TRY(Settings layer, apply_setting_args(std::move(args.settings), env.stdin_fd));
    // Runs before the key file is read, so a key from that file is not dropped when blank but goes
    // on to check_layer.
    if (args.ignore_empty) drop_empty_values(layer);
    if (args.auto_update_text) {
        if (auto value = auto_update_from_text(*args.auto_update_text)) layer.auto_update = value;
    }
    if (args.operator_key_file) {
        // Replaces a key given as an option.
        QUIL_TRY(layer.operator_key, take_key_file(args.operator_key_file->string()));
    }
    if (args.from_cloud_metadata) {
        QUIL_TRY(Settings cloud, cloud_layer(env.metadata));
        // The cloud settings are the base and the options are laid over them; the result then
        // takes the layer's place.
        overlay_settings_layer(cloud, layer);
        layer = std::move(cloud);
    }

    const auto keychain = platform::file_keychain(sealing::keychain_folder(paths.secrets_dir),
                                                  env.accounts);
    if (args.show) return show(out, paths, env, *keychain);

    // Every value is checked before anything changes, the removal of a stored key included.
    QUIL_TRY_VOID(check_layer(layer));
    // Removal comes before storing, so a run that clears the key and also gives a new one ends
    // with the new one stored.
    if (args.clear_operator_key) {
        sealing::remove_operator_key(paths.secrets_dir, key_env(*keychain, env));
        out.write("operator key removed\n");
    }
    // Either variable alone lets a user who is not an administrator continue.
    if (!env.accounts.running_as_admin() && !env.env.get("QUIL_DATA_DIR") &&
        !env.env.get("QUIL_CONFIG_FILE")) {
        return fail(error_from_static(
            "configure writes machine-wide protected settings — run it as administrator / with "
            "sudo"));
    }

    if (layer.operator_key) {
        const SecretText key = std::move(*layer.operator_key);
        // A moved-from optional still counts as set, so the reset is needed to keep the emptied
        // key out of the merge.
        layer.operator_key.reset();
        QUIL_TRY_VOID(store_key(out, key, paths, env, *keychain));
    }

    QUIL_TRY(Settings merged, read_config_file(paths.config_file, env.accounts));
    overlay_settings_layer(merged, layer);
    // An environment given in this run wins over --auto-env; only one that came from the file is
    // cleared.
    if (args.auto_env && !layer.environment) merged.environment.reset();
    // 0 keeps the guard's own line: the key leaves the file.
    for (std::optional<double>* fraction :
         {&merged.cpu_others_max_fraction, &merged.cpu_total_max_fraction,
          &merged.gpu_others_max_fraction, &merged.fan_max_fraction,
          &merged.memory_free_min_fraction, &merged.gpu_busy_max_fraction}) {
        // Must follow the merge. With 0.7 in the file and 0 given, the 0 first replaces 0.7 and is
        // then removed; cleared in the layer beforehand, it would look like "not given" and 0.7
        // would stay.
        if (*fraction && **fraction == 0.0) fraction->reset();
    }
    QUIL_TRY_VOID(write_settings_file(paths.config_file, merged, env.accounts));
    out.write(fmt::format("settings written to {}\n", paths.config_file));

    // Looks at the layer, not at `merged`, so the choice is recorded only when this run supplied
    // one.
    if (layer.auto_update) {
        records::save_update_record(paths.public_dir, *layer.auto_update, env.accounts);
        out.write(fmt::format("automatic updates {}\n",
                              *layer.auto_update ? "on (checked once a day)" : "off"));
    }

    if (args.restart) {
        // The callback may be empty. The settings are already written by now, which is why both
        // messages say "settings saved".
        if (!env.restart_service) {
            return fail(error_from_static("settings saved, but the service could not be restarted"));
        }
        if (auto restarted = env.restart_service(); !restarted) {
            return fail(error_with_cause(std::move(restarted).error(), [] {
                return "settings saved, but the service could not be restarted";
            }));
        }
        out.write("service restarted\n");
    } else if (any_fraction(layer)) {
        // The zeros were cleared in `merged` only, so a fraction given as 0 still counts as a
        // change here.
        out.write("the running service applies the pause lines within 20 seconds\n");
    }
    return {};
}

}  // namespace quil::cli
