// The tray app in front of a real node: the program registers with the registry simulator,
// downloads and loads a generated model, and publishes its status; the app window under Xvfb
// shows it serving. Skipped where the display, the simulator's namespace or the models are
// missing.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "../registry/pinned_world.hpp"
#include "../run/node_world.hpp"
#include "gtk/tray_window.hpp"
#include "gtk_harness.hpp"
#include "models/model_files.hpp"
#include "setup_world.hpp"
#include "status/public_files.hpp"
#include "status/status_texts.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::app {
namespace {

using nlohmann::json;
using testing::write_file;
using quil::testing::PinnedWorld;
using namespace std::chrono_literals;

const auto* const g_bus = ::testing::AddGlobalTestEnvironment(new testing::SessionBus);

class TrayNodeTest : public ::testing::Test, public testing::SetupWorld {
  protected:
    // A skip here returns at once and keeps the test body from running, so the body can rely on
    // the display and the models.
    void SetUp() override {
        if (!testing::Display::ready) GTEST_SKIP() << testing::Display::skip_reason;
        QUIL_NEED_PINNED_WORLD();
        if (run::testing::models_root().empty()) GTEST_SKIP() << "no generated models";
        forget_service_probe();
    }
};

TEST_F(TrayNodeTest, TheWindowShowsARealNodeServing) {
    auto& sim = PinnedWorld::get().sim();
    PinnedWorld::get().trust_both();
    // The simulator reports the port it listens on, so the addresses below can be built only after
    // this call.
    const int port = sim.listen({{"name", "tray"}, {"tls", PinnedWorld::get().pinned_tls()}, {"http2", false}});
    const std::string base = "https://registry.quillon.ai:" + std::to_string(port);

    // One classifier from the hub, described as the registry describes it.
    const std::string folder = run::testing::models_root() + "/onnx/seqcls";
    // The digests are computed from the very files the simulator hands out, so the description
    // stays right when the models are generated anew.
    json required = json::array();
    for (const std::string name : {"config.json", "onnx/model.onnx", "tokenizer.json", "tokenizer_config.json"}) {
        const auto digests = models::digest_file(folder + "/" + name);
        ASSERT_TRUE(digests) << folder << "/" << name;
        sim.command({{"op", "hub_file"}, {"server", "tray"}, {"path", "/hub/cls/" + name}, {"file", folder + "/" + name}});
        required.push_back({{"type", "file"}, {"name", name}, {"md5", digests->md5}, {"sha256", digests->sha256}});
    }
    // modelUrl and a file's name together give the path served above: "/hub/cls" with
    // "onnx/model.onnx" is "/hub/cls/onnx/model.onnx". Change one and the other must follow.
    const json model = {{"modelId", "cls"}, {"modelVersion", "1"}, {"modelUrl", base + "/hub/cls"},
                        {"requiredFiles", required}, {"taskType", "iab_classify"},
                        {"inferenceFramework", "onnx"}, {"inferenceKind", "sequence_classification"}};
    sim.command({{"op", "ws_accept"}, {"server", "tray"}, {"path", "/ws/tray"}, {"ack", {{"mode", "match"}}}});
    // The reply names the socket path accepted just above. It also switches the thermal guardrail
    // off, so that reaching "serving" does not hang on how warm the test machine is.
    sim.script("POST", "/register",
               json::array({{{"status", 200},
                             {"json",
                              {{"status", "ok"},
                               {"sessionKey", "sk-tray-1"},
                               {"wsUrl", "wss://registry.quillon.ai:" + std::to_string(port) + "/ws/tray"},
                               {"slmConfig", {model}},
                               {"configSettings",
                                {{"native", {{"guardrails", {{"thermal", {{"enabled", false}}}}}}}}}}}}}),
               "tray");
    sim.fallback("POST", "/events", {{"status", 200}, {"json", json::object()}}, "tray");

    const std::string data = world.dir / "node";
    std::filesystem::create_directories(data);
    run::testing::Node node(data, {"QUIL_DATA_DIR=" + data, "QUIL_OPERATOR_KEY=" + std::string(run::testing::k_operator_key),
                                   "QUIL_ENV=production", "QUIL_REGISTRY_URL=" + base, "QUIL_LOCAL_API=false",
                                   "QUIL_MAX_CPU_THREADS=2"});
    ASSERT_TRUE(node.started());
    const std::string public_folder = data + "/public";
    // The status file may not exist yet while the node starts, so an empty result counts as not
    // serving and is asked for again.
    const auto serving = [&] {
        const auto status = load_public_status_in(public_folder);
        return status && status->phase == "serving";
    };
    (void)quil::testing::eventually(serving, 200ms);
    // The result of the wait was dropped. This fresh look decides, and a failure prints the node's
    // output and trace.
    ASSERT_TRUE(serving()) << run::testing::read_text(data + "/program.out")
                           << run::testing::read_text(public_folder + "/trace.log");

    write_file(control_state(), "running\n");
    TrayConfig cfg;
    cfg.refresh.public_folder = public_folder;
    cfg.admin.tools = penv.tools;
    // Only the address is kept here. The fixture's env outlives the runner, which is local to this
    // test.
    cfg.admin.env = &env;
    TrayRunner runner(cfg);
    runner.start();
    // The page can be questioned only once it is shown, and the window exists only after the loop
    // has run for a while.
    ASSERT_TRUE(testing::pump_until([&] {
        return runner.controller().state().window && runner.controller().state().window->page_shown;
    }));
    // Built from the same status file with the app's own wording, so the model's name need not be
    // repeated in this test.
    const StatusSummary summary = describe_status(load_public_status_in(public_folder), LaunchdState::Running,
                                                  std::chrono::system_clock::now());
    EXPECT_EQ(summary.title, "Serving");
    const auto page = [&] {
        return testing::evaluate(runner.shell().window()->web_view(), "document.body.innerText");
    };
    // The page follows the file with a delay, so its text is polled until the title and the model
    // are both there.
    ASSERT_TRUE(testing::pump_until([&] {
        const std::string text = page();
        return text.find("Serving") != std::string::npos && text.find(summary.model) != std::string::npos;
    })) << page();
    EXPECT_EQ(gtk_menu_item_get_label(runner.shell().item(MenuItem::headline)), std::string("Quillon Dudo: serving"));
    testing::screenshot(runner.shell().window()->web_view(), "tray-node-serving");
    // The node must end by itself with exit code 0 within the deadline. A crash on the way out
    // fails the test even though the page was right.
    EXPECT_EQ(node.stop(testing::k_hang_deadline), 0) << run::testing::read_text(data + "/program.out");
}

}  // namespace
}  // namespace quil::app
