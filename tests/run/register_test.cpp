// Registration attempts and the registration loop against the registry simulator over the
// pinned TLS: each kind of answer, the crash-loop guard, identity conflicts, and the reconnect
// back-off up to the give-up. Waits run on a clock that jumps to each deadline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../fakes/fake_clock.hpp"
#include "../fakes/temp_dir.hpp"
#include "../registry/pinned_world.hpp"
#include "base/text.hpp"
#include "records/ledger.hpp"
#include "run/run.hpp"
#include "sealing/identity.hpp"

namespace quil::run {
namespace {

using nlohmann::json;
using quil::testing::PinnedWorld;

// Fixture for tests that call the registration code directly and read the results from three
// places: the returned outcome, the RunState, and the status words caught by the write_status hook
// in deps(). A test scripts the answers, fills m_ledger if it needs past attempts, then builds a
// RunState from context() and deps().
class Registering : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        PinnedWorld::get().trust_both();
        // The port is a function static, so the listener is opened once per process and later
        // tests share it. That is why the clear command below runs before each test, with the
        // /events fallback set after it.
        static const int port = sim().listen(
            {{"name", "reg-run"}, {"tls", PinnedWorld::get().pinned_tls()}, {"http2", false}});
        m_base = "https://registry.quillon.ai:" + std::to_string(port);
        sim().command({{"op", "clear"}, {"server", "reg-run"}});
        sim().fallback("POST", "/events", {{"status", 200}, {"json", json::object()}}, "reg-run");
        m_clock.set_auto_advance(true);
        for (const char* f : {"state", "models", "public", "logs"})
            std::filesystem::create_directories(m_dir / f);
    }

    static quil::testing::RegistrySim& sim() { return PinnedWorld::get().sim(); }

    // Queues the answers to POST /register, one array element for each attempt in order. An answer
    // that no attempt took stays queued for the next one.
    void script(json answers) { sim().script("POST", "/register", std::move(answers), "reg-run"); }

    // Builds the context on the first call and returns the same one afterwards, so a test that
    // needs a fresh status must call m_context.reset() first. Whatever it wants in m_ledger has to
    // be set before the call that builds the context.
    RunContext& context() {
        if (!m_context) {
            StartupHandover h;
            h.settings.operator_key = LockedSecret(platform::LockedBuffer::copy_of("qd_live_register_test"));
            h.settings.environment = DeployEnvironment::Production;
            h.settings.environment_source = EnvironmentSource::Configured;
            h.settings.registry_url = m_base;
            auto clients = registry::build_http_clients(registry::NetworkSettings{});
            EXPECT_TRUE(clients) << clients.error().chain_text();
            h.http_clients = std::move(*clients);
            h.identity.device_id = "5f0c4a8e-2b1d-4c3e-9f8a-7b6c5d4e3f21";
            h.key_storage = "file";
            h.hardware.cpu_cores = 4;
            Paths paths;
            paths.state_dir = m_dir / "state";
            paths.models_dir = m_dir / "models";
            paths.public_dir = m_dir / "public";
            paths.logs_dir = m_dir / "logs";
            EnvironmentState env = environment_state_for(DeployEnvironment::Production,
                                                         EnvironmentSource::Configured, m_base);
            m_context.emplace(RunContext{std::move(h), paths, std::move(env), m_ledger, {},
                                         std::make_shared<ActivityLog>(m_dir / "logs/activity.log", m_clock),
                                         m_signal.receiver()});
        }
        return *m_context;
    }

    // Makes the run repeatable: time comes from m_clock, and the random draw is fixed at 0.5, so a
    // jitter of 500 ms adds exactly 250 ms. The hook captures this fixture, so a RunState using it
    // must not outlive the test.
    RunDeps deps() {
        RunDeps d;
        d.clock = &m_clock;
        d.uniform = [] { return 0.5; };
        d.write_status = [this](const records::Status& s) {
            std::lock_guard lock(m_mutex);
            // A state written several times in a row is kept once, so m_words lists changes of
            // state: offline, offline, gave_up becomes offline, gave_up. m_last is replaced on
            // each write, even when the word stays the same.
            if (m_words.empty() || m_words.back() != s.state) m_words.push_back(s.state);
            m_last = s;
        };
        return d;
    }

    // Returns a copy taken under the lock, because the stopper thread of the reconnect test polls
    // it while run_service is still writing statuses.
    std::vector<std::string> words() {
        std::lock_guard lock(m_mutex);
        return m_words;
    }

    // The fake clock's wall time in milliseconds since the epoch, the unit in which the ledger
    // keeps init_attempts and cooldown_until.
    std::int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.system_now().time_since_epoch())
            .count();
    }

    quil::testing::TempDir m_dir;
    quil::testing::FakeClock m_clock;
    StopSignal m_signal;
    records::State m_ledger;
    std::string m_base;
    // Declared after m_clock and m_signal so that it is destroyed before them: its activity log
    // was built on that clock and it holds a receiver of that signal.
    std::optional<RunContext> m_context;
    std::mutex m_mutex;
    std::vector<std::string> m_words;
    records::Status m_last;
};

TEST_F(Registering, EachKindOfAnswerGivesItsOutcomeAndTakesTheAttemptBack) {
    struct Case {
        const char* name;
        json answer;
        RegisterKind kind;
        std::string text_start;
        std::string word;
    } cases[] = {
        {"refusal", {{"json", {{"status", "refused"}, {"code", "model_too_large"}, {"rule", "vram"}}}},
         RegisterKind::RetrySlow, "refusal: model_too_large", "refused"},
        {"server error", {{"status", 503}, {"json", json::object()}}, RegisterKind::Backoff,
         "register error: ", "offline"},
        {"connection dropped", {{"destroy", true}}, RegisterKind::Backoff, "register error: ",
         "offline"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new context and an empty word list, so that neither a status nor
        // a word from the case before can satisfy the checks.
        m_context.reset();
        m_words.clear();
        script(json::array({c.answer}));
        // The time of an earlier accepted registration, which no refusal or failure replaces.
        const std::string accepted_before = "2026-01-02T03:04:05Z";
        context().status.last_register_at = accepted_before;
        RunState state(context(), deps());
        const RegisterOutcome outcome = try_register(state);
        EXPECT_EQ(outcome.kind, c.kind);
        // rfind with position 0 is a prefix test: it returns 0 only if the text begins with
        // text_start. The rest of an error text is left open, as it depends on how the connection
        // failed.
        EXPECT_EQ(outcome.text.rfind(c.text_start, 0), 0u) << outcome.text;
        EXPECT_EQ(words().back(), c.word);
        EXPECT_EQ(state.context.status.last_register_at, accepted_before);
        EXPECT_EQ(m_last.last_register_at, accepted_before);
        // Endless failures never lead to the crash-loop cooldown: each attempt is taken back.
        EXPECT_TRUE(state.ledger.state.init_attempts.empty());
        EXPECT_FALSE(state.attempt_pending);
    }
    // The refusal is what the status shows, with its rule; a node that was never accepted shows
    // no registration time.
    script(json::array({cases[0].answer}));
    // Drops the context that still carries the earlier registration time, so this run stands for a
    // node that was never accepted.
    m_context.reset();
    RunState state(context(), deps());
    (void)try_register(state);
    EXPECT_FALSE(state.context.status.last_register_at);
    EXPECT_FALSE(m_last.last_register_at);
    ASSERT_TRUE(state.refusal);
    EXPECT_EQ(state.refusal->code, "model_too_large");
    EXPECT_EQ(state.run.last_error, "refused: model_too_large (vram)");
}

// Registration describes the power source the guard reads: one reader for both.
TEST_F(Registering, TheDescriptionTakesTheGuardsPowerReading) {
    // Stands in for the machine's own readings. The loop changes power before each RunState is
    // built, and presence is declared outside the loop because the deps keep only a pointer to it.
    struct Presence final : platform::OwnerPresence {
        platform::PowerSource power;
        platform::PowerSource read_power_source() const override { return power; }
        platform::UserActivity read_user_idle() const override { return {}; }
    } presence;
    struct Case {
        const char* label;
        platform::PowerSource power;
        std::string type;
        double level;
        bool charging;
    } cases[] = {
        {"a laptop running down", {0.3, true, false}, "laptop", 0.3, false},
        {"a desktop", {1.0, false, true}, "desktop", 1.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        presence.power = c.power;
        RunDeps d = deps();
        d.presence = &presence;
        RunState state(context(), std::move(d));
        // The request is only built and inspected here, so no answer needs scripting.
        const registry::RegisterRequest request = registration_facts(state);
        EXPECT_EQ(request.device.device_type, c.type);
        EXPECT_DOUBLE_EQ(request.device.battery_level, c.level);
        EXPECT_EQ(request.device.battery_charging, c.charging);
    }
}

TEST_F(Registering, ThreeAttemptsThatNeverCameBackStartTheCooldown) {
    const std::int64_t now = now_ms();
    // Attempts count while they are less than 60 s old. The first entry is exactly 60 s old and
    // falls out, which leaves three, enough to start the cooldown.
    m_ledger.init_attempts = {now - 60'000, now - 30'000, now - 20'000, now - 10'000};
    // The cooldown in the first half sends nothing, so this answer stays queued until the second
    // half, where it produces the Backoff outcome.
    script(json::array({{{"status", 503}}}));
    RunState state(context(), deps());
    const auto t0 = m_clock.steady_now();
    const RegisterOutcome outcome = try_register(state);
    EXPECT_EQ(outcome.kind, RegisterKind::RetryNow);
    // The whole 300 s wait happens inside try_register, which then returns RetryNow. The attempts
    // are emptied, or the same three could start another cooldown, while cooldown_until keeps the
    // time that has just been reached.
    EXPECT_EQ(m_clock.steady_now() - t0, std::chrono::seconds(300));
    EXPECT_EQ(words().back(), "cooldown");
    EXPECT_TRUE(state.ledger.state.init_attempts.empty());
    ASSERT_TRUE(state.ledger.state.cooldown_until);
    EXPECT_EQ(*state.ledger.state.cooldown_until, now + 300'000);
    // Nothing was sent while cooling down.
    EXPECT_TRUE(sim().requests("reg-run").empty());

    // The entry exactly 60 s old was dropped: two recent ones do not start a cooldown.
    m_context.reset();
    m_ledger = {};
    // The clock has moved on by 300 s, so the time is read again; entries counted from the old
    // value would all be too old to matter.
    const std::int64_t later = now_ms();
    m_ledger.init_attempts = {later - 60'000, later - 20'000, later - 10'000};
    RunState again(context(), deps());
    EXPECT_EQ(try_register(again).kind, RegisterKind::Backoff);
}

// A conflict leads to a new identity through Restart, unless one was already made recently. The
// cases place the hold's length above 10 minutes and at no more than 2 hours; inside it the
// conflict is handled as an ordinary refusal with a slow retry.
TEST_F(Registering, IdentityConflictAsksForANewIdentityOnlyOutsideTheHold) {
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> last_reset_ago;
        RegisterKind kind;
    } cases[] = {
        {"never reset", std::nullopt, RegisterKind::Restart},
        {"reset 10 minutes ago", std::chrono::minutes(10), RegisterKind::RetrySlow},
        {"reset 2 hours ago", std::chrono::hours(2), RegisterKind::Restart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_context.reset();
        std::filesystem::remove(m_dir / "state/identity.json");
        std::filesystem::remove(m_dir / "state/reset-identity");
        sealing::IdentityFile identity;
        identity.device_id = "5f0c4a8e-2b1d-4c3e-9f8a-7b6c5d4e3f21";
        identity.created_at = "2026-01-01T00:00:00Z";
        identity.machine = "m";
        if (c.last_reset_ago)
            identity.conflict_reset_at = rfc3339_utc_text(m_clock.system_now() - *c.last_reset_ago);
        // The time of the last reset is given only through this file, since the identity in
        // context() has a device id and no reset time. It therefore has to be on disk before the
        // attempt.
        ASSERT_TRUE(sealing::write_identity_file(m_dir / "state", identity));
        script(json::array({{{"json", {{"status", "refused"}, {"code", "identity_conflict"}}}}}));
        RunState state(context(), deps());
        const RegisterOutcome outcome = try_register(state);
        EXPECT_EQ(outcome.kind, c.kind) << outcome.text;
        if (c.kind == RegisterKind::RetrySlow) {
            EXPECT_EQ(outcome.text, "refusal: identity_conflict");
        }
    }
}

TEST_F(Registering, ReconnectsWithBackoffUntilItGivesUpThenStopsCleanlyOnRequest) {
    // A refusal brings the registry's connection settings: give up after 3 reconnects.
    json refusal = {{"json",
                     {{"status", "refused"},
                      {"code", "busy"},
                      {"configSettings",
                       {{"connection",
                         {{"reconnect",
                           {{"strategy", "exponential"}, {"initial_delay_ms", 1000}, {"multiplier", 2},
                            {"max_delay_ms", 30000}, {"jitter_ms", 500}, {"give_up_after_attempts", 3}}}}}}}}}};
    // Five answers for five attempts: the refusal, the slow retry that meets the first 503, and
    // three reconnects that fail as well. The fourth failure finds the limit of 3 used up.
    script(json::array({refusal, {{"status", 503}}, {{"status", 503}}, {{"status", 503}}, {{"status", 503}}}));
    RunContext& ctx = context();
    // run_service blocks this thread and stays running after it gives up, so another thread has to
    // ask for the stop. It polls in real time for at most 600 x 50 ms = 30 s, then sends the stop
    // anyway, so a run that never gives up fails the checks below instead of hanging.
    std::thread stopper([this] {
        for (int i = 0; i < 600; ++i) {
            const auto w = words();
            if (!w.empty() && w.back() == "gave_up") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        m_signal.send();
    });
    const VoidResult result = run_service(ctx, deps());
    stopper.join();
    EXPECT_TRUE(result);
    const auto w = words();
    EXPECT_NE(std::find(w.begin(), w.end(), "gave_up"), w.end());
    EXPECT_EQ(w.back(), "shutdown");
    // Three reconnect waits (1.25, 2.25 and 4.25 s with the jitter's middle), then no more.
    int registrations = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> scheduled;
    for (const auto& r : sim().requests("reg-run")) {
        registrations += r["path"] == "/register";
        if (r["path"] != "/events") continue;
        // Parsing with exceptions off yields a discarded value for a body that is not JSON, and
        // the next line skips it.
        const json batch = json::parse(r["body"].get<std::string>(), nullptr, false);
        if (!batch.is_object() || !batch.contains("events")) continue;
        for (const auto& e : batch["events"]) {
            if (e.value("type", "") == "ws.reconnect_scheduled")
                scheduled.emplace_back(e["data"]["attempt"], e["data"]["delayMs"]);
        }
    }
    EXPECT_EQ(registrations, 5);
    // Attempt n waits 1000 x 2^(n-1) ms plus 0.5 x 500 ms of jitter, so the third waits 4000 + 250
    // = 4250.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{1, 1250}, {2, 2250}, {3, 4250}};
    EXPECT_EQ(scheduled, expected);
    EXPECT_EQ(ctx.ledger.clean_shutdown, "host_stop");
}

}  // namespace
}  // namespace quil::run
