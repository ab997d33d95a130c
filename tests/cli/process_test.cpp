// The built program as a process: what reaches which stream, exit statuses, raw arguments,
// the program's second name, and the install step that creates it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/run_program.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::testing {
namespace {

// `env` is added to the environment; `broken_fd` as in RunOptions.
Finished run_process(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     int broken_fd = -1) {
    return run_program(program, args, RunOptions{env, {}, broken_fd, std::nullopt});
}

const std::string k_program = QUIL_CLI_PROGRAM;

TEST(Program, StreamsAndStatuses) {
    const Finished version = run_process(k_program, {"quillon-dudo", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quillon-edge 0.7.5\n");
    EXPECT_EQ(version.err, "");

    const Finished bare = run_process(k_program, {"quillon-dudo"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("\nUsage: quillon-dudo <COMMAND>\n"), std::string::npos) << bare.err;

    const Finished raw = run_process(k_program, {"quillon-dudo", "st\xff\xfe"});
    EXPECT_EQ(raw.status, 2);
    EXPECT_EQ(raw.err.rfind("error: unrecognized subcommand 'st\xEF\xBF\xBD\xEF\xBF\xBD'\n", 0), 0u)
        << raw.err;

    TempDir empty;
    const Finished absent =
        run_process(k_program, {"quillon-dudo", "status"}, {{"QUIL_DATA_DIR", empty.path()}});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err,
              "error: no status yet — is the service running? (quillon-edge service status; run "
              "as administrator for the full view)\n");
}

// A reader of standard output or standard error that has gone away (a closed pipe) leaves the
// exit status as it would have been: the lost output does not end the process by a signal.
TEST(Program, ClosedOutputPipeKeepsTheExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int broken_fd;
        int status;
    };
    const std::vector<Case> cases{
        {{"quillon-dudo", "--version"}, 1, 0},
        {{"quillon-dudo", "--help"}, 1, 0},
        {{"quillon-dudo"}, 2, 2},
        {{"quillon-dudo", "run", "--bogus"}, 2, 2},
        {{"quillon-dudo", "status"}, 2, 1},
    };
    for (const Case& c : cases) {
        const Finished r = run_process(k_program, c.args, {}, c.broken_fd);
        EXPECT_EQ(r.status, c.status) << c.args.back() << " with fd " << c.broken_fd << " closed";
    }
}

// A child-process command opens the trace its parent names before it runs (here its verdict is
// that the runtime did not load).
TEST(Program, ChildCommandOpensTheNamedTrace) {
    TempDir dir;
    const std::string trace = dir / "trace.log";
    const Finished r = run_process(
        k_program, {"quillon-edge", "probe", "--variant", "cpu", "--runtime-dir", "/rt"},
        {{"QUIL_TRACE_FILE", trace}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(read_file(trace).find("] ==== probe process starts: version 0.7.5, pid "),
              std::string::npos)
        << read_file(trace);
}

TEST(Program, SecondNameShowsInUsageLines) {
    TempDir dir;
    const std::string link = dir / "quillon-edge";
    std::filesystem::create_symlink(k_program, link);
    const Finished r = run_process(link, {link, "run", "--bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: quillon-edge run [OPTIONS]\n"), std::string::npos) << r.err;
}

// The install step puts the program in the prefix's bin/ and quillon-edge beside it as a link.
TEST(Program, InstallPutsTheSecondNameBesideTheProgram) {
    TempDir prefix;
    const Finished install = run_process(
        QUIL_CMAKE_COMMAND, {"cmake", "--install", QUIL_BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::filesystem::path bin = std::filesystem::path(prefix.path()) / "bin";
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(bin / "quillon-dudo")));
    ASSERT_TRUE(std::filesystem::is_symlink(bin / "quillon-edge"));
    EXPECT_EQ(std::filesystem::read_symlink(bin / "quillon-edge"), "quillon-dudo");

    const Finished r = run_process((bin / "quillon-edge").string(), {"quillon-edge", "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quillon-edge 0.7.5\n");
}

}  // namespace
}  // namespace quil::testing

namespace quil::testing {
namespace {

TEST(Program, AdministrativeCommandsAsAUserRunsThem) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::vector<std::pair<std::string, std::string>> env = {{"QUIL_DATA_DIR", dir.path()}};

    const Finished doctor = run_process(k_program, {"quillon-dudo", "doctor", "--json"}, env);
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    EXPECT_TRUE(doctor.out.starts_with("{\n  \"version\": \"0.7.5\",\n")) << doctor.out;
    EXPECT_NE(doctor.out.find("\"config_error\": \"no operator key configured"), std::string::npos);

    const Finished written =
        run_process(k_program, {"quillon-dudo", "configure", "--log-level", "warn"}, env);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "settings written to " + dir.path() + "/config.toml\n");

    // Someone without the right to write there: the write fails and says why.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to change user";
    const Finished refused = run_process(
        "/usr/bin/setpriv",
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", k_program, "configure",
         "--log-level", "debug"},
        env);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("error: ")) << refused.err;
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(dir / "config.toml"), std::string(
        "# Quillon Dudo configuration — written by `quillon-edge configure`.\n"
        "# The operator key is kept in the OS secret store, not in this file.\n"
        "log_level = \"warn\"\n"));
}

}  // namespace
}  // namespace quil::testing
