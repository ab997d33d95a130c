/*
 * Turns the parser's matches into one CliCommand value, so that later routines work with typed
 * fields instead of option ids. parse_command picks a branch by the subcommand's name, and
 * service, keys and update go one level deeper through action_of to the nested action. A branch
 * with required values reads them through Fields, and finish then returns either the command or an
 * error for the first absent id. The `run` and `configure` branches share parse_setting_args,
 * which walks the settings table instead of naming each option here.
 */
#include "cli/command_value.hpp"

#include <utility>

#include "cli/arg_parser.hpp"
#include "cli/command_tree.hpp"
#include "cli/help_text.hpp"
#include "config/setting_table.hpp"
#include "platform/locked_memory.hpp"

namespace quil::cli {

namespace {

using Conversion = tl::unexpected<ConversionError>;

// Used for both levels, by parse_command for the top command and by action_of for a nested group,
// so the text names neither.
Conversion missing_subcommand() {
    return Conversion(ConversionError{ConversionError::Kind::missing_subcommand,
                                      "a subcommand is required but one was not provided"});
}

Conversion unknown_subcommand(const std::string& name) {
    return Conversion(ConversionError{ConversionError::Kind::invalid_subcommand,
                                      "the subcommand '" + name + "' wasn't recognized"});
}

Conversion missing_argument(std::string_view id) {
    return Conversion(
        ConversionError{ConversionError::Kind::missing_required_argument,
                        "the following required argument was not provided: " + std::string(id)});
}

// Reads required values: the first absent one is remembered and reported.
class Fields {
  public:
    // Keeps a reference, so the matches must outlive this object.
    explicit Fields(const ArgMatches& m) : m_m(m) {}

    // `get` points to the ArgMatches getter for T. An absent value yields T{} so that the caller
    // can go on filling its struct; the placeholder never gets out, because each branch that reads
    // through Fields ends in finish.
    template <class T, class Get>
    T required(std::string_view id, Get get) {
        auto v = (m_m.*get)(id);
        if (!v) {
            // Later gaps don't replace the first: if `dir` and `variant` are both absent for
            // dev-infer, the error names `dir`, which is read first. The order of reads in a
            // branch is thus the order of reporting.
            if (!m_missing) m_missing = std::string(id);
            return T{};
        }
        return std::move(*v);
    }
    std::string text(std::string_view id) {
        return required<std::string>(id, &ArgMatches::get_text);
    }
    std::filesystem::path path(std::string_view id) {
        return required<std::filesystem::path>(id, &ArgMatches::get_path);
    }
    std::uint32_t u32(std::string_view id) {
        return required<std::uint32_t>(id, &ArgMatches::get_u32);
    }
    std::int32_t i32(std::string_view id) {
        return required<std::int32_t>(id, &ArgMatches::get_i32);
    }

    [[nodiscard]] const std::optional<std::string>& missing() const { return m_missing; }

  private:
    const ArgMatches& m_m;
    std::optional<std::string> m_missing;
};

// Call it after the last read through `f`; a value found missing later would go unreported.
template <class T>
tl::expected<CliCommand, ConversionError> finish(Fields& f, T value) {
    if (f.missing()) return missing_argument(*f.missing());
    return CliCommand(std::move(value));
}

// The nested action's name, or the conversion error for its absence.
tl::expected<std::pair<std::string, const ArgMatches*>, ConversionError> action_of(
    const ArgMatches& m) {
    const std::string* name = m.subcommand_name();
    if (name == nullptr) return missing_subcommand();
    // The name is copied into the pair, while the nested matches are passed on as a pointer.
    return std::make_pair(*name, m.subcommand_matches());
}

tl::expected<CliCommand, ConversionError> service(const ArgMatches& m) {
    auto action = action_of(m);
    if (!action) return tl::unexpected(std::move(action).error());
    const std::string& name = action->first;
    if (name == "run") return CliCommand(Service{ServiceAction::run});
    if (name == "start") return CliCommand(Service{ServiceAction::start});
    if (name == "stop") return CliCommand(Service{ServiceAction::stop});
    if (name == "restart") return CliCommand(Service{ServiceAction::restart});
    if (name == "status") return CliCommand(Service{ServiceAction::status});
    // Reached by an action that has no line above, so an action added to the tree needs its line
    // here as well as its enumerator.
    return unknown_subcommand(name);
}

tl::expected<CliCommand, ConversionError> keys(const ArgMatches& m) {
    auto action = action_of(m);
    if (!action) return tl::unexpected(std::move(action).error());
    if (action->first == "show") return CliCommand(Keys{KeysAction::show});
    if (action->first == "rotate") return CliCommand(Keys{KeysAction::rotate});
    return unknown_subcommand(action->first);
}

tl::expected<CliCommand, ConversionError> update(const ArgMatches& m) {
    auto action = action_of(m);
    if (!action) return tl::unexpected(std::move(action).error());
    const auto& [name, sub] = *action;
    Fields f(*sub);
    if (name == "check") return CliCommand(Update{Check{}});
    // A flag is read straight from the matches: it is true or false and cannot be missing, so
    // there is nothing for finish to check.
    if (name == "apply") return CliCommand(Update{Apply{sub->get_flag("force")}});
    if (name == "install-file") {
        InstallFile v;
        v.path = f.path("path");
        v.version = f.text("version");
        return finish(f, Update{std::move(v)});
    }
    // The argument is evaluated before finish starts, so an absent exit code is already recorded
    // when finish looks.
    if (name == "finish") return finish(f, Update{Finish{f.i32("installer_exit")}});
    return unknown_subcommand(name);
}

// Returns a plain value and no error, since everything read here is a flag or an optional.
ConfigureArgs configure_args(const ArgMatches& m) {
    ConfigureArgs a;
    a.settings = parse_setting_args(m);
    a.show = m.get_flag("show");
    a.clear_operator_key = m.get_flag("clear_operator_key");
    a.restart = m.get_flag("restart");
    a.ignore_empty = m.get_flag("ignore_empty");
    // Kept as text: run_configure turns the word into a choice, and an empty word means no choice.
    a.auto_update_text = m.get_text("auto_update_text");
    a.operator_key_file = m.get_path("operator_key_file");
    a.auto_env = m.get_flag("auto_env");
    a.from_cloud_metadata = m.get_flag("from_cloud_metadata");
    return a;
}

}  // namespace

// for_each_setting calls the lambda with each table row and the matching optional member of `s`. T
// is the type inside that optional, so the getter is chosen at compile time. A setting of a type
// not listed below stays unset until it gets a branch of its own.
SettingArgs parse_setting_args(const ArgMatches& m) {
    SettingArgs s;
    for_each_setting(s, [&](const SettingInfo& info, auto& member) {
        using T = typename std::decay_t<decltype(member)>::value_type;
        // Position 0 marks a key that has no option; its member stays unset.
        if (info.option.position == 0) return;
        if constexpr (std::is_same_v<T, SecretText>) {
            // The SecretText is built first and the plain copy overwritten after it; the other way
            // round the key would be zeros.
            if (auto text = m.get_text(info.key)) {
                member = SecretText(*text);
                platform::secure_zero(text->data(), text->size());
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            member = m.get_text(info.key);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            member = m.get_u64(info.key);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            member = m.get_u32(info.key);
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
            member = m.get_u16(info.key);
        } else if constexpr (std::is_same_v<T, double>) {
            member = m.get_f64(info.key);
        } else if constexpr (std::is_same_v<T, bool>) {
            member = m.get_bool(info.key);
        }
    });
    return s;
}

tl::expected<CliCommand, ConversionError> parse_command(const ArgMatches& matches) {
    const std::string* name = matches.subcommand_name();
    if (name == nullptr) return missing_subcommand();
    // A present name is taken to imply present nested matches, so the pointer is followed without
    // a test.
    const ArgMatches& m = *matches.subcommand_matches();
    Fields f(m);

    if (*name == "run") return CliCommand(Run{RunArgs{parse_setting_args(m)}});
    if (*name == "service") return service(m);
    if (*name == "configure") return CliCommand(Configure{configure_args(m)});
    if (*name == "status") return CliCommand(Status{m.get_flag("json")});
    if (*name == "doctor") return CliCommand(Doctor{m.get_flag("json")});
    if (*name == "reset") return CliCommand(Reset{m.get_flag("restart")});
    if (*name == "keys") return keys(m);
    if (*name == "update") return update(m);
    // Required values go through `f`, optional ones straight through `m`. An absent `kind`,
    // `categories` or `usecase` stays nullopt and is not an error.
    if (*name == "dev-infer") {
        DevInfer v;
        v.dir = f.path("dir");
        v.task_type = f.text("task_type");
        v.kind = m.get_text("kind");
        v.categories = m.get_text("categories");
        v.variant = f.text("variant");
        v.device = f.u32("device");
        v.runtime_dir = f.path("runtime_dir");
        v.cpu_only = m.get_flag("cpu_only");
        v.framework = f.text("framework");
        v.usecase = m.get_text("usecase");
        return finish(f, std::move(v));
    }
    if (*name == "probe-model") {
        ProbeModel v;
        // The option id is `spec` although the field is `trial`. Only its presence is checked
        // here, not whether the JSON is well formed.
        v.trial = f.text("spec");
        v.variant = f.text("variant");
        v.device = f.u32("device");
        v.runtime_dir = f.path("runtime_dir");
        return finish(f, std::move(v));
    }
    if (*name == "uninstall-cleanup") return CliCommand(UninstallCleanup{});
    if (*name == "repair-folders") return CliCommand(RepairFolders{});
    if (*name == "watchdog") return CliCommand(Watchdog{});
    if (*name == "probe") {
        Probe v;
        v.variant = f.text("variant");
        v.device = f.u32("device");
        v.runtime_dir = f.path("runtime_dir");
        return finish(f, std::move(v));
    }
    if (*name == "probe-llama") {
        ProbeLlama v;
        v.dir = f.path("dir");
        return finish(f, std::move(v));
    }
    // Every name the tree defines needs a branch above, otherwise a command the parser accepts
    // ends here.
    return unknown_subcommand(*name);
}

ParseExit render_conversion_error(const ConversionError& error) {
    Command top = build_cli_command();
    // The tree is built before the usage line and the help flag are taken from it.
    top.build();
    ErrorReport e;
    e.message = error.message;
    e.usage = usage_with_title(top, {});
    e.help_flag = help_flag_of(top);
    return e.exit();
}

}  // namespace quil::cli
