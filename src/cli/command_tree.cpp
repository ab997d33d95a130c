/*
 * Declares the program's whole command line as one tree of Command values. build_cli_command()
 * makes the top command and define_commands() hangs the subcommands on it, each made by a small
 * function or inline. The `run` and `configure` commands take their setting options from the
 * settings table through define_setting_args(), so both accept the same ones. Nothing is parsed or
 * run here, and build() is not called, so the generated help and version entries are not in the
 * returned tree yet. The order of the calls sets the display numbers.
 */
#include "cli/command_tree.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/version.hpp"
#include "config/setting_table.hpp"

namespace quil::cli {

namespace {

// This helper and the next three take an Arg by value and return it, so they can be nested around
// a constructor in any order within one expression.
Arg with_help(Arg a, std::string help) {
    a.help = std::move(help);
    return a;
}

Arg required(Arg a) {
    a.required = true;
    return a;
}

Arg with_default(Arg a, std::string value) {
    a.default_value = std::move(value);
    return a;
}

Arg hidden(Arg a) {
    a.hidden = true;
    return a;
}

// Names the arguments from position `first_arg` to the end, so it has to run after they were added
// and before others follow.
ArgGroup group_of(std::string id, const Command& cmd, std::size_t first_arg) {
    ArgGroup g{std::move(id), {}};
    for (std::size_t i = first_arg; i < cmd.args().size(); ++i)
        g.members.push_back(cmd.args()[i].id);
    return g;
}

// Adds `args` and the group that names them.
Command& with_args(Command& cmd, std::string group_id, std::vector<Arg> args) {
    // Taken before the loop, as it marks where the new arguments begin: with two already present
    // and three added, the group names positions 2 to 4.
    const std::size_t first = cmd.args().size();
    for (Arg& a : args)
        cmd.arg(std::move(a));
    return cmd.group(group_of(std::move(group_id), cmd, first));
}

// `status` and `doctor` have the same shape, a single --json flag, and differ only in their texts.
Command json_flag_command(std::string name, std::string about, std::string group_id,
                          std::string json_help) {
    Command c(std::move(name));
    c.about(std::move(about));
    with_args(c, std::move(group_id), {with_help(flag_arg("json", "json"), std::move(json_help))});
    return c;
}

Command run_command() {
    Command c("run");
    c.about("Run the device in the foreground (Ctrl+C to stop)");
    // Stays empty: the setting options are named in the "SettingArgs" group that the next call
    // adds.
    c.group(ArgGroup{"RunArgs", {}});
    define_setting_args(c);
    return c;
}

Command service_command() {
    Command c("service");
    // Both switches are only recorded here, for the parser to act on. The commands that exist just
    // to hold subcommands set the two together.
    c.about("Service-manager integration").subcommand_required().arg_required_else_help();
    c.subcommand(Command("run").about("Entry point used by the service manager (systemd)"));
    c.subcommand(Command("start").about("Start the installed service through systemd"));
    c.subcommand(Command("stop").about("Stop the installed service (SIGTERM through systemd)"));
    c.subcommand(Command("restart").about(
        "Stop the installed service and start it again, with its watchdog timer"));
    c.subcommand(Command("status").about("Print what systemd knows of the installed service"));
    return c;
}

Command configure_command() {
    Command c("configure");
    c.about("Write settings to the protected config and the operator key to the OS secret store");
    c.group(ArgGroup{"ConfigureArgs", {}});
    // Comes before the command's own flags so that the settings take the lower display numbers and
    // the flags follow them.
    define_setting_args(c);
    c.arg(with_help(flag_arg("show", "show"),
                    "Print the effective configuration (secrets redacted) and exit"));
    c.arg(with_help(flag_arg("clear_operator_key", "clear-operator-key"),
                    "Remove the stored operator key"));
    c.arg(with_help(flag_arg("restart", "restart"), "Restart the service afterwards"));
    // Hiding an option does not free its display number: arg() counts it like the others, so
    // un-hiding one later leaves its neighbours' numbers alone.
    c.arg(hidden(with_help(
        flag_arg("ignore_empty", "ignore-empty"),
        "Treat empty values as \"not given\" (installers pass unset properties as \"\")")));
    // Declared as text because ValueType::boolean accepts exactly "true" or "false" and would
    // refuse the "1", "0" and empty values this form has to take.
    c.arg(
        hidden(with_help(option_arg("auto_update_text", "auto-update-text", ValueType::text),
                         "Installer form of --auto-update (\"1\"/\"0\"/\"true\"/\"false\"/\"\")")));
    c.arg(hidden(
        with_help(option_arg("operator_key_file", "operator-key-file", ValueType::path),
                  "The operator key from a file this process deletes after reading (the "
                  "companion app on Windows, where an elevated process has no standard input "
                  "to hand the key on)")));
    c.arg(hidden(
        with_help(flag_arg("auto_env", "auto-env"),
                  "Forget an explicitly set environment: the service finds the key's "
                  "environment itself (the app and the installers pass this, so a new key is "
                  "never held to the environment of the old one)")));
    // The three escapes in the help text are the UTF-8 bytes of an em dash. Keep the space after
    // the last one: a hex digit right behind it would be read as part of the escape.
    c.arg(
        with_help(flag_arg("from_cloud_metadata", "from-cloud-metadata"),
                  "Read settings (TOML, same keys as config.toml) from the cloud instance metadata "
                  "\xE2\x80\x94 Azure, Google Cloud or AWS (VMs provisioned without a login): "
                  "settings only, nothing executable"));
    return c;
}

Command reset_command() {
    Command c("reset");
    c.about(
        "Forget crash counters, model blocklists and buffered events (identity, keys, settings and "
        "downloaded models stay); with --restart, restart the service so it registers afresh. "
        "Needs "
        "administrator rights");
    // The flag has no help text of its own; the command's description explains --restart.
    with_args(c, "Reset", {flag_arg("restart", "restart")});
    return c;
}

Command keys_command() {
    Command c("keys");
    c.about("Device sealing key").subcommand_required().arg_required_else_help();
    c.subcommand(
        Command("show").about("Print the public sealing key and where the private key lives"));
    c.subcommand(Command("rotate").about(
        "Destroy the key and mint a new device identity (the service must be stopped)"));
    return c;
}

Command update_command() {
    Command c("update");
    c.about("Signed updates").subcommand_required().arg_required_else_help();
    c.subcommand(Command("check"));

    // `apply`, `install-file` and `finish` are named locals because with_args() takes a non-const
    // reference, which a temporary cannot bind to. Each is complete before it is moved into the
    // parent.
    Command apply("apply");
    apply.about(
        "Download, verify and install (run by the OS updater job a few times a day; one real check "
        "per day unless --force)");
    with_args(apply, "Apply", {flag_arg("force", "force")});
    c.subcommand(std::move(apply));

    Command install_file("install-file");
    install_file.hide().about(
        "(internal) Hand a local package file to the OS installer exactly as `apply` does after "
        "its "
        "download: the install step on its own, for the install tests of the release workflow");
    // The option may use the id and long name "version" only because this command sets no version
    // text. If it did, build() would append a version flag with the same id and long name, and
    // find_arg() and find_long() would return just the first of the two.
    with_args(install_file, "InstallFile",
              {required(positional_arg("path", ValueType::path)),
               with_help(with_default(option_arg("version", "version", ValueType::text),
                                      "a local package"),
                         "What the record calls it")});
    c.subcommand(std::move(install_file));

    Command finish("finish");
    finish.hide().about(
        "(internal, Windows) The last step of the installer line `apply` started: record how the "
        "installer ended, bring the companion back");
    // A signed type, so a negative exit code can be handed over too.
    with_args(finish, "Finish",
              {required(option_arg("installer_exit", "installer-exit", ValueType::i32))});
    c.subcommand(std::move(finish));
    return c;
}

Command dev_infer_command() {
    Command c("dev-infer");
    c.hide().about(
        "(development) Run one local model bundle through the engine on CPU and the selected "
        "accelerator; prints outputs and timings. Reads text from stdin");
    // The order in the braces is the order of the display numbers. Defaults are stored as text
    // whatever the type, which is why the u32 device has "0" in quotes. An option with neither
    // `required` nor a default, such as --kind, may simply be absent.
    with_args(
        c, "DevInfer",
        {required(option_arg("dir", "dir", ValueType::path)),
         required(option_arg("task_type", "task-type", ValueType::text)),
         option_arg("kind", "kind", ValueType::text),
         option_arg("categories", "categories", ValueType::text),
         with_default(option_arg("variant", "variant", ValueType::text), "cpu"),
         with_default(option_arg("device", "device", ValueType::u32), "0"),
         required(option_arg("runtime_dir", "runtime-dir", ValueType::path)),
         flag_arg("cpu_only", "cpu-only"),
         with_help(with_default(option_arg("framework", "framework", ValueType::text), "ONNX"),
                   "Catalog inferenceFramework (ONNX, GGUF)"),
         with_help(option_arg("usecase", "usecase", ValueType::text),
                   "The task input's `usecase` (e.g. `translate` on a GGUF chat model)")});
    return c;
}

Command probe_model_command() {
    Command c("probe-model");
    c.hide().about("(internal) Trial one model on the GPU in isolation (crash-safe); prints JSON");
    // Unlike in `dev-infer`, the variant has no default here, so the caller has to name the one on
    // trial.
    with_args(c, "ProbeModel",
              {required(option_arg("spec", "spec", ValueType::text)),
               required(option_arg("variant", "variant", ValueType::text)),
               with_default(option_arg("device", "device", ValueType::u32), "0"),
               required(option_arg("runtime_dir", "runtime-dir", ValueType::path))});
    return c;
}

Command probe_command() {
    Command c("probe");
    c.hide().about("(internal) Try one accelerator in isolation and print the result as JSON");
    with_args(c, "Probe",
              {required(option_arg("variant", "variant", ValueType::text)),
               with_default(option_arg("device", "device", ValueType::u32), "0"),
               required(option_arg("runtime_dir", "runtime-dir", ValueType::path))});
    return c;
}

Command probe_llama_command() {
    Command c("probe-llama");
    c.hide().about(
        "(internal) Load one llama.cpp backend directory in isolation and print the GPU it found "
        "as "
        "JSON");
    with_args(c, "ProbeLlama", {required(option_arg("dir", "dir", ValueType::path))});
    return c;
}

}  // namespace

// Adds one option for each table row that has an option position, in the order of
// k_settings_in_option_order, plus a "SettingArgs" group naming them. It may be called on a
// command that already has arguments; the new ones go after those.
Command& define_setting_args(Command& cmd) {
    ArgGroup group{"SettingArgs", {}};
    std::vector<Arg> options;
    for (const std::size_t index : k_settings_in_option_order) {
        // The lambda is generic because rows differ in type: the Value type of a row decides at
        // compile time how its option is read.
        with_setting_row(index, [&](const auto& row) {
            using T = typename std::decay_t<decltype(row)>::Value;
            const SettingOption& o = row.info.option;
            // Position 0 means the setting has no command-line option. The return leaves the
            // lambda only, so the loop goes on with the next row.
            if (o.position == 0) return;
            // A row whose Value is none of the five types tested below stays text. The exact type
            // matters: a std::uint16_t setting becomes u16, so its range ends at 65535.
            ValueType type = ValueType::text;
            if constexpr (std::is_same_v<T, std::uint64_t>) type = ValueType::u64;
            if constexpr (std::is_same_v<T, std::uint32_t>) type = ValueType::u32;
            if constexpr (std::is_same_v<T, std::uint16_t>) type = ValueType::u16;
            if constexpr (std::is_same_v<T, double>) type = ValueType::f64;
            if constexpr (std::is_same_v<T, bool>) type = ValueType::boolean;
            // The id is the settings key, not the option's long name, and the placeholder is made
            // from it as well. Code that looks up a parsed setting by id therefore has to use the
            // key.
            Arg a = option_arg(std::string(row.info.key), std::string(o.long_name), type);
            a.short_name = o.short_name;
            a.help = std::string(o.help);
            // Copies the id while `a` still holds it; the next line moves `a` away.
            group.members.push_back(a.id);
            options.push_back(std::move(a));
        });
    }
    cmd.group(std::move(group));
    // Display numbers are given out here, one per option in list order, whether or not a row has a
    // short name.
    for (Arg& a : options)
        cmd.arg(std::move(a));
    return cmd;
}

// Only the top command gets a version text, so build() generates the version flag there and on
// none of the subcommands.
Command build_cli_command() {
    Command top("quillon-edge");
    define_commands(top);
    top.subcommand_required()
        .arg_required_else_help()
        .version(std::string(k_version))
        .about(
            "Quillon Dudo \xE2\x80\x94 serve Quillon inference from this machine, in the "
            "background.");
    return top;
}

// Adds the subcommands to `top` in display order and returns the same object. Starting from a
// fresh command, `run` gets number 0, `service` 1 and `configure` 2; inserting one in the middle
// shifts those after it. Hidden commands take numbers too, and find_subcommand() still finds them
// by name. Calling this twice on one command would add each entry a second time.
Command& define_commands(Command& top) {
    top.subcommand(run_command());
    top.subcommand(service_command());
    top.subcommand(configure_command());
    top.subcommand(json_flag_command("status", "Show what the running service is doing", "Status",
                                     "Print the status as JSON"));
    top.subcommand(json_flag_command(
        "doctor", "Check this machine: config, accelerators, key store, TLS pins, connectivity",
        "Doctor", "Print the report as JSON"));
    top.subcommand(reset_command());
    top.subcommand(keys_command());
    top.subcommand(update_command());
    top.subcommand(dev_infer_command());
    top.subcommand(probe_model_command());
    // The setters return an lvalue reference, so the chained temporary is copied into the by-value
    // parameter. It stays alive until the end of the full expression, long enough for that.
    top.subcommand(Command("uninstall-cleanup")
                       .hide()
                       .about("(installer) Remove everything the service stored: identity, keys, "
                              "operator key, models, logs. Run when the package is purged"));
    top.subcommand(
        Command("repair-folders")
            .hide()
            .about("(installer) Hand back to the service account what a command run with "
                   "administrator rights left in the service's folders, and what belongs to "
                   "no account there. Run by the installers at every install and update"));
    top.subcommand(
        Command("watchdog")
            .hide()
            .about("(internal) One check of the running service from outside, by the OS "
                   "watcher job: a service that stopped responding gets a report of what it "
                   "is stuck on in the public folder"));
    // Hidden by its own function, as are the other commands marked internal, so nothing about
    // visibility needs setting here.
    top.subcommand(probe_command());
    top.subcommand(probe_llama_command());
    return top;
}

}  // namespace quil::cli
