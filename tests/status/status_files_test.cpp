// The status files as the writer leaves them: one golden pair (full and public view) per status
// word of the run, the texts that depend on models, blocks, pauses and running tasks, the
// owner's lines and task lines in the activity log, the download-progress tick, and the public
// view keeping the administrator's facts to the full one.
#include "status/status_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"
#include "records/json/reader.hpp"

namespace quil::status {
namespace {

namespace fs = std::filesystem;
using quil::testing::read_file;
using quil::testing::write_file;

constexpr std::int64_t k_now_ms = 1'700'000'000'000;

// The write times are the one thing that moves between runs of the writer.
std::string normalised(std::string text) {
    text =
        std::regex_replace(text, std::regex(R"("updatedAt": "[^"]*")"), R"("updatedAt": "<time>")");
    return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )"), "<time> ");
}

class StatusFiles : public ::testing::Test {
  public:
    void SetUp() override {
        fs::create_directories(dir / "state");
        fs::create_directories(dir / "public");
        writer.state_dir = dir / "state";
        writer.public_dir = dir / "public";
        writer.config_file = dir / "config.toml";
        writer.state = state;
        writer.local_models = table;
        writer.activity = activity;
        writer.download = download;
        writer.clock = &clock;
        writer.accounts = &accounts;
        writer.trace = [this](std::string line) { traces.push_back(std::move(line)); };
        accounts.euid = 1000;

        status.version = "1.4.0";
        status.pid = 4242;
        status.state = "starting";
        status.device_id = "dev-7";
        status.environment = "production";
        status.registry = "https://registry.quillon.ai";
        status.runtime_variant = "cpu";
        status.accelerator = "cpu";
        status.key_storage = "file";
        status.key_id = "kid-secret-4711";
        status.sealed_delivery = true;
        status.pinned_tls_anchors = 2;
        status.resource_policy = "always";
        status.local_api = "http://127.0.0.1:8080";
        status.local_api_auth = true;
        status.hardening_applied = std::vector<std::string>{"no_dump"};

        run.models = &models;
        run.accelerator_label = "none";
        run.ledger = &ledger;
        run.totals = {3, 1, 2, 1, 5};
        models = {
            {"summ", "1", "summarization", "idle", "pool", "cpu", 120, std::nullopt, std::nullopt},
            {"chat", "2", "chat", "loading", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
             4096}};
    }

    // A fresh run: new shared state, writer memory and records.
    void reset() {
        held.clear();
        state = lifecycle::RuntimeState::create(clock);
        table = std::make_shared<LocalModelTable>();
        fs::remove(dir / "public/activity.log");
        activity = std::make_shared<ActivityLog>(dir / "public/activity.log", clock, accounts);
        download = std::make_shared<models::DownloadProgress>();
        writer = StatusWriter{};
        status = records::Status{};
        run = RunView{};
        ledger = records::State{};
        SetUp();
    }

    void write(const std::string& word) {
        status.state = word;
        write_status_files(status, writer, run);
    }
    std::string full_text() { return read_file(dir / "state/status.json"); }
    std::string public_text() { return read_file(dir / "public/status.json"); }
    records::PublicStatus public_status() {
        auto p = records::read_public_status(public_text());
        EXPECT_TRUE(p);
        return p ? *p : records::PublicStatus{};
    }

    quil::testing::TempDir dir;
    quil::testing::FakeClock clock{Clock::SystemTime(std::chrono::milliseconds(k_now_ms))};
    quil::testing::FakeAccounts accounts;
    std::shared_ptr<lifecycle::RuntimeState> state = lifecycle::RuntimeState::create(clock);
    std::shared_ptr<LocalModelTable> table = std::make_shared<LocalModelTable>();
    std::shared_ptr<ActivityLog> activity =
        std::make_shared<ActivityLog>(dir / "public/activity.log", clock, accounts);
    std::shared_ptr<models::DownloadProgress> download =
        std::make_shared<models::DownloadProgress>();
    std::vector<std::string> traces;
    StatusWriter writer;
    records::Status status;
    std::vector<records::ModelStatus> models;
    records::State ledger;
    RunView run;
    std::vector<lifecycle::TaskGuard> held;
};

TEST_F(StatusFiles, EachStatusWordMatchesItsGoldenFiles) {
    struct Case {
        const char* name;
        const char* word;
        std::function<void(StatusFiles&)> prepare;
    };
    const auto pause = [](const char* reason) {
        return [reason](StatusFiles& f) {
            lifecycle::GuardDecision d;
            d.pause = registry::CapacityPause{reason, 0.93, 0.8, false};
            f.state->set_guard_decision(d);
            records::GuardStatus g;
            g.state = "paused";
            g.heat = "normal";
            g.reason = reason;
            g.value = 0.93;
            g.line = 0.8;
            g.settle_s = 120;
            f.state->set_guard_status(g);
        };
    };
    const std::vector<Case> cases = {
        {"starting", "starting", {}},
        {"registering", "registering", {}},
        {"cooldown", "cooldown", {}},
        {"connecting", "connecting", {}},
        {"offline", "offline", [](StatusFiles& f) { f.status.last_error = "connection refused"; }},
        {"refused_plain", "refused", [](StatusFiles& f) { f.status.last_error = "quota"; }},
        {"refused_explained", "refused",
         [](StatusFiles& f) {
             records::Refusal r;
             r.code = "device_unfit";
             r.rule = "min_cpu_cores";
             r.detail = *json::parse_json_text(R"({"cpuCores":2,"minCpuCores":8})");
             f.status.refusal = r;
         }},
        {"auth_failed", "auth_failed", {}},
        {"loading_models_download", "loading_models",
         [](StatusFiles& f) {
             f.download->set_label("summ");
             f.download->downloaded = 250'000'000;
             f.download->total = 1'000'000'000;
         }},
        {"loading_models_preparing", "loading_models", {}},
        {"ready_serving", "ready", {}},
        {"ready_warm_with_slots", "ready",
         [](StatusFiles& f) {
             lifecycle::RegistrySettings s;
             s.concurrency.enabled = true;
             f.state->apply_registry_settings(s);
             f.state->set_concurrency(lifecycle::ConcurrencyMeasure{12.5, {{1, 1.0}, {2, 1.4}}, 4});
             lifecycle::GuardDecision d;
             d.heat = registry::HeatLevel::Warm;
             f.state->set_guard_decision(d);
             f.held.push_back(f.state->begin_task());
             f.held.push_back(f.state->begin_task());
         }},
        {"degraded", "degraded", {}},
        {"ready_checking", "ready", [](StatusFiles& f) { f.run.policy_serving = false; }},
        {"ready_paused_fan", "ready", pause("fan")},
        {"ready_cooling", "ready", pause("heat")},
        {"ready_outside_schedule", "ready",
         [](StatusFiles& f) {
             f.run.policy_serving = false;
             f.run.policy_pause = "outside_schedule";
         }},
        {"gave_up", "gave_up", {}},
        {"shutdown", "shutdown", {}},
        {"other_word", "waiting_for_owner", {}},
    };
    const bool update = std::getenv("QUIL_UPDATE_GOLDEN") != nullptr;
    for (const auto& c : cases) {
        reset();
        if (c.prepare) c.prepare(*this);
        activity->append_timestamped_line("state: " + std::string(c.word));
        write(c.word);
        for (const auto& [suffix, text] :
             {std::pair<std::string, std::string>{".status.json", normalised(full_text())},
              {".public.json", normalised(public_text())}}) {
            const std::string golden = std::string(QUIL_STATUS_GOLDEN_DIR) + "/" + c.name + suffix;
            if (update) write_file(golden, text);
            EXPECT_EQ(text, read_file(golden)) << c.name << suffix;
        }
        held.clear();
    }
}

TEST_F(StatusFiles, FileModesAndThePublicViewKeepsAdministratorFactsOut) {
    status.refusal = records::Refusal{"x", std::nullopt, std::nullopt, std::nullopt, {}, {}};
    write("ready");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "state/status.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "public/status.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string full = full_text();
    const std::string pub = public_text();
    for (const char* kept_private :
         {"kid-secret-4711", "registry.quillon.ai", "\"refusal\"", "pinViolations", "tasksSealed",
          "sealedOpenFailures", "keyStorage", "no_dump", "\"pid\""}) {
        EXPECT_NE(full.find(kept_private), std::string::npos) << kept_private;
        EXPECT_EQ(pub.find(kept_private), std::string::npos) << kept_private;
    }
    // The local API's table follows the models: ready exactly when idle.
    const auto entries = table->read();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].ready);
    EXPECT_FALSE(entries[1].ready);
    EXPECT_EQ(entries[1].version, "2");
}

TEST_F(StatusFiles, HeldModelsStopNotesAndAStatusWordWrittenAgain) {
    models[0].status = "failed";
    ledger.model_blocks = {{"summ@1", k_now_ms + 90 * 60 * 1000}, {"old@1", k_now_ms - 1}};
    ledger.unfit = {{"summ@1", {"summ", "1", "oom", k_now_ms + 1000}},
                    {"zz@9", {"zz", "9", "oom", k_now_ms + 7'200'000}}};
    write("ready");
    auto p = public_status();
    EXPECT_EQ(p.phase, "blocked");
    EXPECT_EQ(p.activity, "summ@1 is on hold for 1 h after repeated crashes");
    EXPECT_EQ(p.hint, "Use \"Reset and re-register\" in the Quillon Dudo app to try it again now");
    ASSERT_EQ(p.blocked_models.size(), 2u);
    EXPECT_EQ(p.blocked_models[0].model_id, "summ@1");
    EXPECT_EQ(p.blocked_models[0].until, "2023-11-14T23:43:20+00:00");
    EXPECT_EQ(p.blocked_models[1].model_id, "zz@9");
    // Thirty minutes before the end it still says 1 h.
    clock.advance(std::chrono::minutes(60));
    write("ready");
    EXPECT_EQ(public_status().activity, "summ@1 is on hold for 1 h after repeated crashes");

    // Nothing ready, nothing held: the ready text names no model, and "none" is shown as cpu.
    ledger = {};
    write("ready");
    EXPECT_EQ(public_status().activity, "Serving no model on cpu");
    EXPECT_EQ(public_status().stop_note, "Stop");

    const struct {
        int running;
        const char* note;
    } notes[] = {{1, "Stop (finishes the current task first)"},
                 {3, "Stop (finishes the 3 running tasks first)"}};
    for (const auto& n : notes) {
        std::vector<lifecycle::TaskGuard> tasks;
        for (int i = 0; i < n.running; ++i)
            tasks.push_back(state->begin_task());
        write("ready");
        EXPECT_EQ(public_status().stop_note, n.note);
    }
    // Writing the same word again still rewrites both files.
    const auto before = public_status().updated_at;
    clock.advance(std::chrono::milliseconds(1500));
    write("ready");
    EXPECT_NE(public_status().updated_at, before);
    EXPECT_EQ(public_status().updated_at, "2023-11-14T23:13:21.500+00:00");
}

TEST_F(StatusFiles, OwnerLinesAreReadAtMostEveryTenSeconds) {
    write_file(dir / "config.toml", "cpu_others_max_fraction = 0.5\nfan_max_fraction = 0.7\n");
    write("ready");
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(
        traces[0],
        R"(heat and load guard: the owner's lines are now {"cpuOthersMaxFraction":0.5,"fanMaxFraction":0.7})");
    EXPECT_EQ(state->read_owner_lines().fan_max_fraction, 0.7);
    EXPECT_TRUE(public_text().find("\"fanMaxFraction\": 0.7") != std::string::npos);

    write_file(dir / "config.toml", "");
    clock.advance(std::chrono::seconds(9));
    write("ready");
    EXPECT_EQ(traces.size(), 1u);
    clock.advance(std::chrono::seconds(1));
    write("ready");
    ASSERT_EQ(traces.size(), 2u);
    // An out-of-range line leaves the lines in force, silently.
    write_file(dir / "config.toml", "fan_max_fraction = 1.5\n");
    clock.advance(std::chrono::seconds(10));
    write("ready");
    EXPECT_EQ(traces.size(), 2u);
    std::vector<std::string> lines;
    for (const auto& l : activity->recent())
        if (l.find(" pause lines: ") != std::string::npos)
            lines.push_back(l.substr(l.find("pause")));
    EXPECT_EQ(lines, (std::vector<std::string>{"pause lines: your stricter ones apply",
                                               "pause lines: Quillon's own"}));
}

TEST_F(StatusFiles, TaskLinesCountFromTheLastLoggedTotals) {
    const auto task_lines = [&] {
        std::vector<std::string> out;
        for (const auto& l : activity->recent())
            if (l.find(" tasks: ") != std::string::npos) out.push_back(l.substr(l.find("tasks: ")));
        return out;
    };
    run.totals = {5, 0, 0, 0, 0};
    write("ready");
    run.totals = {6, 0, 0, 0, 0};
    clock.advance(std::chrono::seconds(30));
    write("ready");
    run.totals = {8, 1, 0, 0, 0};
    clock.advance(std::chrono::seconds(30));
    write("ready");
    run.totals = {8, 1, 0, 0, 0};
    clock.advance(std::chrono::seconds(90));
    write("ready");
    EXPECT_EQ(task_lines(),
              (std::vector<std::string>{"tasks: +5 completed, +0 failed (total 5 / 0)",
                                        "tasks: +3 completed, +1 failed (total 8 / 1)"}));
}

TEST_F(StatusFiles, DownloadProgressTickRewritesOnlyThePublicFile) {
    // No public file yet: the tick skips and creates nothing.
    EXPECT_FALSE(refresh_download_progress(dir / "public", *download, clock, accounts));
    EXPECT_FALSE(fs::exists(dir / "public/status.json"));
    write("loading_models");
    const std::string full_before = full_text();
    const struct {
        const char* name;
        std::uint64_t received;
        std::uint64_t total;
        const char* activity;
        const char* word;
    } cases[] = {
        {"new", 1'500'000, 0, "Downloading nllb: 1 MB so far", "downloading, 1 MB so far"},
        {"summ", 420'000'000, 1'000'000'000, "Downloading summ: 42% of 1000 MB",
         "downloading 42% of 1000 MB"},
        {"summ", 2'000, 1'000, "Downloading summ: 100% of 0 MB", "downloading 100% of 0 MB"},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.name) == "new" ? "nllb" : c.name;
        download->set_label(name);
        download->downloaded = c.received;
        download->total = c.total;
        ASSERT_TRUE(refresh_download_progress(dir / "public", *download, clock, accounts));
        const auto p = public_status();
        EXPECT_EQ(p.phase, "downloading");
        EXPECT_EQ(p.activity, c.activity);
        EXPECT_EQ(p.stop_note, "Stop (the download resumes at the next start)");
        const auto entry = std::find_if(p.models.begin(), p.models.end(),
                                        [&](const auto& m) { return m.model_id == name; });
        ASSERT_NE(entry, p.models.end());
        EXPECT_EQ(entry->status, c.word);
    }
    download->set_label("");
    ASSERT_TRUE(refresh_download_progress(dir / "public", *download, clock, accounts));
    for (const auto& m : public_status().models)
        EXPECT_FALSE(m.status.starts_with("downloading")) << m.model_id;
    EXPECT_EQ(full_text(), full_before);
}

}  // namespace
}  // namespace quil::status
