// The real program against the registry simulator where things are less plain: several tasks at
// once measured at start-up and offered to the registry, a model whose loading takes the process
// down, and registries and assignments that are wrong in one way or another.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "node_fixture.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::run {
namespace {

using namespace quil::run::testing;
using namespace std::chrono_literals;

// The heat and load guard would hold tasks back while the rest of the suite keeps the processors
// busy, so the registry turns it off; reconnects come after a fixed 1.5 s.
json guard_off_settings(json guardrails = json::object()) {
    guardrails["thermal"] = {{"enabled", false}};
    return {{"native",
             {{"guardrails", guardrails},
              {"connection",
               {{"reconnect", {{"strategy", "fixed"}, {"initial_delay_ms", 1500}, {"jitter_ms", 0}}}}}}}};
}

template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit = quil::testing::k_hang_deadline,
                std::chrono::milliseconds step = 20ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

json task_frame(const std::string& session_key, const std::string& request_id,
                const std::string& model_id, const std::string& text) {
    return {{"type", "task"},
            {"sessionKey", session_key},
            {"requests", {{{"requestId", request_id}, {"modelId", model_id}, {"input", {{"text", text}}}}}}};
}

// A text member, or "" when it is missing or null (status files write null for "none").
std::string text_at(const json& object, const std::string& key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
    return object[key].get<std::string>();
}

// The entry of a list of models with that modelId; an empty object when there is none.
json model_in(const json& list, const std::string& id) {
    if (list.is_array()) {
        for (const auto& m : list) {
            if (m.is_object() && m.value("modelId", "") == id) return m;
        }
    }
    return json::object();
}

class NodeCases : public NodeWorld {
  protected:
    void SetUp() override {
        NodeWorld::SetUp();
        if (IsSkipped()) return;
        ASSERT_FALSE(models_root().empty());
        sim().command({{"op", "ws_accept"}, {"server", k_server}, {"path", "/ws/node"}, {"ack", {{"mode", "match"}}}});
    }

    static std::size_t connections() {
        return sim().command({{"op", "ws_record"}, {"server", k_server}})["connections"].size();
    }

    // One task on the newest connection, and its reply (null when none came).
    static json ask(const std::string& session_key, const std::string& request_id,
                    const std::string& model_id) {
        sim().command({{"op", "ws_send"},
                       {"server", k_server},
                       {"text", task_frame(session_key, request_id, model_id, "a fine day for a walk").dump()}});
        json reply = nullptr;
        wait_until([&] {
            auto answers = replies_of_newest();
            if (!answers.count(request_id)) return false;
            reply = answers[request_id];
            return true;
        }, quil::testing::k_hang_deadline, 50ms);
        return reply;
    }
};

TEST_F(NodeCases, MeasuresHowManyTasksFitAtOnceOffersThemAndAnswersThemTogether) {
    const json settings =
        guard_off_settings({{"concurrency", {{"enabled", true}, {"max_slowdown", 10}}}});
    sim().script("POST", "/register", json::array({accepted("sk-c", json::array({classifier("cls")}), settings)}), k_server);
    Node program(m_data.path(), program_env());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_for("hello", 1, k_hang_deadline)) << output() << trace();

    // The hello offers what the start-up test measured.
    const json hello = newest_frame("hello");
    ASSERT_TRUE(hello.is_object() && hello.contains("concurrency")) << hello.dump();
    const auto slots = hello["concurrency"].value("slots", 0u);
    EXPECT_GE(slots, 1u) << hello.dump();
    // Half the logical cores may run tasks and the owner allows two threads: with four cores or
    // more the test tries two at once (whether two fit depends on how busy the machine is).
    if (std::thread::hardware_concurrency() >= 4) {
        EXPECT_NE(trace().find("2 thread(s) to share, at most 2 at once"), std::string::npos) << trace();
    }
    EXPECT_TRUE(hello["concurrency"].contains("msPerWork")) << hello.dump();
    const std::string log = trace();
    EXPECT_NE(log.find("model cls@1: start-up test: "), std::string::npos) << log;
    EXPECT_NE(log.find("hello: several tasks at once: " + std::to_string(slots) + " slot(s)"),
              std::string::npos)
        << log;

    // As many tasks as it offered, sent at once: every one is taken and answered.
    std::string burst = task_frame("sk-c", "t-{i}", "cls", "words number {i}").dump();
    // The simulator numbers the frames of a burst; a single one it sends as written.
    for (auto at = burst.find("{i}"); slots == 1 && at != std::string::npos; at = burst.find("{i}"))
        burst.replace(at, 3, "0");
    sim().command({{"op", "ws_send"}, {"server", k_server}, {"repeat", slots}, {"text", burst}});
    ASSERT_TRUE(wait_for("reply", static_cast<int>(slots))) << trace();
    const auto answers = replies_of_newest();
    for (unsigned i = 0; i < slots; ++i) {
        const std::string id = "t-" + std::to_string(i);
        ASSERT_TRUE(answers.count(id)) << id << json(newest_frames()).dump();
        EXPECT_FALSE(answers.at(id).value("error", true)) << answers.at(id).dump();
    }

    EXPECT_EQ(program.stop(k_hang_deadline), 0) << output();
    bool reported = false;
    for (const auto& e : events()) {
        if (e.value("type", "") != "model.concurrency_tested") continue;
        reported = true;
        EXPECT_EQ(e.value("code", ""), "ok") << e.dump();
        EXPECT_EQ(e["data"].value("slots", 0u), slots) << e.dump();
    }
    EXPECT_TRUE(reported);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The ledger says the model is being loaded into the process right now: a marker set since
// `since` (the marker a killed run left stays on disk until the next run has looked at it).
bool loading(const json& ledger, const std::string& key, std::int64_t since) {
    if (!ledger.is_object() || !ledger.contains("phase") || !ledger["phase"].is_object()) return false;
    const json& marker = ledger["phase"];
    if (marker.value("at", std::int64_t{0}) < since) return false;
    std::string phase = text_at(marker, "phase");
    for (auto& c : phase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return phase == "loading" && text_at(marker, "model") == key;
}

TEST_F(NodeCases, AModelThatKillsTheProcessTwiceWhileLoadingIsBlockedAndTheRegistryIsTold) {
    sim().fallback("POST", "/register", accepted("sk-k", json::array({classifier("cls")}), guard_off_settings()), k_server);

    // The process dies while the model is in its load: stopped the moment the ledger says so,
    // checked again while it cannot move, and killed.
    for (int round = 1; round <= 2; ++round) {
        const std::int64_t started = now_ms();
        Node program(m_data.path(), program_env());
        ASSERT_TRUE(program.started());
        bool killed = false;
        wait_until([&] {
            if (!program.running()) return true;
            if (!loading(ledger(), "cls@1", started)) return false;
            ::kill(program.pid(), SIGSTOP);
            if (loading(ledger(), "cls@1", started)) {
                program.kill_now();
                killed = true;
                return true;
            }
            ::kill(program.pid(), SIGCONT);
            return false;
        }, quil::testing::k_hang_deadline, 1ms);
        ASSERT_TRUE(killed) << "round " << round << ": the load was not caught\n" << output() << trace();
    }

    Node program(m_data.path(), program_env());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_for("hello", 1, k_hang_deadline)) << output() << trace();
    std::vector<json> bodies = registrations();
    ASSERT_EQ(bodies.size(), 3u) << trace();
    EXPECT_TRUE(model_in(bodies[1]["unfitModels"], "cls").empty()) << "one crash is no block";
    const json unfit = model_in(bodies[2]["unfitModels"], "cls");
    ASSERT_FALSE(unfit.empty()) << bodies[2].dump();
    EXPECT_EQ(unfit.value("modelVersion", ""), "1");
    EXPECT_EQ(unfit.value("reason", ""), "crashed");

    // The hello, the status file and the trace say the model is held back, and why.
    EXPECT_EQ(model_in(newest_frame("hello")["slmConfig"], "cls").value("status", ""), "error");
    ASSERT_TRUE(wait_until([&] {
        return text_at(model_in(status()["models"], "cls"), "failure") == "model_blocklisted";
    })) << status().dump();
    EXPECT_FALSE(model_in(public_status()["blockedModels"], "cls@1").empty()) << public_status().dump();
    const std::string log = trace();
    EXPECT_NE(log.find("previous run: did not stop cleanly; its last step was Loading of cls@1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("model cls@1: not prepared (model_blocklisted)"), std::string::npos) << log;
    EXPECT_TRUE(ledger()["model_blocks"].contains("cls@1")) << ledger().dump();

    EXPECT_EQ(program.stop(k_hang_deadline), 0) << output();
    int crashes = 0;
    bool blocked_event = false;
    for (const auto& e : events()) {
        if (e.value("type", "") == "sdk.crash_detected") ++crashes;
        if (e.value("type", "") == "guardrail.model_blocklisted") blocked_event = true;
    }
    EXPECT_GE(crashes, 1);
    EXPECT_TRUE(blocked_event);
}


// One node, one registry that goes wrong in turn. Each case scripts the answers to the next
// registration, asks the node to register again, and looks at what the node made of them: it
// goes on serving what it can (the classifier every case leaves alone) and says why in the
// status file and the trace.
struct BadInput {
    std::string name;
    std::function<json(const std::string& session_key)> answers;
    bool connects;  // whether a session follows, on which the classifier answers
    std::function<bool(const json& status)> status_says;  // seen at some moment
    std::string trace_says;
    std::function<void()> more = [] {};
};

TEST_F(NodeCases, KeepsServingWhatItCanWhenTheRegistryOrTheAssignmentIsWrong) {
    const json cls = classifier("cls");
    const json settings = guard_off_settings();
    const auto answer = [&](const std::string& key, json models) {
        return accepted(key, std::move(models), settings);
    };
    sim().script("POST", "/register", json::array({answer("sk-0", json::array({cls}))}), k_server);
    Node program(m_data.path(), program_env());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_for("hello", 1, k_hang_deadline)) << output() << trace();

    json traversal = classifier("trav");
    traversal["requiredFiles"][0]["name"] = "../../escaped.json";
    // A warm-up of a few hundred words takes the classifier more than a millisecond.
    json slow = classifier("slowcls");
    slow["sampleLatencyBudgetMs"] = 1;
    std::string words;
    for (int i = 0; i < 60; ++i) words += "a fine day for a walk in the hills ";
    slow["sample"] = {{"text", words}};
    // An assignment of a hundred: the classifier, and 99 that no engine here serves.
    json hundred = json::array({cls});
    for (int i = 1; i < 100; ++i) {
        json m = cls;
        m["modelId"] = "odd" + std::to_string(i);
        m["inferenceFramework"] = "tflite";
        hundred.push_back(m);
    }
    // A model whose folder sits on a 1 MiB file system while its one file is 3 MiB.
    quil::testing::TempDir big_files;
    {
        std::string bytes(3 << 20, '\0');
        std::uint32_t x = 2463534242u;
        for (auto& c : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        quil::testing::write_file(big_files / "big.bin", bytes);
    }
    json full = hub_model("full", big_files.path(), {"big.bin"});
    full["taskType"] = "iab_classify";
    full["inferenceFramework"] = "onnx";
    full["inferenceKind"] = "sequence_classification";
    const std::string full_folder = m_data.path() + "/models/full@1";
    struct Unmount {
        std::string at;
        bool mounted = false;
        ~Unmount() {
            if (mounted) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{full_folder};

    const auto failure_of = [](const json& status, const std::string& id) {
        return text_at(model_in(status["models"], id), "failure");
    };
    const auto hello_status = [](const std::string& id) {
        return model_in(newest_frame("hello")["slmConfig"], id).value("status", "");
    };

    const std::vector<BadInput> cases = {
        {"a registry that answers slowly",
         [&](const std::string& key) {
             json delayed = answer(key, json::array({cls}));
             delayed["delayMs"] = 2000;
             return json::array({delayed});
         },
         true, [](const json& s) { return text_at(s, "state") == "registering"; },
         "register: accepted, 1 model(s) assigned after ",
         [&] {
             const std::string log = trace();
             const std::string line = "register: accepted, 1 model(s) assigned after ";
             const auto at = log.rfind(line);
             ASSERT_NE(at, std::string::npos);
             EXPECT_GE(std::stol(log.substr(at + line.size())), 2000) << log.substr(at);
         }},
        {"a registry that closes the connection mid-answer",
         [&](const std::string& key) {
             json cut = answer(key, json::array({cls}));
             cut["cutAfter"] = 40;
             return json::array({cut, answer(key, json::array({cls}))});
         },
         true,
         [](const json& s) {
             return text_at(s, "state") == "offline" &&
                    text_at(s, "lastError").find("register request failed") != std::string::npos;
         },
         "-> offline (register request failed"},
        {"a model whose file name climbs out of its folder",
         [&](const std::string& key) { return json::array({answer(key, json::array({cls, traversal}))}); }, true,
         [&](const json& s) { return failure_of(s, "trav") == "path_traversal"; },
         "model trav@1: files not usable (path_traversal)",
         [&] {
             EXPECT_EQ(hello_status("trav"), "error");
             EXPECT_FALSE(std::filesystem::exists(m_data.path() + "/escaped.json"));
             EXPECT_FALSE(std::filesystem::exists(m_data.path() + "/models/escaped.json"));
         }},
        {"a model slower than its sample budget",
         [&](const std::string& key) { return json::array({answer(key, json::array({cls, slow}))}); }, true,
         [&](const json& s) { return failure_of(s, "slowcls") == "sample_too_slow"; },
         "model slowcls@1: load into this process done", [&] { EXPECT_EQ(hello_status("slowcls"), "error"); }},
        {"a model whose folder is on a full disk",
         [&](const std::string& key) {
             std::filesystem::create_directories(full_folder);
             unmount.mounted =
                 ::mount("tmpfs", full_folder.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
             EXPECT_TRUE(unmount.mounted) << std::strerror(errno);
             return json::array({answer(key, json::array({cls, full}))});
         },
         true,
         [&](const json& s) {
             return failure_of(s, "full") == "network" &&
                    text_at(s, "lastError").find("No space left on device") != std::string::npos;
         },
         "model full@1: files: network: " + m_base + "/hub/full/big.bin: write ",
         [&] {
             const std::string log = trace();
             const auto at = log.find("model full@1: files: network: ");
             ASSERT_NE(at, std::string::npos);
             EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("No space left on device"),
                       std::string::npos)
                 << log.substr(at);
             // The registry acknowledged the hello since: the cause is still the last error.
             EXPECT_NE(text_at(status(), "lastError").find("model full@1: network: "),
                       std::string::npos)
                 << status().dump();
         }},
        {"an assignment of a hundred models",
         [&](const std::string& key) { return json::array({answer(key, hundred)}); }, true,
         [&](const json& s) {
             return s["models"].size() == 100 && failure_of(s, "odd99") == "no_adapter_factory";
         },
         "model odd99@1: not prepared (no_adapter_factory)",
         [&] {
             const json hello = newest_frame("hello");
             EXPECT_EQ(hello["slmConfig"].size(), 100u);
             EXPECT_EQ(hello_status("cls"), "idle");
             EXPECT_EQ(hello_status("odd50"), "error");
         }},
        {"plain ws to a host that is not this machine",
         [&](const std::string& key) {
             // .invalid never resolves; the node must not even try.
             json plain = answer(key, json::array({cls}));
             plain["json"]["wsUrl"] = "ws://registry-node-test.invalid/ws/node";
             return json::array({plain});
         },
         false,
         [](const json& s) {
             return text_at(s, "state") == "refused" &&
                    text_at(s, "lastError").find("plain ws") != std::string::npos;
         },
         "-> refused (the registry's WebSocket address is not used: refused WebSocket URL: plain ws"},
    };

    int round = 0;
    std::string key = "sk-0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = connections();
        key = "sk-" + std::to_string(++round);
        sim().script("POST", "/register", c.answers(key), k_server);

        // The status file is watched from the moment the node is asked to register again.
        std::atomic<bool> watching{true};
        std::atomic<bool> said{false};
        std::thread watcher([&] {
            while (watching && !said) {
                if (c.status_says(status())) said = true;
                std::this_thread::sleep_for(10ms);
            }
        });
        sim().command({{"op", "ws_send"},
                       {"server", k_server},
                       {"text", json{{"type", "reregister"}, {"delay_jitter_ms", 0}}.dump()}});
        if (c.connects) {
            EXPECT_TRUE(wait_for_connections(before + 1) && wait_for("hello", 1)) << trace();
            const json reply = ask(key, "r-" + std::to_string(round), "cls");
            EXPECT_TRUE(reply.is_object() && !reply.value("error", true)) << reply.dump() << trace();
        }
        EXPECT_TRUE(wait_until([&] { return said.load(); })) << status().dump();
        watching = false;
        watcher.join();
        EXPECT_NE(trace().find(c.trace_says), std::string::npos) << trace();
        if (!c.connects) {
            EXPECT_EQ(connections(), before);
        }
        c.more();
    }

    // The registration after them tells the registry which models cannot run here, and why.
    json last = registrations().back();
    EXPECT_EQ(model_in(last["unfitModels"], "trav").value("reason", ""), "path_traversal");
    EXPECT_EQ(model_in(last["unfitModels"], "slowcls").value("reason", ""), "sample_too_slow");
    EXPECT_EQ(model_in(last["unfitModels"], "odd42").value("reason", ""), "no_adapter_factory");

    EXPECT_EQ(program.stop(k_hang_deadline), 0) << output();
    EXPECT_EQ(text_at(ledger(), "clean_shutdown"), "host_stop");
}

}  // namespace
}  // namespace quil::run
