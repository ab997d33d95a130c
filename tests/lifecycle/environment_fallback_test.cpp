// A rejected operator key: the next environment at once, then the slow retry or the key wait,
// which polls the real operator.key once a minute on a fake clock and takes a new key within one
// poll, the same key again after 30 minutes, and ends at once on a stop.
#include "lifecycle/environment_fallback.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_keychain.hpp"
#include "fakes/loopback_http_server.hpp"
#include "fakes/process_trace.hpp"
#include "fakes/temp_dir.hpp"
#include "registry/http_client.hpp"
#include "run_test_support.hpp"
#include "sealing/operator_key.hpp"

namespace quil::lifecycle {
namespace {

using namespace std::chrono_literals;
using E = DeployEnvironment;
using testing::FakeClock;
using testing::TempDir;

// Calls handle_key_rejected with real ledger and key file code on top of a fake clock, keychain
// and accounts. The parts refer to the fixture's members, so a test sets those up, makes the call
// and then reads the new environment, key, status and ledger from them. Calls that only switch
// environment or retry slowly run on the test's thread. Those that wait for a key run on a second
// thread, while the test moves the clock and uses the count of key reads to keep in step.
class KeyRejected : public ::testing::Test {
  protected:
    TempDir dir;
    FakeClock clock;
    // Built from dir and clock, as the ledger is, so both have to be declared above them.
    registry::Telemetry telemetry = testing::quiet_telemetry(dir, clock);
    Ledger ledger = load_guard_state(dir.path(), clock);
    bool pending = false;
    std::stop_source stop;
    RunStatus status;
    std::vector<std::string> activity;
    EnvironmentState env;
    LockedSecret key{platform::LockedBuffer::copy_of("quil-key-old")};
    std::string device_id = "dev-1";
    testing::FakeKeychain keychain;
    testing::FakeAccounts accounts;
    // Counts finished looks at the key store. Atomic, because the waiting thread raises it while
    // the test's thread sleeps on it.
    std::atomic<int> reads{0};
    // Declared after what it refers to. registry_url_for stays empty in this fixture, and the
    // tests then expect the default addresses.
    KeyRejectedParts parts{.environment = env,
                           .operator_key = key,
                           .device_id = device_id,
                           .ledger = ledger,
                           .attempt_pending = pending,
                           .status = status,
                           .telemetry = telemetry,
                           .retry_slow_on_auth_failure = false,
                           .read_operator_key = {},
                           .registry_url_for = {}};

    void SetUp() override {
        status.word = "registering";
        status.clock = &clock;
        status.stop = stop.get_token();
        status.activity = [this](const std::string& line) { activity.push_back(line); };
        ::mkdir(secrets().c_str(), 0700);
        // The real loader, so trimming and the refusal of bad text are tested too, with only the
        // keychain and the accounts faked.
        parts.read_operator_key = [this] {
            auto stored = sealing::load_operator_key(secrets(), {keychain, accounts});
            // Raised after the load: once the test sees the new count, the file has been read and
            // can be rewritten for the next poll.
            ++reads;
            reads.notify_all();
            return stored;
        };
        // The usual start: on staging, with production as the one environment left to try.
        set_environment(E::Staging, EnvironmentMode::Automatic, {E::Production});
    }
    std::string secrets() const { return dir / "secrets"; }
    void write_key(std::string_view text) {
        testing::write_file(secrets() + "/operator.key", text);
    }
    // Changes env in place, since parts refers to it. Automatic mode remembers nothing; the others
    // hold the environment's word, such as "develop" for a pinned Develop.
    void set_environment(E e, EnvironmentMode mode, std::vector<E> queue) {
        env.environment = e;
        env.registry_url = std::string(default_registry_url(e));
        env.mode = mode;
        env.fallback = std::move(queue);
        env.remembered = mode == EnvironmentMode::Automatic ? "" : std::string(environment_word(e));
    }
    // A registration was sent and is waiting for its reply.
    void attempt() {
        // Recorded in the ledger as the run loop would do it, so a test can check that the
        // rejection takes the attempt out again.
        ASSERT_TRUE(note_register_attempt(ledger));
        pending = true;
    }
    std::vector<records::DeviceEvent> events(std::string_view type) const {
        std::vector<records::DeviceEvent> out;
        for (auto& e : telemetry.queued())
            if (e.type == type) out.push_back(e);
        return out;
    }
    // Lets one 60 s poll pass and waits until the wait has looked at the key file.
    void one_poll() {
        // Taken before the clock moves; read afterwards, it might already include the new look,
        // and the wait below would then never end.
        const int before = reads.load();
        // The other thread has to be asleep on the clock first. Time advanced before that would
        // not count towards its wait, and the poll would not come.
        clock.await_waiters(1);
        clock.advance(60s);
        // Returns once the count differs from the one before, so after 2 it wakes at 3.
        reads.wait(before);
    }
};

// Three rejections in a row: staging moves to production, production has nothing left and gives
// the slow retry, and the refilled queue leads back to staging. With the slow retry chosen the
// call does not wait, so no second thread is needed.
TEST_F(KeyRejected, NextEnvironmentAtOnceThenTheRejectionStandsAndTheQueueRefills) {
    parts.retry_slow_on_auth_failure = true;
    attempt();
    auto out = handle_key_rejected(parts, 401);
    EXPECT_EQ(out.kind, RegisterKind::RetryNow);
    EXPECT_EQ(env.environment, E::Production);
    EXPECT_EQ(env.registry_url, "https://registry.quillon.ai");
    EXPECT_TRUE(env.fallback.empty());
    EXPECT_EQ(
        testing::trace_lines_with("environment: the key is not known on staging; trying production")
            .size(),
        1u);
    EXPECT_EQ(activity,
              std::vector<std::string>{"the key is not known on staging; trying production"});
    EXPECT_EQ(status.word, "registering") << "no status word on the way to the next environment";
    EXPECT_TRUE(events("register.failed").empty());
    EXPECT_FALSE(pending);
    // Loaded afresh from disk, which shows that the removal was saved and not only made in memory.
    EXPECT_TRUE(load_guard_state(dir.path(), clock).state.init_attempts.empty())
        << "the answered attempt no longer counts towards the crash-loop brake";

    attempt();
    // 403 counts as a rejected key just as 401 does; only the number in the error text differs.
    out = handle_key_rejected(parts, 403);
    EXPECT_EQ(out.kind, RegisterKind::RetrySlow);
    EXPECT_EQ(out.text, "auth failure (retry_slow)");
    EXPECT_EQ(env.environment, E::Production);
    EXPECT_EQ(env.fallback, std::vector<E>{E::Staging}) << "kept for the next rejection";
    EXPECT_EQ(status.word, "auth_failed");
    EXPECT_EQ(status.last_error, "operator key rejected (HTTP 403)");
    const auto failed = events("register.failed");
    // One event for two rejections: moving on to the next environment is not reported as a
    // failure.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].code, "auth");
    EXPECT_EQ(failed[0].severity, "error");
    EXPECT_TRUE(load_guard_state(dir.path(), clock).state.init_attempts.empty());

    // No attempt was noted before this call, so it also covers a rejection with nothing pending.
    out = handle_key_rejected(parts, 401);
    EXPECT_EQ(out.kind, RegisterKind::RetryNow);
    EXPECT_EQ(env.environment, E::Staging) << "the third rejection tries staging first";
}

TEST_F(KeyRejected, PinnedEnvironmentNeverFallsBack) {
    parts.retry_slow_on_auth_failure = true;
    set_environment(E::Develop, EnvironmentMode::Pinned, {});
    // Two rounds, because a queue refilled by the first rejection would only show at the second
    // one.
    for (int round = 0; round < 2; ++round) {
        const auto out = handle_key_rejected(parts, 401);
        EXPECT_EQ(out.kind, RegisterKind::RetrySlow);
        EXPECT_EQ(env.environment, E::Develop);
        EXPECT_EQ(env.remembered, "develop");
        EXPECT_TRUE(env.fallback.empty());
    }
    EXPECT_EQ(status.word, "auth_failed");
}

TEST_F(KeyRejected, NewKeyWrittenDuringTheWaitIsTakenWithinOnePoll) {
    // Both modes go through the same four polls; they differ in where the new key is tried. Key,
    // environment, count and file are put back at the start of each round.
    for (const EnvironmentMode mode : {EnvironmentMode::Automatic, EnvironmentMode::Pinned}) {
        SCOPED_TRACE(mode == EnvironmentMode::Pinned ? "pinned" : "automatic");
        key = LockedSecret(platform::LockedBuffer::copy_of("quil-key-old"));
        set_environment(E::Production, mode, {});
        reads = 0;
        ::unlink((secrets() + "/operator.key").c_str());
        attempt();
        // The queue is empty and the slow retry is off, so the call blocks until a key is taken;
        // hence its own thread.
        auto waiting =
            std::async(std::launch::async, [&] { return handle_key_rejected(parts, 401); });

        one_poll();  // no key file yet
        write_key("quil-key-old\n");
        one_poll();  // the rejected key again
        write_key("quil-key-\xff\xfe");
        one_poll();  // not text: refused, never taken as the empty key
        EXPECT_EQ(key.view(), "quil-key-old");
        // A zero wait only asks: timeout means that the call has not returned.
        ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "still waiting";

        // Spaces and newline around the key are dropped, as the comparison with "quil-key-new"
        // below shows.
        write_key("  quil-key-new\n");
        one_poll();
        const auto out = waiting.get();
        EXPECT_EQ(out.kind, RegisterKind::RetryNow);
        // Missing, old, unreadable and new make four looks, so none was skipped or repeated.
        EXPECT_EQ(reads.load(), 4) << "taken at the first poll after it was written";
        EXPECT_EQ(key.view(), "quil-key-new");
        if (mode == EnvironmentMode::Automatic) {
            EXPECT_EQ(env.environment, E::Staging) << "a new key starts over on staging";
            EXPECT_EQ(env.registry_url, "https://registry.staging.quillon.ai");
            EXPECT_EQ(env.fallback, std::vector<E>{E::Production});
            EXPECT_EQ(env.remembered, "");
        } else {
            // A pinned environment takes the new key but stays where it is.
            EXPECT_EQ(env.environment, E::Production);
            EXPECT_TRUE(env.fallback.empty());
            EXPECT_EQ(env.remembered, "production");
        }
    }
}

TEST_F(KeyRejected, SameKeyIsTriedAgainAfterThirtyMinutes) {
    set_environment(E::Production, EnvironmentMode::Remembered, {});
    write_key("quil-key-old");
    auto waiting = std::async(std::launch::async, [&] { return handle_key_rejected(parts, 401); });
    // Minutes 1 to 29 each look at the file, find the rejected key and go on waiting.
    for (int minute = 1; minute < 30; ++minute) {
        one_poll();
        ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "minute " << minute;
    }
    // Done by hand, because one_poll would wait for a read that the last minute does not make.
    clock.await_waiters(1);
    clock.advance(60s);
    const auto out = waiting.get();
    EXPECT_EQ(out.kind, RegisterKind::RetryNow);
    EXPECT_EQ(reads.load(), 29) << "the 30th minute ends the wait without reading";
    EXPECT_EQ(key.view(), "quil-key-old");
    // Only a new key starts over on staging; the same key is tried again where it was rejected.
    EXPECT_EQ(env.environment, E::Production);
    EXPECT_EQ(env.fallback, std::vector<E>{E::Staging}) << "refilled by the rejection";
}

TEST_F(KeyRejected, StopEndsTheWait) {
    set_environment(E::Production, EnvironmentMode::Pinned, {});
    auto waiting = std::async(std::launch::async, [&] { return handle_key_rejected(parts, 403); });
    // One finished poll proves that the wait is under way before it is stopped.
    one_poll();
    clock.await_waiters(1);
    // The clock is not moved after this, so only the stop can wake the wait.
    stop.request_stop();
    EXPECT_EQ(waiting.get().kind, RegisterKind::Stop);
    EXPECT_EQ(key.view(), "quil-key-old");
}

// The telemetry sender follows every change of environment and key: a batch that the old
// environment refused (and that held sending off for 30 minutes) goes out with the next flush, to
// the new address with the key in force.
TEST_F(KeyRejected, TelemetryFollowsTheEnvironmentAndTheKey) {
    std::atomic<int> answered{0};
    testing::LoopbackHttpServer registry([&](const testing::SeenRequest&) {
        // The old value of the counter decides: 0 gives 401 to the first request, 1 and 2 give 204
        // to those after it.
        return testing::CannedAnswer{
            .status = answered++ == 0 ? 401 : 204, .body = {}, .drop = false};
    });
    auto clients = registry::build_http_clients(registry::NetworkSettings{});
    ASSERT_TRUE(clients) << clients.error().chain_text();
    // One server plays all environments; the path, such as "/staging", tells which one a request
    // was meant for.
    auto at = [&](E e) { return registry.base() + "/" + std::string(environment_word(e)); };
    registry::Telemetry sender = testing::quiet_telemetry(dir, clock, at(E::Staging), clients->api);
    // A second set of parts over the same environment, key and ledger, with a sender that really
    // sends. Sharing read_operator_key keeps one_poll in step here too.
    KeyRejectedParts with_sender{.environment = env,
                                 .operator_key = key,
                                 .device_id = device_id,
                                 .ledger = ledger,
                                 .attempt_pending = pending,
                                 .status = status,
                                 .telemetry = sender,
                                 .retry_slow_on_auth_failure = false,
                                 .read_operator_key = parts.read_operator_key,
                                 .registry_url_for = at};
    // Differs from the fixture's "dev-1", so the check at the end can tell that the handler
    // replaced it.
    registry::set_telemetry_device_id(sender, "dev-old");

    registry::record_event(sender, "e.one");
    registry::flush_events(sender);
    ASSERT_TRUE(sender.held_off()) << "the refusal holds sending off";

    ASSERT_EQ(handle_key_rejected(with_sender, 401).kind, RegisterKind::RetryNow);
    EXPECT_FALSE(sender.held_off());
    registry::record_event(sender, "e.two");
    registry::flush_events(sender);

    // The rejection stands on production; the operator writes a new key during the wait.
    auto waiting =
        std::async(std::launch::async, [&] { return handle_key_rejected(with_sender, 403); });
    // It does not matter whether the wait has begun by now: the clock stands still until one_poll,
    // so the key is there for the first look.
    write_key("quil-key-new");
    one_poll();
    ASSERT_EQ(waiting.get().kind, RegisterKind::RetryNow);
    registry::record_event(sender, "e.three");
    registry::flush_events(sender);

    const auto seen = registry.requests();
    ASSERT_EQ(seen.size(), 3u);
    // One request for each flush: the refused one, the move to production with the old key, and
    // the new key back on staging.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"/staging/events", "quil-key-old"},
        {"/production/events", "quil-key-old"},
        {"/staging/events", "quil-key-new"}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(seen[i].target, want[i].first) << i;
        EXPECT_EQ(seen[i].header("x-edge-operator-key"), want[i].second) << i;
    }
    EXPECT_NE(seen[1].body.find(R"("deviceId":"dev-1")"), std::string::npos)
        << "the node's own device id goes with the new credentials";
}

}  // namespace
}  // namespace quil::lifecycle
