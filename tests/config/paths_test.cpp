/*
 * Checks how environment variables and the folder of the executable turn into the set of paths the
 * program uses, and where the watch folder lies. Most cases feed a fake environment and a fixed
 * executable folder to resolve_paths, then compare the whole Paths value, so a change that leaks
 * into another field fails too. The order they pin down is a variable for one path first, then the
 * data folder, then the built-in default. One test uses the real process instead and can therefore
 * check only the shape of the runtime path.
 */
#include "config/paths.hpp"

#include <gtest/gtest.h>

#include "fakes/map_environment.hpp"

namespace quil {
namespace {

using testing::MapEnvironment;

const std::string D = "/var/lib/quillon-dudo";

// One case: the label printed on failure, the variables that are set, and every path expected from
// them.
struct Row {
    const char* name;
    MapEnvironment env;
    Paths want;
};

TEST(ResolvePaths, OverrideTable) {
    const std::string exe = "/opt/q/bin";
    // The expected text keeps the ".." because the path is joined, not normalised; resolving it
    // would break each row that uses rt.
    const std::string rt = "/opt/q/bin/../lib/quillon-dudo/runtime/x86_64";
    const Paths defaults{D + "/config.toml",
                         D + "/secrets",
                         D + "/state",
                         D + "/models",
                         "/var/log/quillon-dudo",
                         rt,
                         D + "/public"};
    // Moving the data folder moves the logs to d + "/logs", although the default logs lie outside
    // D. The runtime folder stays beside the executable.
    auto under = [&](const std::string& d) {
        return Paths{d + "/config.toml", d + "/secrets", d + "/state",
                     d + "/models",      d + "/logs",    rt,
                     d + "/public"};
    };
    // Takes the base by value, so a row's change cannot alter defaults for the rows after it.
    auto with = [](Paths p, auto change) {
        change(p);
        return p;
    };
    const Row rows[] = {
        {"nothing set", {}, defaults},
        {"data folder", {{"QUIL_DATA_DIR", "/tmp/q"}}, under("/tmp/q")},
        {"empty QUIL_DATA_DIR falls to QL_DATA_DIR",
         {{"QUIL_DATA_DIR", ""}, {"QL_DATA_DIR", "/tmp/q"}},
         under("/tmp/q")},
        {"QUIL_ beats QL_", {{"QUIL_DATA_DIR", "/a"}, {"QL_DATA_DIR", "/b"}}, under("/a")},
        {"trailing slash is not doubled",
         {{"QUIL_DATA_DIR", "/a/"}},
         with(under("/a"), [](Paths&) {})},
        {"config file wins over data folder",
         {{"QUIL_CONFIG_FILE", "/etc/x.toml"}, {"QUIL_DATA_DIR", "/a"}},
         with(under("/a"), [](Paths& p) { p.config_file = "/etc/x.toml"; })},
        {"config file alone",
         {{"QUIL_CONFIG_FILE", "/etc/x.toml"}},
         with(defaults, [](Paths& p) { p.config_file = "/etc/x.toml"; })},
        {"QL_MODELS_DIR after an empty QUIL_MODELS_DIR",
         {{"QUIL_MODELS_DIR", ""}, {"QL_MODELS_DIR", "/m"}},
         with(defaults, [](Paths& p) { p.models_dir = "/m"; })},
        {"QL_MODELS_DIR wins over the data folder",
         {{"QUIL_MODELS_DIR", ""}, {"QL_MODELS_DIR", "/m"}, {"QUIL_DATA_DIR", "/a"}},
         with(under("/a"), [](Paths& p) { p.models_dir = "/m"; })},
        {"QUIL_MODELS_DIR beats QL_MODELS_DIR",
         {{"QUIL_MODELS_DIR", "/m1"}, {"QL_MODELS_DIR", "/m2"}},
         with(defaults, [](Paths& p) { p.models_dir = "/m1"; })},
        {"relative log folder stays relative",
         {{"QUIL_LOG_DIR", "logs"}},
         with(defaults, [](Paths& p) { p.logs_dir = "logs"; })},
        {"log folder wins over data folder",
         {{"QUIL_LOG_DIR", "/l"}, {"QUIL_DATA_DIR", "/a"}},
         with(under("/a"), [](Paths& p) { p.logs_dir = "/l"; })},
        {"runtime folder",
         {{"QUIL_RUNTIME_DIR", "/rt"}, {"QUIL_DATA_DIR", "/a"}},
         with(under("/a"), [](Paths& p) { p.runtime_dir = "/rt"; })},
        {"blanks are kept", {{"QUIL_DATA_DIR", " /a "}}, under(" /a ")},
        {"relative data folder stays relative", {{"QUIL_DATA_DIR", "data"}}, under("data")},
        {"empty values count as unset",
         {{"QUIL_CONFIG_FILE", ""},
          {"QUIL_LOG_DIR", ""},
          {"QUIL_RUNTIME_DIR", ""},
          {"QL_DATA_DIR", ""}},
         defaults},
        {"no short form for config, logs or runtime",
         {{"QL_CONFIG_FILE", "/x"}, {"QL_LOG_DIR", "/y"}, {"QL_RUNTIME_DIR", "/z"}},
         defaults},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(resolve_paths(row.env, exe), row.want) << row.name;
    }
}

// With "." as the executable folder the result stays relative and keeps its leading "./".
TEST(ResolvePaths, UnknownExecutableFolder) {
    EXPECT_EQ(resolve_paths(MapEnvironment{}, ".").runtime_dir, "./../lib/quillon-dudo/runtime/x86_64");
}

TEST(ResolvePaths, RealExecutableFolderIsAbsolute) {
    const Paths p = resolve_paths();
    EXPECT_EQ(p.runtime_dir.front(), '/');
    EXPECT_NE(p.runtime_dir.find("/../lib/quillon-dudo/runtime/x86_64"), std::string::npos);
}

TEST(WatchDir, BesideThePublicFolder) {
    Paths p;
    p.public_dir = "/a/public";
    EXPECT_EQ(watch_dir(p), "/a/watch");
    // A public folder directly under the root must give "/watch", not "//watch".
    p.public_dir = "/public";
    EXPECT_EQ(watch_dir(p), "/watch");
}

}  // namespace
}  // namespace quil
