// The connected phase's own parts, run in this process on a clock the tests move: the memory
// guardrail through a real session with the registry simulator (every level, the recovery, the
// close, and the level carried into the next phase), the stale-folder purge's reports, and the
// start-up concurrency test against a protected area whose pool builds the test scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

// clang-format off
#include <utility>
// clang-format on

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../fakes/fake_clock.hpp"
#include "../fakes/temp_dir.hpp"
#include "../lifecycle/run_test_support.hpp"
#include "../protected/area_support.hpp"
#include "../registry/pinned_world.hpp"
#include "base/file_io.hpp"
#include "lifecycle/model_files_step.hpp"
#include "records/cached_model.hpp"
#include "run/run.hpp"
#include "trace/diagnostic_log.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::run {
namespace {

using namespace std::chrono_literals;
using njson = nlohmann::json;
using quil::testing::FakeClock;
using quil::testing::PinnedWorld;
using quil::testing::TempDir;

// On mains power, nobody at the keyboard: the resource policy never pauses.
class QuietPresence final : public platform::OwnerPresence {
  public:
    platform::PowerSource read_power_source() const override { return {}; }
    platform::UserActivity read_user_idle() const override { return {}; }
};

// A run context on folders of its own, as the start-up hands it over.
class RunWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* f : {"state", "models", "public", "logs"})
            std::filesystem::create_directories(m_dir / f);
    }

    RunContext& context() {
        if (!m_context) {
            StartupHandover h;
            h.identity.device_id = "5f0c4a8e-2b1d-4c3e-9f8a-7b6c5d4e3f21";
            h.hardware.cpu_cores = 8;
            h.protected_area = m_area;
            Paths paths;
            paths.state_dir = m_dir / "state";
            paths.models_dir = m_dir / "models";
            paths.public_dir = m_dir / "public";
            paths.logs_dir = m_dir / "logs";
            EnvironmentState env = environment_state_for(
                DeployEnvironment::Production, EnvironmentSource::Configured, "https://r.test");
            m_context.emplace(RunContext{std::move(h), paths, std::move(env), {}, {},
                                         std::make_shared<ActivityLog>(m_dir / "logs/activity.log", m_clock),
                                         m_signal.receiver()});
        }
        return *m_context;
    }

    RunDeps deps() {
        RunDeps d;
        d.clock = &m_clock;
        d.uniform = [] { return 0.5; };
        d.presence = &m_presence;
        d.write_status = [this](const records::Status& s) {
            std::lock_guard lock(m_mutex);
            if (m_words.empty() || m_words.back() != s.state) m_words.push_back(s.state);
            m_words_cv.notify_all();
        };
        return d;
    }

    bool wait_for_word(const std::string& word,
                       std::chrono::seconds limit = quil::testing::k_hang_deadline) {
        std::unique_lock lock(m_mutex);
        return m_words_cv.wait_for(lock, limit,
                                   [&] { return !m_words.empty() && m_words.back() == word; });
    }
    std::string last_word() {
        std::lock_guard lock(m_mutex);
        return m_words.empty() ? std::string() : m_words.back();
    }

    // The queued telemetry events whose name begins with `prefix`, as "name code severity".
    static std::vector<std::string> events(const RunState& state, const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& e : state.telemetry->queued()) {
            if (e.type.rfind(prefix, 0) == 0)
                out.push_back(e.type + " " + e.code.value_or("-") + " " + e.severity);
        }
        return out;
    }

    TempDir m_dir;
    FakeClock m_clock;
    QuietPresence m_presence;
    StopSignal m_signal;
    ProtectedArea m_area;
    std::optional<RunContext> m_context;
    std::mutex m_mutex;
    std::condition_variable m_words_cv;
    std::vector<std::string> m_words;
};

// ---- the memory guardrail through the connected phase ---------------------------------------

// The service's memory as the test hands it over, one reading at a time: a read waits until the
// test gives it a share of the machine's memory, then moves the clock on by the guardrail's
// 10 s, so that the phase reads again at once and waits there. While it waits, everything the
// last reading caused is done. Released, it answers at once with the last share.
class SteppedMemory final : public lifecycle::MemoryReader {
  public:
    static constexpr std::uint64_t k_total = 8'000'000'000;

    explicit SteppedMemory(FakeClock& clock) : m_clock(clock) {}

    std::optional<std::uint64_t> total_bytes() const override {
        ++m_total_reads;
        return k_total;
    }
    std::optional<std::uint64_t> resident_bytes(pid_t) const override {
        std::unique_lock lock(m_mutex);
        ++m_reads;
        m_waiting = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_given.has_value() || m_released; });
        m_waiting = false;
        if (m_given) {
            m_last = *m_given;
            m_given.reset();
            if (m_advance) m_clock.advance(10s);
        }
        m_cv.notify_all();
        return static_cast<std::uint64_t>(m_last * static_cast<double>(k_total));
    }

    // Hands `share` to the read the phase waits in; `advance`: then 10 s pass.
    bool give(double share, bool advance = true) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, quil::testing::k_hang_deadline, [&] { return m_waiting && !m_given; })) return false;
        m_seen = m_reads;
        m_given = share;
        m_advance = advance;
        m_cv.notify_all();
        return true;
    }
    // Waits until the phase waits in the read after the one last given.
    bool await_next_read() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, quil::testing::k_hang_deadline, [&] { return m_waiting && !m_given && m_reads > m_seen; });
    }
    // One 10 s step at this share; false when the phase did not come back to read.
    bool step(double share) { return give(share) && await_next_read(); }
    void release(bool on) {
        std::lock_guard lock(m_mutex);
        m_released = on;
        m_cv.notify_all();
    }
    int total_reads() const { return m_total_reads.load(); }

  private:
    FakeClock& m_clock;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    mutable std::uint64_t m_reads = 0;
    mutable bool m_waiting = false;
    mutable std::optional<double> m_given;
    mutable double m_last = 0.0;
    mutable bool m_advance = true;
    std::uint64_t m_seen = 0;
    bool m_released = false;
    mutable std::atomic<int> m_total_reads{0};
};

class MemoryGuardrailPhase : public RunWorld {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        RunWorld::SetUp();
        PinnedWorld::get().trust_both();
        m_port = sim().listen(
            {{"name", k_server}, {"tls", PinnedWorld::get().pinned_tls()}, {"http2", false}});
        sim().command({{"op", "ws_accept"},
                       {"server", k_server},
                       {"path", "/ws/node"},
                       {"ack", {{"mode", "match"}}}});
        auto clients = registry::build_http_clients(registry::NetworkSettings{});
        ASSERT_TRUE(clients) << clients.error().chain_text();
        context().handover.http_clients = std::move(*clients);
        m_work.emplace(boost::asio::make_work_guard(m_io));
        for (int i = 0; i < 2; ++i) m_threads.emplace_back([this] { m_io.run(); });
    }
    void TearDown() override {
        end_phase();
        if (m_work) m_work->reset();
        m_io.stop();
        for (auto& t : m_threads) t.join();
        if (m_port != 0) sim().command({{"op", "close"}, {"server", k_server}});
    }

    static constexpr const char* k_server = "guardrail";
    static quil::testing::RegistrySim& sim() { return PinnedWorld::get().sim(); }

    // A phase on its own thread, with the run's record the fixture keeps.
    void start_phase() {
        m_phase = std::async(std::launch::async, [this] { return serve_connected(*m_run, accepted()); });
    }
    [[nodiscard]] std::optional<RegisterOutcome> phase_outcome() {
        if (m_phase.wait_for(quil::testing::k_hang_deadline) != std::future_status::ready) return std::nullopt;
        return m_phase.get();
    }
    // A test that gave up half way still ends its phase before the record goes: the stop, then
    // the clock moved past the stop's own waits.
    void end_phase() {
        m_memory.release(true);
        if (!m_phase.valid()) return;
        m_signal.send();
        for (int i = 0; i < 600 && m_phase.wait_for(100ms) != std::future_status::ready; ++i)
            m_clock.advance(5s);
        (void)m_phase.get();
    }

    RunDeps guarded_deps() {
        RunDeps d = deps();
        d.memory = &m_memory;
        d.io = &m_io;
        return d;
    }

    // An accepted registration without models, the guard off (no thread of its own here).
    registry::RegisterResponse accepted() const {
        registry::RegisterResponse r;
        r.status = "ok";
        r.session_key = "sk-guardrail";
        r.ws_url = "wss://registry.quillon.ai:" + std::to_string(m_port) + "/ws/node";
        r.transport = registry::TransportAck{true};
        auto config = json::parse_json_text(R"({"native":{"guardrails":{"thermal":{"enabled":false}}}})");
        r.config_settings = std::move(*config);
        return r;
    }

    njson newest_connection() {
        const njson record = sim().command({{"op", "ws_record"}, {"server", k_server}});
        return record["connections"].empty() ? njson() : record["connections"].back();
    }
    // The phase ends once the node has sent its close; the registry records it when it arrives.
    njson newest_closed_connection() {
        for (int i = 0; i < 1500; ++i) {
            njson newest = newest_connection();
            if (newest.is_object() && newest["closed"].is_object()) return newest;
            std::this_thread::sleep_for(20ms);
        }
        return newest_connection();
    }

    SteppedMemory m_memory{m_clock};
    std::optional<RunState> m_run;
    std::future<RegisterOutcome> m_phase;
    int m_port = 0;
    boost::asio::io_context m_io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
};

TEST_F(MemoryGuardrailPhase, EveryLevelActsAndTheLevelOutlivesThePhase) {
    RunState& state = m_run.emplace(context(), guarded_deps());
    state.telemetry = quil::testing::quiet_telemetry(m_dir, m_clock);
    EXPECT_EQ(m_memory.total_reads(), 1) << "the machine's memory is taken once, at the start";

    start_phase();
    // The first reading comes before the registry's acknowledgement.
    ASSERT_TRUE(m_memory.give(0.1, false));
    ASSERT_TRUE(wait_for_word("ready"));
    state.runtime->set_concurrency(lifecycle::ConcurrencyMeasure{std::nullopt, {}, 4});
    m_clock.advance(10s);
    ASSERT_TRUE(m_memory.await_next_read());
    EXPECT_EQ(state.runtime->read_capacity().slots, 4u);

    ASSERT_TRUE(m_memory.step(0.75));
    EXPECT_EQ(state.memory.level, lifecycle::MemoryLevel::Warning);
    EXPECT_EQ(state.runtime->read_capacity().slots, 1u) << "one task at a time";
    ASSERT_TRUE(m_memory.step(0.65));
    EXPECT_EQ(state.memory.level, lifecycle::MemoryLevel::Normal);
    EXPECT_EQ(state.runtime->read_capacity().slots, 4u);

    ASSERT_TRUE(m_memory.step(0.86));
    EXPECT_EQ(state.memory.level, lifecycle::MemoryLevel::Degraded);
    EXPECT_EQ(state.runtime->read_capacity().slots, 0u) << "no new tasks";
    EXPECT_EQ(last_word(), "degraded");
    EXPECT_FALSE(state.context.status.serving);

    // Below the recovery line from the next reading on: back after 60 s of it, not before.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(m_memory.step(0.5));
    EXPECT_EQ(state.memory.level, lifecycle::MemoryLevel::Degraded) << "50 s below the line";
    ASSERT_TRUE(m_memory.step(0.5));
    EXPECT_EQ(state.memory.level, lifecycle::MemoryLevel::Normal);
    EXPECT_EQ(last_word(), "ready");
    EXPECT_EQ(state.runtime->read_capacity().slots, 4u);

    ASSERT_TRUE(m_memory.step(0.9));
    EXPECT_EQ(state.memory.level, lifecycle::MemoryLevel::Degraded);

    // The registry drops the connection: the phase ends, the level stays.
    m_memory.release(true);
    sim().command({{"op", "ws_close"}, {"server", k_server}, {"code", 4000}, {"reason", "bye"}});
    const auto dropped = phase_outcome();
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->kind, RegisterKind::Backoff);

    // The next phase starts degraded: a share that would only warn a normal level keeps it
    // there, with no new tasks.
    m_memory.release(false);
    start_phase();
    ASSERT_TRUE(m_memory.give(0.7, false));
    ASSERT_TRUE(wait_for_word("ready"));
    m_clock.advance(10s);
    ASSERT_TRUE(m_memory.await_next_read());
    EXPECT_EQ(state.memory.level, lifecycle::MemoryLevel::Degraded);
    EXPECT_EQ(state.runtime->read_capacity().slots, 0u);

    // The shutdown line closes the session with 4002 "guardrail" and ends the phase for good.
    ASSERT_TRUE(m_memory.give(0.96));
    m_memory.release(true);
    const auto shut = phase_outcome();
    ASSERT_TRUE(shut);
    EXPECT_EQ(shut->kind, RegisterKind::Stop);
    EXPECT_EQ(state.memory.level, lifecycle::MemoryLevel::Shutdown);
    const njson connection = newest_closed_connection();
    const njson closed = connection["closed"];
    ASSERT_TRUE(closed.is_object()) << connection.dump();
    EXPECT_EQ(closed["code"], 4002);
    EXPECT_EQ(closed["reason"], "guardrail");

    EXPECT_EQ(events(state, "guardrail."),
              (std::vector<std::string>{"guardrail.pressure_warning memory_pressure warn",
                                        "guardrail.degraded memory_pressure error",
                                        "guardrail.degraded memory_pressure error",
                                        "guardrail.shutdown oom error"}));
    EXPECT_EQ(m_memory.total_reads(), 1);
}

// ---- the stale-folder purge's reports --------------------------------------------------------

class PurgeReports : public RunWorld {
  protected:
    // A folder named for its record, with a file of `size` bytes, every path dated `age` ago.
    void stale_folder(const std::string& id, std::size_t size, std::chrono::hours age) {
        const std::string path = m_dir / ("models/" + lifecycle::model_dir_name(id, "1"));
        std::filesystem::create_directories(path);
        records::CachedModelMeta meta;
        meta.model_id = id;
        meta.model_version = "1";
        const std::string record = records::write_cached_model_meta(meta);
        quil::testing::write_file(path + "/.ql-meta.json", record);
        quil::testing::write_file(path + "/model.onnx", std::string(size, 'x'));
        const auto when =
            std::chrono::duration_cast<std::chrono::seconds>(
                (m_clock.system_now() - age).time_since_epoch())
                .count();
        const timespec times[2] = {{when, 0}, {when, 0}};
        for (const std::string& p : {path + "/.ql-meta.json", path + "/model.onnx", path})
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
        m_bytes[lifecycle::model_key(id, "1")] = size + record.size();
    }

    std::map<std::string, std::uint64_t> m_bytes;
};

TEST_F(PurgeReports, EachRemovedFolderIsReportedWithItsKeyAndSize) {
    context().handover.settings.stale_model_grace = std::chrono::hours(24);
    stale_folder("org/old-a", 1000, 72h);
    stale_folder("org/old-b", 2000, 72h);
    stale_folder("org/old-c", 3000, 72h);
    RunState state(context(), deps());
    state.telemetry = quil::testing::quiet_telemetry(m_dir, m_clock);
    records::SlmConfig assigned;
    assigned.model_id = "org/current";
    purge_stale_model_folders(state, {assigned});

    std::map<std::string, std::uint64_t> reported;
    for (const auto& e : state.telemetry->queued()) {
        if (e.type != "model.cache_purged") continue;
        EXPECT_EQ(e.code, "unreferenced");
        EXPECT_EQ(e.severity, "info");
        EXPECT_FALSE(e.message);
        EXPECT_FALSE(e.bytes) << "the size is the data's";
        ASSERT_TRUE(e.data && e.data->is_object());
        const json::Value* key = e.data->get("key");
        const json::Value* bytes = e.data->get("bytes");
        ASSERT_TRUE(key && key->is_string() && bytes && bytes->as_u64());
        EXPECT_FALSE(e.data->get("repeat")) << "one event per folder, none folded";
        reported[*key->as_string()] = *bytes->as_u64();
    }
    EXPECT_EQ(reported, m_bytes);
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "models"));

    // Once per process: a folder gone stale later waits for the next start.
    stale_folder("org/old-d", 10, 72h);
    purge_stale_model_folders(state, {assigned});
    EXPECT_TRUE(
        std::filesystem::exists(m_dir / ("models/" + lifecycle::model_dir_name("org/old-d", "1"))));
}

// ---- the start-up concurrency test -----------------------------------------------------------

// The pool builds as each model's key says and keeps what it was asked with.
struct PoolRequests {
    std::mutex mutex;
    std::map<std::string, engine::PoolSizing> sizing;
};

protected_area::PoolBuilder scripted_builder(std::shared_ptr<PoolRequests> requests) {
    return [requests](engine::EngineBox engine, const engine::ModelRecord& record,
                      const json::Value&, const engine::PoolSizing& sizing,
                      std::uint64_t) -> tl::expected<engine::BuiltPool, engine::PoolBuildFailure> {
        {
            std::lock_guard lock(requests->mutex);
            requests->sizing[record.spec.key] = sizing;
        }
        if (record.spec.key.rfind("empty", 0) == 0) {
            return tl::unexpected(
                engine::PoolBuildFailure{error_from_static("no runner left for the model"), true});
        }
        if (record.spec.key.rfind("broken", 0) == 0) {
            return tl::unexpected(engine::PoolBuildFailure{error_from_static("no context")});
        }
        engine::BuiltPool built;
        built.pool = std::make_shared<engine::RunnerPool>(
            engine::collect_engines(std::move(engine), {}));
        built.outcome.slots = 2;
        built.outcome.ms_per_work = 2.5;
        built.outcome.sample_work = 10;
        built.outcome.slowdowns = {{1, 1.0}, {2, 1.4}};
        return built;
    };
}

class StartupConcurrency : public RunWorld {
  protected:
    void SetUp() override {
        RunWorld::SetUp();
        protected_area::AreaParts parts;
        // "never@1" is in the run's table but was never in the area.
        for (const char* key : {"good@1", "empty@1", "broken@1"})
            protected_area::testing::add_model(parts.host, key, nullptr);
        parts.device_key = *sealing::DeviceKey::generate();
        parts.build_pool = scripted_builder(m_requests);
        parts.log = std::make_shared<quil::testing::RecordingLog>();
        auto spawned = protected_area::spawn_protected_area(std::move(parts));
        ASSERT_TRUE(spawned);
        m_handle.emplace(std::move(*spawned));
        m_area.state = std::make_shared<protected_area::ProtectedArea>(*m_handle);
    }
    void TearDown() override {
        m_area.state.reset();
        m_context.reset();
        protected_area::testing::stop_area(m_handle);
    }

    static records::SlmConfig model(const std::string& id) {
        records::SlmConfig m;
        m.model_id = id;
        m.model_version = "1";
        m.task_type = "summary";
        return m;
    }

    std::shared_ptr<PoolRequests> m_requests = std::make_shared<PoolRequests>();
    std::optional<protected_area::ProtectedArea> m_handle;
};

TEST_F(StartupConcurrency, EveryOutcomeThatTakesTheModelMarksItLostAndTheLimitsReachThePool) {
    // What the diagnostic log says, on a file of the test's own.
    const std::string log_path = m_dir / "logs/diag.txt";
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    ASSERT_TRUE(diag::install(std::make_unique<diag::DiagnosticLog>(
        diag::filter_for_log_level("info"), std::nullopt, log_fd)));

    context().handover.settings.max_parallel_tasks = 3;
    RunState state(context(), deps());
    lifecycle::RegistrySettings registry;
    registry.concurrency.enabled = true;
    registry.concurrency.latency_cap_fraction = 0.5;
    registry.max_parallel_tasks = 3;
    state.runtime->apply_registry_settings(registry);
    state.default_sample_budget_ms = 4000;
    std::vector<records::SlmConfig> models = {model("good"), model("empty"), model("broken"),
                                              model("never")};
    models[0].max_input_tokens = 300;
    for (const auto& m : models) {
        ModelEntry entry;
        entry.status.model_id = m.model_id;
        entry.status.model_version = m.model_version;
        entry.status.task_type = m.task_type;
        entry.status.status = "idle";
        state.model_table[key_of(m)] = entry;
    }

    test_startup_concurrency(state, 500, models);

    struct Expect {
        const char* key;
        const char* status;
        std::optional<std::string> failure;
    };
    for (const Expect& e : {Expect{"good@1", "idle", std::nullopt},
                            Expect{"empty@1", "error", "init_error"},
                            Expect{"broken@1", "error", "init_error"},
                            Expect{"never@1", "error", "init_error"}}) {
        SCOPED_TRACE(e.key);
        const auto& status = state.model_table.at(e.key).status;
        EXPECT_EQ(status.status, e.status);
        EXPECT_EQ(status.failure, e.failure);
    }
    ASSERT_TRUE(state.runtime->read_concurrency());
    EXPECT_EQ(state.runtime->read_concurrency()->slots, 2u);

    {
        std::lock_guard lock(m_requests->mutex);
        ASSERT_EQ(m_requests->sizing.count("good@1"), 1u);
        const auto& good = m_requests->sizing.at("good@1");
        EXPECT_EQ(good.max_input_tokens, 300u) << "the model's own limit first";
        EXPECT_EQ(good.max_parallel_tasks, 3u);
        EXPECT_DOUBLE_EQ(good.latency_cap_fraction, 0.5);
        EXPECT_EQ(good.sample_budget_ms, 4000u);
        EXPECT_EQ(m_requests->sizing.at("broken@1").max_input_tokens, 500u);
    }

    std::string log;
    if (auto text = read_file_bytes(log_path)) log = std::move(*text);
    const auto at = log.find("start-up test: 2 slot(s)");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" model=\"good@1\""), std::string::npos) << line;
    EXPECT_NE(line.find(" slots=2"), std::string::npos) << line;
    EXPECT_NE(line.find(" ms_per_work=2.5"), std::string::npos) << line;
    EXPECT_NE(line.find(" slowdown=\"[(1, 1.0), (2, 1.4)]\""), std::string::npos) << line;
}

}  // namespace
}  // namespace quil::run
