// The status page against the real node: the program registers with the registry simulator,
// loads a generated chat model and publishes its status; the app's readers and texts turn that
// into the page state, and the curl example that the page shows for it is run against the
// node's local API in headless Chromium's check.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "../fakes/run_program.hpp"
#include "../fakes/temp_dir.hpp"
#include "../registry/pinned_world.hpp"
#include "../run/node_world.hpp"
#include "../sealing/peer_process.hpp"
#include "models/model_files.hpp"
#include "status/page_state.hpp"
#include "status/public_files.hpp"
#include "status/status_texts.hpp"

namespace quil::app {
namespace {

using nlohmann::json;
using quil::testing::PinnedWorld;

// Binding with port 0, which the zeroed address holds, makes the kernel pick an unused port, and
// getsockname then reads back which one it chose. The socket is closed before the return so that
// the node under test can bind the number itself. Any failure gives 0, which no real port has, so
// callers must check for it.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // The descriptor is negative when socket() itself failed, and then there is nothing to
        // close.
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ::close(fd);
    // The kernel fills in the port in network byte order: the bytes 0x1F 0x90 become 8080 here.
    return ntohs(a.sin_port);
}

// Runs the program once, waits until its public folder reads as serving, then builds two page
// states from that one status: one for now and one for three minutes later. The page check gets
// both while the program still runs.
TEST(StatusPageLive, TheCurlExampleAnswersAndASilentNodeIsNotResponding) {
    QUIL_NEED_PINNED_WORLD();
    const auto node = quil::testing::find_node();
    if (!node) GTEST_SKIP() << "node is not installed: the page check runs in it";
    // Either the usual path or QUIL_CHROMIUM is enough; the variable is only tested for being set.
    if (::access("/usr/bin/chromium", X_OK) != 0 && std::getenv("QUIL_CHROMIUM") == nullptr)
        GTEST_SKIP() << "no headless browser";
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    const std::string root = run::testing::models_root();
    // Unlike the missing tools above, a missing model folder fails the test instead of skipping
    // it.
    ASSERT_FALSE(root.empty());

    auto& sim = PinnedWorld::get().sim();
    PinnedWorld::get().trust_both();
    const int port = sim.listen({{"name", "app"}, {"tls", PinnedWorld::get().pinned_tls()}, {"http2", false}});
    // The model address and the socket address below must carry this same port, since the
    // simulator's listener chose it.
    const std::string base = "https://registry.quillon.ai:" + std::to_string(port);

    const std::string folder = root + "/gguf";
    // The digests come from the very file that the simulator serves, so the assignment below
    // matches the download even when the model is generated anew.
    const auto digests = models::digest_file(folder + "/chat.gguf");
    ASSERT_TRUE(digests);
    sim.command({{"op", "hub_file"}, {"server", "app"}, {"path", "/hub/chat/chat.gguf"}, {"file", folder + "/chat.gguf"}});
    const json chat = {{"modelId", "chat"},
                       {"modelVersion", "1"},
                       {"modelUrl", base + "/hub/chat"},
                       {"requiredFiles", {{{"type", "file"}, {"name", "chat.gguf"}, {"md5", digests->md5}, {"sha256", digests->sha256}}}},
                       {"taskType", "chat"},
                       {"inferenceFramework", "gguf"}};
    sim.command({{"op", "ws_accept"}, {"server", "app"}, {"path", "/ws/app"}, {"ack", {{"mode", "match"}}}});
    sim.script("POST", "/register",
               json::array({{{"status", 200},
                             {"json",
                              {{"status", "ok"},
                               {"sessionKey", "sk-app-1"},
                               {"wsUrl", "wss://registry.quillon.ai:" + std::to_string(port) + "/ws/app"},
                               {"slmConfig", {chat}},
                               {"configSettings", {{"native", {{"guardrails", {{"thermal", {{"enabled", false}}}}}}}}}}}}}),
               "app");
    sim.fallback("POST", "/events", {{"status", 200}, {"json", json::object()}}, "app");

    quil::testing::TempDir data;
    const int api_port = free_loopback_port();
    // Zero is the helper's failure value.
    ASSERT_GT(api_port, 0);
    run::testing::Node program(data.path(),
                               {"QUIL_DATA_DIR=" + data.path(),
                                "QUIL_OPERATOR_KEY=" + std::string(run::testing::k_operator_key),
                                "QUIL_ENV=staging", "QUIL_REGISTRY_URL=" + base,
                                "QUIL_LOCAL_API_PORT=" + std::to_string(api_port),
                                "QUIL_MAX_CPU_THREADS=2"});
    ASSERT_TRUE(program.started());

    // The app's own reading of the public folder, until the node serves with its local API.
    const std::string pub = data.path() + "/public";
    // Declared outside the loop because the last status read is used for both page states below.
    std::optional<PublicStatus> status;
    const auto until = std::chrono::steady_clock::now() + run::testing::k_hang_deadline;
    while (std::chrono::steady_clock::now() < until) {
        status = load_public_status_in(pub);
        // Both conditions must hold: the curl example needs a local API address, and the live page
        // must say that the node serves.
        if (status && !status->localApi.empty() &&
            describe_status(status, LaunchdState::Running, system_clock().system_now()).title == "Serving")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Reached after success and after the deadline alike. The title is asserted separately further
    // down, where a failure also prints the activity.
    ASSERT_TRUE(status && !status->localApi.empty())
        << run::testing::read_text(data.path() + "/program.out")
        << run::testing::read_text(pub + "/status.json");

    // Taking the allowance off the deadline gives back the start: with 60 s allowed, a deadline at
    // 100 s means a start at 40 s.
    std::cerr << "serving after "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                   (until - run::testing::k_hang_deadline))
                     .count()
              << " s\n";
    // One reading of the clock serves the status, the activity and the page state, so their ages
    // agree.
    const auto now = system_clock().system_now();
    const auto live = describe_status(status, LaunchdState::Running, now);
    ASSERT_EQ(live.title, "Serving") << live.activity;
    EXPECT_EQ(live.environment, "staging");
    EXPECT_EQ(live.model, "chat");
    const auto recent = read_recent_activity_file(pub + "/activity.log", now);
    EXPECT_FALSE(recent.empty());
    const UpdateInfo update = read_update_info_in(pub);
    const std::string live_state =
        build_page_state(live, page_controls(live, false), recent, update, now);
    // The same status three minutes on, with nothing new from the node.
    const auto later = now + std::chrono::minutes(3);
    // Only the clock differs from the live case: the service still counts as Running, so any
    // change in the page comes from the status's age.
    const auto stale = describe_status(status, LaunchdState::Running, later);
    const std::string stale_state =
        build_page_state(stale, page_controls(stale, false), recent, update, later);

    const std::string states = data / "states.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the check reads it. Both states are spliced in as they are, so each must already
    // be JSON text.
    std::ofstream(states) << "{\"live\":" << live_state << ",\"stale\":" << stale_state << "}";
    const auto check = quil::testing::run_program(
        *node, {*node, QUIL_PAGE_CHECK, QUIL_STATUS_PAGE, "--live", states});
    // A failed check does not end the test here, so the program is still stopped below.
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    std::cout << check.out;
    // The stop comes after the page check because the curl example needs the local API to answer.
    EXPECT_EQ(program.stop(run::testing::k_hang_deadline), 0)
        << run::testing::read_text(data.path() + "/program.out")
        << run::testing::read_text(pub + "/trace.log");
}

}  // namespace
}  // namespace quil::app
