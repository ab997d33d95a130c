// The registry that scripts/run.sh demonstrates the node against (tools/registry-sim/demo.js),
// met by the node's own registration, pinned HTTPS and model files code: what it answers must be
// what the node reads, and the files it assigns must arrive intact from its hub.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../fakes/temp_dir.hpp"
#include "../registry/pinned_world.hpp"
#include "engine/engine.hpp"
#include "lifecycle/model_files_step.hpp"
#include "registry/registration.hpp"
#include "sealing/base64url.hpp"
#include "sealing/device_key.hpp"

// Starts the demo registry as a child process, with its stdout in a file, and talks to it over
// pinned HTTPS as the node would. SetUp runs in a fixed order: trust and pins first, then the HTTP
// clients, then the child, then its ports, which the child writes to a file that port() polls. The
// tests send registrations through register_device and look at which alternative of the reply came
// back. Each test has its own child, key and temporary directory, and the child's output is
// attached to failures.
extern char** environ;

namespace quil::lifecycle {
namespace {

using quil::testing::PinnedWorld;
using quil::testing::read_file;
using quil::testing::TempDir;
namespace fs = std::filesystem;

// Given to the child as --operator-key and sent by the tests as their own key, so both sides agree
// by construction; any other text is answered with 401.
constexpr std::string_view k_operator_key = "demo-operator-key-5e1f";

// Only an unset variable gives the fallback; one that is set but empty comes back as the empty
// string.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

// demo.js as a child process; SIGTERM when the test ends.
class DemoRegistry {
  public:
    // Returns as soon as the process is started, not when it listens; port() does that waiting.
    // Without QUIL_SOURCE_DIR the script is looked for under the current directory.
    explicit DemoRegistry(const TempDir& dir, const nlohmann::json& tls) {
        const std::string source = env_or("QUIL_SOURCE_DIR", ".");
        const std::string models = QUIL_TEST_MODELS_DIR;
        m_ports = dir / "ports";
        const std::string out = dir / "demo.out";
        std::vector<std::string> args = {"node",
                                         source + "/tools/registry-sim/demo.js",
                                         "--cert",
                                         tls["cert"].get<std::string>(),
                                         "--key",
                                         tls["key"].get<std::string>(),
                                         "--onnx",
                                         models + "/onnx/seqcls",
                                         "--gguf",
                                         models + "/gguf/chat.gguf",
                                         "--operator-key",
                                         std::string(k_operator_key),
                                         "--ports",
                                         m_ports,
                                         // the steps after the tasks, which these tests never reach
                                         "--done",
                                         dir / "done",
                                         "--program",
                                         "/bin/false",
                                         "--data",
                                         dir / "data",
                                         "--local-api",
                                         "1",
                                         "--token-file",
                                         dir / "token"};
        std::vector<char*> argv;
        // By reference, because argv keeps pointers into the strings of args: a copy would die
        // with each round, and args must not grow or change until the spawn call has returned.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 1 only: stdout goes to demo.out, which output() reads back, while stderr
        // stays that of the test process.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // Looks up node on the PATH and hands the test's whole environment on. Errors come as the
        // return value, not through errno.
        const int rc = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // A throwing constructor gets no destructor call, so the file actions are released before
        // this check.
        if (rc != 0) throw std::runtime_error("cannot start node");
        m_output = out;
    }
    ~DemoRegistry() {
        // -1 must never reach kill(), where it means every process this user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            // Waits for the real end, so that no zombie is left and the child has stopped writing
            // before the fixture's directory goes.
            waitpid(m_pid, &status, 0);
        }
    }

    // The port of "registry" or "hub" once the driver listens; 0 when it ends or never does.
    int port(const std::string& which) {
        // 200 rounds with 100 ms between them, so about 20 seconds at most.
        for (int i = 0; i < 200; ++i) {
            const std::string text = read_file(m_ports);
            const auto at = text.find(which + "=");
            // For "hub=5123" the name is found at 0 and the number starts at 0 + 3 + 1 = 4; stoi
            // stops at the first character that is no digit, so further lines after it do no harm.
            if (at != std::string::npos) return std::stoi(text.substr(at + which.size() + 1));
            int status = 0;
            // With WNOHANG the call gives 0 while the child runs and its pid once it has ended,
            // which also reaps it.
            if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // A reaped pid may be given to another process, so it is forgotten here and the
                // destructor has nothing to signal.
                m_pid = -1;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }
    [[nodiscard]] std::string output() const { return read_file(m_output); }

  private:
    // Positive only while there is a child to stop and reap.
    pid_t m_pid = -1;
    std::string m_ports;
    std::string m_output;
};

// A complete registration that the demo accepts; the tests spoil one thing at a time from here.
// The device id and the sealing offer come from the same public key, so they belong together.
registry::RegisterRequest request_for(const sealing::DeviceKey& key) {
    registry::RegisterRequest r;
    r.device_id = sealing::device_id_from_public_key(key.public_key());
    r.env = "production";
    r.device.os_version = "Linux 12";
    r.device.device_type = "desktop";
    r.device.cpu_cores = 4;
    r.device.arch = "x86_64";
    r.device.timezone = "UTC";
    r.device.accelerator = "cpu";
    r.device.resource_policy = "always";
    r.device.key_storage = "file";
    r.device.sealing = registry::SealingOffer{
        sealing::base64url_encode(key.public_key()), sealing::key_id_of(key.public_key()), "file"};
    return r;
}

class DemoRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        // As the demonstration does: a root that is not a pinned one, trusted, and the server's
        // own key added to the pins.
        PinnedWorld::get().trust_both();
        // Enforce mode refuses a server whose key is not pinned, so the pin added here has to
        // belong to the certificate that the child is given below.
        auto clients = registry::build_http_clients(
            {registry::TlsPinMode::Enforce, {PinnedWorld::get().other_leaf().spki_pin()}});
        ASSERT_TRUE(clients) << clients.error().chain_text();
        m_clients = std::move(*clients);
        m_demo = std::make_unique<DemoRegistry>(m_dir, PinnedWorld::get().other_tls());
        m_registry = "https://registry.quillon.ai:" + std::to_string(m_demo->port("registry"));
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // listening child.
        ASSERT_NE(m_demo->port("hub"), 0) << m_demo->output();
    }

    // Members are destroyed in reverse order: the child in m_demo is stopped before the directory
    // it writes to is destroyed, so m_dir has to stay first.
    TempDir m_dir;
    registry::HttpClients m_clients;
    std::unique_ptr<DemoRegistry> m_demo;
    std::string m_registry;
};

// Takes the whole path of a first start: register, read the answer, pick the engines, fetch the
// files and compare them on disk.
TEST_F(DemoRegistryTest, AcceptsTheNodesRegistrationAndItsModelsArriveIntact) {
    const auto key = *sealing::DeviceKey::generate();
    const auto request = request_for(*key);
    auto reply = registry::register_device(*m_clients.api, m_registry, k_operator_key, request);
    ASSERT_TRUE(std::holds_alternative<registry::Accepted>(reply)) << m_demo->output();
    const auto& answer = std::get<registry::Accepted>(reply).response;

    EXPECT_EQ(answer.ws_url, "wss" + m_registry.substr(5) + "/ws");
    ASSERT_TRUE(answer.session_key && !answer.session_key->empty());
    ASSERT_TRUE(answer.sealing && answer.sealing->accepted);
    // The answer has to name the key that was offered, or the node could not tell which private
    // key opens what is sealed to it.
    EXPECT_EQ(answer.sealing->key_id, request.device.sealing->key_id);
    EXPECT_EQ(answer.sealing->suite, registry::k_sealing_suite);
    ASSERT_TRUE(answer.transport);
    EXPECT_TRUE(answer.transport->session_header);

    // One ONNX classifier and one GGUF chat model, each served by an engine of this build, every
    // file fetched over HTTPS from the hub under its name and matching both digests.
    ASSERT_EQ(answer.slm_config.size(), 2u);
    // In the order of slm_config, which the loop relies on: the classifier is entry 0 and the chat
    // model entry 1.
    const std::vector<engine::EngineKind> kinds = {engine::EngineKind::SequenceClassification,
                                                   engine::EngineKind::LlamaCpp};
    models::DownloadProgress progress;
    const std::string models_folder = m_dir / "models";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const auto& model = answer.slm_config[i];
        SCOPED_TRACE(model.model_id);
        EXPECT_EQ(engine::engine_kind_for(model.task_type, model.inference_framework,
                                          model.inference_kind),
                  kinds[i]);
        ASSERT_FALSE(model.required_files.empty());
        // The clients that registered also download, so the hub has to pass the same pin check as
        // the registry.
        FilesStepContext context{
            .models_folder = models_folder, .clients = m_clients, .progress = progress};
        auto meta = check_model_files(model, context);
        ASSERT_TRUE(meta) << meta.error().text;
        // Worked out again from id and version, so the files are looked for where the node itself
        // would look for them.
        const std::string folder =
            model_folder_for(models_folder, model.model_id, model.model_version);
        for (const auto& file : model.required_files) {
            // The digests are optional fields; both are demanded first, so that a file listed
            // without one fails here.
            ASSERT_TRUE(file.md5 && file.sha256);
            EXPECT_TRUE(models::model_file_matches(folder + "/" + file.name, file)) << file.name;
        }
    }
    const std::string told = m_demo->output();
    EXPECT_NE(told.find("registration from device " + request.device_id), std::string::npos)
        << told;
}

// A registration the demonstration cannot go on with is answered as a registry would, and the
// driver keeps waiting for one it can use.
TEST_F(DemoRegistryTest, RefusesRegistrationsItCannotServeAndStaysUp) {
    const auto key = *sealing::DeviceKey::generate();
    // Differs from a good registration only in the missing sealing offer, so that alone can be the
    // reason for the refusal.
    auto without_key = request_for(*key);
    without_key.device.sealing.reset();
    // The request itself is a good one, so only the operator key can be what is rejected.
    auto reply = registry::register_device(*m_clients.api, m_registry, "another-key",
                                           request_for(*key));
    ASSERT_TRUE(std::holds_alternative<registry::AuthRejected>(reply)) << m_demo->output();
    EXPECT_EQ(std::get<registry::AuthRejected>(reply).status, 401);
    reply = registry::register_device(*m_clients.api, m_registry, k_operator_key, without_key);
    ASSERT_TRUE(std::holds_alternative<registry::Refused>(reply)) << m_demo->output();
    EXPECT_EQ(std::get<registry::Refused>(reply).code, "sealed_delivery_required");
    // The first request again, now with the right key: it shows that the two refusals left the
    // same child running and able to accept.
    reply = registry::register_device(*m_clients.api, m_registry, k_operator_key,
                                      request_for(*key));
    EXPECT_TRUE(std::holds_alternative<registry::Accepted>(reply)) << m_demo->output();
}

}  // namespace
}  // namespace quil::lifecycle
