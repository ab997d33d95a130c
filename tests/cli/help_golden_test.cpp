// Help screens, the version line and the help shown for a missing command, against the texts in
// golden/ (one file per command, as `quillon-dudo COMMAND --help` prints it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::testing {
namespace {

struct HelpCase {
    std::string golden;
    std::vector<std::string> path;
};

const std::vector<HelpCase>& help_cases() {
    static const std::vector<HelpCase> k_cases{
        {"top", {}},
        {"run", {"run"}},
        {"service", {"service"}},
        {"service-run", {"service", "run"}},
        {"service-start", {"service", "start"}},
        {"service-stop", {"service", "stop"}},
        {"service-restart", {"service", "restart"}},
        {"service-status", {"service", "status"}},
        {"configure", {"configure"}},
        {"status", {"status"}},
        {"doctor", {"doctor"}},
        {"reset", {"reset"}},
        {"keys", {"keys"}},
        {"keys-show", {"keys", "show"}},
        {"keys-rotate", {"keys", "rotate"}},
        {"update", {"update"}},
        {"update-check", {"update", "check"}},
        {"update-apply", {"update", "apply"}},
        {"update-install-file", {"update", "install-file"}},
        {"update-finish", {"update", "finish"}},
        {"dev-infer", {"dev-infer"}},
        {"probe-model", {"probe-model"}},
        {"uninstall-cleanup", {"uninstall-cleanup"}},
        {"repair-folders", {"repair-folders"}},
        {"watchdog", {"watchdog"}},
        {"probe", {"probe"}},
        {"probe-llama", {"probe-llama"}},
    };
    return k_cases;
}

std::string golden(const std::string& name) {
    return read_file(std::string(QUIL_CLI_GOLDEN_DIR) + "/" + name + ".txt");
}

std::vector<std::string> with(std::vector<std::string> path,
                              std::initializer_list<std::string> more) {
    path.insert(path.end(), more);
    return path;
}

TEST(HelpText, EveryCommandPrintsItsGoldenHelp) {
    for (const HelpCase& c : help_cases()) {
        const std::string expected = golden(c.golden);
        ASSERT_FALSE(expected.empty()) << c.golden;
        for (const char* flag : {"--help", "-h"}) {
            const CliRun r = run_cli(with(c.path, {flag}));
            EXPECT_EQ(r.status, 0) << c.golden << " " << flag;
            EXPECT_EQ(r.err, "") << c.golden << " " << flag;
            EXPECT_EQ(r.out, expected) << c.golden << " " << flag;
        }
    }
}

// `help` followed by a command path prints that command's help; it works from every level that
// has subcommands, hidden commands included.
TEST(HelpText, HelpSubcommandPrintsTheNamedCommandsHelp) {
    for (const HelpCase& c : help_cases()) {
        std::vector<std::string> args{"help"};
        args.insert(args.end(), c.path.begin(), c.path.end());
        const CliRun r = run_cli(args);
        EXPECT_EQ(r.status, 0) << c.golden;
        EXPECT_EQ(r.out, golden(c.golden)) << c.golden;
    }
    const CliRun nested = run_cli({"service", "help", "start"});
    EXPECT_EQ(nested.status, 0);
    EXPECT_EQ(nested.out, golden("service-start"));

    // `help` about itself, however it is asked.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"help", "help"}, {"help", "--help"}, {"help", "-h"},
          {"help", "service", "--help"}}) {
        const CliRun r = run_cli(args);
        EXPECT_EQ(r.status, 0) << args[1];
        EXPECT_EQ(r.err, "") << args[1];
        EXPECT_EQ(r.out, golden("help")) << args[1];
    }
}

// A command that needs a subcommand, given none, shows its help on standard error as a usage
// error.
TEST(HelpText, MissingCommandShowsHelpOnStandardErrorWithStatus2) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, "top"},        {{"--"}, "top"},        {{"service"}, "service"},
        {{"keys"}, "keys"}, {{"update"}, "update"},
    };
    for (const auto& [args, name] : cases) {
        const CliRun r = run_cli(args);
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, golden(name)) << name;
    }
}

TEST(HelpText, VersionIsOneLineOnStandardOutput) {
    for (const char* flag : {"--version", "-V"}) {
        const CliRun r = run_cli({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "quillon-edge 0.7.5\n");
        EXPECT_EQ(r.err, "");
    }
}

// Usage lines name the program by the file name it was started under; the version line always
// says quillon-edge.
TEST(HelpText, UsageNamesTheProgramByItsFileName) {
    struct Case {
        std::string argv0;
        std::vector<std::string> args;
        std::string usage;
    };
    const std::vector<Case> cases{
        {"/usr/local/bin/quillon-edge", {"--help"}, "Usage: quillon-edge <COMMAND>\n"},
        {"./quillon-dudo", {"run", "--help"}, "Usage: quillon-dudo run [OPTIONS]\n"},
        {"quillon-edge/", {"status", "--help"}, "Usage: quillon-edge status [OPTIONS]\n"},
        // No usable file name: the top level falls back to its own name, a subcommand to its.
        {"..", {"--help"}, "Usage: quillon-edge <COMMAND>\n"},
        {"/opt/\xff", {"status", "--help"}, "Usage: status [OPTIONS]\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{c.argv0};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        StringOutput out;
        StringOutput err;
        const MapEnvironment env;
        EXPECT_EQ(cli::run_cli(argv, cli::unavailable_routines(), cli::EntryIo{out, err, -1, env}),
                  0);
        EXPECT_NE(out.text_.find(c.usage), std::string::npos) << c.argv0 << "\n" << out.text_;
    }
    StringOutput out;
    StringOutput err;
    const MapEnvironment env;
    EXPECT_EQ(cli::run_cli({"/usr/bin/quillon-dudo", "--version"}, cli::unavailable_routines(),
                           cli::EntryIo{out, err, -1, env}),
              0);
    EXPECT_EQ(out.text_, "quillon-edge 0.7.5\n");
}

}  // namespace
}  // namespace quil::testing
