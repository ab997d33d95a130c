/*
 * Checks what is settled before the setup window does any work: whether an os-release text names
 * the supported system, which package and tray flag the arguments yield, and what heads the setup
 * log. The functions take their input as text, arguments or paths, so the tests pass literals and
 * put files in a temporary folder. An empty result from the comparison means either a supported
 * system or one that cannot be identified, so a failed read never counts as a mismatch.
 */
#include "setup/requirements.hpp"

#include <gtest/gtest.h>

#include "setup/setup_start.hpp"
#include "fakes/map_environment.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::app {
namespace {

// Fixed here so that the table below does not move with the release the build names.
constexpr SupportedSystem k_wanted{"debian", "12", "bookworm", "Debian 12 (bookworm)"};

// os-release texts as these systems ship them (the keys that matter).
constexpr const char* k_debian12 =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n";

TEST(Requirements, TheSupportedReleaseAndItsDerivativesOnly) {
    struct Case {
        const char* label;
        std::string os_release;
        std::optional<std::string> have;  // none: supported, or nothing to tell by
    };
    // Being like Debian is not enough: Ubuntu has ID_LIKE=debian but fails on 22.04 and jammy.
    // LMDE 6 passes although its own version and codename are 6 and faye, because DEBIAN_CODENAME
    // gives bookworm. Where PRETTY_NAME is absent, the name is put together from NAME and
    // VERSION_ID, as in "Fedora Linux 40".
    const std::vector<Case> cases = {
        {"Debian 12", k_debian12, std::nullopt},
        {"Debian 11: the packages' libraries are too new for it",
         "PRETTY_NAME=\"Debian GNU/Linux 11 (bullseye)\"\nVERSION_ID=\"11\"\nVERSION_CODENAME=bullseye\nID=debian\n",
         "Debian GNU/Linux 11 (bullseye)"},
        {"Debian testing names no version",
         "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nVERSION_CODENAME=trixie\nID=debian\n",
         "Debian GNU/Linux trixie/sid"},
        {"Ubuntu is like Debian, on another base",
         "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\nID=ubuntu\n"
         "ID_LIKE=debian\n",
         "Ubuntu 22.04.3 LTS"},
        {"Raspberry Pi OS on bookworm",
         "PRETTY_NAME=\"Raspbian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n"
         "ID=raspbian\nID_LIKE=debian\n",
         std::nullopt},
        {"LMDE 6 names its Debian base apart",
         "PRETTY_NAME=\"LMDE 6 (faye)\"\nVERSION_ID=\"6\"\nVERSION_CODENAME=faye\nID=linuxmint\n"
         "ID_LIKE=debian\nDEBIAN_CODENAME=bookworm\n",
         std::nullopt},
        {"Fedora, without a pretty name",
         "NAME='Fedora Linux'\nVERSION_ID=40\nID=fedora\n", "Fedora Linux 40"},
        {"quotes and escapes as os-release allows them",
         "# comment\nID=\"arch\"\nPRETTY_NAME=\"Arch \\\"rolling\\\" Linux\"\n", "Arch \"rolling\" Linux"},
        {"no ID: nothing to tell by", "PRETTY_NAME=Something\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = compare_with_supported(c.os_release, k_wanted);
        // Must stop the test on a difference, since the lines below dereference both optionals.
        ASSERT_EQ(r.has_value(), c.have.has_value());
        if (!r) continue;
        EXPECT_EQ(r->have, *c.have);
        EXPECT_EQ(r->needs, "Debian 12 (bookworm)");
        EXPECT_EQ(requirement_log_line(*r), "system requirements not met: this computer runs " +
                                                *c.have +
                                                "; Quillon Dudo is built for Debian 12 (bookworm); "
                                                "nothing is installed");
    }
}

TEST(Requirements, ReadsTheSystemsFileAndTheBuildsRelease) {
    // The build names the release once; the packages are made for it.
    EXPECT_EQ(supported_system().id, "debian");
    // These literals have to change together with the release the build is made for.
    EXPECT_EQ(supported_system().version, "12");
    EXPECT_EQ(supported_system().name, "Debian 12 (bookworm)");

    testing::TempDir dir;
    const std::string etc = dir / "etc-os-release";
    const std::string lib = dir / "lib-os-release";
    EXPECT_FALSE(check_system_requirements(etc, lib)) << "no file: the check cannot be made";
    // Only the second path exists now, so a mismatch naming Ubuntu can only have come from it.
    testing::write_file(lib, "PRETTY_NAME=\"Ubuntu 24.04 LTS\"\nID=ubuntu\nVERSION_ID=24.04\n");
    ASSERT_TRUE(check_system_requirements(etc, lib)) << "the fallback file is read";
    EXPECT_EQ(check_system_requirements(etc, lib)->have, "Ubuntu 24.04 LTS");
    // The Ubuntu text stays in the second file, so an empty result shows that the first one was
    // used.
    testing::write_file(etc, k_debian12);
    EXPECT_FALSE(check_system_requirements(etc, lib)) << "the first file wins";
    // A repeated key takes its last value, and a key must match whole: IDX does not answer for ID.
    EXPECT_EQ(os_release_value("ID=a\nID=b\n", "ID"), "b");
    EXPECT_FALSE(os_release_value("IDX=a\n", "ID"));
}

TEST(ModeSelection, Arguments) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> package;
        bool tray;
    };
    // The word after the first --setup is the package whatever it looks like, so "--tray" there is
    // both package and flag. Option names are case-sensitive.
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
    // An empty file will do: the search goes by its presence, not its content.
    testing::write_file(dir / "Contents/Resources/quillon-dudo.pkg", "");
    EXPECT_EQ(select_mode({}, exe).package, dir / "Contents/Resources/quillon-dudo.pkg");
    EXPECT_FALSE(select_mode({"--setup"}, exe).package);  // a lone --setup does not search
}

TEST(SetupLogHeader, FiveLinesAndAnEmptyUserWhenUnset) {
    const std::string h = setup_log_header("/p/pkg.tar", testing::MapEnvironment{});
    std::vector<std::string> lines;
    // The header ends in a newline, so after the fifth line the position equals h.size() and the
    // loop stops.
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
    // The nine characters are the label itself, so nothing follows it when the environment has no
    // user.
    EXPECT_EQ(lines[3].substr(lines[3].size() - 9), "   user: ");
    EXPECT_EQ(lines[4], "package: /p/pkg.tar");
}

}  // namespace
}  // namespace quil::app
