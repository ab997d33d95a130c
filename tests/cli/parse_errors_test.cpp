// Argument errors: the parser's exact message on standard error, nothing on standard output,
// status 2, and no command run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/arg_parser.hpp"
#include "cli/command_tree.hpp"
#include "cli/command_value.hpp"
#include "cli_test_support.hpp"

namespace quil::testing {
namespace {

// Each test gives argument lists to run_cli and compares the outcome with fixed text. Tables of
// ErrorCase go through expect_usage_errors, which checks the status and both streams by equality,
// so one changed space or line break in a message fails. Two tests call run_cli themselves to
// check that an operator key does not leak. The last one leaves the parser out: it fills
// ArgMatches by hand, passes them to parse_command and renders the errors it returns. The constant
// here starts with the blank line that separates it, so the text before it must not end with a
// line break.
const std::string k_more = "\n\nFor more information, try '--help'.\n";

// `args` is what follows the program name. `err` is the whole of standard error down to its last
// line break, not a part to search for.
struct ErrorCase {
    std::vector<std::string> args;
    std::string err;
};

// The checks are EXPECT, not ASSERT, so a failing case does not hide the ones after it in the
// table.
void expect_usage_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        // Names the case in a failure report, since all cases share the same source lines: {"run",
        // "--env"} shows as " run --env".
        std::string shown;
        for (const auto& a : c.args)
            shown += " " + a;
        const CliRun r = run_cli(c.args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

// The usage line is that of the deepest command reached before the error: `x` fails at the top and
// shows `quillon-dudo <COMMAND>`, while `keys frob` fails inside `keys` and shows `quillon-dudo
// keys <COMMAND>`. A tip appears only when there is something to suggest: `stauts` gets 'status',
// `x` gets none. An option suggested from the same command also changes the usage line, from `run
// [OPTIONS]` to `run --env <ENVIRONMENT>`.
TEST(ParseErrors, UnknownSubcommandsAndArguments) {
    expect_usage_errors({
        {{"x"}, "error: unrecognized subcommand 'x'\n\nUsage: quillon-dudo <COMMAND>" + k_more},
        {{"stauts"},
         "error: unrecognized subcommand 'stauts'\n\n  tip: a similar subcommand exists: "
         "'status'\n\n"
         "Usage: quillon-dudo <COMMAND>" +
             k_more},
        // Hidden commands are suggested too, least similar first.
        {{"probe-lama"},
         "error: unrecognized subcommand 'probe-lama'\n\n"
         "  tip: some similar subcommands exist: 'probe-model', 'probe', 'probe-llama'\n\n"
         "Usage: quillon-dudo <COMMAND>" +
             k_more},
        {{"keys", "frob"},
         "error: unrecognized subcommand 'frob'\n\nUsage: quillon-dudo keys <COMMAND>" + k_more},
        {{"service", "start", "now"},
         "error: unexpected argument 'now' found\n\nUsage: quillon-dudo service start" + k_more},
        {{"--", "run"},
         "error: unexpected argument 'run' found\n\n"
         "  tip: subcommand 'run' exists; to use it, remove the '--' before it\n\n"
         "Usage: quillon-dudo <COMMAND>" +
             k_more},
        // The long name `environment` does not exist; the usage line shows the suggestion.
        {{"run", "--environment", "staging"},
         "error: unexpected argument '--environment' found\n\n  tip: a similar argument exists: "
         "'--env'\n\n"
         "Usage: quillon-dudo run --env <ENVIRONMENT>" +
             k_more},
        {{"--env", "staging", "run"},
         "error: unexpected argument '--env' found\n\n  tip: 'run --env' exists\n\n"
         "Usage: quillon-dudo <COMMAND>" +
             k_more},
        // `service` has no setting options.
        {{"service", "--env", "staging"},
         "error: unexpected argument '--env' found\n\nUsage: quillon-dudo service <COMMAND>" +
             k_more},
        // Short forms a command does not declare; subcommands have no version flag.
        {{"status", "-j"},
         "error: unexpected argument '-j' found\n\nUsage: quillon-dudo status [OPTIONS]" + k_more},
        {{"status", "--version"},
         "error: unexpected argument '--version' found\n\nUsage: quillon-dudo status [OPTIONS]" +
             k_more},
        {{"run", "-V"},
         "error: unexpected argument '-V' found\n\nUsage: quillon-dudo run [OPTIONS]" + k_more},
        {{"update", "install-file", "--foo"},
         "error: unexpected argument '--foo' found\n\n  tip: to pass '--foo' as a value, use '-- "
         "--foo'\n\n"
         "Usage: quillon-dudo update install-file <PATH>" +
             k_more},
        {{"status", "--json=yes"},
         "error: unexpected value 'yes' for '--json' found; no more were expected\n\n"
         "Usage: quillon-dudo status --json" +
             k_more},
        {{"help", "nope"},
         "error: unrecognized subcommand 'nope'\n\nUsage: quillon-dudo <COMMAND>" + k_more},
        // The `help` command has no help flag of its own, so no pointer to it.
        {{"help", "help", "nope"},
         "error: unrecognized subcommand 'nope'\n\nUsage: quillon-dudo help [COMMAND]...\n"},
    });
}

// Two different errors. An option that is there without its value gives a message with no usage
// line, and it is named by its long form even when `-k` was typed. A required argument that is
// absent is listed, and the usage line then shows it together with the options already given:
// `--variant` appears there for `probe --variant cpu`. An empty value after "=" counts as missing
// for `--operator-key-file=`, but `--max-cpu-threads=` in the next test reaches the number parser
// and is refused there as an empty string.
TEST(ParseErrors, MissingValuesAndRequiredArguments) {
    expect_usage_errors({
        {{"run", "--env"},
         "error: a value is required for '--env <ENVIRONMENT>' but none was supplied" + k_more},
        {{"run", "-k"},
         "error: a value is required for '--operator-key <OPERATOR_KEY>' but none was supplied" +
             k_more},
        // A yes/no option needs its word.
        {{"run", "--local-api"},
         "error: a value is required for '--local-api <LOCAL_API>' but none was supplied\n"
         "  [possible values: true, false]" +
             k_more},
        // A value that looks like an option is not taken as the value.
        {{"run", "--gpu-index", "-1"},
         "error: a value is required for '--gpu-index <GPU_INDEX>' but none was supplied" + k_more},
        {{"configure", "--operator-key-file="},
         "error: a value is required for '--operator-key-file <OPERATOR_KEY_FILE>' but none was "
         "supplied" +
             k_more},
        {{"probe", "--variant", "cpu"},
         "error: the following required arguments were not provided:\n  --runtime-dir "
         "<RUNTIME_DIR>\n\n"
         "Usage: quillon-dudo probe --variant <VARIANT> --runtime-dir <RUNTIME_DIR>" +
             k_more},
        {{"dev-infer", "--cpu-only", "--dir", "d"},
         "error: the following required arguments were not provided:\n  --task-type <TASK_TYPE>\n"
         "  --runtime-dir <RUNTIME_DIR>\n\n"
         "Usage: quillon-dudo dev-infer --dir <DIR> --task-type <TASK_TYPE> --runtime-dir "
         "<RUNTIME_DIR> "
         "--cpu-only" +
             k_more},
        {{"update", "install-file"},
         "error: the following required arguments were not provided:\n  <PATH>\n\n"
         "Usage: quillon-dudo update install-file <PATH>" +
             k_more},
        {{"update", "finish"},
         "error: the following required arguments were not provided:\n  --installer-exit "
         "<INSTALLER_EXIT>\n\n"
         "Usage: quillon-dudo update finish --installer-exit <INSTALLER_EXIT>" +
             k_more},
    });
}

// The limits are tried one step outside: 65536 against 65535, 4294967296 against 2^32 - 1,
// 2147483648 against 2^31 - 1. Options with a stated range name it in the message.
// `--idle-minutes` has no such range: 18446744073709551616 is 2^64, one more than 64 unsigned bits
// hold, so it is "too large to fit", and -1 fails on its sign as an invalid digit, where
// `--gpu-index=-1` is read as a number and then found out of range.
TEST(ParseErrors, ValuesOfTheWrongFormOrOutOfRange) {
    // The negative whole numbers are joined with "=" because `--gpu-index -1` would stop earlier,
    // as an option without a value, and never reach the range check.
    expect_usage_errors({
        {{"probe", "--device", "abc", "--variant", "cpu", "--runtime-dir", "/r"},
         "error: invalid value 'abc' for '--device <DEVICE>': invalid digit found in string" +
             k_more},
        {{"probe", "--device", "4294967296", "--variant", "cpu", "--runtime-dir", "/r"},
         "error: invalid value '4294967296' for '--device <DEVICE>': 4294967296 is not in "
         "0..=4294967295" +
             k_more},
        {{"run", "--gpu-index=-1"},
         "error: invalid value '-1' for '--gpu-index <GPU_INDEX>': -1 is not in 0..=4294967295" +
             k_more},
        {{"run", "--local-api-port", "65536"},
         "error: invalid value '65536' for '--local-api-port <LOCAL_API_PORT>': 65536 is not in "
         "0..=65535" +
             k_more},
        {{"run", "--idle-minutes=-1"},
         "error: invalid value '-1' for '--idle-minutes <IDLE_MINUTES>': invalid digit found in "
         "string" +
             k_more},
        {{"run", "--idle-minutes", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--idle-minutes <IDLE_MINUTES>': number "
         "too large "
         "to fit in target type" +
             k_more},
        {{"run", "--max-cpu-threads="},
         "error: invalid value '' for '--max-cpu-threads <MAX_CPU_THREADS>': cannot parse integer "
         "from empty "
         "string" +
             k_more},
        {{"update", "finish", "--installer-exit", "2147483648"},
         "error: invalid value '2147483648' for '--installer-exit <INSTALLER_EXIT>': 2147483648 is "
         "not in "
         "-2147483648..=2147483647" +
             k_more},
        {{"run", "--fan-max-fraction", "1e"},
         "error: invalid value '1e' for '--fan-max-fraction <FAN_MAX_FRACTION>': invalid float "
         "literal" +
             k_more},
        // Without "=" a negative number reads as short options.
        {{"run", "--fan-max-fraction", "-0.5"},
         "error: unexpected argument '-0' found\n\nUsage: quillon-dudo run [OPTIONS]" + k_more},
        {{"run", "--pause-on-battery", "yes"},
         "error: invalid value 'yes' for '--pause-on-battery <PAUSE_ON_BATTERY>'\n"
         "  [possible values: true, false]" +
             k_more},
        {{"run", "--pause-on-battery", "1"},
         "error: invalid value '1' for '--pause-on-battery <PAUSE_ON_BATTERY>'\n"
         "  [possible values: true, false]" +
             k_more},
        {{"run", "--auto-update", "ture"},
         "error: invalid value 'ture' for '--auto-update <AUTO_UPDATE>'\n  [possible values: true, "
         "false]\n\n"
         "  tip: a similar value exists: 'true'" +
             k_more},
    });
}

// An option counts as repeated whichever way it is spelled: `-e a` followed by `--env=b` gives the
// same message as `--env` twice, under the long name. The second value does not replace the first,
// and a flag without a value may not be repeated either.
TEST(ParseErrors, RepeatedOptionsAndFlags) {
    const std::string env_twice =
        "error: the argument '--env <ENVIRONMENT>' cannot be used multiple times\n\n"
        "Usage: quillon-dudo run [OPTIONS]" +
        k_more;
    expect_usage_errors({
        {{"run", "--env", "a", "--env", "b"}, env_twice},
        {{"run", "-e", "a", "--env=b"}, env_twice},
        {{"status", "--json", "--json"},
         "error: the argument '--json' cannot be used multiple times\n\nUsage: quillon-dudo status "
         "[OPTIONS]" +
             k_more},
        {{"update", "apply", "--force", "--force"},
         "error: the argument '--force' cannot be used multiple times\n\nUsage: quillon-dudo "
         "update apply "
         "[OPTIONS]" +
             k_more},
    });
}

// Raw arguments that are not UTF-8: text values are refused without being echoed, paths are
// accepted as they are, and names are shown with replacement characters.
TEST(ParseErrors, ArgumentsThatAreNotUtf8) {
    // This text names no argument, unlike the other messages, so a refused value cannot show
    // through it. It ends with a blank line, and the usage line is appended directly.
    const std::string invalid = "error: invalid UTF-8 was detected in one or more arguments\n\n";
    // The byte \xff never occurs in UTF-8, \xc3 starts a two-byte character that is cut off here,
    // and \xf0\x9f is the first half of a four-byte one. That unfinished pair is shown as a single
    // replacement character, \xEF\xBF\xBD, not as one for each byte.
    expect_usage_errors({
        {{"run", "--env", "st\xff"}, invalid + "Usage: quillon-dudo run [OPTIONS]" + k_more},
        {{"probe", "--variant", "\xc3", "--runtime-dir", "/r"},
         invalid +
             "Usage: quillon-dudo probe [OPTIONS] --variant <VARIANT> --runtime-dir <RUNTIME_DIR>" +
             k_more},
        {{"\xff"},
         "error: unrecognized subcommand '\xEF\xBF\xBD'\n\nUsage: quillon-dudo <COMMAND>" + k_more},
        {{"run", "--\xff"},
         "error: unexpected argument '--\xEF\xBF\xBD' found\n\nUsage: quillon-dudo run [OPTIONS]" +
             k_more},
        // Suggestions are made from the name as shown.
        {{"run", "--e\xffnv"},
         "error: unexpected argument '--e\xEF\xBF\xBDnv' found\n\n  tip: a similar argument "
         "exists: '--env'\n\n"
         "Usage: quillon-dudo run --env <ENVIRONMENT>" +
             k_more},
        {{"run", "-\xf0\x9f"},
         "error: unexpected argument '-\xEF\xBF\xBD' found\n\nUsage: quillon-dudo run [OPTIONS]" +
             k_more},
    });
    // The key is not UTF-8: refused, and not one of its bytes shows up.
    const CliRun key = run_cli({"run", "-k", "quil-key-secret\xff"});
    EXPECT_EQ(key.status, 2);
    // Equality with a fixed text proves more than a search for the key would: even a fragment of
    // it in the message would fail here.
    EXPECT_EQ(key.err, invalid + "Usage: quillon-dudo run [OPTIONS]" + k_more);
}

// Whatever goes wrong around an operator key given on the command line, the key itself is never
// part of the message.
TEST(ParseErrors, OperatorKeyIsNeverEchoed) {
    // The key is given in each accepted spelling (apart, after "=", and attached to `-k`) and next
    // to a different mistake: a repeated key, an unknown option, a bad number, a bad yes/no word,
    // and a command that does not take `-k` at all.
    const std::vector<std::vector<std::string>> cases{
        {"run", "-k", "quil-key-secret", "-k", "quil-key-secret"},
        {"run", "--operator-key=quil-key-secret", "--nope"},
        {"run", "-kquil-key-secret", "--gpu-index", "x"},
        {"configure", "--operator-key", "quil-key-secret", "--local-api", "maybe"},
        {"service", "-k", "quil-key-secret"},
    };
    for (const auto& args : cases) {
        const CliRun r = run_cli(args);
        EXPECT_EQ(r.status, 2) << args[1];
        // Searching for the last part of the key also catches a message that shows it shortened at
        // the front.
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    }
}

// The conversion of parsed matches into the command value refuses matches that do not fit the
// tree; its errors carry the usage line of a freshly built tree, which has no file name yet.
TEST(ParseErrors, ConversionErrorsAreRenderedAgainstAFreshTree) {
    // The root of a fresh tree is called quillon-edge, so this name stands where the runs above
    // show quillon-dudo.
    const std::string usage = "\n\nUsage: quillon-edge <COMMAND>" + k_more;
    cli::ArgMatches none;
    auto missing = cli::parse_command(none);
    ASSERT_FALSE(missing);
    // Rendering puts "error: " in front and the usage line behind; the error's own message has
    // neither, as the checks on `message` below show.
    EXPECT_EQ(cli::render_conversion_error(missing.error()).text,
              "error: a subcommand is required but one was not provided" + usage);

    // set_subcommand takes a name that the tree does not have, so parse_command has to refuse it.
    cli::ArgMatches unknown;
    unknown.set_subcommand("frobnicate", cli::ArgMatches{});
    auto bad = cli::parse_command(unknown);
    ASSERT_FALSE(bad);
    EXPECT_EQ(cli::render_conversion_error(bad.error()).text,
              "error: the subcommand 'frobnicate' wasn't recognized" + usage);
    EXPECT_EQ(cli::render_conversion_error(bad.error()).status(), 2);

    // Here a subcommand is present but has none of its own: `service` without an action gives the
    // same message as no command at all.
    cli::ArgMatches service;
    cli::ArgMatches no_action;
    service.set_subcommand("service", std::move(no_action));
    auto no_service_action = cli::parse_command(service);
    ASSERT_FALSE(no_service_action);
    EXPECT_EQ(no_service_action.error().message,
              "a subcommand is required but one was not provided");

    // A required value absent from the matches names its id.
    cli::Command tree = cli::build_cli_command();
    tree.build();
    cli::ArgMatches probe;
    // declare takes the arguments from the real `probe` command, so that command must exist in the
    // tree. Below, only `variant` and `device` are started, which leaves runtime_dir declared but
    // without a value.
    probe.declare(*tree.find_subcommand("probe"));
    probe.start("variant", cli::ValueType::text, cli::ValueSource::command_line)
        .values.emplace_back(std::string("cpu"));
    // A u32 argument holds its number as std::int64_t. The source is default_value, as for a
    // `--device` that was not typed.
    probe.start("device", cli::ValueType::u32, cli::ValueSource::default_value)
        .values.emplace_back(std::int64_t{0});
    cli::ArgMatches top;
    top.set_subcommand("probe", std::move(probe));
    auto no_runtime = cli::parse_command(top);
    ASSERT_FALSE(no_runtime);
    // The id is written with an underscore, where the parser's own message for a missing argument
    // shows `--runtime-dir <RUNTIME_DIR>`.
    EXPECT_EQ(no_runtime.error().message,
              "the following required argument was not provided: runtime_dir");
}

}  // namespace
}  // namespace quil::testing
