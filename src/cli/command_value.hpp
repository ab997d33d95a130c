// The parsed command line as one value: which command, with its arguments as typed fields.
// Every routine that carries out a command receives its part of it and never looks at the
// parser's matches.
//
// Thread-safety: ordinary values; move them into the routine that runs the command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "cli/arg_matches.hpp"
#include "cli/parse_error.hpp"
#include "config/settings.hpp"

namespace quil::cli {

// The setting options as given: a settings layer in which only the keys that have an option
// (setting_table.hpp) are ever set, each to its option's value. The operator key may still be the
// "-" that asks for standard input (apply_setting_args).
using SettingArgs = Settings;

struct RunArgs {
    SettingArgs settings;
};

struct ConfigureArgs {
    SettingArgs settings;
    bool show = false;
    bool clear_operator_key = false;
    bool restart = false;
    bool ignore_empty = false;
    std::optional<std::string> auto_update_text;
    std::optional<std::filesystem::path> operator_key_file;
    bool auto_env = false;
    bool from_cloud_metadata = false;
};

enum class ServiceAction { run, start, stop, restart, status };
enum class KeysAction { show, rotate };

struct Check {};
struct Apply {
    bool force = false;
};
struct InstallFile {
    std::filesystem::path path;
    std::string version;
};
struct Finish {
    std::int32_t installer_exit = 0;
};
using UpdateAction = std::variant<Check, Apply, InstallFile, Finish>;

// The variants of CliCommand, in declaration order.
struct Run {
    RunArgs args;
};
struct Service {
    ServiceAction action;
};
struct Configure {
    ConfigureArgs args;
};
struct Status {
    bool json = false;
};
struct Doctor {
    bool json = false;
};
struct Reset {
    bool restart = false;
};
struct Keys {
    KeysAction action;
};
struct Update {
    UpdateAction action;
};
struct DevInfer {
    std::filesystem::path dir;
    std::string task_type;
    std::optional<std::string> kind;
    std::optional<std::string> categories;
    std::string variant;
    std::uint32_t device = 0;
    std::filesystem::path runtime_dir;
    bool cpu_only = false;
    std::string framework;
    std::optional<std::string> usecase;
};
struct ProbeModel {
    std::string trial;  // the TrialSpec JSON text given with --spec
    std::string variant;
    std::uint32_t device = 0;
    std::filesystem::path runtime_dir;
};
struct UninstallCleanup {};
struct RepairFolders {};
struct Watchdog {};
struct Probe {
    std::string variant;
    std::uint32_t device = 0;
    std::filesystem::path runtime_dir;
};
struct ProbeLlama {
    std::filesystem::path dir;
};

using CliCommand =
    std::variant<Run, Service, Configure, Status, Doctor, Reset, Keys, Update, DevInfer, ProbeModel,
                 UninstallCleanup, RepairFolders, Watchdog, Probe, ProbeLlama>;

// A conversion failure, of one of the parser's kinds.
struct ConversionError {
    enum class Kind { missing_subcommand, invalid_subcommand, missing_required_argument };
    Kind kind;
    std::string message;
};

// The top-level matches into the command value. Fails only when the matches do not fit the
// tree (no subcommand, an unknown one, a required value absent): the parser refuses such
// input first, so this is a second line of defence.
[[nodiscard]] tl::expected<CliCommand, ConversionError> parse_command(const ArgMatches& matches);

// The setting options out of the matches of `run` or `configure`.
[[nodiscard]] SettingArgs parse_setting_args(const ArgMatches& matches);

// The conversion error as the parser prints it, against a freshly built tree so that it
// carries the top-level usage line.
[[nodiscard]] ParseExit render_conversion_error(const ConversionError& error);

}  // namespace quil::cli
