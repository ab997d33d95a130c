// Test helpers for the protected area: engines whose answers the task text decides, a runner
// pool over one such engine, and the area started with them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "../sealing/recording_log.hpp"
#include "protected/area.hpp"
#include "records/json/json.hpp"
#include "sealing/device_key.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::protected_area::testing {

// Opens once, for engines that must wait until the test lets them go.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_open; });
    }
    // Counts arrivals, so a test can wait until a run has begun.
    void arrive() {
        {
            std::lock_guard lock(m_mutex);
            ++m_arrived;
        }
        m_cv.notify_all();
    }
    void wait_arrivals(int n) {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_arrived >= n; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
    int m_arrived = 0;
};

// The task text decides: "fail:M" fails with M, "oom:M" runs out of memory with M, "nocat" wants
// categories, "throw" throws, "wait" waits for the gate, "hold" runs until its cancel flag is
// raised (looking at it as a generation does between tokens); anything else is echoed back as
// {"echo": text, "by": name}.
class ScriptedEngine final : public engine::Engine {
  public:
    ScriptedEngine(std::string name, std::shared_ptr<Gate> gate,
                   std::shared_ptr<std::atomic<int>> dropped = nullptr)
        : m_name(std::move(name)), m_gate(std::move(gate)), m_dropped(std::move(dropped)) {}
    ~ScriptedEngine() override {
        if (m_dropped) ++*m_dropped;
    }

    engine::EngineResult<json::Value> run(const engine::TextInput& input) override {
        auto out = run_with_usage(input, nullptr);
        if (!out) return tl::unexpected(std::move(out.error()));
        return std::move(out->output);
    }
    engine::EngineResult<engine::EngineOutput> run_with_usage(
        const engine::TextInput& input, const engine::CancelFlag& cancel) override {
        using engine::EngineError;
        using engine::EngineErrorKind;
        const std::string& t = input.text;
        if (t.rfind("fail:", 0) == 0) return tl::unexpected(EngineError{t.substr(5)});
        if (t.rfind("oom:", 0) == 0) {
            return tl::unexpected(EngineError{t.substr(4), EngineErrorKind::OutOfMemory});
        }
        if (t == "nocat") {
            return tl::unexpected(EngineError{"categories", EngineErrorKind::CategoriesRequired});
        }
        if (t == "throw") throw std::runtime_error("engine fault");
        if (t == "wait" && m_gate) {
            m_gate->arrive();
            m_gate->wait();
        }
        if (t == "hold") {
            if (m_gate) m_gate->arrive();
            while (!(cancel && cancel->load()))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (cancel && cancel->load()) {
            return tl::unexpected(EngineError{"cancelled", EngineErrorKind::Cancelled});
        }
        json::Object o;
        o.insert("echo", json::Value(t));
        o.insert("by", json::Value(m_name));
        return engine::EngineOutput{json::Value(std::move(o)), 3, 5};
    }

  private:
    std::string m_name;
    std::shared_ptr<Gate> m_gate;
    std::shared_ptr<std::atomic<int>> m_dropped;
};

// What the test pool builder does next: build an engine-list pool of the engine, or fail.
// `slots` above 1 adds engines of the same script (waiting on `gate`) to the pool.
struct PoolScript {
    std::optional<std::string> fail_with;
    bool no_runner = false;
    std::atomic<std::uint64_t> threads{0};
    std::size_t slots = 1;
    std::shared_ptr<Gate> gate;
};

inline PoolBuilder scripted_pools(std::shared_ptr<PoolScript> script) {
    return [script](engine::EngineBox engine, const engine::ModelRecord&, const json::Value&,
                    const PoolSizing&,
                    std::uint64_t threads) -> tl::expected<BuiltPool, PoolBuildFailure> {
        script->threads = threads;
        if (script->no_runner) {
            return tl::unexpected(
                PoolBuildFailure{error_from_static("no runner left for the model"), true});
        }
        if (script->fail_with) {
            return tl::unexpected(PoolBuildFailure{error_from_string(*script->fail_with)});
        }
        std::vector<engine::EngineBox> more;
        for (std::size_t i = 1; i < script->slots; ++i)
            more.push_back(std::make_unique<ScriptedEngine>("pooled", script->gate));
        BuiltPool built;
        built.pool = std::make_shared<engine::RunnerPool>(
            engine::collect_engines(std::move(engine), std::move(more)));
        built.outcome.slots = built.pool->slots();
        built.outcome.sample_work = 10;
        return built;
    };
}

inline json::Value parse(std::string_view text) {
    auto v = json::parse_json_text(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

inline std::string compact(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

inline sealing::TaskContext context(std::string session_key = "sk-1",
                                    std::string device_id = "dev-1") {
    return {std::move(device_id), platform::LockedBuffer::copy_of(std::string_view(session_key))};
}

// A scripted model under `key` in the host, as a load would have left it.
inline void add_model(engine::EngineHost& host, const std::string& key, std::shared_ptr<Gate> gate,
                      std::shared_ptr<std::atomic<int>> dropped = nullptr,
                      std::optional<records::DudoModelSettings> dudo = std::nullopt) {
    host.engines[key] = std::make_unique<ScriptedEngine>(key, std::move(gate), std::move(dropped));
    engine::ModelRecord record;
    record.spec.key = key;
    record.spec.task_type = "summary";
    record.spec.dudo = std::move(dudo);
    host.records[key] = std::move(record);
}

// Whether the area's thread has ended, waiting for it up to the hang deadline.
inline bool await_area_end(const std::shared_ptr<const std::atomic<bool>>& ended) {
    return quil::testing::eventually([&] { return ended->load(); });
}

// Drops the handle and waits until the thread has ended, so nothing of it outlives the test.
inline void stop_area(std::optional<ProtectedArea>& area) {
    if (!area) return;
    const auto ended = area->ended_flag();
    area.reset();
    EXPECT_TRUE(await_area_end(ended));
}

// The reply batch of a task reply, whichever kind it is (none for a sealed answer).
inline const ReplyBatch* batch_of(const TaskReply& reply) {
    if (const auto* r = std::get_if<Replied>(&reply)) return &r->batch;
    if (const auto* r = std::get_if<Refused>(&reply)) return &r->batch;
    return nullptr;
}

inline std::string reply_text(const TaskReply& reply) {
    const ReplyBatch* b = batch_of(reply);
    return b != nullptr ? compact(sealing::build_task_reply_json(*b, std::nullopt)) : "<sealed>";
}

}  // namespace quil::protected_area::testing
