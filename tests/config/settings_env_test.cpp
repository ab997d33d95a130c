/*
 * Checks how environment variables turn into one settings layer, before layers are merged or
 * values are validated. Each case fills a MapEnvironment, passes it to read_environment_layer and
 * looks at which optional members of Settings came out set. Plain values and secret files behave
 * differently: a malformed number quietly leaves its key unset, while a secret file that cannot be
 * read fails the whole layer. The tables cover parsing rules, the exact spelling of the names, the
 * order between a _FILE name and its plain name, and the error texts. The variables come from maps
 * built inside the tests, so the cases do not depend on each other's order.
 */
#include "config/settings_env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fakes/map_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "layer_keys.hpp"
#include "result_helpers.hpp"

namespace quil {
namespace {

using testing::MapEnvironment;
using testing::must;
using testing::set_keys;
using testing::TempDir;

// Unwraps the result for the cases that expect the layer to be read. Cases that expect a failure
// call read_environment_layer directly, because they need the error.
Settings layer_of(const MapEnvironment& env) {
    return must(read_environment_layer(env));
}

// Two rules for names meet here. A QUIL_ name set to blanks still hides the QL_ name for ordinary
// text, so the key ends up unset. Text that is not valid UTF-8 counts as not set, so the QL_ name
// gets its turn. Secrets differ from ordinary text: a blank secret variable is skipped and the
// next name is tried.
TEST(EnvironmentLayer, ReadingRulesTable) {
    // A row carries its own check because the members have different types. A check compares an
    // optional member with a plain value, which fails when the member is unset, so no separate
    // test for presence is needed there.
    struct Row {
        const char* name;
        MapEnvironment env;
        std::function<void(const Settings&)> check;
    };
    // The local_api rows show that this switch is read the other way round from the yes-word
    // switches: a recognised off word gives false, and an unknown word such as "disabled" gives
    // true. A new boolean variable has to pick one of the two readings on purpose, since they
    // disagree on unknown words.
    const std::vector<Row> rows = {
        {"blank QUIL_ENV hides QL_ENV",
         {{"QUIL_ENV", "   "}, {"QL_ENV", "staging"}},
         [](const Settings& s) { EXPECT_FALSE(s.environment); }},
        {"QL_ENV when QUIL_ENV is not set",
         {{"QL_ENV", " staging\n"}},
         [](const Settings& s) { EXPECT_EQ(s.environment, "staging"); }},
        {"QUIL_ beats QL_",
         {{"QUIL_REGISTRY_URL", "https://a"}, {"QL_REGISTRY_URL", "https://b"}},
         [](const Settings& s) { EXPECT_EQ(s.registry_url, "https://a"); }},
        {"invalid UTF-8 is passed over",
         {{"QUIL_LOG_LEVEL", "\xff"}, {"QL_LOG_LEVEL", "debug"}},
         [](const Settings& s) { EXPECT_EQ(s.log_level, "debug"); }},
        {"malformed numbers leave the key unset",
         {{"QUIL_IDLE_MINUTES", "abc"},
          {"QUIL_GPU_INDEX", "4294967296"},
          {"QUIL_MAX_CPU_THREADS", "-5"},
          {"QUIL_LOCAL_API_PORT", "65536"}},
         [](const Settings& s) {
             // None of these four values is an error at this stage. "abc" has no digits,
             // 4294967296 is 2^32 and so one above the 32-bit limit, -5 is negative, and 65536 is
             // one above the largest 16-bit port. The key stays unset, so when layers are merged a
             // lower layer can still supply it. Clamping or wrapping here would instead override
             // that layer with a number nobody wrote.
             EXPECT_FALSE(s.idle_minutes);
             EXPECT_FALSE(s.gpu_index);
             EXPECT_FALSE(s.max_cpu_threads);
             EXPECT_FALSE(s.local_api_port);
         }},
        {"a leading plus and the widest values",
         {{"QUIL_IDLE_MINUTES", "+15"},
          {"QUIL_GPU_INDEX", "4294967295"},
          {"QUIL_LOCAL_API_PORT", "65535"}},
         [](const Settings& s) {
             // These are the largest accepted neighbours of the refused values in the row above:
             // 4294967295 is 2^32 - 1 and 65535 is 2^16 - 1. The leading plus is dropped, so "+15"
             // reads as 15.
             EXPECT_EQ(s.idle_minutes, 15u);
             EXPECT_EQ(s.gpu_index, 4294967295u);
             EXPECT_EQ(s.local_api_port, 65535);
         }},
        {"u64 up to its limit",
         {{"QUIL_IDLE_MINUTES", "18446744073709551615"}},
         [](const Settings& s) { EXPECT_EQ(s.idle_minutes, 18446744073709551615u); }},
        {"an empty number is unset",
         {{"QUIL_IDLE_MINUTES", ""}},
         [](const Settings& s) { EXPECT_FALSE(s.idle_minutes); }},
        {"yes words",
         {{"QUIL_PAUSE_ON_BATTERY", "YES"},
          {"QUIL_REQUIRE_SEALED_DELIVERY", "2"},
          {"QUIL_AUTO_UPDATE", "no"}},
         [](const Settings& s) {
             // "YES" shows that case is ignored. "2" is not a yes word, and the result is a set
             // false rather than an unset key. That matters in the merge: a set false overrides a
             // true from the file layer, an unset key would not.
             EXPECT_EQ(s.pause_on_battery, true);
             EXPECT_EQ(s.require_sealed_delivery, false);
             EXPECT_EQ(s.auto_update, false);
         }},
        {"off word Off",
         {{"QUIL_LOCAL_API", "Off"}},
         [](const Settings& s) { EXPECT_EQ(s.local_api, false); }},
        {"off word disabled reads as on",
         {{"QL_LOCAL_API", "disabled"}},
         [](const Settings& s) { EXPECT_EQ(s.local_api, true); }},
        {"lists split, trim and drop empty pieces",
         {{"QUIL_MODELS", "a, ,b"}, {"QUIL_EXTRA_SPKI_PINS", ","}},
         [](const Settings& s) {
             // "a, ,b" splits into "a", " " and "b"; the middle piece is empty once trimmed and is
             // dropped. A lone comma leaves no pieces, yet the key is set to an empty list, which
             // is different from an unset key because it replaces a list from a lower layer.
             EXPECT_EQ(s.pinned_models, (std::vector<std::string>{"a", "b"}));
             EXPECT_EQ(s.extra_spki_pins, std::vector<std::string>{});
         }},
        {"QL_MAX_CONCURRENCY is the short form of max_parallel_tasks",
         {{"QL_MAX_CONCURRENCY", "4"}},
         [](const Settings& s) { EXPECT_EQ(s.max_parallel_tasks, 4u); }},
        {"floats, including inf and nan words",
         {{"QL_STALE_MODEL_GRACE_DAYS", "0.5"},
          {"QUIL_FAN_MAX_FRACTION", "INF"},
          {"QUIL_CPU_TOTAL_MAX_FRACTION", "1,5"},
          {"QUIL_GPU_BUSY_MAX_FRACTION", "nan"}},
         [](const Settings& s) {
             // 0.5 has an exact binary form, so plain equality is enough here.
             EXPECT_EQ(s.stale_model_grace_days, 0.5);
             // Infinity passes this stage, since ranges are judged later by the resolution.
             // HUGE_VAL is positive infinity for IEEE doubles.
             EXPECT_EQ(s.fan_max_fraction, HUGE_VAL);
             // A decimal comma makes the whole text malformed. Reading "1,5" as 1 and ignoring the
             // rest would fail this line.
             EXPECT_FALSE(s.cpu_total_max_fraction);
             // The presence check must stop the case before the next line dereferences the
             // optional. NaN is not equal to itself, so an equality check could not confirm it and
             // isnan is used instead.
             ASSERT_TRUE(s.gpu_busy_max_fraction);
             EXPECT_TRUE(std::isnan(*s.gpu_busy_max_fraction));
         }},
        {"secrets skip blank names",
         {{"QUIL_OPERATOR_KEY", "  "}, {"QL_OPERATOR_KEY", " quil-key-abcdef "}},
         [](const Settings& s) { EXPECT_EQ(s.operator_key, SecretText("quil-key-abcdef")); }},
        {"a blank _FILE passes on to the plain name",
         {{"QUIL_LOCAL_API_TOKEN_FILE", " "}, {"QUIL_LOCAL_API_TOKEN", "tok"}},
         [](const Settings& s) { EXPECT_EQ(s.local_api_token, SecretText("tok")); }},
        {"nothing set gives an empty layer",
         {},
         [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
    };
    // The checks run inside lambdas, so a failure would point at the lambda's line alone. The
    // trace adds the row's name to the message.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.check(layer_of(r.env));
    }
}

// Operators set these names in service units and shells: each one sets its own key and no
// other, and names that merely look right set nothing.
TEST(EnvironmentLayer, EveryVariableNameSetsItsKey) {
    // The directory is created before the table because the _FILE rows store the path of its file,
    // and it stays in scope until the rows have been read.
    TempDir dir;
    testing::write_file(dir / "secret", "quil-key-from-file\n");
    // The last column is the text that set_keys gives for the value. Booleans appear as true or
    // false and lists as [m1|m2], so "on" becomes "true" and "m1,m2" becomes "[m1|m2]". For _FILE
    // rows it is the file's trimmed content, not the path.
    const struct {
        std::string variable;
        std::string value;
        std::string key;
        std::string shown;
    } rows[] = {
        {"QUIL_ENV", "staging", "environment", "staging"},
        {"QL_ENV", "staging", "environment", "staging"},
        {"QUIL_PROJECT_ID", "p-1", "project_id", "p-1"},
        {"QL_PROJECT_ID", "p-1", "project_id", "p-1"},
        {"QUIL_CUST_PARAM1", "a", "cust_param1", "a"},
        {"QL_CUST_PARAM1", "a", "cust_param1", "a"},
        {"QUIL_CUST_PARAM2", "b", "cust_param2", "b"},
        {"QL_CUST_PARAM2", "b", "cust_param2", "b"},
        {"QUIL_CUST_PARAM3", "c", "cust_param3", "c"},
        {"QL_CUST_PARAM3", "c", "cust_param3", "c"},
        {"QUIL_OPERATOR_KEY", "quil-key-plain", "operator_key", "quil-key-plain"},
        {"QL_OPERATOR_KEY", "quil-key-plain", "operator_key", "quil-key-plain"},
        {"QUIL_OPERATOR_KEY_FILE", dir / "secret", "operator_key", "quil-key-from-file"},
        {"QL_OPERATOR_KEY_FILE", dir / "secret", "operator_key", "quil-key-from-file"},
        {"QUIL_REGISTRY_URL", "https://r", "registry_url", "https://r"},
        {"QL_REGISTRY_URL", "https://r", "registry_url", "https://r"},
        {"QUIL_RESOURCE_POLICY", "always", "resource_policy", "always"},
        {"QUIL_SCHEDULE", "mon 09:00-10:00", "schedule", "mon 09:00-10:00"},
        {"QUIL_IDLE_MINUTES", "7", "idle_minutes", "7"},
        {"QUIL_PAUSE_ON_BATTERY", "on", "pause_on_battery", "true"},
        {"QUIL_REQUIRE_SEALED_DELIVERY", "on", "require_sealed_delivery", "true"},
        {"QUIL_ACCELERATOR", "cpu", "accelerator", "cpu"},
        {"QUIL_GPU_INDEX", "7", "gpu_index", "7"},
        {"QUIL_MODELS", "m1,m2", "pinned_models", "[m1|m2]"},
        {"QL_MODELS", "m1,m2", "pinned_models", "[m1|m2]"},
        {"QUIL_LOG_LEVEL", "debug", "log_level", "debug"},
        {"QL_LOG_LEVEL", "debug", "log_level", "debug"},
        {"QUIL_UPDATE_CHANNEL", "beta", "update_channel", "beta"},
        {"QUIL_AUTO_UPDATE", "on", "auto_update", "true"},
        {"QUIL_PINNED_VERSION", "0.7.4", "pinned_version", "0.7.4"},
        {"QUIL_UPDATE_MANIFEST_URL", "https://u", "update_manifest_url", "https://u"},
        {"QUIL_TLS_PIN_MODE", "report", "tls_pin_mode", "report"},
        {"QUIL_EXTRA_SPKI_PINS", "p1,p2", "extra_spki_pins", "[p1|p2]"},
        {"QUIL_STALE_MODEL_GRACE_DAYS", "0.25", "stale_model_grace_days", "0.25"},
        {"QL_STALE_MODEL_GRACE_DAYS", "0.25", "stale_model_grace_days", "0.25"},
        {"QUIL_MAX_CPU_THREADS", "7", "max_cpu_threads", "7"},
        {"QUIL_MAX_PARALLEL_TASKS", "7", "max_parallel_tasks", "7"},
        {"QL_MAX_CONCURRENCY", "7", "max_parallel_tasks", "7"},
        {"QUIL_CPU_OTHERS_MAX_FRACTION", "0.25", "cpu_others_max_fraction", "0.25"},
        {"QUIL_CPU_TOTAL_MAX_FRACTION", "0.25", "cpu_total_max_fraction", "0.25"},
        {"QUIL_GPU_OTHERS_MAX_FRACTION", "0.25", "gpu_others_max_fraction", "0.25"},
        {"QUIL_FAN_MAX_FRACTION", "0.25", "fan_max_fraction", "0.25"},
        {"QUIL_MEMORY_FREE_MIN_FRACTION", "0.25", "memory_free_min_fraction", "0.25"},
        {"QUIL_GPU_BUSY_MAX_FRACTION", "0.25", "gpu_busy_max_fraction", "0.25"},
        {"QUIL_LOCAL_API", "off", "local_api", "false"},
        {"QL_LOCAL_API", "off", "local_api", "false"},
        {"QUIL_LOCAL_API_PORT", "7", "local_api_port", "7"},
        {"QL_LOCAL_API_PORT", "7", "local_api_port", "7"},
        {"QUIL_LOCAL_API_TOKEN", "tok", "local_api_token", "tok"},
        {"QL_LOCAL_API_TOKEN", "tok", "local_api_token", "tok"},
        {"QUIL_LOCAL_API_TOKEN_FILE", dir / "secret", "local_api_token", "quil-key-from-file"},
        {"QL_LOCAL_API_TOKEN_FILE", dir / "secret", "local_api_token", "quil-key-from-file"},
    };
    // A fresh environment for each row keeps one variable from hiding another. Comparing the whole
    // map with a single entry checks both directions: the expected key is set, and no second key
    // is set by the same variable.
    for (const auto& r : rows) {
        MapEnvironment env;
        env.set(r.variable, r.value);
        EXPECT_EQ(set_keys(layer_of(env)), (std::map<std::string, std::string>{{r.key, r.shown}}))
            << r.variable;
    }

    // Near misses: QL_ forms of keys that have only a QUIL_ name, key names used in place of the
    // real variable name (QUIL_PINNED_MODELS instead of QUIL_MODELS), and a lower-case spelling.
    // Giving a key a new QL_ alias means moving its name from this list to the table above.
    for (const char* unread :
         {"QUIL_ENVIRONMENT", "QL_RESOURCE_POLICY", "QL_SCHEDULE", "QL_IDLE_MINUTES",
          "QL_PAUSE_ON_BATTERY", "QL_ACCELERATOR", "QL_GPU_INDEX", "QUIL_PINNED_MODELS",
          "QL_MAX_CPU_THREADS", "QL_MAX_PARALLEL_TASKS", "QUIL_MAX_CONCURRENCY",
          "QL_FAN_MAX_FRACTION", "QL_AUTO_UPDATE", "QL_TLS_PIN_MODE", "QUIL_LOCAL_API_TOKEN_PATH",
          "quil_env"}) {
        MapEnvironment env;
        // "7" would leave a trace whatever the key's type: it is a valid number, a text, a
        // one-entry list, and a set false or true for a switch. If one of these names were read,
        // the layer could not equal an empty Settings.
        env.set(unread, "7");
        EXPECT_EQ(layer_of(env), Settings{}) << unread;
    }
}

// Follows a secret through its four possible names. The file content is trimmed before use, so the
// newline that editors add at the end does not become part of the key.
TEST(EnvironmentLayer, SecretFiles) {
    TempDir dir;
    testing::write_file(dir / "key", "  quil-key-from-file\n");
    testing::write_file(dir / "blank", "   \n");
    testing::write_file(dir / "binary", "\xff\xfe");

    // The file is tried before the plain variable, and QUIL_ before QL_.
    MapEnvironment env{{"QUIL_OPERATOR_KEY_FILE", dir / "key"},
                       {"QUIL_OPERATOR_KEY", "plain"},
                       {"QL_OPERATOR_KEY_FILE", dir / "blank"}};
    // Three names are set and the first one in order decides. The plain value "plain" would win if
    // plain names were tried before files.
    EXPECT_EQ(layer_of(env).operator_key, SecretText("quil-key-from-file"));

    // A file of blanks gives the empty text, which the resolution later refuses.
    MapEnvironment blank{{"QUIL_OPERATOR_KEY_FILE", " " + dir / "blank" + " "}};
    // The path is trimmed as well: the variable holds a blank on both sides of it and the file is
    // still found. Note the difference between the two blanks: a blank variable is passed over,
    // but a blank file counts as a set secret, so a broken key file does not silently give way to
    // another source.
    EXPECT_EQ(layer_of(blank).operator_key, SecretText(""));

    // QL_ _FILE is read when the QUIL_ names are not set.
    MapEnvironment short_form{{"QL_LOCAL_API_TOKEN_FILE", dir / "key"}};
    EXPECT_EQ(layer_of(short_form).local_api_token, SecretText("quil-key-from-file"));
}

// A named file that cannot be read stops the read instead of falling through to the plain name.
// Otherwise an operator who mistyped a path would run with a different key and never be told.
TEST(EnvironmentLayer, UnreadableSecretFilesFailWithTheVariableAndPath) {
    TempDir dir;
    testing::write_file(dir / "binary", "\xff\xfe");
    // This path is never created, so opening it gives "No such file or directory".
    const std::string missing = dir / "missing";
    // The texts contain the system's wording and error numbers, 2 for a missing file and 21 for a
    // directory, so they hold on Linux-like systems. The last row sets both secrets to a missing
    // path and expects the operator key's message, which fixes the order in which the two secrets
    // are read.
    const struct {
        const char* name;
        MapEnvironment env;
        std::string want;
    } rows[] = {
        {"missing file, even with the plain name set",
         {{"QUIL_OPERATOR_KEY_FILE", missing}, {"QUIL_OPERATOR_KEY", "quil-key-plain"}},
         "QUIL_OPERATOR_KEY_FILE points at " + missing +
             " but it could not be read: No such file or directory (os error 2)"},
        {"a folder",
         {{"QL_LOCAL_API_TOKEN_FILE", dir.path()}},
         "QL_LOCAL_API_TOKEN_FILE points at " + dir.path() +
             " but it could not be read: Is a directory (os error 21)"},
        {"not UTF-8",
         {{"QUIL_LOCAL_API_TOKEN_FILE", dir / "binary"}},
         "QUIL_LOCAL_API_TOKEN_FILE points at " + dir / "binary" +
             " but it could not be read: stream did not contain valid UTF-8"},
        {"the operator key is reported when both fail",
         {{"QUIL_LOCAL_API_TOKEN_FILE", missing}, {"QL_OPERATOR_KEY_FILE", missing}},
         "QL_OPERATOR_KEY_FILE points at " + missing +
             " but it could not be read: No such file or directory (os error 2)"},
    };
    for (const auto& r : rows) {
        // The whole error chain is compared, so a context line added on the way out would also
        // show up as a difference.
        EXPECT_EQ(testing::chain_of(read_environment_layer(r.env)), r.want) << r.name;
    }
}

}  // namespace
}  // namespace quil
