// The cloud user data reader with its built-in addresses, inside a network namespace that the
// test makes: 169.254.169.254 is put on that namespace's own loopback device and answered by a
// fake service there, so the real address is reached only inside it. Needs root; skips
// otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/cloud_user_data.hpp"
#include "fakes/loopback_http_server.hpp"

namespace quil::testing {
namespace {

constexpr int k_skip = 77;

// Runs /sbin/ip with fixed arguments; true when it ended with status 0.
bool ip(std::vector<const char*> args) {
    args.insert(args.begin(), "ip");
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv("/sbin/ip", const_cast<char* const*>(args.data()));
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// In a child process: a namespace of its own, the address on its loopback device, the fake
// service, and the reader with its default addresses. The exit status is the verdict.
int child() {
    if (::unshare(CLONE_NEWNET) != 0) return k_skip;
    if (!ip({"link", "set", "lo", "up"}) ||
        !ip({"addr", "add", "169.254.169.254/32", "dev", "lo"})) {
        return k_skip;
    }
    LoopbackHttpServer metadata(
        [](const SeenRequest& r) {
            // Azure's path answers nothing, so the search goes on to AWS at the same address.
            if (r.target == "/latest/api/token" && r.method == "PUT") return CannedAnswer{200, "tok"};
            if (r.target == "/latest/user-data" &&
                r.header("x-aws-ec2-metadata-token") == "tok") {
                return CannedAnswer{200, "log_level = \"debug\"\n"};
            }
            return CannedAnswer{404, ""};
        },
        "169.254.169.254", 80);
    if (!metadata.bound()) return k_skip;
    auto client = cli::make_metadata_client();
    if (!client) return 2;
    const auto text = cli::read_cloud_user_data(**client);
    if (!text || *text != "log_level = \"debug\"\n") return 3;
    const auto seen = metadata.requests();
    if (seen.size() != 3 || seen[0].target.rfind("/metadata/instance/compute/userData?", 0) != 0) {
        return 4;
    }
    return 0;
}

TEST(MetadataNamespace, TheBuiltInAddressIsAskedInsideTheTestsOwnNetwork) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == k_skip) GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quil::testing
