// The settings step: under the service manager a missing operator key is waited for (the
// "needs_key" status, a look every 15 s), from a terminal it fails at once, and every other
// settings error fails without waiting.
#include "service/settings_wait.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "records/public_status.hpp"
#include "startup_support.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::ServiceWorld;
using testing::TraceSince;
using testing::write_file;

using testing::k_key;
using testing::public_status;

// The step on its own thread, with its stop signal.
struct WaitingStep {
    ServiceWorld& world;
    bool by_manager;
    Settings layer;
    StopSignal signal;
    std::string environment = "untouched";
    std::optional<SettingsOutcome> outcome;
    std::jthread thread;

    WaitingStep(ServiceWorld& w, bool manager, Settings l = {})
        : world(w), by_manager(manager), layer(std::move(l)) {}
    void start() {
        thread = std::jthread([this, stop = signal.receiver()] {
            outcome = load_settings_for_start(layer, world.paths(), stop, by_manager, environment,
                                              world.service_env());
        });
    }
    // Returns only once the step ended; a stop makes sure it does.
    SettingsOutcome& finish() {
        if (thread.joinable()) thread.join();
        return *outcome;
    }
    ~WaitingStep() {
        signal.send();
        if (thread.joinable()) thread.join();
    }
};

TEST(SettingsWait, MissingKeyUnderTheServiceManagerWaitsUntilAKeyIsStored) {
    ServiceWorld world;
    world.write_config("environment = \"staging\"\n");
    const Paths paths = world.paths();
    TraceSince trace;
    WaitingStep step(world, true);
    step.start();

    world.clock.await_waiters(1);
    auto status = public_status(paths);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "needs_key");
    EXPECT_EQ(status->phase, "needs_key");
    EXPECT_EQ(status->activity, "Waiting for the operator key");
    EXPECT_EQ(status->hint, "Enter your operator key in the Quillon Dudo app");
    EXPECT_EQ(status->environment, "staging");
    EXPECT_EQ(status->stop_note, "Stop");
    EXPECT_EQ(status->version, "0.7.5");
    const std::string first_update = status->updated_at;

    // The next round, 15 s later: a fresh time, but no second line for the person or the trace.
    world.clock.advance(15s);
    (void)quil::testing::eventually(
        [&] { return public_status(paths) && public_status(paths)->updated_at != first_update; },
        1ms);
    EXPECT_EQ(public_status(paths)->updated_at, "2023-11-14T22:13:35+00:00");
    world.clock.await_waiters(1);

    world.store_operator_key(k_key);
    world.clock.advance(15s);
    auto& outcome = step.finish();
    ASSERT_TRUE(std::holds_alternative<ResolvedSettings>(outcome));
    EXPECT_EQ(std::get<ResolvedSettings>(outcome).operator_key.view(), k_key);
    EXPECT_EQ(step.environment, "staging");

    const std::string terminal = world.terminal();
    EXPECT_EQ(terminal.rfind("waiting for configuration: no operator key configured", 0), 0u)
        << terminal;
    EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 1) << terminal;
    EXPECT_EQ(trace.count_containing(
                  "no operator key is configured yet: waiting for one (checked every 15 s)"),
              1u);
}

TEST(SettingsWait, StopBeforeOrDuringTheWait) {
    for (const bool before : {true, false}) {
        ServiceWorld world;
        WaitingStep step(world, true);
        if (before) step.signal.send();
        step.start();
        if (!before) {
            // Waiting for the next look: a key stored now would be found there, so a step that
            // looked once more before it saw the stop would go on as configured.
            world.clock.await_waiters(1);
            world.store_operator_key(k_key);
            step.signal.send();
        }
        EXPECT_TRUE(std::holds_alternative<StartupStop>(step.finish())) << before;
        // The status is written even when the stop came first; no time passed on the clock, so
        // the stop was seen before the next look for the key was due.
        EXPECT_TRUE(public_status(world.paths())) << before;
        EXPECT_EQ(world.clock.steady_now(), Clock::SteadyTime{}) << before;
        EXPECT_EQ(step.environment, "");
    }
}

// A stop that comes while a long config.toml is read ends the step as a stop, not as a failed
// start: the read looks at the stop signal as it goes.
TEST(SettingsWait, AStopCutsALongReadShort) {
    ServiceWorld world;
    std::string config;
    for (int i = 0; i < 20000; ++i)
        config += "# a comment line\n";
    world.write_config(config + "bogus_key = 1\n");
    WaitingStep step(world, true);
    step.signal.send();
    step.start();
    EXPECT_TRUE(std::holds_alternative<StartupStop>(step.finish()));
    EXPECT_EQ(world.terminal(), "");
}

TEST(SettingsWait, FailsAtOnceWhereWaitingCannotHelp) {
    struct Case {
        const char* name;
        bool by_manager;
        std::string config;
        bool store_key;
        std::string cause;
    };
    const Case cases[] = {
        {"missing key from a terminal", false, "", false, "no operator key configured"},
        {"unknown key in config.toml", true, "bogus_key = 1\n", false, "invalid config file"},
        {"bad value", true, "max_parallel_tasks = 40\n", true, "max_parallel_tasks"},
        {"config.toml not UTF-8", true, "\xff\xfe", false, "cannot read config file"},
    };
    for (const Case& c : cases) {
        ServiceWorld world;
        world.write_config(c.config);
        if (c.store_key) world.store_operator_key(k_key);
        WaitingStep step(world, c.by_manager);
        step.start();
        auto& outcome = step.finish();
        ASSERT_TRUE(std::holds_alternative<Error>(outcome)) << c.name;
        const Error& e = std::get<Error>(outcome);
        EXPECT_EQ(failure_key_of(e), FailureKey::Settings) << c.name;
        EXPECT_EQ(e.chain().front(), "its settings could not be read") << c.name;
        EXPECT_NE(e.chain_text().find(c.cause), std::string::npos) << e.chain_text();
        EXPECT_FALSE(std::filesystem::exists(join_path(world.paths().public_dir, "status.json")))
            << c.name;
        EXPECT_EQ(world.terminal(), "") << c.name;
    }
}

TEST(SettingsWait, EnvironmentSlotFollowsTheLayersThenTheValidatedName) {
    ServiceWorld world;
    world.write_config("environment = \"DEV\"\n");
    world.store_operator_key(k_key);
    WaitingStep step(world, false);
    step.start();
    ASSERT_TRUE(std::holds_alternative<ResolvedSettings>(step.finish()));
    EXPECT_EQ(step.environment, "develop");

    // The command's own layer wins over config.toml; an invalid word is not checked while the
    // key is missing, and is shown as given.
    ServiceWorld waiting;
    waiting.write_config("environment = \"staging\"\n");
    Settings layer;
    layer.environment = "moon";
    WaitingStep pending(waiting, true, layer);
    pending.start();
    waiting.clock.await_waiters(1);
    EXPECT_EQ(public_status(waiting.paths())->environment, "moon");
}

TEST(SettingsWait, UnreadableStoredKeyIsNamedInTheStatus) {
    ServiceWorld world;
    world.key_note = "error 13 (Permission denied)";
    WaitingStep step(world, true);
    step.start();
    world.clock.await_waiters(1);
    const auto status = public_status(world.paths());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->activity,
              "A stored operator key cannot be read (error 13 (Permission denied))");
    EXPECT_EQ(status->hint,
              "Enter your operator key in the Quillon Dudo app; it replaces the unreadable one");
}

TEST(SettingsWait, WaitsWithoutAStatusWhenThePublicFolderIsAPlainFile) {
    ServiceWorld world;
    world.write_config("");
    write_file(world.paths().public_dir, "not a folder");
    world.clock.set_auto_advance(true);
    WaitingStep step(world, true);
    step.start();
    // It keeps looking every 15 s although it cannot publish anything.
    (void)quil::testing::eventually(
        [&] { return world.clock.steady_now() >= Clock::SteadyTime{} + 45s; }, 1ms);
    EXPECT_GE(world.clock.steady_now(), Clock::SteadyTime{} + 45s);
    world.store_operator_key(k_key);
    EXPECT_TRUE(std::holds_alternative<ResolvedSettings>(step.finish()));
    EXPECT_EQ(read_file(world.paths().public_dir), "not a folder");
}

TEST(SettingsWait, WaitingStatusBytes) {
    EXPECT_EQ(waiting_status_text("", std::nullopt, Clock::SystemTime(std::chrono::seconds(0))),
              R"({
  "version": "0.7.5",
  "state": "needs_key",
  "environment": "",
  "deviceId": "",
  "serving": false,
  "pauseReason": null,
  "sealedDelivery": false,
  "accelerator": "",
  "gpuBackend": "",
  "gpuDevice": "",
  "models": [],
  "tasksCompleted": 0,
  "tasksFailed": 0,
  "lastError": null,
  "lastRegisterAt": null,
  "updatedAt": "1970-01-01T00:00:00+00:00",
  "phase": "needs_key",
  "activity": "Waiting for the operator key",
  "hint": "Enter your operator key in the Quillon Dudo app",
  "stopNote": "Stop",
  "blockedModels": [],
  "recent": [],
  "localApi": "",
  "localApiAuth": false,
  "maxInputTokens": null
})");
}

}  // namespace
}  // namespace quil
