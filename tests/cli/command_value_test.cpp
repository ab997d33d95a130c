// Command lines and the command value each gives: every setting option by its long and short
// names, and the fields, defaults and absences of every command.
#include "cli/command_value.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/arg_parser.hpp"
#include "cli/command_tree.hpp"
#include "cli/setting_args.hpp"
#include "config/setting_table.hpp"

namespace quil::testing {
namespace {

using namespace quil::cli;

// Takes a command line through both stages, the parser with its tree and then the conversion to a
// typed value. An error at either stage is recorded as a test failure and a Watchdog value is
// returned, so the caller still has something to compare and the remaining rows run.
CliCommand parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quillon-dudo");
    Command tree = build_cli_command();
    auto matches = parse_command_line(tree, args);
    if (!matches) {
        ADD_FAILURE() << matches.error().text;
        return Watchdog{};
    }
    auto command = parse_command(*matches);
    if (!command) {
        ADD_FAILURE() << command.error().message;
        return Watchdog{};
    }
    return std::move(*command);
}

// Turns a settings value into text so that keys of different types fit one map. Numbers take the
// stream's default format, which is why the table expects "0.5" for 5e-1 and "1" for "1.". The
// overloads below are preferred for their own types. They must stay above `set_keys`: its generic
// lambda finds overloads for built-in and standard types only if they are already declared there.
template <class T>
std::string shown(const T& v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// A stream would print 1 or 0, which could not be told from a number.
std::string shown(bool v) {
    return v ? "true" : "false";
}
std::string shown(std::uint16_t v) {
    return std::to_string(v);
}
// Gives the secret's real text, since the operator key rows compare the value itself. Use it with
// made-up keys only.
std::string shown(const SecretText& v) {
    return std::string(v.view());
}
// Vectors have no stream operator, and the lambda in `set_keys` is compiled for each member's
// type, so this overload is needed even where no test sets a list. It shows the count and not the
// contents.
std::string shown(const std::vector<std::string>& v) {
    return std::to_string(v.size()) + " texts";
}

// The keys a settings layer sets, with their values.
std::map<std::string, std::string> set_keys(const Settings& layer) {
    std::map<std::string, std::string> set;
    for_each_settings_key(layer, [&](std::size_t, std::string_view name, const auto& member) {
        // Presence decides, not the value: a key set to false, 0 or an empty text is listed, and
        // only an unset one is left out. That is how `--project-id=` can be expected to give
        // `project_id` with an empty text.
        if (member) set.emplace(std::string(name), shown(*member));
    });
    return set;
}

// The layer that a `run` or `configure` command line gives.
std::map<std::string, std::string> layer_of(std::vector<std::string> args) {
    // `args` must name `run` or `configure`. For another command the second `std::get` throws
    // `std::bad_variant_access`, as it also does for the Watchdog value that `parse` returns after
    // a failure.
    CliCommand c = parse(std::move(args));
    SettingArgs settings = std::holds_alternative<Run>(c)
                               ? std::move(std::get<Run>(c).args.settings)
                               : std::move(std::get<Configure>(c).args.settings);
    // The settings options are still raw arguments until this step turns them into a layer, so an
    // error here is separate from a parse error. It is recorded as a failure and gives an empty
    // map.
    auto layer = apply_setting_args(std::move(settings), -1);
    if (!layer) {
        ADD_FAILURE() << layer.error().chain_text();
        return {};
    }
    return set_keys(*layer);
}

// Each option, by each of its names, sets exactly the settings key it is named after.
TEST(CommandValue, EverySettingOptionFillsTheKeyOfItsName) {
    // One option as typed, with the single key and the text of the value it must produce.
    struct Case {
        std::vector<std::string> args;  // after `run`
        std::string key;
        std::string value;
    };
    // Besides the long and short names, the rows cover ways of attaching a value: `-kquil-key-abc`
    // joins it to the letter, and `-e=staging` drops the equals sign. The numeric rows reach the
    // ends of their types: 18446744073709551615 is the largest 64-bit unsigned value, 4294967295
    // the largest of 32 bits and 65535 the largest of 16. Fractions are compared after conversion,
    // so `.2` is expected as "0.2".
    const std::vector<Case> cases{
        {{"--operator-key", "quil-key-abc"}, "operator_key", "quil-key-abc"},
        {{"-k", "quil-key-abc"}, "operator_key", "quil-key-abc"},
        {{"-kquil-key-abc"}, "operator_key", "quil-key-abc"},
        {{"--project-id", "p-1"}, "project_id", "p-1"},
        {{"-p", "p-1"}, "project_id", "p-1"},
        {{"--cust-param1", "a"}, "cust_param1", "a"},
        {{"-1", "a"}, "cust_param1", "a"},
        {{"--cust-param2", "b"}, "cust_param2", "b"},
        {{"-2", "b"}, "cust_param2", "b"},
        {{"--cust-param3", "c"}, "cust_param3", "c"},
        {{"-3", "c"}, "cust_param3", "c"},
        {{"--env", "staging"}, "environment", "staging"},
        {{"-e", "staging"}, "environment", "staging"},
        {{"-e=staging"}, "environment", "staging"},
        {{"--registry-url", "https://r.example"}, "registry_url", "https://r.example"},
        {{"-r", "https://r.example"}, "registry_url", "https://r.example"},
        {{"--resource-policy", "idle-only"}, "resource_policy", "idle-only"},
        {{"--schedule", "mon-fri 18:00-08:00"}, "schedule", "mon-fri 18:00-08:00"},
        {{"--idle-minutes", "0"}, "idle_minutes", "0"},
        {{"--idle-minutes", "18446744073709551615"}, "idle_minutes", "18446744073709551615"},
        {{"--pause-on-battery", "false"}, "pause_on_battery", "false"},
        {{"--require-sealed-delivery", "true"}, "require_sealed_delivery", "true"},
        {{"--accelerator", "cuda"}, "accelerator", "cuda"},
        {{"--gpu-index", "4294967295"}, "gpu_index", "4294967295"},
        {{"--log-level", "debug"}, "log_level", "debug"},
        {{"--auto-update", "true"}, "auto_update", "true"},
        {{"--update-channel", "beta"}, "update_channel", "beta"},
        {{"--pinned-version", "0.7.4"}, "pinned_version", "0.7.4"},
        {{"--max-cpu-threads", "4"}, "max_cpu_threads", "4"},
        // Range and meaning are the settings checks' business: 0 and 99 pass here.
        {{"--max-parallel-tasks", "0"}, "max_parallel_tasks", "0"},
        {{"--max-parallel-tasks", "99"}, "max_parallel_tasks", "99"},
        {{"--cpu-others-max-fraction", "0"}, "cpu_others_max_fraction", "0"},
        {{"--cpu-total-max-fraction", "0.75"}, "cpu_total_max_fraction", "0.75"},
        {{"--gpu-others-max-fraction", "5e-1"}, "gpu_others_max_fraction", "0.5"},
        {{"--fan-max-fraction=-0.25"}, "fan_max_fraction", "-0.25"},
        {{"--memory-free-min-fraction", ".2"}, "memory_free_min_fraction", "0.2"},
        {{"--gpu-busy-max-fraction", "1."}, "gpu_busy_max_fraction", "1"},
        {{"--local-api", "false"}, "local_api", "false"},
        {{"--local-api-port", "0"}, "local_api_port", "0"},
        {{"--local-api-port", "65535"}, "local_api_port", "65535"},
        // Text values are taken as they are: empty, blank-edged, a lone hyphen.
        {{"--project-id", "-"}, "project_id", "-"},
        {{"--project-id="}, "project_id", ""},
        {{"--log-level", " info "}, "log_level", " info "},
    };
    for (const Case& c : cases) {
        // Both commands take the same setting options, so each row is run under both and must give
        // the same layer.
        for (const char* command : {"run", "configure"}) {
            std::vector<std::string> args{command};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const auto set = layer_of(args);
            // Comparing whole maps also proves that the option set no other key; looking up only
            // `c.key` would miss a value written to two places.
            EXPECT_EQ(set, (std::map<std::string, std::string>{{c.key, c.value}}))
                << command << " " << c.args[0];
        }
    }
    // With no setting option the layer must be empty: defaults are not filled in at this stage.
    // `--show` belongs to `configure` itself and so adds no key either.
    EXPECT_TRUE(layer_of({"run"}).empty());
    EXPECT_TRUE(layer_of({"configure", "--show"}).empty());
}

// Several options in one line must each reach their own key without displacing another. Short and
// long forms and both ways of giving a value are mixed, and `--env` lands under `environment`, the
// one key here whose name differs from its option.
TEST(CommandValue, SettingOptionsCombineAndKeepTheirTypes) {
    const auto set = layer_of(
        {"configure", "-1", "a", "-2", "b", "-3", "c", "--local-api", "true", "--env=develop"});
    EXPECT_EQ(set, (std::map<std::string, std::string>{{"cust_param1", "a"},
                                                       {"cust_param2", "b"},
                                                       {"cust_param3", "c"},
                                                       {"local_api", "true"},
                                                       {"environment", "develop"}}));
}

// A canonical text of a command value, to compare whole values in a table.
std::string describe(const CliCommand& c) {
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    // The quotes keep an empty text apart from an absent one: `--auto-update-text=` shows as ''
    // and a missing option as none.
    const auto opt = [](const std::optional<std::string>& s) {
        return s ? "'" + *s + "'" : std::string("none");
    };
    std::ostringstream out;
    // Each alternative of the variant has its own branch, chosen at compile time because the
    // alternatives have different fields. A field that is added to a command goes unchecked until
    // its branch prints it.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The settings that `run` carries are not printed here, nor are those of `configure`
            // below; `layer_of` is what compares them. So the row with `--env x` shows no trace of
            // the x.
            if constexpr (std::is_same_v<T, Run>) {
                out << "Run";
            } else if constexpr (std::is_same_v<T, Service>) {
                const char* names[] = {"run", "start", "stop", "restart", "status"};
                // The action's numeric value is the index, so the names must stand in the order of
                // the enumerators, starting at 0. A new action needs its name here too, or the
                // index runs past the array.
                out << "Service " << names[static_cast<int>(v.action)];
            } else if constexpr (std::is_same_v<T, Configure>) {
                const ConfigureArgs& a = v.args;
                out << "Configure show=" << flag(a.show)
                    << " clear_operator_key=" << flag(a.clear_operator_key)
                    << " restart=" << flag(a.restart) << " ignore_empty=" << flag(a.ignore_empty)
                    << " auto_update_text=" << opt(a.auto_update_text) << " operator_key_file="
                    << (a.operator_key_file ? "'" + a.operator_key_file->string() + "'"
                                            : std::string("none"))
                    << " auto_env=" << flag(a.auto_env)
                    << " from_cloud_metadata=" << flag(a.from_cloud_metadata);
            } else if constexpr (std::is_same_v<T, Status>) {
                out << "Status json=" << flag(v.json);
            } else if constexpr (std::is_same_v<T, Doctor>) {
                out << "Doctor json=" << flag(v.json);
            } else if constexpr (std::is_same_v<T, Reset>) {
                out << "Reset restart=" << flag(v.restart);
            } else if constexpr (std::is_same_v<T, Keys>) {
                out << "Keys " << (v.action == KeysAction::show ? "show" : "rotate");
            } else if constexpr (std::is_same_v<T, Update>) {
                // `update` holds a second variant, one type for each subcommand, so it takes a
                // visit of its own. Exactly one of the four conditions is true for a given type.
                std::visit(
                    [&](const auto& a) {
                        using A = std::decay_t<decltype(a)>;
                        if constexpr (std::is_same_v<A, Check>) out << "Update check";
                        if constexpr (std::is_same_v<A, Apply>)
                            out << "Update apply force=" << flag(a.force);
                        if constexpr (std::is_same_v<A, InstallFile>) {
                            out << "Update install-file path='" << a.path.string() << "' version='"
                                << a.version << "'";
                        }
                        if constexpr (std::is_same_v<A, Finish>)
                            out << "Update finish " << a.installer_exit;
                    },
                    v.action);
            } else if constexpr (std::is_same_v<T, DevInfer>) {
                // `kind`, `categories` and `usecase` are optional and can show as none. The other
                // fields are printed as plain values, so a default such as variant 'cpu', device 0
                // or framework 'ONNX' appears even when the option was not given.
                out << "DevInfer dir='" << v.dir.string() << "' task_type='" << v.task_type
                    << "' kind=" << opt(v.kind) << " categories=" << opt(v.categories)
                    << " variant='" << v.variant << "' device=" << v.device << " runtime_dir='"
                    << v.runtime_dir.string() << "' cpu_only=" << flag(v.cpu_only) << " framework='"
                    << v.framework << "' usecase=" << opt(v.usecase);
            } else if constexpr (std::is_same_v<T, ProbeModel>) {
                // `trial` holds the text given to `--spec`. The table expects it back character
                // for character, braces and quotes included, so nothing may parse or reformat it
                // on the way.
                out << "ProbeModel trial='" << v.trial << "' variant='" << v.variant
                    << "' device=" << v.device << " runtime_dir='" << v.runtime_dir.string() << "'";
            } else if constexpr (std::is_same_v<T, UninstallCleanup>) {
                out << "UninstallCleanup";
            } else if constexpr (std::is_same_v<T, RepairFolders>) {
                out << "RepairFolders";
            } else if constexpr (std::is_same_v<T, Watchdog>) {
                out << "Watchdog";
            } else if constexpr (std::is_same_v<T, Probe>) {
                out << "Probe variant='" << v.variant << "' device=" << v.device << " runtime_dir='"
                    << v.runtime_dir.string() << "'";
            } else if constexpr (std::is_same_v<T, ProbeLlama>) {
                out << "ProbeLlama dir='" << v.dir.string() << "'";
            }
        },
        c);
    // The chain above has no final else: a type without a branch adds nothing and gives an empty
    // text, which matches no row in the table. A new command therefore needs a branch before it
    // can have a row.
    return out.str();
}

// Compares the complete text of each command value, so a row checks the fields left at their
// defaults as well as those set by an option.
TEST(CommandValue, CommandLinesAndTheirValues) {
    struct Case {
        std::vector<std::string> args;
        std::string value;
    };
    // Most commands come once with the fewest arguments and, where they have options, again with
    // them set. In the `install-file` rows, `--` ends the options so that a path may begin with a
    // hyphen, and without `--version` the version is the fixed text 'a local package'. The
    // installer exit is signed: -2147483648, the lowest 32-bit value, must survive, and its
    // leading hyphen is accepted after the equals sign.
    const std::vector<Case> cases{
        {{"service", "run"}, "Service run"},
        {{"service", "start"}, "Service start"},
        {{"service", "stop"}, "Service stop"},
        {{"service", "restart"}, "Service restart"},
        {{"service", "status"}, "Service status"},
        {{"configure", "--env", "x"},
         "Configure show=false clear_operator_key=false restart=false ignore_empty=false "
         "auto_update_text=none "
         "operator_key_file=none auto_env=false from_cloud_metadata=false"},
        // The hidden options are accepted; an empty text is a present value.
        {{"configure", "--show", "--clear-operator-key", "--restart", "--ignore-empty",
          "--auto-update-text=", "--operator-key-file", "/tmp/k", "--auto-env",
          "--from-cloud-metadata"},
         "Configure show=true clear_operator_key=true restart=true ignore_empty=true "
         "auto_update_text='' "
         "operator_key_file='/tmp/k' auto_env=true from_cloud_metadata=true"},
        {{"status"}, "Status json=false"},
        {{"status", "--json"}, "Status json=true"},
        {{"doctor", "--json"}, "Doctor json=true"},
        {{"reset"}, "Reset restart=false"},
        {{"reset", "--restart"}, "Reset restart=true"},
        {{"keys", "show"}, "Keys show"},
        {{"keys", "rotate"}, "Keys rotate"},
        {{"update", "check"}, "Update check"},
        {{"update", "apply"}, "Update apply force=false"},
        {{"update", "apply", "--force"}, "Update apply force=true"},
        // The path is taken unchanged; the program's own version plays no part.
        {{"update", "install-file", "./pkgs/../a.pkg"},
         "Update install-file path='./pkgs/../a.pkg' version='a local package'"},
        {{"update", "install-file", "--version", "0.7.6", "a.pkg"},
         "Update install-file path='a.pkg' version='0.7.6'"},
        {{"update", "install-file", "--", "-odd.pkg"},
         "Update install-file path='-odd.pkg' version='a local package'"},
        {{"update", "finish", "--installer-exit", "0"}, "Update finish 0"},
        {{"update", "finish", "--installer-exit=-2147483648"}, "Update finish -2147483648"},
        {{"dev-infer", "--dir", "m", "--task-type", "seqcls", "--runtime-dir", "rt"},
         "DevInfer dir='m' task_type='seqcls' kind=none categories=none variant='cpu' device=0 "
         "runtime_dir='rt' "
         "cpu_only=false framework='ONNX' usecase=none"},
        {{"dev-infer", "--dir",         "m",   "--task-type", "zs",          "--kind",
          "k",         "--categories",  "a,b", "--variant",   "cuda",        "--device",
          "1",         "--runtime-dir", "rt",  "--cpu-only",  "--framework", "GGUF",
          "--usecase", "translate"},
         "DevInfer dir='m' task_type='zs' kind='k' categories='a,b' variant='cuda' device=1 "
         "runtime_dir='rt' "
         "cpu_only=true framework='GGUF' usecase='translate'"},
        {{"probe-model", "--spec", "{\"spec\":{}}", "--variant", "cpu", "--runtime-dir", "/rt"},
         "ProbeModel trial='{\"spec\":{}}' variant='cpu' device=0 runtime_dir='/rt'"},
        {{"uninstall-cleanup"}, "UninstallCleanup"},
        {{"repair-folders"}, "RepairFolders"},
        {{"watchdog"}, "Watchdog"},
        {{"probe", "--variant", "cpu", "--runtime-dir", "/rt"},
         "Probe variant='cpu' device=0 runtime_dir='/rt'"},
        {{"probe", "--variant", "cuda", "--device", "4294967295", "--runtime-dir", "/rt"},
         "Probe variant='cuda' device=4294967295 runtime_dir='/rt'"},
        // Paths are raw bytes.
        {{"probe-llama", "--dir", "/rt/llama/\xff"}, "ProbeLlama dir='/rt/llama/\xff'"},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it.
    for (const Case& c : cases)
        EXPECT_EQ(describe(parse(c.args)), c.value) << c.args[0];
}

}  // namespace
}  // namespace quil::testing
