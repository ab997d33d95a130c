// The `update` command run as a user would run the program: printed lines, exit statuses and
// the update.json each subcommand leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/run_program.hpp"
#include "fakes/temp_dir.hpp"
#include "records/update_record.hpp"

namespace quil::testing {
namespace {

const std::string k_program = QUIL_CLI_PROGRAM;

class UpdateCommand : public ::testing::Test {
  protected:
    UpdateCommand() {
        std::filesystem::create_directories(dir / "data/public");
        ::chmod(dir.path().c_str(), 0755);
    }

    // Runs the program with the scratch data folder; as `uid` when given (needs root).
    Finished run(std::vector<std::string> args, std::optional<uid_t> uid = {}) {
        args.insert(args.begin(), "quillon-dudo");
        RunOptions options;
        options.set_env = {{"QUIL_DATA_DIR", dir / "data"}, {"QUIL_CONFIG_FILE", dir / "config.toml"}};
        options.unset_env = {"QUIL_OPERATOR_KEY"};
        options.uid = uid;
        return run_program(k_program, args, options);
    }
    records::UpdateInfo record() const { return records::read_update_state(dir / "data/public"); }

    TempDir dir;
};

constexpr const char* k_no_key =
    "error: this build has no update signing key \xe2\x80\x94 updates are managed by your package "
    "manager / IT\n";

TEST_F(UpdateCommand, CheckAndApplyWithoutAnOperatorKeyOrSigningKey) {
    // No operator key anywhere: the settings still pass, and this build's missing signing key
    // is what stops the check.
    Finished f = run({"update", "check"});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, k_no_key);
    EXPECT_FALSE(std::filesystem::exists(dir / "data/public/update.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "data/secrets/operator.key"));

    // The updater's job ends well, whether automatic updates are off, on or forced: the build
    // takes its updates from the package manager, and update.json says so.
    const std::string key_text(k_no_key);
    const std::string no_key_line = key_text.substr(7);
    for (const char* config : {"", "auto_update = true\n"}) {
        write_file(dir / "config.toml", config);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"update", "apply"}, {"update", "apply", "--force"}}) {
            f = run(args);
            EXPECT_EQ(f.status, 0) << config << args.back() << f.err;
            EXPECT_EQ(f.out, no_key_line) << config << args.back();
            EXPECT_EQ(f.err, "");
            const auto r = record();
            EXPECT_EQ(r.outcome, "disabled");
            EXPECT_EQ(r.auto_update, false);
            EXPECT_EQ(r.detail, "T" + key_text.substr(8, key_text.size() - 9));
        }
    }

    // A refused setting ends the command before anything else.
    write_file(dir / "config.toml", "auto_update = 3\n");
    f = run({"update", "apply", "--force"});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err.rfind("error: invalid config file ", 0), 0u) << f.err;
}

TEST_F(UpdateCommand, InstallFileChecksRightsAndThePath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
    std::filesystem::create_directories(dir / "folder.pkg");
    ::symlink((dir / "folder.pkg").c_str(), (dir / "link.pkg").c_str());

    Finished f = run({"update", "install-file", dir / "missing.pkg", "--version", "0.7.6"}, 65534);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "error: installing a package needs administrator rights\n");

    for (const char* name : {"missing.pkg", "folder.pkg", "link.pkg"}) {
        f = run({"update", "install-file", dir / name, "--version", "0.7.6"});
        EXPECT_EQ(f.status, 1) << name;
        EXPECT_EQ(f.out, "") << name;
        EXPECT_EQ(f.err, "error: no such package file: " + (dir / name) + "\n") << name;
    }
    EXPECT_EQ(record().outcome, "");  // nothing was attempted
}

TEST_F(UpdateCommand, FinishRecordsHowTheInstallerEnded) {
    records::UpdateInfo installing;
    installing.outcome = "installing";
    installing.latest = "0.7.6";
    installing.installing_since = "2026-01-01T00:00:00Z";
    records::store_update_record(dir / "data/public", records::write_update_record(installing));
    Finished f = run({"update", "finish", "--installer-exit", "3010"});
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "Installed 0.7.6; restart Windows to finish it\n");
    auto r = record();
    EXPECT_EQ(r.outcome, "installed");
    EXPECT_EQ(r.latest, std::nullopt);
    EXPECT_EQ(r.installing_since, std::nullopt);
    EXPECT_TRUE(r.installed_at.has_value());

    f = run({"update", "finish", "--installer-exit", "1603"});
    EXPECT_EQ(f.status, 0);
    const std::string detail =
        "the update could not be installed: the Windows installer ended with code 1603 (its log "
        "is " + (dir / "data/updates/install.log") + ")";
    EXPECT_EQ(f.out, detail + "\n");
    r = record();
    EXPECT_EQ(r.outcome, "failed");
    EXPECT_EQ(r.detail, detail);

    // With no public folder to write into, the line is printed all the same.
    std::filesystem::remove_all(dir / "data/public");
    f = run({"update", "finish", "--installer-exit", "0"});
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "Installed the update\n");
}

}  // namespace
}  // namespace quil::testing
