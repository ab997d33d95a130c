// Test helpers for the protected area: engines whose answers the task text decides, a runner
// pool over one such engine, and the area started with them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "../sealing/recording_log.hpp"
#include "protected/area.hpp"
#include "records/json/json.hpp"
#include "sealing/device_key.hpp"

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
// categories, "throw" throws, "wait" waits for the gate, "sleep" takes 600 ms; anything else is
// echoed back as {"echo": text, "by": name}.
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
        if (t == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(600));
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

// A pool of one engine, used by one task at a time.
class OneEnginePool final : public RunnerPool {
  public:
    explicit OneEnginePool(engine::EngineBox engine) : m_engine(std::move(engine)) {}
    engine::EngineResult<PoolAnswer> request(const json::Value& input,
                                             const engine::CancelFlag& cancel) override {
        std::lock_guard lock(m_mutex);
        const auto start = std::chrono::steady_clock::now();
        auto out = m_engine->run_with_usage(engine::parse_text_input(input), cancel);
        if (!out) return tl::unexpected(std::move(out.error()));
        return PoolAnswer{std::move(out->output), std::chrono::steady_clock::now() - start,
                          out->input_tokens, out->output_tokens};
    }
    std::uint64_t slots() const override { return 2; }

  private:
    std::mutex m_mutex;
    engine::EngineBox m_engine;
};

inline PoolBuilder one_engine_pools(std::shared_ptr<std::atomic<std::uint64_t>> seen_threads) {
    return [seen_threads](engine::EngineBox engine, const engine::ModelRecord& record,
                          const json::Value&, const json::Value& settings,
                          std::uint64_t threads) -> tl::expected<BuiltPool, PoolBuildFailure> {
        if (seen_threads) *seen_threads = threads;
        if (settings.get("fail") != nullptr) {
            if (settings.get("fail")->as_string() != nullptr) {
                return tl::unexpected(
                    PoolBuildFailure{error_from_string(*settings.get("fail")->as_string())});
            }
            return tl::unexpected(PoolBuildFailure{});
        }
        StartupTestOutcome outcome;
        outcome.slots = 2;
        outcome.sample_work = 10;
        (void)record;
        return BuiltPool{std::make_shared<OneEnginePool>(std::move(engine)), outcome};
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
