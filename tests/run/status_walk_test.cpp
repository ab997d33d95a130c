// The status files as the running program writes them, walked through the status words of the
// run by the registry simulator's scripted answers, a pre-set crash ledger and a fake battery:
// each state's full and public file is compared with its golden pair under
// tests/status/golden/node/, the public file is checked to hold only the public fields and no
// secret, and the local API answers a request that arrives while the service stops.
//
// The goldens are normalised (`normalised` below): times become <time>, ports <port>, the
// device id and key id <id>, the process id <pid>, a model's sample time <ms>, the download's
// percentage <n>, the data folder <data> and the recent activity lines <recent> (checked for
// their shape instead). QUIL_UPDATE_GOLDEN=1 rewrites them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "../fakes/temp_dir.hpp"
#include "../registry/pinned_world.hpp"
#include "../status/api_client.hpp"
#include "base/version.hpp"
#include "models/model_files.hpp"
#include "node_world.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::run {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quil::testing::PinnedWorld;
using namespace quil::run::testing;
using namespace std::chrono_literals;

constexpr std::string_view k_session_key = "sk-walk-5Hq2Rr8Nn";
constexpr std::string_view k_api_token = "lt-walk-9Jd3Kk7Pp";

// What the public file may hold: everything else stays in the full one.
const std::set<std::string> k_public_keys = {
    "version",        "state",        "environment",    "deviceId",  "serving",  "pauseReason",
    "sealedDelivery", "accelerator",  "gpuBackend",     "gpuDevice", "models",   "tasksCompleted",
    "tasksFailed",    "lastError",    "lastRegisterAt", "updatedAt", "phase",    "activity",
    "hint",           "stopNote",     "blockedModels",  "recent",    "localApi", "localApiAuth",
    "maxInputTokens", "tasksRunning", "taskSlots",      "heat",      "taskCap",  "guard",
    "ownerLines"};
const std::set<std::string> k_public_model_keys = {"modelId", "status", "accelerator", "taskType",
                                                   "contextTokens"};

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Both views of one write (or, for the download tick, the public file it rewrote).
struct Capture {
    std::string full_text;
    std::string public_text;
    json full;
    json pub;
};

class StatusWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        PinnedWorld::get().trust_both();
        m_server = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_port = sim().listen(
            {{"name", m_server}, {"tls", PinnedWorld::get().pinned_tls()}, {"http2", false}});
        m_base = "https://registry.quillon.ai:" + std::to_string(m_port);
        sim().fallback("POST", "/events", {{"status", 200}, {"json", json::object()}}, m_server);
    }
    void TearDown() override {
        if (m_power_mounted) ::umount2("/sys/class/power_supply", MNT_DETACH);
    }

    static quil::testing::RegistrySim& sim() { return PinnedWorld::get().sim(); }

    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        std::vector<std::string> e = {
            "QUIL_DATA_DIR=" + m_data.path(), "QUIL_OPERATOR_KEY=" + std::string(k_operator_key),
            "QUIL_ENV=production", "QUIL_REGISTRY_URL=" + m_base, "QUIL_MAX_CPU_THREADS=2"};
        for (auto& x : extra)
            e.push_back(std::move(x));
        return e;
    }

    // The version record of an earlier start: without it the program's first start empties the
    // crash ledger as after an update.
    void seed_version() const {
        fs::create_directories(m_data.path() + "/state");
        quil::testing::write_file(m_data.path() + "/state/version", std::string(quil::k_version));
    }

    bool wait_for_trace(const std::string& text,
                        std::chrono::seconds limit = quil::testing::k_hang_deadline) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (read_text(m_data.path() + "/public/trace.log").find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The crash ledger the program reads before its first registration.
    void seed_ledger(std::optional<std::int64_t> cooldown_until, json blocks = json::object()) {
        json ledger = {{"phase", nullptr},
                       {"clean_shutdown", "host_stop"},
                       {"model_crashes", json::object()},
                       {"model_blocks", blocks},
                       {"gpu_demotions", json::object()},
                       {"unfit", json::object()},
                       {"init_attempts", json::array()},
                       {"cooldown_until", cooldown_until ? json(*cooldown_until) : json(nullptr)}};
        fs::create_directories(m_data.path() + "/state");
        quil::testing::write_file(m_data.path() + "/state/init-state.json", ledger.dump());
    }

    // A mains adapter and a battery in place of the machine's power supplies, in the test's own
    // mount namespace (which the program inherits); `on_battery` unplugs the adapter.
    bool fake_power_supply() {
        const std::string root = m_power.path();
        fs::create_directories(root + "/AC");
        fs::create_directories(root + "/BAT0");
        quil::testing::write_file(root + "/AC/type", "Mains\n");
        quil::testing::write_file(root + "/BAT0/type", "Battery\n");
        quil::testing::write_file(root + "/BAT0/capacity", "80\n");
        set_on_battery(false);
        m_power_mounted =
            ::mount(root.c_str(), "/sys/class/power_supply", nullptr, MS_BIND, nullptr) == 0;
        return m_power_mounted;
    }
    void set_on_battery(bool on) const {
        quil::testing::write_file(m_power.path() + "/AC/online", on ? "0\n" : "1\n");
        quil::testing::write_file(m_power.path() + "/BAT0/status",
                                  on ? "Discharging\n" : "Charging\n");
    }

    json hub_model(const std::string& id, const std::string& folder,
                   const std::vector<std::string>& files, json hub_options = json::object()) {
        json required = json::array();
        for (const auto& name : files) {
            const std::string path = folder + "/" + name;
            const auto digests = models::digest_file(path);
            EXPECT_TRUE(digests) << path;
            json cmd = hub_options;
            cmd.update({{"op", "hub_file"},
                        {"server", m_server},
                        {"path", "/hub/" + id + "/" + name},
                        {"file", path}});
            sim().command(cmd);
            required.push_back({{"type", "file"},
                                {"name", name},
                                {"md5", digests->md5},
                                {"sha256", digests->sha256}});
        }
        return {{"modelId", id},
                {"modelVersion", "1"},
                {"modelUrl", m_base + "/hub/" + id},
                {"requiredFiles", required},
                {"taskType", "iab_classify"},
                {"inferenceFramework", "onnx"},
                {"inferenceKind", "sequence_classification"}};
    }
    json classifier(json hub_options = json::object()) {
        const std::string root = models_root();
        EXPECT_FALSE(root.empty());
        return hub_model(
            "cls", root + "/onnx/seqcls",
            {"config.json", "onnx/model.onnx", "tokenizer.json", "tokenizer_config.json"},
            std::move(hub_options));
    }

    // An accepted registration; the heat and load guard is off, so the machine's load from the
    // rest of the suite never pauses the node in the middle of a state.
    json accepted(json models, const std::string& ws_path, json connection = nullptr) const {
        json section = {{"guardrails", {{"thermal", {{"enabled", false}}}}}};
        if (!connection.is_null()) section["connection"] = std::move(connection);
        return {{"status", "ok"},
                {"sessionKey", k_session_key},
                {"wsUrl", "wss://registry.quillon.ai:" + std::to_string(m_port) + ws_path},
                {"slmConfig", std::move(models)},
                {"sealing", {{"accepted", true}, {"suite", "hpke-p256-sha256-aes256gcm"}}},
                {"transport", {{"sessionHeader", true}}},
                {"configSettings", {{"native", std::move(section)}}}};
    }

    std::string diagnosis() const {
        return "\n--- program output\n" + read_text(m_data.path() + "/program.out") +
               "\n--- trace\n" + read_text(m_data.path() + "/public/trace.log");
    }

    // Polls until the public file satisfies `want`; with `same_write`, the full file must come
    // from the same write (its state and time), so the pair is one moment of the run.
    std::optional<Capture> wait_for(const std::function<bool(const json&)>& want,
                                    std::chrono::milliseconds limit = quil::testing::k_hang_deadline,
                                    bool same_write = true) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        const std::string full_path = m_data.path() + "/state/status.json";
        const std::string public_path = m_data.path() + "/public/status.json";
        while (std::chrono::steady_clock::now() < until) {
            Capture c;
            c.full_text = read_text(full_path);
            c.public_text = read_text(public_path);
            const std::string full_again = read_text(full_path);
            c.full = json::parse(c.full_text, nullptr, false);
            c.pub = json::parse(c.public_text, nullptr, false);
            if (c.full.is_object() && c.pub.is_object() && full_again == c.full_text &&
                want(c.pub) &&
                (!same_write || (c.full["updatedAt"] == c.pub["updatedAt"] &&
                                 c.full["state"] == c.pub["state"]))) {
                return c;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    static std::function<bool(const json&)> state_is(std::string word) {
        return [word](const json& p) { return p.value("state", "") == word; };
    }
    static std::function<bool(const json&)> phase_is(std::string word, std::string state) {
        return [word, state](const json& p) {
            return p.value("phase", "") == word && p.value("state", "") == state;
        };
    }

    std::string normalised(std::string text, const json& full) const {
        const auto literal = [&](const std::string& value, const std::string& mark) {
            if (value.empty()) return;
            for (std::size_t at = text.find(value); at != std::string::npos;
                 at = text.find(value, at + mark.size()))
                text.replace(at, value.size(), mark);
        };
        literal(m_data.path(), "<data>");
        literal(full.value("deviceId", ""), "<id>");
        if (full.contains("keyId") && full["keyId"].is_string())
            literal(full["keyId"].get<std::string>(), "<id>");
        text = std::regex_replace(
            text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|\+00:00))"), "<time>");
        text =
            std::regex_replace(text, std::regex(R"((127\.0\.0\.1|quillon\.ai):\d+)"), "$1:<port>");
        text = std::regex_replace(text, std::regex(R"("pid": \d+)"), R"("pid": "<pid>")");
        text = std::regex_replace(text, std::regex(R"("sampleMs": \d+)"), R"("sampleMs": "<ms>")");
        // The last activity lines depend on whether an event landed just before or just after the
        // file was written: their shape is checked on its own (`check`), not against the golden.
        text = std::regex_replace(text, std::regex(R"("recent": \[(\]|[\s\S]*?\n  \]))"),
                                  R"("recent": "<recent>")");
        return std::regex_replace(text, std::regex(R"(\d+% of)"), "<n>% of");
    }

    // The golden pair of one state, and what the public file must never carry.
    void check(const std::string& name, const std::optional<Capture>& capture) {
        ASSERT_TRUE(capture) << name << ": the state never showed" << diagnosis();
        const Capture& c = *capture;
        const bool update = std::getenv("QUIL_UPDATE_GOLDEN") != nullptr;
        for (const auto& [suffix, text] :
             {std::pair<std::string, std::string>{".status.json", normalised(c.full_text, c.full)},
              {".public.json", normalised(c.public_text, c.full)}}) {
            const std::string golden = std::string(QUIL_NODE_GOLDEN_DIR) + "/" + name + suffix;
            if (update) quil::testing::write_file(golden, text);
            EXPECT_EQ(text, read_text(golden)) << name << suffix;
        }

        for (const json* file : {&c.full, &c.pub}) {
            const json recent = file->value("recent", json());
            ASSERT_TRUE(recent.is_array()) << name;
            EXPECT_LE(recent.size(), 5u) << name;
            for (const auto& line : recent)
                EXPECT_TRUE(line.is_string() && std::regex_search(line.get<std::string>(),
                                                                  std::regex(R"(^\d{4}-\d\d-\d\dT\S+ \S)")))
                    << name << ": " << line.dump();
        }
        for (const auto& [key, value] : c.pub.items())
            EXPECT_TRUE(k_public_keys.count(key)) << name << ": the public file shows " << key;
        for (const auto& model : c.pub.value("models", json::array()))
            for (const auto& [key, value] : model.items())
                EXPECT_TRUE(k_public_model_keys.count(key))
                    << name << ": a public model shows " << key;
        for (const std::string_view secret : {k_operator_key, k_session_key, k_api_token}) {
            EXPECT_EQ(c.full_text.find(secret), std::string::npos) << name << ": full file";
            EXPECT_EQ(c.public_text.find(secret), std::string::npos) << name << ": public file";
        }
        // The full file's own facts (its key id, the registry address) stay out of the public one.
        if (c.full.contains("keyId") && c.full["keyId"].is_string()) {
            EXPECT_EQ(c.public_text.find(c.full["keyId"].get<std::string>()), std::string::npos)
                << name;
        }
        EXPECT_EQ(c.public_text.find(m_base), std::string::npos) << name;

        struct stat st {};
        ASSERT_EQ(::stat((m_data.path() + "/state/status.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        ASSERT_EQ(::stat((m_data.path() + "/public/status.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
    }

    // The program's end after SIGTERM, with the stop word written.
    void stop_and_check(Node& program) {
        EXPECT_EQ(program.stop(quil::testing::k_hang_deadline), 0) << diagnosis();
        EXPECT_TRUE(wait_for(state_is("shutdown"), 1s)) << diagnosis();
    }

    std::string m_server;
    int m_port = 0;
    std::string m_base;
    quil::testing::TempDir m_data;
    quil::testing::TempDir m_power;
    bool m_power_mounted = false;
};

// The serving walk: the model's download (the public file shows it from the writer's 10 s tick,
// so the hub is slow enough for the download to last past one), connecting, serving, paused by
// the resource policy once the machine runs on its battery, and the stop, with a local request
// whose body arrives while the service stops.
TEST_F(StatusWalk, DownloadsServesPausesOnBatteryAndStopsWithALocalRequestInFlight) {
    if (!fake_power_supply()) GTEST_SKIP() << "cannot put a fake power supply in place";
    seed_version();
    const auto size =
        static_cast<double>(fs::file_size(models_root() + "/onnx/seqcls/onnx/model.onnx"));
    constexpr int k_chunk = 65536;
    const int delay_ms = std::max(1, static_cast<int>(12000.0 * k_chunk / size));
    sim().script(
        "POST", "/register",
        json::array({{{"json", accepted(json::array({classifier(
                                            {{"chunkSize", k_chunk}, {"chunkDelayMs", delay_ms}})}),
                                        "/ws/serve")}}}),
        m_server);
    // The acknowledgement comes late, so that the connecting state shows.
    sim().command({{"op", "ws_accept"},
                   {"server", m_server},
                   {"path", "/ws/serve"},
                   {"ack", {{"mode", "match"}, {"delay_ms", 1500}}}});
    // Port 0: the kernel picks one, and the status and the activity log name the one it picked.
    Node program(
        m_data.path(),
        env({"QUIL_LOCAL_API=true", "QUIL_LOCAL_API_PORT=0",
             "QUIL_LOCAL_API_TOKEN=" + std::string(k_api_token), "QUIL_PAUSE_ON_BATTERY=true"}));
    ASSERT_TRUE(program.started());

    // The writer's file, then the tick's copy of it (another time, the same texts).
    check("loading_models_preparing",
          wait_for(phase_is("preparing", "loading_models"), quil::testing::k_hang_deadline, /*same_write=*/false));
    check("loading_models_downloading",
          wait_for(phase_is("downloading", "loading_models"), quil::testing::k_hang_deadline, /*same_write=*/false));
    check("connecting", wait_for(state_is("connecting")));
    check("ready_serving", wait_for(phase_is("serving", "ready")));

    // The adapter is pulled: the policy's next look (every 15 s) pauses the node.
    set_on_battery(true);
    const auto paused =
        wait_for([](const json& p) { return p.value("phase", "") == "paused"; });
    check("ready_paused_on_battery", paused);

    ASSERT_TRUE(paused);
    const std::string published = paused->pub.value("localApi", "");
    std::smatch port_match;
    ASSERT_TRUE(std::regex_match(published, port_match, std::regex(R"(http://127\.0\.0\.1:(\d+))")))
        << published;
    const auto api_port = static_cast<unsigned short>(std::stoi(port_match[1].str()));
    ASSERT_GT(api_port, 0) << published;
    EXPECT_NE(read_text(m_data.path() + "/public/activity.log")
                  .find("local API on " + published + " (for programs on this machine)"),
              std::string::npos);

    // A request whose body is still on its way when the stop comes. The registry stops reading
    // the session, so that the node waits for the session's end before it unloads.
    const int fd = status::testing::connect_loopback(api_port);
    ASSERT_GE(fd, 0);
    const std::string request =
        status::testing::post("/infer", R"({"model":"cls","text":"a fine day for a walk"})",
                              "Authorization: Bearer " + std::string(k_api_token) + "\r\n");
    status::testing::send_all(fd, std::string_view(request).substr(0, request.size() - 4));
    sim().command({{"op", "ws_pause"}, {"server", m_server}, {"on", true}});
    program.terminate();
    // The stop has been seen once the local API takes no new connections.
    const bool closed = quil::testing::eventually(
        [&] {
            const int probe = status::testing::connect_loopback(api_port);
            if (probe >= 0) ::close(probe);
            return probe < 0;
        },
        20ms);
    EXPECT_TRUE(closed) << "the local API still takes connections after the stop";
    // The node waits at most 3 s for the session's end, then unloads and ends. A test starved
    // of the processor for that long sends the rest only after the node has gone past it: the
    // connection then ends unanswered with the node, rightly.
    const bool node_went_on = read_text(m_data.path() + "/public/trace.log")
                                  .find("stop: unloading the models") != std::string::npos;
    status::testing::send_all(fd, std::string_view(request).substr(request.size() - 4));
    const auto answer = status::testing::read_answer(fd);
    if (answer.raw.empty() && node_went_on) {
        std::fprintf(stderr, "the rest of the request came after the node's stop went on\n");
    } else {
        EXPECT_EQ(answer.status, 503) << answer.raw << diagnosis();
        EXPECT_EQ(json::parse(answer.body, nullptr, false),
                  json::parse(R"({"error":{"message":"the service is stopping","code":"stopping"}})"))
            << answer.raw;
    }

    EXPECT_EQ(program.wait(quil::testing::k_hang_deadline), 0) << diagnosis();
    check("shutdown", wait_for(state_is("shutdown"), 1s));
}

// A crash-loop cooldown, then, in a second run, the registration and the registry's refusal with
// its reason explained. The program reads the ledger once, late in its start, and waits out the
// cooldown it found there: a cooldown seeded while it starts either races that read or must
// outlast a start whose length this machine decides, so the first run gets an hour of it and is
// stopped once the state shows, and the second run starts after the cooldown has passed.
TEST_F(StatusWalk, CooldownRegistersAndIsRefused) {
    seed_version();
    sim().script("POST", "/register",
                 json::array({{{"delayMs", 1500},
                               {"json",
                                {{"status", "refused"},
                                 {"code", "device_unfit"},
                                 {"rule", "min_cpu_cores"},
                                 {"modelId", "cls"},
                                 {"candidatesTried", 1},
                                 {"detail", {{"cpuCores", 2}, {"minCpuCores", 8}}}}}}}),
                 m_server);
    seed_ledger(now_ms() + 3'600'000);
    {
        Node program(m_data.path(), env({"QUIL_LOCAL_API=false"}));
        ASSERT_TRUE(program.started());
        check("cooldown", wait_for(state_is("cooldown")));
        stop_and_check(program);
    }
    seed_ledger(now_ms() - 1000);
    Node program(m_data.path(), env({"QUIL_LOCAL_API=false"}));
    ASSERT_TRUE(program.started());
    check("registering", wait_for(state_is("registering")));
    check("refused_explained", wait_for(state_is("refused")));
    stop_and_check(program);
}

TEST_F(StatusWalk, OperatorKeyRejected) {
    seed_version();
    sim().script("POST", "/register", json::array({{{"status", 401}, {"json", json::object()}}}),
                 m_server);
    Node program(m_data.path(), env({"QUIL_LOCAL_API=false"}));
    ASSERT_TRUE(program.started());
    check("auth_failed", wait_for(state_is("auth_failed")));
    stop_and_check(program);
}

// The only assigned model is on hold after repeated crashes, so the node connects without it and
// is degraded once acknowledged; the session is lost, the registry stops answering, and the node
// is offline between its reconnect waits until it gives up after the registry's number of
// attempts.
TEST_F(StatusWalk, ModelOnHoldThenOfflineThenGivesUp) {
    seed_version();
    seed_ledger(std::nullopt, {{"held@1", now_ms() + 90 * 60 * 1000}});
    const json held = {{"modelId", "held"},
                       {"modelVersion", "1"},
                       {"modelUrl", m_base + "/hub/held"},
                       {"taskType", "iab_classify"},
                       {"inferenceFramework", "onnx"},
                       {"inferenceKind", "sequence_classification"}};
    const json connection = {{"reconnect",
                              {{"strategy", "fixed"},
                               {"initial_delay_ms", 3000},
                               {"jitter_ms", 0},
                               {"give_up_after_attempts", 2}}}};
    sim().script("POST", "/register",
                 json::array({{{"json", accepted(json::array({held}), "/ws/held", connection)}},
                              {{"status", 503}, {"json", json::object()}},
                              {{"status", 503}, {"json", json::object()}}}),
                 m_server);
    // The events stay queued (the registry does not take them), so that a repeated event is
    // always folded into the first and the activity lines, and the `recent` list, stay the same.
    sim().fallback("POST", "/events", {{"status", 503}, {"json", json::object()}}, m_server);
    sim().command({{"op", "ws_accept"},
                   {"server", m_server},
                   {"path", "/ws/held"},
                   {"ack", {{"mode", "match"}, {"delay_ms", 1500}}}});
    Node program(m_data.path(), env({"QUIL_LOCAL_API=false"}));
    ASSERT_TRUE(program.started());
    check("on_hold_connecting", wait_for(phase_is("blocked", "connecting")));
    // Acknowledged without its primary model the node is degraded; the registry drops the
    // session before the node reports the model's failure (1.5 s after the acknowledgement).
    const auto degraded = wait_for(phase_is("blocked", "degraded"));
    sim().command(
        {{"op", "ws_close"}, {"server", m_server}, {"code", 1011}, {"reason", "going away"}});
    check("on_hold_degraded", degraded);
    check("offline", wait_for(state_is("offline")));
    check("gave_up", wait_for(state_is("gave_up")));
    stop_and_check(program);
}

}  // namespace
}  // namespace quil::run
