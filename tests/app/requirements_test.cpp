#include "setup/requirements.hpp"

#include <gtest/gtest.h>

#include "setup/setup_start.hpp"
#include "fakes/map_environment.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::app {
namespace {

std::string plist(std::string_view arm, std::string_view intel) {
    return "<?xml version=\"1.0\"?><plist><dict><key>LSMinimumSystemVersionByArchitecture</key>"
           "<dict>\n  <key>arm64</key>\n  <string>" + std::string(arm) +
           "</string>\n  <key>x86_64</key>\n\t<string> " + std::string(intel) +
           " </string></dict></dict></plist>";
}

TEST(Requirements, ComparesWithTheOwnArchitecturesMinimum) {
    struct Case {
        std::string have;
        std::string minimum;
        bool too_old;
    };
    const std::vector<Case> cases = {
        {"10.15.7", "11.0", true},  {"11", "11.0.0", false},   {"14.5", "14.5", false},
        {"14.4.1", "14.5", true},   {"12", "13.0.0.1", false},  // four parts: ignored
        {"", "13", false},          {"12", "13", true},
    };
    for (const auto& c : cases) {
        const auto r = compare_with_minimum(plist(c.minimum, c.minimum), c.have);
        EXPECT_EQ(r.has_value(), c.too_old) << c.have << " vs " << c.minimum;
        if (r) {
            EXPECT_EQ(r->have, c.have);
            EXPECT_EQ(requirement_log_line(*r),
                      "minimum system requirements not met: this computer runs system version " +
                          c.have + "; Quillon Dudo needs " + c.minimum + " (arm64) or " +
                          c.minimum + " (x86-64); nothing is installed");
        }
    }
    // Both entries must be there, although only one is compared.
    std::string only_intel = plist("13", "13");
    only_intel.replace(only_intel.find("<key>arm64</key>"), 16, "<key>arm65</key>");
    EXPECT_FALSE(compare_with_minimum(only_intel, "12"));
}

TEST(Requirements, VersionTexts) {
    EXPECT_EQ(parse_version(" +14.5 "), (std::vector<std::uint32_t>{14, 5}));
    EXPECT_EQ(parse_version("4294967295"), (std::vector<std::uint32_t>{4294967295u}));
    for (const char* bad : {"", "1..2", "-1", "1.2.3.4", "4294967296", "1 .2", "1.x", "."}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
    EXPECT_FALSE(read_minimum_macos("<key>arm64</key><string>1</string>", "arm64"));
}

TEST(ModeSelection, Arguments) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> package;
        bool tray;
    };
    const std::vector<Case> cases = {
        {{"--setup", "A", "--setup", "B"}, "A", false},
        {{"--setup", "--tray"}, "--tray", true},
        {{"--tray", "--setup", "p q 'r'.tar"}, "p q 'r'.tar", true},
        {{"--setup"}, std::nullopt, false},
        {{}, std::nullopt, false},
        {{"--Setup", "A"}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const AppMode m = select_mode(c.args, "/nowhere/bin/app");
        EXPECT_EQ(m.package, c.package);
        EXPECT_EQ(m.tray_flag, c.tray);
    }
}

TEST(ModeSelection, PackageBesideTheProgram) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "Contents/MacOS");
    std::filesystem::create_directories(dir / "Contents/Resources");
    const std::string exe = dir / "Contents/MacOS/app";
    EXPECT_FALSE(select_mode({}, exe).package);
    testing::write_file(dir / "Contents/Resources/quillon-dudo.pkg", "");
    EXPECT_EQ(select_mode({}, exe).package, dir / "Contents/Resources/quillon-dudo.pkg");
    EXPECT_FALSE(select_mode({"--setup"}, exe).package);  // a lone --setup does not search
}

TEST(SetupLogHeader, FiveLinesAndAnEmptyUserWhenUnset) {
    const std::string h = setup_log_header("/p/pkg.tar", testing::MapEnvironment{});
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < h.size();) {
        const auto nl = h.find('\n', at);
        lines.push_back(h.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("=== Quillon Dudo setup ", 0), 0u);
    EXPECT_NE(lines[0].find("Z (all times UTC; local time here is "), std::string::npos);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 5), ") ===");
    EXPECT_EQ(lines[1], "setup app version 0.7.5");
    EXPECT_EQ(lines[3].substr(lines[3].size() - 9), "   user: ");
    EXPECT_EQ(lines[4], "package: /p/pkg.tar");
}

}  // namespace
}  // namespace quil::app
