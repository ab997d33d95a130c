/*
 * Checks how settings are gathered from config.toml, the environment, a command and a managed
 * plist, and how the four layers merge into one. load_in puts the wanted sources on disk and loads
 * them, and merge_settings_sources yields the values that the checks look at. From weakest to
 * strongest the order is file, environment, command, managed. Further tests feed the loader or
 * read_config_file with broken, planted, secret or very long input, and many compare the error
 * text word for word.
 */
#include "config/settings_sources.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/fake_accounts.hpp"
#include "fakes/map_environment.hpp"
#include "fakes/planted_fifo.hpp"
#include "fakes/temp_dir.hpp"
#include "plist_fixture.hpp"
#include "result_helpers.hpp"

namespace quil {
namespace {

using testing::MapEnvironment;
using testing::must;
using testing::PlistEntries;
using testing::PlistInt;
using testing::TempDir;

// Writes config.toml and the managed plist into `dir` when given, then loads the sources.
Result<SettingsSources> load_in(const TempDir& dir, const std::optional<std::string>& config_text,
                                const MapEnvironment& env, Settings command = {},
                                const std::optional<PlistEntries>& managed = std::nullopt) {
    // Without a text nothing is written and nothing is removed, so a config.toml that a test put
    // there beforehand is still read. ConfigFileFailures relies on this.
    if (config_text) testing::write_file(dir / "config.toml", *config_text);
    if (managed) {
        testing::write_file(dir / "managed.plist", testing::BinaryPlistWriter::write(*managed));
    }
    // Both paths are handed over whether or not the files exist. A missing one counts as an empty
    // layer, not as a failure.
    return load_settings_sources(dir / "config.toml", std::move(command), env,
                                 dir / "managed.plist");
}

class Sources : public ::testing::Test {
  protected:
    Result<SettingsSources> load(const std::optional<std::string>& config_text,
                                 const MapEnvironment& env, Settings command = {},
                                 const std::optional<PlistEntries>& managed = std::nullopt) {
        return load_in(m_dir, config_text, env, std::move(command), managed);
    }

    TempDir m_dir;
};

// Real sources, one key type per row: a file value, an environment value, a command value and a
// managed value; each row switches some of them off and names the one that must win.
TEST_F(Sources, PrecedenceOfRealSourcesForEveryKeyType) {
    struct Row {
        const char* name;
        std::optional<std::string> file;
        MapEnvironment env;
        std::function<void(Settings&)> command;
        std::optional<PlistEntries> managed;
        std::function<void(const Settings&)> check;
    };
    const auto none = [](Settings&) {};
    // The rows use both variable prefixes, QUIL_ and QL_: QL_LOCAL_API_PORT=9000 replaces the
    // file's 8081. A value that cannot be read counts as not set, so idle_minutes stays 5 when the
    // variable says soon. False and the empty list are real values and do win: a lone comma gives
    // a list without entries, which hides the file's two models. Lists are replaced, not joined.
    const std::vector<Row> rows = {
        {"text: file only",
         "log_level = \"warn\"",
         {},
         none,
         {},
         [](const Settings& s) { EXPECT_EQ(s.log_level, "warn"); }},
        {"text: environment over file",
         "log_level = \"warn\"",
         {{"QUIL_LOG_LEVEL", "debug"}},
         none,
         {},
         [](const Settings& s) { EXPECT_EQ(s.log_level, "debug"); }},
        {"text: command over environment",
         "log_level = \"warn\"",
         {{"QL_LOG_LEVEL", "debug"}},
         [](Settings& c) { c.log_level = "trace"; },
         {},
         [](const Settings& s) { EXPECT_EQ(s.log_level, "trace"); }},
        {"text: managed over all",
         "log_level = \"warn\"",
         {{"QUIL_LOG_LEVEL", "debug"}},
         [](Settings& c) { c.log_level = "trace"; },
         PlistEntries{{"LogLevel", std::string("error")}},
         [](const Settings& s) { EXPECT_EQ(s.log_level, "error"); }},
        {"secret: managed over environment",
         std::nullopt,
         {{"QUIL_OPERATOR_KEY", "quil-key-env"}},
         none,
         PlistEntries{{"OperatorKey", std::string("quil-key-managed")}},
         [](const Settings& s) { EXPECT_EQ(s.operator_key, SecretText("quil-key-managed")); }},
        {"secret: environment over file",
         "operator_key = \"quil-key-file\"",
         {{"QL_OPERATOR_KEY", "quil-key-env"}},
         none,
         {},
         [](const Settings& s) { EXPECT_EQ(s.operator_key, SecretText("quil-key-env")); }},
        {"u64: command over file and environment",
         "idle_minutes = 5",
         {{"QUIL_IDLE_MINUTES", "6"}},
         [](Settings& c) { c.idle_minutes = 7; },
         {},
         [](const Settings& s) { EXPECT_EQ(s.idle_minutes, 7u); }},
        {"u64: a malformed environment value does not hide the file",
         "idle_minutes = 5",
         {{"QUIL_IDLE_MINUTES", "soon"}},
         none,
         {},
         [](const Settings& s) { EXPECT_EQ(s.idle_minutes, 5u); }},
        {"u32: managed over command",
         "gpu_index = 1",
         {{"QUIL_GPU_INDEX", "2"}},
         [](Settings& c) { c.gpu_index = 3; },
         PlistEntries{{"GpuIndex", PlistInt{4, 1}}},
         [](const Settings& s) { EXPECT_EQ(s.gpu_index, 4u); }},
        {"u16: environment over file",
         "local_api_port = 8081",
         {{"QL_LOCAL_API_PORT", "9000"}},
         none,
         {},
         [](const Settings& s) { EXPECT_EQ(s.local_api_port, 9000); }},
        {"bool: managed false over environment true",
         "pause_on_battery = true",
         {{"QUIL_PAUSE_ON_BATTERY", "yes"}},
         none,
         PlistEntries{{"PauseOnBattery", false}},
         [](const Settings& s) { EXPECT_EQ(s.pause_on_battery, false); }},
        {"f64: environment over file",
         "fan_max_fraction = 0.5",
         {{"QUIL_FAN_MAX_FRACTION", "0.75"}},
         none,
         {},
         [](const Settings& s) { EXPECT_EQ(s.fan_max_fraction, 0.75); }},
        {"list: an empty environment list replaces the file's",
         "pinned_models = [\"a\", \"b\"]",
         {{"QUIL_MODELS", ","}},
         none,
         {},
         [](const Settings& s) { EXPECT_EQ(s.pinned_models, std::vector<std::string>{}); }},
        {"list: command list replaces whole",
         "pinned_models = [\"a\", \"b\"]",
         {{"QL_MODELS", "c"}},
         [](Settings& c) { c.pinned_models = {{"d"}}; },
         {},
         [](const Settings& s) { EXPECT_EQ(s.pinned_models, std::vector<std::string>{"d"}); }},
        {"no config.toml",
         std::nullopt,
         {},
         none,
         {},
         [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own directory instead of m_dir. Otherwise a row without a file or
        // plist would load the one an earlier row wrote, and the wrong layer could win.
        TempDir fresh;
        Settings command;
        r.command(command);
        const SettingsSources sources = must(load_in(fresh, r.file, r.env, command, r.managed));
        r.check(merge_settings_sources(sources));
    }
}

TEST_F(Sources, ManagedFailuresAreDropped) {
    // 4294967296 is 2^32, one more than the u32 of gpu_index can hold. That one bad entry empties
    // the whole managed layer, so the well-formed Environment beside it is dropped too and the
    // merge yields dev.
    const auto sources = must(load(std::nullopt, {{"QUIL_ENV", "dev"}}, {},
                                   PlistEntries{{"Environment", std::string("staging")},
                                                {"GpuIndex", PlistInt{4294967296, 8}}}));
    EXPECT_EQ(sources.managed, Settings{});
    EXPECT_EQ(merge_settings_sources(sources).environment, "dev");

    // This starts like a binary plist but has no usable body. The managed layer is left empty and
    // the load as a whole still succeeds.
    testing::write_file(m_dir / "managed.plist", "bplist00 truncated");
    const auto again = must(load_settings_sources(m_dir / "config.toml", {}, MapEnvironment{},
                                                  m_dir / "managed.plist"));
    EXPECT_EQ(again.managed, Settings{});
}

TEST_F(Sources, ConfigFileFailures) {
    const std::string path = m_dir / "config.toml";
    testing::write_file(path, "colour = \"blue\"\n");
    // One unknown key in the file fails the whole load, unlike a bad variable or plist. The outer
    // message names the file, and the parser's report follows it in the chain.
    EXPECT_EQ(testing::message_of(load(std::nullopt, {})), "invalid config file " + path);
    const std::string chain = testing::chain_of(load(std::nullopt, {}));
    EXPECT_NE(chain.find(": TOML parse error at line 1, column 1\n"), std::string::npos) << chain;

    std::filesystem::remove(path);
    // On Linux, reading a directory gives EISDIR, which is error 21. A path that exists but cannot
    // be read is thus a failure, while the loader takes a missing file as an empty layer.
    std::filesystem::create_directory(path);
    EXPECT_EQ(testing::chain_of(read_config_file(path)),
              "cannot read config file " + path + ": Is a directory (os error 21)");
    std::filesystem::remove(path);

    // The byte 0xff never occurs in UTF-8. It is reported as a failure to read, not as an invalid
    // config file.
    testing::write_file(path, "log_level = \"\xff\"");
    EXPECT_EQ(testing::chain_of(read_config_file(path)),
              "cannot read config file " + path + ": stream did not contain valid UTF-8");
}

TEST_F(Sources, AnUnreadableSecretFileFailsTheLoad) {
    // A malformed number in a variable is ignored, but a secret file that cannot be read stops the
    // load, even though config.toml is fine.
    const auto r = load("log_level = \"info\"", {{"QUIL_LOCAL_API_TOKEN_FILE", m_dir / "nope"}});
    EXPECT_EQ(testing::message_of(r), "QUIL_LOCAL_API_TOKEN_FILE points at " + m_dir / "nope" +
                                          " but it could not be read");
}

// config.toml may sit in a folder that others can write: root reads only a plain file with one
// name there, as it opens logs, and nobody waits on a pipe planted in its place.
TEST_F(Sources, ConfigFileThatIsNotAPlainFile) {
    const std::string path = m_dir / "config.toml";
    testing::write_file(m_dir / "elsewhere", "log_level = \"warn\"\n");
    testing::FakeAccounts root;
    testing::FakeAccounts user;
    user.euid = 1000;

    std::filesystem::create_symlink(m_dir / "elsewhere", path);
    // For root the link itself is refused with ELOOP, error 40 on Linux. An ordinary user may keep
    // config.toml as a link, so the same path then gives warn.
    EXPECT_EQ(
        testing::chain_of(read_config_file(path, root)),
        "cannot read config file " + path + ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(must(read_config_file(path, user)).log_level, "warn");
    std::filesystem::remove(path);

    // A hard link is a regular file, so a check of the file type alone would let it pass. The file
    // now has two names, config.toml and elsewhere, and root's read refuses it for that.
    std::filesystem::create_hard_link(m_dir / "elsewhere", path);
    EXPECT_EQ(testing::chain_of(read_config_file(path, root)),
              "cannot read config file " + path + ": not a plain file with one name");
    EXPECT_EQ(must(read_config_file(path, user)).log_level, "warn");
    std::filesystem::remove(path);

    // Opening a pipe for reading normally blocks until a writer comes. fifo.run tells through
    // stuck whether that happened, and both identities must get an error without waiting.
    testing::PlantedFifo fifo(path);
    for (const testing::FakeAccounts* who : {&root, &user}) {
        bool stuck = false;
        const auto r = fifo.run([&] { return read_config_file(path, *who); }, stuck);
        EXPECT_FALSE(stuck) << "the read waited for a writer";
        EXPECT_NE(testing::chain_of(r).find("cannot read config file " + path + ": not a"),
                  std::string::npos)
            << testing::chain_of(r);
    }
}

// QUIL_CONFIG_FILE pointed at the process environment: the report quotes its one line, and the
// secrets in it must not come along.
TEST_F(Sources, AReportOnAnotherFileKeepsItsSecrets) {
    ::setenv("QUIL_TEST_OTHER_TOKEN", "s3cr3t-of-the-environment", 1);
    const std::string chain = testing::chain_of(read_config_file("/proc/self/environ"));
    ::unsetenv("QUIL_TEST_OTHER_TOKEN");
    EXPECT_EQ(chain.rfind("invalid config file /proc/self/environ: TOML parse error", 0), 0u)
        << chain;
    EXPECT_EQ(chain.find("s3cr3t"), std::string::npos) << chain;
}

TEST_F(Sources, AStopEndsALongReadOfTheConfigFile) {
    const std::string path = m_dir / "config.toml";
    std::string text;
    // 20000 lines of 17 bytes make 340000 bytes, enough for the stop check to be asked while the
    // file is read. A very short text can be finished in spite of a stop.
    for (int i = 0; i < 20000; ++i)
        text += "# a comment line\n";
    testing::write_file(path, text);
    // A stop comes under "cannot read", since the text is not at fault. The second call never
    // stops and reads the same file to its end, so its length alone is no reason to refuse it.
    EXPECT_EQ(
        testing::chain_of(read_config_file(path, platform::system_accounts(), [] { return true; })),
        "cannot read config file " + path + ": reading stopped\n");
    EXPECT_TRUE(read_config_file(path, platform::system_accounts(), [] { return false; }));
}

}  // namespace
}  // namespace quil
