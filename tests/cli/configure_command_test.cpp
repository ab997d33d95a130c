// `configure` run through the command line as an administrator, an installer or the app run it:
// the settings file byte for byte, the operator key through the key store and never shown, the
// adjustments (--ignore-empty, --auto-update-text, --auto-env, 0 fractions), the checks that
// refuse before anything changes, the cloud user data, --show and the restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/configure_command.hpp"
#include "cli_test_support.hpp"
#include "fake_service_control.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/loopback_http_server.hpp"
#include "fakes/temp_dir.hpp"
#include "records/update_record.hpp"

namespace quil::testing {
namespace {

// Tests compare the whole file with this text plus the expected settings, so a changed word or
// line end here shows up in many of them. A run that leaves no setting at all must produce exactly
// these two lines.
constexpr std::string_view k_header =
    "# Quillon Dudo configuration — written by `quillon-edge configure`.\n"
    "# The operator key is kept in the OS secret store, not in this file.\n";
constexpr std::string_view k_admin_message =
    "configure writes machine-wide protected settings — run it as administrator / with sudo";
// Unlike k_admin_message this ends with its own newline, so a test can put the next output line
// straight after it.
constexpr std::string_view k_stored_line =
    "operator key stored and read back (a file of root's that only root and the service account "
    "can read)\n";

// One pretended machine: its folders, its user, its environment and its service manager. State
// stays between calls of run() on the same Node, which is how tests check what a second
// `configure` keeps or drops; a case that must start clean needs a Node of its own. dir is
// declared first because control is built from it, and members are initialised in declaration
// order.
struct Node {
    TempDir dir;
    Paths paths;
    FakeAccounts accounts;  // root unless a test says otherwise
    MapEnvironment env;
    // Both addresses start out closed, so cloud user data is found only after a test points one of
    // them at its own server.
    cli::MetadataAddresses metadata{closed_loopback_base(), closed_loopback_base()};
    FakeServiceControl control{dir};
    // Gathered over all runs of this Node: run() appends to it and does not clear it.
    std::string restart_progress;

    // Only data and data/public are made here. The secrets folder is left out, so a run that
    // stores a key has to succeed without finding one.
    Node() {
        paths.config_file = dir / "data/config.toml";
        paths.secrets_dir = dir / "data/secrets";
        paths.state_dir = dir / "data/state";
        paths.public_dir = dir / "data/public";
        ::mkdir((dir / "data").c_str(), 0755);
        ::mkdir(paths.public_dir.c_str(), 0755);
    }

    // Runs `configure` in this process with args as its options and input as its standard input.
    // The real command line parsing and the real run_configure are used; the accounts,
    // environment, metadata addresses and service control tool come from this Node.
    CliRun run(std::vector<std::string> args, std::string_view input = "") {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // The whole input is written before anything reads it, so it must fit in the pipe's buffer
        // or this call would block. Closing the write end afterwards lets the reader meet end of
        // file after the last byte instead of waiting for more.
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        // Only run_configure is filled in, since run() puts the command name `configure` in front
        // of whatever arguments it gets.
        cli::Routines r = cli::unavailable_routines();
        // The lambda captures fds and this by reference, which holds because run_cli is called and
        // finished before run() returns.
        r.run_configure = [&](cli::ConfigureArgs a, cli::Output& out) {
            cli::ConfigureEnv e{env, accounts, fds[0], dir / "managed.plist", metadata, {}};
            // The production restart sequence runs here with just the tool's path replaced, so
            // tests see the real order of stop and start calls while the units of the machine
            // itself are left alone.
            e.restart_service = [&] {
                StringOutput progress;
                cli::ServiceRestartEnv le;
                le.tools.set(platform::Tool::ServiceControl, control.path());
                le.stop_wait = std::chrono::seconds(2);
                auto done = cli::restart_through_service_control(progress, le);
                // Copied before the result is returned, so the progress of a failed restart is
                // kept as well.
                restart_progress += progress.text_;
                return done;
            };
            return cli::run_configure(std::move(a), out, paths, e);
        };
        args.insert(args.begin(), "configure");
        // The command line layer and ConfigureEnv get the same read end, so whichever of them
        // reads takes the bytes from the same stream. It is closed only after the command has
        // finished.
        CliRun result = testing::run_cli(args, r, env, fds[0]);
        ::close(fds[0]);
        return result;
    }

    [[nodiscard]] std::string config() const { return read_file(paths.config_file); }
    [[nodiscard]] std::string stored_key() const {
        return read_file(paths.secrets_dir + "/operator.key");
    }
    // Asks for existence alone, so an empty or wrong key file would count as stored too; tests
    // that care about the content compare stored_key().
    [[nodiscard]] bool key_stored() const {
        return ::access((paths.secrets_dir + "/operator.key").c_str(), F_OK) == 0;
    }
};

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits, so 0640 matches only when none of those three is set. st starts zeroed, so a path that
// does not exist gives 0 and fails the comparison.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The options come in a different order from the expected file: --memory-free-min-fraction is
// given first but written near the end, and --auto-update comes before --update-channel but is
// written after it. The order in the file therefore cannot be taken from the command line.
TEST(Configure, EveryOptionIsWrittenInTheFileOrder) {
    Node n;
    const CliRun r = n.run({"--memory-free-min-fraction", "0.2", "--local-api-port", "8181",
                            "--env", "staging", "--project-id", "proj_1", "--cust-param1", "a.b",
                            "--cust-param2", "c", "--cust-param3", "d", "--registry-url",
                            "https://registry.example", "--resource-policy", "scheduled",
                            "--schedule", "mon-fri 09:00-17:30", "--idle-minutes", "15",
                            "--pause-on-battery", "false", "--require-sealed-delivery", "true",
                            "--accelerator", "Metal", "--gpu-index", "1", "--log-level", "debug",
                            "--auto-update", "true", "--update-channel", "beta",
                            "--pinned-version", "0.7.4", "--max-cpu-threads", "4",
                            "--max-parallel-tasks", "2", "--cpu-others-max-fraction", "0.5",
                            "--cpu-total-max-fraction", "0.9", "--gpu-others-max-fraction", "0.4",
                            "--fan-max-fraction", "0.8", "--gpu-busy-max-fraction", "0.6",
                            "--local-api", "true"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The last two lines depend on the options: the update line appears because --auto-update was
    // given, the pause line because fraction options were. A run with neither prints the first
    // line only.
    EXPECT_EQ(r.out, "settings written to " + n.paths.config_file +
                         "\nautomatic updates on (checked once a day)\n"
                         "the running service applies the pause lines within 20 seconds\n");
    EXPECT_EQ(n.config(), std::string(k_header) +
                              "environment = \"staging\"\n"
                              "project_id = \"proj_1\"\n"
                              "cust_param1 = \"a.b\"\n"
                              "cust_param2 = \"c\"\n"
                              "cust_param3 = \"d\"\n"
                              "registry_url = \"https://registry.example\"\n"
                              "resource_policy = \"scheduled\"\n"
                              "schedule = \"mon-fri 09:00-17:30\"\n"
                              "idle_minutes = 15\n"
                              "pause_on_battery = false\n"
                              "require_sealed_delivery = true\n"
                              "accelerator = \"Metal\"\n"
                              "gpu_index = 1\n"
                              "log_level = \"debug\"\n"
                              "update_channel = \"beta\"\n"
                              "auto_update = true\n"
                              "pinned_version = \"0.7.4\"\n"
                              "max_cpu_threads = 4\n"
                              "max_parallel_tasks = 2\n"
                              "cpu_others_max_fraction = 0.5\n"
                              "cpu_total_max_fraction = 0.9\n"
                              "gpu_others_max_fraction = 0.4\n"
                              "fan_max_fraction = 0.8\n"
                              "memory_free_min_fraction = 0.2\n"
                              "gpu_busy_max_fraction = 0.6\n"
                              "local_api = true\n"
                              "local_api_port = 8181\n");
    EXPECT_EQ(mode_of(n.paths.config_file), 0640u);
    // The choice is kept in two places, as auto_update in the settings file and in the update
    // record in the public folder, and both must agree.
    EXPECT_EQ(records::read_update_state(n.paths.public_dir).auto_update, true);
}

TEST(Configure, NoOptionRewritesTheFileWithoutKeyOrZeroLines) {
    Node n;
    // Each line tests one rule of the rewrite: the comment is lost, log_level stays, operator_key
    // is left out, a fraction of 0 is left out and 0.7 is kept.
    write_file(n.paths.config_file,
               "# an old comment\nlog_level = \"warn\"\noperator_key = \"quil-key-oldoldold\"\n"
               "fan_max_fraction = 0\ncpu_total_max_fraction = 0.7\n");
    // Even without options the existing file is read and written again, so a plain `configure`
    // brings it into the standard form.
    const CliRun r = n.run({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "settings written to " + n.paths.config_file + "\n");
    EXPECT_EQ(n.config(), std::string(k_header) +
                              "log_level = \"warn\"\ncpu_total_max_fraction = 0.7\n");
    EXPECT_FALSE(n.key_stored()) << "a key found in the old file is dropped, not moved";
}

TEST(Configure, TheOperatorKeyFromStandardInputIsStoredAndNeverShown) {
    Node n;
    write_file(n.paths.config_file, "environment = \"develop\"\n");
    // The spaces before the key are trimmed and reading stops at the first line end, so "rest"
    // must not become part of the stored key.
    const CliRun r = n.run({"--operator-key", "-", "--auto-env"}, "  " + std::string(k_key) + "\nrest");
    ASSERT_EQ(r.status, 0) << r.err;
    // The key line comes before the settings line because the key is stored first. Comparing the
    // whole output also proves that the key is not in it; standard error needs its own search
    // below.
    EXPECT_EQ(r.out, std::string(k_stored_line) + "settings written to " + n.paths.config_file + "\n");
    EXPECT_EQ(n.stored_key(), k_key);
    EXPECT_EQ(mode_of(n.paths.secrets_dir + "/operator.key"), 0640u) << "what the line says";
    EXPECT_EQ(n.config(), k_header) << "--auto-env forgets the pinned environment";
    EXPECT_EQ(r.err.find(k_key), std::string::npos);

    // --auto-env with an environment given keeps that one.
    const CliRun again = n.run({"--auto-env", "--env", "staging"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(n.config(), std::string(k_header) + "environment = \"staging\"\n");
}

TEST(Configure, KeyFileIsReadAndDeleted) {
    Node n;
    const std::string key_file = n.dir / "key.txt";
    write_file(key_file, std::string(k_key) + "\n");
    // With both options given the file wins. If the key on the command line were used, the
    // comparison with stored_key() would fail.
    CliRun r = n.run({"--operator-key", "quil-key-ignoredignored", "--operator-key-file", key_file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(n.stored_key(), k_key);
    EXPECT_NE(::access(key_file.c_str(), F_OK), 0);

    // A readable file is deleted even when its key is refused afterwards.
    write_file(key_file, "short");
    r = n.run({"--operator-key-file", key_file});
    // "short" is refused only after the file has been read and removed, and the key stored by the
    // run before must survive the refusal.
    EXPECT_EQ(r.err, "error: operator key looks malformed (copy it from the Quillon portal)\n");
    EXPECT_NE(::access(key_file.c_str(), F_OK), 0);
    EXPECT_EQ(n.stored_key(), k_key);

    r = n.run({"--operator-key-file", n.dir / "missing.txt"});
    EXPECT_EQ(r.status, 1);
    // Only the start is compared, because what follows the colon is the reason for the failed
    // read.
    EXPECT_TRUE(r.err.starts_with("error: cannot read the key file " + n.dir.path() + "/missing.txt: "))
        << r.err;

    // The empty-value rule runs before the key file is read: an empty file is still refused.
    write_file(key_file, "\n");
    r = n.run({"--ignore-empty", "--operator-key-file", key_file});
    EXPECT_EQ(r.err, "error: operator key looks malformed (copy it from the Quillon portal)\n");
}

TEST(Configure, BadValuesAreRefusedBeforeAnythingChanges) {
    // Messages quote the value after it was normalised: "Moon" is reported as "moon", and
    // "Idle_Sometimes" as "idle-sometimes" with a hyphen. 0.6 is refused for
    // memory_free_min_fraction, whose limit is 0.5, though gpu_busy_max_fraction accepts it. The
    // literal after \x7f is split because the "c" of "control" is a hex digit and would otherwise
    // join the escape. The last case adds --clear-operator-key to show that the checks come before
    // the key is removed.
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    } cases[] = {
        {{"--operator-key", "-"}, "quil-key-with space\n",
         "operator key looks malformed (copy it from the Quillon portal)"},
        {{"--operator-key", "-"}, "\n", "operator key looks malformed (copy it from the Quillon portal)"},
        {{"--operator-key", "quil-key-\x7f" "control"}, "",
         "operator key looks malformed (copy it from the Quillon portal)"},
        {{"--project-id", "has.dot"}, "", "project id must be 1..128 letters, digits, '-' or '_'"},
        {{"--cust-param2", "a b"}, "",
         "cust_param2: may contain only letters, digits, '.', '_' and '-' (got \"a b\")"},
        {{"--env", "Moon"}, "", "environment must be develop|staging|production, got \"moon\""},
        {{"--resource-policy", "Idle_Sometimes"}, "",
         "resource policy must be always|idle-only|scheduled, got \"idle-sometimes\""},
        {{"--schedule", "mon 09:00"}, "", "time range must be HH:MM-HH:MM: \"09:00\""},
        {{"--accelerator", "tpu"}, "", "accelerator must be auto|cpu|cuda|directml|coreml, got \"tpu\""},
        {{"--memory-free-min-fraction", "0.6"}, "",
         "memory_free_min_fraction must be a share of the machine in (0, 0.5] (0 keeps Quillon's "
         "line), got 0.6"},
        {{"--cpu-total-max-fraction", "1.5", "--clear-operator-key"}, "",
         "cpu_total_max_fraction must be a share of the machine in (0, 1] (0 keeps Quillon's "
         "line), got 1.5"},
    };
    for (const auto& c : cases) {
        Node n;
        write_file(n.paths.config_file, "log_level = \"warn\"\n");
        // A successful run first puts a key in the store and the file into its written form, so
        // the later comparisons can notice a change to either one.
        ASSERT_EQ(n.run({"--operator-key", std::string(k_key)}).status, 0);
        const std::string before = n.config();
        const CliRun r = n.run(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.message;
        // Empty output matters as much as the status: a line about a stored or removed key would
        // mean that something happened before the refusal.
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err, "error: " + c.message + "\n");
        EXPECT_EQ(n.config(), before) << c.message;
        EXPECT_EQ(n.stored_key(), k_key) << c.message;
    }
}

// Several bad values at once: the one reported is the first in the fixed order of the checks
// (operator key, project, customer parameters, environment, policy, schedule, accelerator, the
// six lines), whatever order the command line gives them in.
TEST(Configure, TheFirstRefusalInTheOrderOfTheChecksIsReported) {
    // The setting's name is put in front where it is used. 2 lies above the upper end of (0, 1],
    // so both fractions in the last case are bad and only the order of the checks decides which is
    // named.
    const std::string line_message =
        " must be a share of the machine in (0, 1] (0 keeps Quillon's line), got 2";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--env", "Moon", "--operator-key", "short"},
         "operator key looks malformed (copy it from the Quillon portal)"},
        {{"--cust-param1", "a b", "--project-id", "has.dot"},
         "project id must be 1..128 letters, digits, '-' or '_'"},
        {{"--cust-param3", "a b", "--cust-param1", "x y"},
         "cust_param1: may contain only letters, digits, '.', '_' and '-' (got \"x y\")"},
        {{"--resource-policy", "sometimes", "--env", "Moon"},
         "environment must be develop|staging|production, got \"moon\""},
        {{"--schedule", "mon 09:00", "--resource-policy", "sometimes"},
         "resource policy must be always|idle-only|scheduled, got \"sometimes\""},
        {{"--accelerator", "tpu", "--schedule", "mon 09:00"},
         "time range must be HH:MM-HH:MM: \"09:00\""},
        {{"--gpu-busy-max-fraction", "2", "--accelerator", "tpu"},
         "accelerator must be auto|cpu|cuda|directml|coreml, got \"tpu\""},
        {{"--gpu-busy-max-fraction", "2", "--cpu-others-max-fraction", "2"},
         "cpu_others_max_fraction" + line_message},
    };
    // One Node serves all cases because a refused run must leave nothing behind; the check after
    // the loop confirms that no settings file came into being.
    Node n;
    for (const auto& c : cases) {
        const CliRun r = n.run(c.args);
        EXPECT_EQ(r.err, "error: " + c.message + "\n") << c.args[0];
    }
    EXPECT_FALSE(::access(n.paths.config_file.c_str(), F_OK) == 0);
}

TEST(Configure, IgnoreEmptyAndAutoUpdateText) {
    Node n;
    // The blank key, project and environment are dropped, while the blank log level is kept and
    // written as an empty string. " On " counts as true, so the text is trimmed and its case
    // ignored.
    CliRun r = n.run({"--ignore-empty", "--operator-key", " ", "--project-id", "", "--env",
                      " ", "--log-level", "", "--auto-update-text", " On "});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(n.key_stored());
    EXPECT_EQ(n.config(), std::string(k_header) + "log_level = \"\"\nauto_update = true\n");

    // Text that is not recognised, such as "maybe", turns updates off instead of being refused.
    // nullopt marks the blank text, which makes no choice at all.
    const struct {
        const char* text;
        std::optional<bool> value;
    } texts[] = {{"maybe", false}, {"0", false}, {"YES", true}, {"1", true}, {"  ", std::nullopt}};
    for (const auto& t : texts) {
        Node m;
        // --auto-update is true in every case, so a false result can come only from the text.
        // --ignore-empty is not given here: a blank text has no effect even without it.
        r = m.run({"--auto-update", "true", "--auto-update-text", t.text});
        ASSERT_EQ(r.status, 0) << r.err;
        // The text wins over --auto-update; an empty text leaves the option alone.
        const bool expected = t.value.value_or(true);
        EXPECT_EQ(records::read_update_state(m.paths.public_dir).auto_update, expected) << t.text;
        EXPECT_NE(r.out.find(expected ? "automatic updates on (checked once a day)\n"
                                      : "automatic updates off\n"),
                  std::string::npos)
            << t.text;
    }
}

// The ten properties the installers pass, "" when they were not given, are dropped; other
// blank texts are values like any other.
TEST(Configure, IgnoreEmptyDropsTheInstallersBlankProperties) {
    Node n;
    // A tab counts as blank just like a space or an empty string. The last three options are
    // outside the dropped set, and update_channel is written with its space, so those values are
    // not trimmed either.
    const CliRun r = n.run({"--ignore-empty", "--operator-key", " ", "--project-id", "",
                            "--cust-param1", " ", "--cust-param2", "", "--cust-param3", "\t",
                            "--env", "", "--resource-policy", " ", "--schedule", "",
                            "--accelerator", "", "--registry-url", " ", "--log-level", "",
                            "--update-channel", " ", "--pinned-version", ""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(n.key_stored());
    EXPECT_EQ(n.config(), std::string(k_header) +
                              "log_level = \"\"\nupdate_channel = \" \"\npinned_version = \"\"\n");
}

TEST(Configure, ZeroFractionRemovesTheLine) {
    Node n;
    write_file(n.paths.config_file, "cpu_total_max_fraction = 0.7\n");
    // 0 is a request to remove the line, not a value to store: the old 0.7 goes and only the
    // header is left. The pause line is still printed, since the running service has a changed
    // limit to pick up.
    const CliRun r = n.run({"--cpu-total-max-fraction", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(n.config(), k_header);
    EXPECT_EQ(r.out, "settings written to " + n.paths.config_file +
                         "\nthe running service applies the pause lines within 20 seconds\n");
}

TEST(Configure, EveryZeroFractionLeavesTheFile) {
    Node n;
    write_file(n.paths.config_file,
               "cpu_others_max_fraction = 0.5\ncpu_total_max_fraction = 0.5\n"
               "gpu_others_max_fraction = 0.5\nfan_max_fraction = 0.5\n"
               "memory_free_min_fraction = 0.25\ngpu_busy_max_fraction = 0.5\nlog_level = \"warn\"\n");
    // All six fractions are cleared in one run, so a field missed by the removal would stay in the
    // file. log_level shows that other settings are not touched, and the pause line is printed
    // once, not six times.
    const CliRun r = n.run({"--cpu-others-max-fraction", "0", "--cpu-total-max-fraction", "0",
                            "--gpu-others-max-fraction", "0", "--fan-max-fraction", "0",
                            "--memory-free-min-fraction", "0", "--gpu-busy-max-fraction", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(n.config(), std::string(k_header) + "log_level = \"warn\"\n");
    EXPECT_EQ(r.out, "settings written to " + n.paths.config_file +
                         "\nthe running service applies the pause lines within 20 seconds\n");
}

TEST(Configure, AdministratorCheck) {
    Node n;
    n.accounts.euid = 1000;
    ASSERT_EQ(n.run({"--operator-key", std::string(k_key)}).status, 1);
    // The key step comes before the refusal to write the settings, so standard output already
    // reports the removal when the run ends with the administrator message.
    CliRun r = n.run({"--clear-operator-key"});
    EXPECT_EQ(r.out, "operator key removed\n");
    EXPECT_EQ(r.err, "error: " + std::string(k_admin_message) + "\n");
    EXPECT_FALSE(::access(n.paths.config_file.c_str(), F_OK) == 0);

    // Either variable alone lifts the administrator requirement, and being set is enough: the
    // value here is empty.
    for (const char* variable : {"QUIL_DATA_DIR", "QUIL_CONFIG_FILE"}) {
        Node m;
        m.accounts.euid = 1000;
        m.env.set(variable, "");
        r = m.run({"--log-level", "info"});
        EXPECT_EQ(r.status, 0) << variable << ": " << r.err;
    }
}

TEST(Configure, ShowRedactsAndIgnoresTheOtherOptions) {
    Node n;
    ASSERT_EQ(n.run({"--operator-key", std::string(k_key), "--log-level", "warn"}).status, 0);
    const std::string before = n.config();
    // --log-level debug has no effect beside --show: the output still says "warn" and the file
    // stays as it was.
    CliRun r = n.run({"--show", "--log-level", "debug"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "operator_key = \"[stored in the OS secret store]\"\nlog_level = \"warn\"\n\n"
                     "# config file: " + n.paths.config_file + "\n");
    EXPECT_EQ(n.config(), before);

    // The key is now both in the store and in the environment. "[set]" replaces the text about the
    // secret store, so the environment is the source that counts.
    n.env.set("QUIL_OPERATOR_KEY", std::string(k_key));
    r = n.run({"--show"});
    EXPECT_EQ(r.out, "operator_key = \"[set]\"\nlog_level = \"warn\"\n\n"
                     "# config file: " + n.paths.config_file + "\n");
    EXPECT_EQ(r.out.find(k_key), std::string::npos);
}

TEST(Configure, TheSettingsFileCannotBeWritten) {
    {
        Node n;
        // A settings folder that cannot be made (nothing can be made in /proc).
        n.paths.config_file = "/proc/quil-no-such-folder/config.toml";
        // The key goes to the secrets folder, which is still usable, before the settings folder
        // fails; the two writes are not undone together.
        const CliRun r = n.run({"--log-level", "info", "--operator-key", std::string(k_key)});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("error: cannot create /proc/quil-no-such-folder: ")) << r.err;
        // The key stored before the failure stays stored.
        EXPECT_EQ(n.stored_key(), k_key);
    }
    {
        Node n;
        n.paths.config_file = n.dir / "data/config.toml";
        ::mkdir(n.paths.config_file.c_str(), 0755);  // a folder where the file should be
        // The existing file is read before the new one is written, so the failure is reported as a
        // read error.
        const CliRun r = n.run({"--log-level", "info"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("error: cannot read config file " + n.paths.config_file))
            << r.err;
    }
}

TEST(Configure, AdministratorNeverFollowsALinkedSettingsFolder) {
    Node n;
    // A user-writable folder holding a link where the settings folder should be.
    const std::string shared = n.dir / "shared";
    ::mkdir(shared.c_str(), 0777);
    ::chmod(shared.c_str(), 0777);
    ::mkdir((n.dir / "target").c_str(), 0755);
    // mkdir's mode is reduced by the umask, so the chmod above is what makes the folder writable
    // for everyone. The link leads to an existing, writable folder: a command that followed it
    // would succeed and leave config.toml in target, which the last check looks for.
    ASSERT_EQ(::symlink((n.dir / "target").c_str(), (shared + "/settings").c_str()), 0);
    n.paths.config_file = shared + "/settings/config.toml";
    const CliRun r = n.run({"--log-level", "info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(::access((n.dir / "target/config.toml").c_str(), F_OK), 0);
}

TEST(Configure, RestartThroughTheServiceManager) {
    Node n;
    CliRun r = n.run({"--restart", "--cpu-others-max-fraction", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With --restart the line about applying the pause lines is replaced by "service restarted",
    // though a fraction was given, because the restarted service reads the file anew.
    EXPECT_EQ(r.out, "settings written to " + n.paths.config_file + "\nservice restarted\n");
    EXPECT_EQ(n.control.state(), "running\n");
    const std::string calls = n.control.calls();
    // These two searches show that the TERM signal and the stop were both sent, not which came
    // first. The ending fixes the rest: the service is started before the watchdog timer, and
    // nothing follows.
    EXPECT_NE(calls.find("kill TERM ai.quillon.dudo.service\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("stop ai.quillon.dudo.service\n"), std::string::npos) << calls;
    EXPECT_TRUE(calls.ends_with("start ai.quillon.dudo.service\n"
                                "start ai.quillon.dudo.watchdog.timer\n"))
        << calls;
    EXPECT_NE(n.restart_progress.find("] service restart: starting the units\n"), std::string::npos);
    EXPECT_EQ(n.restart_progress.front(), '[');

    // From here on the start fails. The settings are already written, so the first output line
    // still appears and the error says that they were saved.
    n.control.fail_start();
    r = n.run({"--restart"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "settings written to " + n.paths.config_file + "\n");
    EXPECT_TRUE(r.err.starts_with("error: settings saved, but the service could not be restarted: "
                                  "service-control start ai.quillon.dudo.service failed: "))
        << r.err;
    // The service manager's own words are passed on in the error, so the administrator sees the
    // cause and not only the failed call.
    EXPECT_NE(r.err.find("Job for ai.quillon.dudo.service failed."), std::string::npos) << r.err;
}

TEST(Configure, CloudUserDataIsCheckedAndTheOptionsWin) {
    Node n;
    // The same settings are returned for any request. Log level "trace" conflicts with the option
    // below, the environment does not, and the key must end up in the key store and not in the
    // file.
    LoopbackHttpServer google([](const SeenRequest&) {
        return CannedAnswer{200,
                            "environment = \"staging\"\nlog_level = \"trace\"\n"
                            "operator_key = \"quil-key-fromthecloud1\"\n"};
    });
    n.metadata.google = google.base();
    CliRun r = n.run({"--from-cloud-metadata", "--log-level", "debug"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(n.config(), std::string(k_header) +
                              "environment = \"staging\"\nlog_level = \"debug\"\n");
    EXPECT_EQ(n.stored_key(), "quil-key-fromthecloud1");
    // The search uses the middle of the key, so a shortened or partly masked form in the output
    // would be found too.
    EXPECT_EQ(r.out.find("fromthecloud"), std::string::npos);

    // Cloud values are checked like options.
    LoopbackHttpServer bad([](const SeenRequest&) {
        return CannedAnswer{200, "accelerator = \"tpu\"\n"};
    });
    n.metadata.google = bad.base();
    r = n.run({"--from-cloud-metadata"});
    EXPECT_EQ(r.err, "error: accelerator must be auto|cpu|cuda|directml|coreml, got \"tpu\"\n");

    // User data often holds a startup script. Asking for settings from such a document must end in
    // an error, not in a run that quietly finds nothing.
    LoopbackHttpServer not_toml([](const SeenRequest&) {
        return CannedAnswer{200, "#!/bin/sh\nrm -rf /\n"};
    });
    n.metadata.google = not_toml.base();
    r = n.run({"--from-cloud-metadata"});
    EXPECT_TRUE(r.err.starts_with(
        "error: instance metadata is not a valid Quillon Dudo settings document: "))
        << r.err;

    // With this address closed again, and the other one closed throughout the test, neither
    // service answers and the command reports that as a failure.
    n.metadata.google = closed_loopback_base();
    r = n.run({"--from-cloud-metadata"});
    EXPECT_EQ(r.err,
              "error: no Quillon Dudo settings found in the cloud instance metadata: no metadata "
              "service answered\n");
}

}  // namespace
}  // namespace quil::testing
