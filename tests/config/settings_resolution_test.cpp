/*
 * Checks the step that turns merged layers into a ResolvedSettings: finding the operator key,
 * validating values in a fixed order, applying defaults and choosing the deploy environment. Tests
 * build a SettingsSources, usually with keyed, and send it through the fixture's resolve, which
 * supplies temporary paths and a replaceable key store. The environment depends on three inputs in
 * turn: configured values, the record in environment.json if it was written for the same operator
 * key, and otherwise an assumed production. Separate tests read the key file, the remembered
 * record and the runtime variant words without the fixture. Error texts are compared in full, so
 * changing a message means changing its row here.
 */
#include "config/settings_resolution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "config/remembered_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "records/accelerator.hpp"
#include "records/json/record.hpp"
#include "result_helpers.hpp"

namespace quil {
namespace {

using namespace std::chrono_literals;
using testing::must;
using testing::TempDir;

// The environment layer, the fake store and the fingerprint in EnvironmentSources use this same
// value. The remembered record applies only while they agree.
const std::string k_key = "quil-key-0123456789abcdef";

// Gives each test its own directories, its own call counter and its own key store, so replacing
// the store in one test does not reach the next.
class Resolution : public ::testing::Test {
  protected:
    // Both directories are created up front: remember writes straight into the state directory.
    // The record file itself is not created, so a test starts with no remembered environment.
    Resolution() {
        m_paths.state_dir = m_dir / "state";
        m_paths.secrets_dir = m_dir / "secrets";
        std::filesystem::create_directories(m_paths.state_dir);
        std::filesystem::create_directories(m_paths.secrets_dir);
    }

    // Every layer empty but the environment layer, which sets the operator key.
    static SettingsSources keyed(std::function<void(Settings&)> change = {}) {
        SettingsSources s;
        s.environment.operator_key = SecretText(k_key);
        // Runs after the key has been set, so a change may replace the key as well. A
        // default-constructed function is empty and calling it would throw, hence the test before
        // the call.
        if (change) change(s.environment);
        return s;
    }

    // Wraps the store so that a test can see whether it was asked and with which directory. The
    // lambda reads m_store when it is called, so a test may assign a new store at any time before
    // resolving. The Result is returned unopened because many tests want the error.
    Result<ResolvedSettings> resolve(SettingsSources sources) {
        return resolve_settings(std::move(sources), m_paths, [this](const std::string& dir) {
            ++m_store_calls;
            EXPECT_EQ(dir, m_paths.secrets_dir);
            return m_store(dir);
        });
    }

    // Writes the raw text of the record that resolve reads from the state directory. Call it
    // before resolve; later calls in the same test see the same record.
    void remember(const std::string& text) {
        testing::write_file(m_paths.state_dir + "/environment.json", text);
    }

    TempDir m_dir;
    Paths m_paths;
    int m_store_calls = 0;
    // By default the store holds the key, so a test without any layer key still resolves. It
    // returns three kinds of answer: a key, an empty optional for no key, or an error.
    OperatorKeyStore m_store = [](const std::string&) -> Result<std::optional<LockedSecret>> {
        return std::optional<LockedSecret>(LockedSecret(platform::LockedBuffer::copy_of(k_key)));
    };
};

// With every layer empty the values below are the defaults themselves. Changing a default in the
// resolution has to be matched here.
TEST_F(Resolution, DefaultsWithTheKeyFromTheStore) {
    const ResolvedSettings r = must(resolve(SettingsSources{}));
    EXPECT_EQ(m_store_calls, 1);
    EXPECT_EQ(r.operator_key.view(), k_key);
    EXPECT_EQ(r.environment, DeployEnvironment::Production);
    // No environment, no registry URL and no record were given, so production is a guess. The
    // source keeps that apart from a production that somebody configured.
    EXPECT_EQ(r.environment_source, EnvironmentSource::Assumed);
    EXPECT_EQ(r.registry_url, "https://registry.quillon.ai");
    EXPECT_EQ(r.resource_policy, ResourcePolicyKind::Always);
    EXPECT_EQ(r.idle_time, 600s);
    EXPECT_TRUE(r.pause_on_battery);
    EXPECT_FALSE(r.require_sealed_delivery);
    // Stays unset instead of becoming false, so later code can tell "not chosen" from "switched
    // off".
    EXPECT_EQ(r.auto_update, std::nullopt);
    EXPECT_EQ(r.log_level, "info");
    EXPECT_EQ(r.update_channel, "stable");
    EXPECT_EQ(r.tls_pin_mode, PinMode::Enforce);
    EXPECT_EQ(r.accelerator, AcceleratorChoice::Auto);
    // 691200 seconds are 8 days of 86400 seconds. The value is held as nanoseconds, which is what
    // limits its range.
    EXPECT_EQ(r.stale_model_grace, std::chrono::nanoseconds(691200s));
    EXPECT_EQ(r.local_api_port, 8080);
    EXPECT_FALSE(r.local_api_token);
    EXPECT_EQ(r.owner_lines, OwnerLines{});
    EXPECT_EQ(r.override_owner_lines, OwnerLines{});
    EXPECT_TRUE(r.pinned_models.empty());
    EXPECT_FALSE(r.max_parallel_tasks);
    EXPECT_EQ(r.paths, m_paths);
}

TEST_F(Resolution, TheKeyStore) {
    // A layer's key is taken as it is; the store is not asked.
    EXPECT_EQ(must(resolve(keyed())).operator_key.view(), k_key);
    // Checked before the store is replaced, while the counter still covers only the resolve call
    // above.
    EXPECT_EQ(m_store_calls, 0);

    // The store succeeds but has no key. This is not an error of the store, so the resolution
    // supplies its own message telling the user how to configure one.
    m_store = [](const std::string&) -> Result<std::optional<LockedSecret>> {
        return std::optional<LockedSecret>();
    };
    EXPECT_EQ(testing::message_of(resolve({})),
              "no operator key configured — run `quillon-edge configure --operator-key <key>` (or "
              "set QUIL_OPERATOR_KEY / the management policy)");

    // A failing store is a different case from an empty one. Its message comes through unchanged
    // and without added context, which is why the whole chain is compared.
    m_store = [](const std::string&) -> Result<std::optional<LockedSecret>> {
        return fail(format_error("the store's own message"));
    };
    EXPECT_EQ(testing::chain_of(resolve({})), "the store's own message");
}

// Covers the file behind the store. A missing file and a file of white space both mean that no key
// is stored; only a file that exists and cannot be read is an error.
TEST(OperatorKeyFile, ReadsTrimsAndRefuses) {
    TempDir dir;
    EXPECT_FALSE(must(read_operator_key_file(dir.path())));
    testing::write_file(dir / "operator.key", " \n\t");
    EXPECT_FALSE(must(read_operator_key_file(dir.path())));
    testing::write_file(dir / "operator.key", "  " + k_key + "\n");
    const auto key = must(read_operator_key_file(dir.path()));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->view(), k_key);

    // The key file has to go first, because a directory cannot be created at a path that a file
    // occupies. Opening the directory works on Linux and reading it fails, which gives error 21.
    std::filesystem::remove(dir / "operator.key");
    std::filesystem::create_directory(dir / "operator.key");
    EXPECT_EQ(testing::chain_of(read_operator_key_file(dir.path())),
              "cannot read " + dir / "operator.key" + ": Is a directory (os error 21)");
}

// One bad value at a time, each on top of a valid key, so the message can come from no other
// check.
TEST_F(Resolution, KeyAndNameChecks) {
    // The two upper limits follow from signed 64-bit counts. 106751 days are about 9.22329e18
    // nanoseconds and fit below 9.22337e18, one day more does not. Likewise 153722867280912930
    // minutes are 9223372036854775800 seconds, 7 below the maximum, so one more minute would
    // overflow. Both must be refused before the multiplication. The grace row with 1e300 also
    // shows that numbers are printed without an exponent.
    const struct {
        const char* name;
        std::function<void(Settings&)> change;
        std::string want;
    } rows[] = {
        {"the key is not trimmed", [](Settings& s) { s.operator_key = SecretText(" " + k_key); },
         "operator key looks malformed (copy it from the Quillon portal)"},
        {"a key file of blanks gives the empty key",
         [](Settings& s) { s.operator_key = SecretText(""); },
         "operator key looks malformed (copy it from the Quillon portal)"},
        {"project id with a dot", [](Settings& s) { s.project_id = "a.b"; },
         "project id must be 1..128 letters, digits, '-' or '_'"},
        {"project id too long", [](Settings& s) { s.project_id = std::string(129, 'p'); },
         "project id must be 1..128 letters, digits, '-' or '_'"},
        {"customer parameter", [](Settings& s) { s.cust_param2 = "a b"; },
         "cust_param2: may contain only letters, digits, '.', '_' and '-' (got \"a b\")"},
        {"environment word", [](Settings& s) { s.environment = "qa"; },
         "environment must be develop|staging|production, got \"qa\""},
        {"policy word", [](Settings& s) { s.resource_policy = "sometimes"; },
         "resource policy must be always|idle-only|scheduled, got \"sometimes\""},
        {"scheduled without a schedule", [](Settings& s) { s.resource_policy = "scheduled"; },
         "resource policy `scheduled` needs a schedule"},
        {"scheduled with a malformed schedule",
         [](Settings& s) {
             // "Schedule" is accepted as a word for the scheduled policy, and case is ignored. The
             // error therefore comes from parsing the schedule: "0900" has no colon.
             s.resource_policy = "Schedule";
             s.schedule = "mon 0900-1700";
         },
         "time must be HH:MM, got \"0900\""},
        {"pin mode is lower-cased but not trimmed",
         [](Settings& s) { s.tls_pin_mode = " Enforce"; },
         "tls_pin_mode must be enforce|report, got \" enforce\""},
        {"owner line", [](Settings& s) { s.memory_free_min_fraction = 0.6; },
         "memory_free_min_fraction must be a share of the machine in (0, 0.5] (0 keeps "
         "Quillon's line), got 0.6"},
        {"accelerator", [](Settings& s) { s.accelerator = "gpu"; },
         "accelerator must be auto|cpu|cuda|directml|coreml, got \"gpu\""},
        {"parallel tasks", [](Settings& s) { s.max_parallel_tasks = 33; },
         "max_parallel_tasks must be 1..32, got 33"},
        {"grace not a number", [](Settings& s) { s.stale_model_grace_days = std::nan(""); },
         "stale_model_grace_days must be a number of days up to 106751 (or negative for none), "
         "got NaN"},
        {"grace infinite", [](Settings& s) { s.stale_model_grace_days = HUGE_VAL; },
         "stale_model_grace_days must be a number of days up to 106751 (or negative for none), "
         "got inf"},
        {"grace beyond a 64-bit count of nanoseconds",
         [](Settings& s) { s.stale_model_grace_days = 1e300; },
         "stale_model_grace_days must be a number of days up to 106751 (or negative for none), "
         "got 1" +
             std::string(300, '0')},
        {"idle minutes whose seconds overflow", [](Settings& s) { s.idle_minutes = UINT64_MAX; },
         "idle_minutes must be at most 153722867280912930, got 18446744073709551615"},
    };
    for (const auto& r : rows) {
        // No row expects success. A change that starts to accept one of these values will show up
        // here under the row's name.
        EXPECT_EQ(testing::message_of(resolve(keyed(r.change))), r.want) << r.name;
    }
}

// Several bad values at once: the first step of the resolution that refuses decides. (Owner
// lines come before the accelerator here, unlike in `configure`'s checks.)
TEST_F(Resolution, TheFirstRefusingStepDecides) {
    // In each row the value that is checked later is assigned first, so the expected message
    // cannot be explained by the order of the assignments. Reordering steps in the resolution
    // changes what users see first and fails here.
    const struct {
        const char* name;
        std::function<void(Settings&)> change;
        std::string want;
    } rows[] = {
        {"key before project",
         [](Settings& s) {
             s.project_id = "a.b";
             s.operator_key = SecretText("short");
         },
         "operator key looks malformed (copy it from the Quillon portal)"},
        {"project before customer parameters",
         [](Settings& s) {
             s.cust_param1 = "a b";
             s.project_id = "a.b";
         },
         "project id must be 1..128 letters, digits, '-' or '_'"},
        {"customer parameters in their order",
         [](Settings& s) {
             // The two parameters get different bad texts, so the message identifies the refused
             // one by its value as well as by its name.
             s.cust_param3 = "a b";
             s.cust_param1 = "x y";
         },
         "cust_param1: may contain only letters, digits, '.', '_' and '-' (got \"x y\")"},
        {"customer parameters before the environment",
         [](Settings& s) {
             s.environment = "qa";
             s.cust_param3 = "a b";
         },
         "cust_param3: may contain only letters, digits, '.', '_' and '-' (got \"a b\")"},
        {"owner lines before the accelerator",
         [](Settings& s) {
             s.accelerator = "gpu";
             // The upper bound differs between lines: this one allows up to 1, while
             // memory_free_min_fraction in the table above stops at 0.5. 2 is outside either way.
             s.gpu_busy_max_fraction = 2;
         },
         "gpu_busy_max_fraction must be a share of the machine in (0, 1] (0 keeps Quillon's "
         "line), got 2"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(testing::message_of(resolve(keyed(r.change))), r.want) << r.name;
    }
}

// Plain http is accepted for a short list of local hosts, and the host has to match as a whole.
// The rows that begin with a local name but continue differently would pass a simple prefix check.
TEST_F(Resolution, RegistryAddresses) {
    const std::string refused =
        "registry URL must be https:// (plain http is allowed for local test registries only)";
    const struct {
        const char* url;
        std::string want;
    } rows[] = {
        {"https://registry.example.org/", "https://registry.example.org"},
        {"https://registry.example.org///", "https://registry.example.org"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://localhost", "http://localhost"},
        {"http://localhost/api?x=1", "http://localhost/api?x=1"},
        {"http://host.docker.internal:9000", "http://host.docker.internal:9000"},
        {"http://host.containers.internal", "http://host.containers.internal"},
        {"http://localhost.example", refused},
        {"http://localhost@example.com/", refused},
        {"http://127.0.0.1:80@evil.example/", refused},
        {"http://127.0.0.1.evil.example", refused},
        {"http://localhost:abc", refused},
        {"http://LOCALHOST", refused},
        {"http://[::1]:8080", refused},
        {"http://registry.example.org", refused},
        {"ftp://localhost", refused},
        {"///", refused},
    };
    for (const auto& r : rows) {
        const auto got = resolve(keyed([&](Settings& s) { s.registry_url = r.url; }));
        // Folds both outcomes into one text, the resolved address or the error message, so
        // accepted and refused addresses fit in one table.
        EXPECT_EQ(got ? got->registry_url : got.error().plain_text(), r.want) << r.url;
    }
}

// The record written here stays in place for the whole test. Each later case must get past it for
// its own reason, so production or develop in the results proves that staging was not taken from
// the file.
TEST_F(Resolution, EnvironmentSources) {
    // The record names the key by its fingerprint, so it must be computed from the same k_key that
    // keyed puts into the environment layer.
    const std::string fingerprint = key_fingerprint_hex(k_key);
    remember("{\"environment\":\"staging\",\"keyFingerprint\":\"" + fingerprint + "\"}");

    const ResolvedSettings remembered = must(resolve(keyed()));
    EXPECT_EQ(remembered.environment, DeployEnvironment::Staging);
    EXPECT_EQ(remembered.environment_source, EnvironmentSource::Remembered);
    // The default registry address follows the environment, here the staging one, because no URL
    // was set.
    EXPECT_EQ(remembered.registry_url, "https://registry.staging.quillon.ai");

    // A registry URL configures production without looking at environment.json.
    const ResolvedSettings by_url =
        must(resolve(keyed([](Settings& s) { s.registry_url = "http://localhost:9/"; })));
    // Setting only the URL counts as a configuration, so the source is Configured even though no
    // environment word was given.
    EXPECT_EQ(by_url.environment, DeployEnvironment::Production);
    EXPECT_EQ(by_url.environment_source, EnvironmentSource::Configured);

    // "Dev" with blanks round it becomes develop: the word is trimmed, its case is ignored and the
    // short form is accepted. A configured word wins over the record.
    const ResolvedSettings configured =
        must(resolve(keyed([](Settings& s) { s.environment = " Dev "; })));
    EXPECT_EQ(configured.environment, DeployEnvironment::Develop);
    EXPECT_EQ(configured.environment_source, EnvironmentSource::Configured);
    EXPECT_EQ(configured.registry_url, "https://registry.develop.quillon.ai");

    // Another operator key: the record does not apply.
    const ResolvedSettings other = must(
        resolve(keyed([](Settings& s) { s.operator_key = SecretText("quil-key-someone-else"); })));
    // A record for a different key leads to the same result as no record at all, and not to an
    // error. Changing the operator key thus drops the remembered environment.
    EXPECT_EQ(other.environment_source, EnvironmentSource::Assumed);
    EXPECT_EQ(other.environment, DeployEnvironment::Production);
}

// Three resolutions: the first uses values that switch something off or lie at a limit, the second
// ordinary values, the third the special cases of grace and schedule.
TEST_F(Resolution, ValuesAndDefaults) {
    const ResolvedSettings a = must(resolve(keyed([](Settings& s) {
        // 0 stands for no setting here and resolves to an unset value, while 33 is refused in the
        // checks above. The accepted numbers are 0 to 32.
        s.max_parallel_tasks = 0;
        s.local_api = false;
        // A port is given although the local API is off. The switch wins and the resolved port is
        // unset, so the port's presence also tells whether the API runs.
        s.local_api_port = 9000;
        s.local_api_token = SecretText("");
        s.stale_model_grace_days = -1;
        s.resource_policy = "always";
        // The text is not parsed because the policy is "always"; it is carried along unchanged.
        // The same text with the scheduled policy would be refused.
        s.schedule = "not a schedule";
        // The largest accepted count of minutes. Times 60 it gives 9223372036854775800 seconds,
        // which just fits a signed 64-bit count.
        s.idle_minutes = 153722867280912930u;
        s.tls_pin_mode = "REPORT";
    })));
    EXPECT_FALSE(a.max_parallel_tasks);
    EXPECT_FALSE(a.local_api_port);
    EXPECT_FALSE(a.local_api_token);
    // A negative number of days means no grace limit, so the duration is unset rather than
    // negative.
    EXPECT_FALSE(a.stale_model_grace);
    EXPECT_EQ(a.schedule, "not a schedule");
    EXPECT_EQ(a.idle_time, std::chrono::seconds(153722867280912930LL * 60));
    EXPECT_EQ(a.tls_pin_mode, PinMode::Report);

    const ResolvedSettings b = must(resolve(keyed([](Settings& s) {
        s.max_parallel_tasks = 32;
        s.local_api_port = 9000;
        s.local_api_token = SecretText("token-1");
        s.stale_model_grace_days = 0.5;
        // The underscore form is accepted next to "idle-only", which is the form the error message
        // lists.
        s.resource_policy = "idle_only";
        s.idle_minutes = 15;
        // "Metal" is another word for the CoreML choice in settings. The runtime variant parser at
        // the end is stricter and refuses "metal".
        s.accelerator = "Metal";
        s.pinned_models = std::vector<std::string>{"m"};
    })));
    EXPECT_EQ(b.max_parallel_tasks, 32u);
    EXPECT_EQ(b.local_api_port, 9000);
    ASSERT_TRUE(b.local_api_token);
    EXPECT_EQ(b.local_api_token->view(), "token-1");
    // Half a day is 0.5 * 86400 = 43200 seconds. Rounding to whole days before converting would
    // lose it.
    EXPECT_EQ(b.stale_model_grace, std::chrono::nanoseconds(43200s));
    EXPECT_EQ(b.resource_policy, ResourcePolicyKind::IdleOnly);
    EXPECT_EQ(b.idle_time, 900s);
    EXPECT_EQ(b.accelerator, AcceleratorChoice::CoreMl);
    EXPECT_EQ(b.pinned_models, std::vector<std::string>{"m"});

    const ResolvedSettings c = must(resolve(keyed([](Settings& s) {
        // Negative infinity is a valid way to say no limit, although positive infinity is refused.
        // The sign therefore has to be looked at before the check for finite numbers.
        s.stale_model_grace_days = -HUGE_VAL;
        s.resource_policy = "scheduled";
        s.schedule = "mon-fri 09:00-17:00";
    })));
    EXPECT_FALSE(c.stale_model_grace);
    EXPECT_EQ(c.schedule, "mon-fri 09:00-17:00");
}

// The resolution produces two sets of owner lines: one from all layers and one that leaves the
// file out, so a later reader can tell an override from a value in the file.
TEST_F(Resolution, OwnerLinesWithAndWithoutTheFile) {
    SettingsSources s = keyed([](Settings& env) { env.gpu_busy_max_fraction = 0.75; });
    s.file.fan_max_fraction = 0.5;
    s.file.gpu_busy_max_fraction = 0.25;
    s.managed.cpu_others_max_fraction = 0;  // 0 keeps the guard's line
    const ResolvedSettings r = must(resolve(std::move(s)));
    // Only the file sets the fan line, so it appears in the full set and is absent from the
    // override set below.
    EXPECT_EQ(r.owner_lines.fan_max_fraction, 0.5);
    // The environment's 0.75 beats the file's 0.25 in the full set, and is also what remains when
    // the file is skipped.
    EXPECT_EQ(r.owner_lines.gpu_busy_max_fraction, 0.75);
    EXPECT_FALSE(r.owner_lines.cpu_others_max_fraction);
    EXPECT_FALSE(r.override_owner_lines.fan_max_fraction);
    EXPECT_EQ(r.override_owner_lines.gpu_busy_max_fraction, 0.75);
}

// Builds up one key layer by layer and resolves after each step, so each new layer must beat the
// ones before it. The sources are passed as a copy, which is why s can be extended and used again.
TEST_F(Resolution, LayersMeetInTheirOrder) {
    SettingsSources s = keyed([](Settings& env) { env.log_level = "debug"; });
    s.file.log_level = "warn";
    s.file.update_channel = "beta";
    EXPECT_EQ(must(resolve(s)).log_level, "debug");
    // The environment sets another key but not this one, so the file's value shows through.
    // Precedence is decided per key and not per layer.
    EXPECT_EQ(must(resolve(s)).update_channel, "beta");
    s.command.log_level = "trace";
    EXPECT_EQ(must(resolve(s)).log_level, "trace");
    s.managed.log_level = "error";
    EXPECT_EQ(must(resolve(s)).log_level, "error");
}

// A record that cannot be used counts as no record: wrong key, broken JSON, wrong types and bad
// encoding give an empty result, not an error. The file is only a memory of an earlier answer, and
// the resolution falls back to its assumption.
TEST(RememberedEnvironmentFile, Table) {
    const std::string key = "quil-key-remembered";
    const std::string fp = key_fingerprint_hex(key);
    std::string upper = fp;
    // toupper takes an int that must be representable as unsigned char, so the cast comes first; a
    // negative char would be undefined behaviour.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An unset text means that no file is written. The parser is strict in form and lenient in
    // content: trailing text and a repeated key are refused, even when both copies hold the same
    // value, while unknown keys are skipped. The array form gives the fields by position,
    // environment first and fingerprint second. The environment word ignores case and blanks, but
    // the fingerprint must match digit for digit in lower case.
    const struct {
        const char* name;
        std::optional<std::string> text;
        std::optional<DeployEnvironment> want;
    } rows[] = {
        {"no file", std::nullopt, std::nullopt},
        {"written for the key",
         "{\n  \"environment\": \"develop\",\n  \"keyFingerprint\": \"" + fp + "\"\n}",
         DeployEnvironment::Develop},
        {"another key's record",
         "{\"environment\":\"staging\",\"keyFingerprint\":\"" + key_fingerprint_hex("x") + "\"}",
         std::nullopt},
        {"upper-case digits", "{\"environment\":\"staging\",\"keyFingerprint\":\"" + upper + "\"}",
         std::nullopt},
        {"a word with case and a blank",
         "{\"environment\":\"Staging \",\"keyFingerprint\":\"" + fp + "\"}",
         DeployEnvironment::Staging},
        {"unknown word", "{\"environment\":\"qa\",\"keyFingerprint\":\"" + fp + "\"}",
         std::nullopt},
        {"missing fingerprint", "{\"environment\":\"staging\"}", std::nullopt},
        {"environment as a number", "{\"environment\":3,\"keyFingerprint\":\"" + fp + "\"}",
         std::nullopt},
        {"an extra key is ignored",
         "{\"note\":[1,{\"x\":null}],\"environment\":\"prod\",\"keyFingerprint\":\"" + fp + "\"}",
         DeployEnvironment::Production},
        {"array form", "[\"staging\", \"" + fp + "\"]", DeployEnvironment::Staging},
        {"text after the record",
         "{\"environment\":\"staging\",\"keyFingerprint\":\"" + fp + "\"} x", std::nullopt},
        {"white space after the record",
         "{\"environment\":\"staging\",\"keyFingerprint\":\"" + fp + "\"}\n\t ",
         DeployEnvironment::Staging},
        {"a key given twice",
         "{\"environment\":\"staging\",\"environment\":\"staging\",\"keyFingerprint\":\"" + fp +
             "\"}",
         std::nullopt},
        {"not UTF-8", "{\"environment\":\"st\xff\",\"keyFingerprint\":\"" + fp + "\"}",
         std::nullopt},
    };
    for (const auto& r : rows) {
        // A new directory for each row, so the row without a file cannot find the record of the
        // row before it.
        TempDir dir;
        if (r.text) testing::write_file(dir / "environment.json", *r.text);
        EXPECT_EQ(check_remembered_environment(dir.path(), key), r.want) << r.name;
    }
}

// Fixes the exact bytes of the pretty layout: two blanks of indent, the environment before the
// fingerprint, and no newline at the end. Reading it back must give an equal record, so the writer
// and the strict reader have to change together.
TEST(RememberedEnvironmentFile, WrittenFormReadsBack) {
    const RememberedEnvironment record{"staging", key_fingerprint_hex("k")};
    const std::string text = json::to_json_text(record, json::Layout::Pretty);
    EXPECT_EQ(text, "{\n  \"environment\": \"staging\",\n  \"keyFingerprint\": \"" +
                        key_fingerprint_hex("k") + "\"\n}");
    EXPECT_EQ(must(json::read_json<RememberedEnvironment>(text)), record);
}

// Unlike the words in settings, these are neither trimmed nor folded to lower case, and there are
// no aliases.
TEST(RuntimeVariantWord, ExactWordsOnly) {
    EXPECT_EQ(must(records::parse_runtime_variant("cuda")), records::RuntimeVariant::Cuda);
    EXPECT_EQ(must(records::parse_runtime_variant("directml")), records::RuntimeVariant::Directml);
    EXPECT_EQ(must(records::parse_runtime_variant("coreml")), records::RuntimeVariant::Coreml);
    EXPECT_EQ(must(records::parse_runtime_variant("cpu")), records::RuntimeVariant::Cpu);
    // The message repeats the refused word exactly as given, including its leading blank, so the
    // user can see what was wrong with it.
    for (const char* bad : {"CUDA", " cpu", "metal", ""}) {
        EXPECT_EQ(testing::message_of(records::parse_runtime_variant(bad)),
                  std::string("unknown runtime variant ") + bad);
    }
}

}  // namespace
}  // namespace quil
