// The `service` and `watchdog` commands run as a user would run the program, with the
// service-control the program finds beside itself, which drives the systemd units.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fakes/temp_dir.hpp"

namespace quil::testing {
namespace {

const std::string k_program = QUIL_CLI_PROGRAM;

struct Finished {
    int status = -1;
    std::string text;  // standard output, then standard error
};

Finished run(const std::string& data_dir, const std::string& args) {
    const std::string cmd = "QUIL_DATA_DIR='" + data_dir + "' QUIL_LOG_DIR='" + data_dir +
                            "/logs' '" + k_program + "' " + args + " 2>&1";
    Finished f;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return f;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
        f.text.append(buf.data(), n);
    const int status = ::pclose(p);
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return f;
}

TEST(ServiceCommand, WithoutSystemdTheToolSaysSoPlainlyAndNothingIsTriedAgain) {
    if (std::filesystem::is_directory("/run/systemd/system")) {
        GTEST_SKIP() << "systemd runs here; the real units are not touched by tests";
    }
    TempDir dir;
    const Finished status = run(dir.path(), "service status");
    EXPECT_EQ(status.status, 1);
    const auto said = [](const std::string& verb) {
        return "lib/quillon-dudo/service-control " + verb +
               " ai.quillon.dudo.service failed: systemd is not running on this machine";
    };
    EXPECT_NE(status.text.find(said("status")), std::string::npos) << status.text;

    // A restart names the unit and ends at its first start: no systemd does not come by waiting.
    const Finished restart = run(dir.path(), "service restart");
    EXPECT_EQ(restart.status, 1);
    EXPECT_NE(restart.text.find("service restart: start requested (attempt 1): "),
              std::string::npos)
        << restart.text;
    EXPECT_EQ(restart.text.find("(attempt 2)"), std::string::npos) << restart.text;
    EXPECT_NE(restart.text.find(said("start")), std::string::npos) << restart.text;
    EXPECT_EQ(restart.text.find("Library"), std::string::npos) << restart.text;

    // The watcher's pass still runs: the service manager's view is "not loaded". (The service
    // makes the public folder; the watcher only writes into it.)
    std::filesystem::create_directories(dir / "public");
    const Finished watch = run(dir.path(), "watchdog");
    EXPECT_EQ(watch.status, 0) << watch.text;
    EXPECT_NE(read_file(dir / "public/trace.log").find("the service as systemd sees it: not loaded"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "watch").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace quil::testing
