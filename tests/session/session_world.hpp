// What the session tests share: an io_context run by two threads (as the service runs it), the
// pinned HTTPS clients, the simulator's TLS server for WebSocket paths under the registry's
// pinned name, a task area that tests steer, and helpers to start a session and read its
// events.
#pragma once

// clang-format off
#include <utility>
// clang-format on

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../registry/pinned_world.hpp"
#include "../registry/recording_sink.hpp"
#include "fakes/hang_deadline.hpp"
#include "session/session.hpp"

namespace quil::session::testing {

using nlohmann::json;
using quil::testing::PinnedWorld;
using quil::testing::RecordingSink;

inline constexpr std::string_view k_device = "0b7c2f4e-1a2b-5c3d-8e9f-a0b1c2d3e4f5";
inline constexpr std::string_view k_key = "sk-live-7Qd9Lx2Vw4";

// A task area that tests steer: each task goes to `behaviour` on the area's own thread.
class FakeArea final : public TaskArea {
  public:
    using Done = std::function<void(std::optional<AreaAnswer>)>;
    using Behaviour = std::function<void(AreaTask&, Done&)>;

    explicit FakeArea(Behaviour behaviour) : m_behaviour(std::move(behaviour)) {
        m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~FakeArea() override {
        m_thread.request_stop();
        m_cv.notify_all();
    }

    bool local_request_active() const override { return m_local.load(); }
    void submit(AreaTask task, Done done) override {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.emplace_back(std::move(task), std::move(done));
            ++m_submitted;
        }
        m_cv.notify_all();
    }

    std::atomic<bool> m_local{false};
    std::atomic<int> m_submitted{0};

  private:
    void run(std::stop_token stop) {
        for (;;) {
            std::pair<AreaTask, Done> item;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, stop, [&] { return !m_tasks.empty(); });
                if (stop.stop_requested()) return;
                item = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // Each task on a thread of its own, so that one waiting for its cancel flag does
            // not hold the others.
            std::thread([b = m_behaviour, item = std::move(item)]() mutable {
                b(item.first, item.second);
            }).detach();
        }
    }

    Behaviour m_behaviour;
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::deque<std::pair<AreaTask, Done>> m_tasks;
    std::jthread m_thread;
};

// One result per request of a plain batch, with the response {"echo": requestId}; the area's
// way of answering is not the session's business.
inline sealing::ReplyBatch echo_batch(const AreaTask& task, std::string error = {}) {
    sealing::ReplyBatch batch;
    batch.device_id = task.context.device_id;
    batch.session_key = task.context.session_key_text();
    if (const auto* plain = std::get_if<PlainBatch>(&task.payload)) {
        const ::quil::json::Value* requests = plain->batch.get("requests");
        if (requests && requests->is_array()) {
            for (const auto& r : *requests->as_array()) {
                records::TaskReply reply;
                const ::quil::json::Value* id = r.get("requestId");
                reply.request_id = id && id->is_string() ? *id->as_string() : "";
                reply.model_version = "1";
                ::quil::json::Object response;
                response.insert("echo", ::quil::json::Value(reply.request_id));
                reply.response = ::quil::json::Value(std::move(response));
                reply.error = !error.empty();
                reply.error_message = error;
                batch.requests.push_back(std::move(reply));
            }
        }
    }
    return batch;
}

class SessionWorld : public ::testing::Test {
  public:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        PinnedWorld::get().trust_both();
        auto clients = registry::build_http_clients({registry::TlsPinMode::Enforce, {}},
                                                    system_clock(), m_sink);
        ASSERT_TRUE(clients) << clients.error().chain_text();
        m_clients = std::move(*clients);
        m_work.emplace(m_io.get_executor());
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
        m_state = lifecycle::RuntimeState::create();
        m_counters = std::make_shared<sealing::TaskCounters>();
        m_commands = std::make_shared<lifecycle::SessionCommands>();
    }
    void TearDown() override {
        m_work.reset();
        m_io.stop();
        m_threads.clear();
    }

    static quil::testing::RegistrySim& sim() { return PinnedWorld::get().sim(); }
    static int port() {
        static const int p = sim().listen(
            {{"name", "ws"}, {"tls", PinnedWorld::get().pinned_tls()}, {"http2", false}});
        return p;
    }
    static int unpinned_port() {
        static const int p = sim().listen(
            {{"name", "ws-other"}, {"tls", PinnedWorld::get().other_tls()}, {"http2", false}});
        return p;
    }
    // A fresh path per session so that each test reads its own connection.
    std::string accept(json ack, json send_on_open = json::array()) {
        (void)port();
        const std::string path = "/ws/" + std::to_string(++path_counter());
        sim().command({{"op", "ws_accept"},
                       {"server", "ws"},
                       {"path", path},
                       {"ack", std::move(ack)},
                       {"send_on_open", std::move(send_on_open)}});
        return path;
    }
    static int& path_counter() {
        static int n = 0;
        return n;
    }
    std::string address(const std::string& path) const {
        return "wss://registry.quillon.ai:" + std::to_string(port()) + path;
    }

    SessionContext context() const {
        SessionContext c;
        c.hello.device_id = std::string(k_device);
        c.hello.session_key = std::string(k_key);
        c.hello.sdk_version = "macos-app-0.7.5";
        c.hello.session_id = "sess-1";
        c.hello.capabilities = {"classification", "translate"};
        c.hello.slm_config = {{"m1", "3", "idle"}};
        c.device_id = std::string(k_device);
        c.session_key = platform::LockedBuffer::copy_of(k_key);
        c.ping_interval = std::chrono::seconds(30);
        c.state = m_state;
        return c;
    }

    // Starts a session; the returned receiver gets its events.
    EventReceiver start(SessionContext c, std::string url, std::shared_ptr<TaskArea> area = {},
                        SessionTimings timings = {},
                        std::function<bool(const WireMessage&)> queue_fault = {}) {
        auto [tx, rx] = make_channel<SessionEvent>(k_event_room);
        SessionInputs in;
        in.context = std::move(c);
        in.address = std::move(url);
        in.clients = &m_clients;
        in.area = std::move(area);
        in.counters = m_counters;
        in.events = std::move(tx);
        in.commands = m_commands;
        in.timings = timings;
        in.diagnostics = &m_sink;
        in.queue_fault = std::move(queue_fault);
        run_registry_session(m_io, std::move(in));
        return std::move(rx);
    }

    // Events until one of type T (returned), failing after `limit`.
    template <class T>
    std::optional<T> until(EventReceiver& rx, std::vector<SessionEvent>* seen = nullptr,
                           std::chrono::milliseconds limit = quil::testing::k_hang_deadline) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto e = rx.receive_for(deadline - std::chrono::steady_clock::now());
            if (!e) break;
            if (auto* t = std::get_if<T>(&*e)) return *t;
            if (seen) seen->push_back(std::move(*e));
        }
        return std::nullopt;
    }

    // Counts the tasks' starts and ends of the frames sent so far: a policy update sent after
    // them comes back as an event once the session has read every one of them (it reads frames
    // in order, and a task's start is told before the next frame is read); then the count goes
    // on until every started task has finished, or `limit` passed (a hang).
    struct TaskCounts {
        int started = 0;
        int finished = 0;
    };
    TaskCounts count_tasks(EventReceiver& rx, std::chrono::seconds limit) {
        send(R"({"type":"policy_update"})");
        TaskCounts counts;
        bool all_read = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!(all_read && counts.finished >= counts.started)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            auto e = rx.receive_for(deadline - now);
            if (!e) break;
            if (std::holds_alternative<PolicyUpdate>(*e)) all_read = true;
            if (std::holds_alternative<TaskStarted>(*e)) ++counts.started;
            if (std::holds_alternative<TaskFinished>(*e)) ++counts.finished;
        }
        EXPECT_TRUE(all_read) << "the session did not read the frames within the limit";
        return counts;
    }

    json record() const {
        auto r = sim().command({{"op", "ws_record"}, {"server", "ws"}});
        return r["connections"].back();
    }
    bool wait_frames(const std::string& type, int count, int timeout_ms = 10000) {
        return sim()
            .command({{"op", "ws_wait"},
                      {"server", "ws"},
                      {"type", type},
                      {"count", count},
                      {"timeout_ms", timeout_ms}})["met"]
            .get<bool>();
    }
    bool wait_closed(int timeout_ms = 10000) {
        return sim()
            .command({{"op", "ws_wait"},
                      {"server", "ws"},
                      {"closed", true},
                      {"timeout_ms", timeout_ms}})["met"]
            .get<bool>();
    }
    void send(const std::string& text) {
        sim().command({{"op", "ws_send"}, {"server", "ws"}, {"text", text}});
    }
    // The received text frames that parse as JSON with the given type ("reply": no type but
    // "requests").
    std::vector<json> frames(const std::string& type) const {
        std::vector<json> out;
        const json connection = record();
        for (const auto& m : connection["messages"]) {
            if (!m.is_string()) continue;
            auto v = json::parse(m.get<std::string>(), nullptr, false);
            if (v.is_discarded() || !v.is_object()) continue;
            const std::string t = v.contains("type") && v["type"].is_string()
                                      ? v["type"].get<std::string>()
                                      : (v.contains("requests") ? "reply" : "");
            if (t == type) out.push_back(v);
        }
        return out;
    }

    RecordingSink m_sink;  // first: the verifier logs into it until the clients go
    boost::asio::io_context m_io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::jthread> m_threads;
    registry::HttpClients m_clients;
    std::shared_ptr<lifecycle::RuntimeState> m_state;
    std::shared_ptr<sealing::TaskCounters> m_counters;
    std::shared_ptr<lifecycle::SessionCommands> m_commands;
};

}  // namespace quil::session::testing
