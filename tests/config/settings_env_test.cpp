#include "config/settings_env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fakes/map_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "result_helpers.hpp"

namespace quil {
namespace {

using testing::MapEnvironment;
using testing::must;
using testing::TempDir;

Settings layer_of(const MapEnvironment& env) {
    return must(read_environment_layer(env));
}

TEST(EnvironmentLayer, ReadingRulesTable) {
    struct Row {
        const char* name;
        MapEnvironment env;
        std::function<void(const Settings&)> check;
    };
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
             EXPECT_EQ(s.stale_model_grace_days, 0.5);
             EXPECT_EQ(s.fan_max_fraction, HUGE_VAL);
             EXPECT_FALSE(s.cpu_total_max_fraction);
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
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.check(layer_of(r.env));
    }
}

TEST(EnvironmentLayer, SecretFiles) {
    TempDir dir;
    testing::write_file(dir / "key", "  quil-key-from-file\n");
    testing::write_file(dir / "blank", "   \n");
    testing::write_file(dir / "binary", "\xff\xfe");

    // The file is tried before the plain variable, and QUIL_ before QL_.
    MapEnvironment env{{"QUIL_OPERATOR_KEY_FILE", dir / "key"},
                       {"QUIL_OPERATOR_KEY", "plain"},
                       {"QL_OPERATOR_KEY_FILE", dir / "blank"}};
    EXPECT_EQ(layer_of(env).operator_key, SecretText("quil-key-from-file"));

    // A file of blanks gives the empty text, which the resolution later refuses.
    MapEnvironment blank{{"QUIL_OPERATOR_KEY_FILE", " " + dir / "blank" + " "}};
    EXPECT_EQ(layer_of(blank).operator_key, SecretText(""));

    // QL_ _FILE is read when the QUIL_ names are not set.
    MapEnvironment short_form{{"QL_LOCAL_API_TOKEN_FILE", dir / "key"}};
    EXPECT_EQ(layer_of(short_form).local_api_token, SecretText("quil-key-from-file"));
}

TEST(EnvironmentLayer, UnreadableSecretFilesFailWithTheVariableAndPath) {
    TempDir dir;
    testing::write_file(dir / "binary", "\xff\xfe");
    const std::string missing = dir / "missing";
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
        EXPECT_EQ(testing::chain_of(read_environment_layer(r.env)), r.want) << r.name;
    }
}

}  // namespace
}  // namespace quil
