// The service process on fakes: failed starts counted and waited out under the service manager
// and returned at once from a terminal, the status the previous process left, the stop before
// the run, the run context built from what the service kept, and this build's clean stop.
#include "service/service_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "records/public_status.hpp"
#include "service/failed_start.hpp"
#include "service/instance_lock.hpp"
#include "service/start_status.hpp"
#include "startup_support.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::RecordingServices;
using testing::ServiceWorld;
using testing::TraceSince;
using testing::write_file;

using testing::k_key;
using testing::public_status;

// The service process points TMPDIR at its work folder; the test process must get its own back.
struct KeepTmpdir {
    // Empty means TMPDIR was not set at all, which the destructor treats differently from a
    // variable set to an empty text.
    std::optional<std::string> saved;
    // The value is copied into a string because the pointer from getenv may no longer hold it once
    // setenv has changed the variable.
    KeepTmpdir() {
        if (const char* v = std::getenv("TMPDIR")) saved = v;
    }
    ~KeepTmpdir() {
        if (saved) {
            ::setenv("TMPDIR", saved->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
};

// What one simulated process did. The waited time is read from the world's clock, so the 30 s and
// 60 s waits can be checked exactly.
struct ProcessRun {
    VoidResult result;
    Clock::Duration waited{};
    int run_calls = 0;
};

// Runs one whole service process against the world. A test may call it several times on the same
// world: the folders and the clock carry over, as they would between real processes, while the
// recording services and the result are new for each call.
ProcessRun run_process(ServiceWorld& world, bool by_manager, const StopReceiver& stop) {
    // Declared first so that it is destroyed last, after the services of this run.
    KeepTmpdir keep;
    RecordingServices services;
    ProcessRun out{VoidResult{}, {}, 0};
    world.clock.set_auto_advance(true);
    // The clock keeps its time from run to run, so the wait is measured from here. A second run
    // that waits 60 s after a first of 30 s therefore gives 60 s, not 90 s.
    const auto t0 = world.clock.steady_now();
    out.result = run_service_process(Settings{}, stop, by_manager, services.table(),
                                     world.service_env(), [&out](RunContext&) -> VoidResult {
                                         ++out.run_calls;
                                         return {};
                                     });
    out.waited = world.clock.steady_now() - t0;
    return out;
}

// Gives nullopt both for a missing file and for a record that cannot be read, so a test that needs
// the file gone must check for the file as well.
std::optional<std::uint32_t> failures_in_a_row(const Paths& paths) {
    const std::string file = join_path(paths.state_dir, "startup-failures.json");
    if (!std::filesystem::exists(file)) return std::nullopt;
    auto record = read_failed_start_record(read_file(file));
    return record ? std::optional(record->count) : std::nullopt;
}

// Three processes in a row share one world, and the failure record and public status that one
// leaves are what the next one finds: count 1 waits 30 s, count 2 waits 60 s, and a success
// removes the record.
TEST(ServiceProcess, FailedStartsAreCountedWaitedOutAndClearedByASuccessfulStart) {
    ServiceWorld world;
    // An unknown key is an error that waiting cannot mend. It fails the settings step even though
    // no operator key is stored, so the run does not end up waiting for a key instead.
    world.write_config("bogus_key = 1\n");
    const Paths paths = world.paths();
    // An earlier start made the state folder; the settings are read before folders are made.
    std::filesystem::create_directories(paths.state_dir);
    // This signal is not sent in the test, so nothing cuts the waits short and their full length
    // is measured.
    StopSignal signal;

    TraceSince first;
    ProcessRun run = run_process(world, true, signal.receiver());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(failure_key_of(run.result.error()), FailureKey::Settings);
    EXPECT_EQ(run.waited, 30s);
    EXPECT_EQ(failures_in_a_row(paths), 1u);
    EXPECT_EQ(first.count_containing("the process waits 30 s and then ends"), 1u);
    auto status = public_status(paths);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "failed");
    // rfind with position 0 tests for a prefix; the time that follows in the hint is left open.
    EXPECT_EQ(status->hint.rfind("It tries again by itself in ", 0), 0u);

    // The next process sees the failed status, says it tries again, fails again and waits 60 s.
    TraceSince second;
    run = run_process(world, true, signal.receiver());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.waited, 60s);
    EXPECT_EQ(failures_in_a_row(paths), 2u);
    EXPECT_TRUE(second.has("the previous start-up failed; this process tries again"));
    EXPECT_EQ(second.count_containing("start-up failed (2 failed starts in a row): "), 1u);

    // Mended: the start succeeds, the record goes, the run sequence runs, the end is traced.
    world.write_config("");
    // With the settings valid again, a process under the service manager would wait for a missing
    // key, and no stop comes here to end that wait.
    world.store_operator_key(k_key);
    TraceSince third;
    run = run_process(world, true, signal.receiver());
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.run_calls, 1);
    EXPECT_EQ(failures_in_a_row(paths), std::nullopt);
    // Checked apart from the count, which would also be nullopt if a damaged record were left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(join_path(paths.state_dir, "startup-failures.json")));
    const auto at_end = third.messages();
    // Must stop the test when it fails: with fewer than two messages the unsigned size() - 2 below
    // would wrap round.
    ASSERT_GE(at_end.size(), 2u);
    EXPECT_EQ(at_end[at_end.size() - 2].rfind("memory [exit]: ", 0), 0u);
    EXPECT_EQ(at_end.back(), "the service process ends (normal return)");
}

TEST(ServiceProcess, ASecondProcessOnTheSameDataFolderRefusesAndTouchesNothing) {
    ServiceWorld world;
    world.store_operator_key(k_key);
    const Paths paths = world.paths();
    StopSignal signal;
    {
        // The lock is held by this variable, and the end of the block releases it; the last run of
        // the test depends on that.
        auto held = lock_state_folder(paths.state_dir, world.accounts);
        ASSERT_TRUE(held) << held.error().chain_text();
        // Holder and newcomer are both this test process, so the pid in the file and in the
        // refusal is our own. The lock must therefore refuse a second taker within the same
        // process too.
        EXPECT_EQ(read_file(join_path(paths.state_dir, "service.lock")),
                  std::to_string(::getpid()) + "\n");
        // Under the service manager an ordinary failed start would wait 30 s and be counted, so
        // that round shows that the refusal takes another path; the terminal round shows the same
        // answer.
        for (const bool by_manager : {true, false}) {
            const ProcessRun run = run_process(world, by_manager, signal.receiver());
            ASSERT_FALSE(run.result);
            EXPECT_EQ(run.result.error().chain_text(),
                      "another service process (pid " + std::to_string(::getpid()) +
                          ") is already running with the state folder " + paths.state_dir);
            EXPECT_EQ(run.run_calls, 0);
            EXPECT_EQ(run.waited, 0s) << "not a failed start to wait out";
            // The refusal comes before the public folder is made, so it cannot overwrite the
            // status of the process that holds the lock.
            EXPECT_FALSE(std::filesystem::exists(paths.public_dir));
            EXPECT_EQ(failures_in_a_row(paths), std::nullopt);
        }
    }
    // The holder gone, the next process starts.
    const ProcessRun run = run_process(world, false, signal.receiver());
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(run.result) << run.result.error().chain_text();
    EXPECT_EQ(run.run_calls, 1);
}

TEST(ServiceProcess, FromATerminalAFailedStartReturnsAtOnceAndCountsNothing) {
    ServiceWorld world;
    world.write_config("bogus_key = 1\n");
    StopSignal signal;
    TraceSince trace;
    const ProcessRun run = run_process(world, false, signal.receiver());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.waited, 0s);
    EXPECT_EQ(failures_in_a_row(world.paths()), std::nullopt);
    EXPECT_EQ(trace.count_containing(
                  "start-up failed: Its settings could not be read: invalid config file "),
              1u);
    EXPECT_EQ(trace.count_containing("the process waits"), 0u);
}

// The broken settings end the new process early, which leaves its first status in place to be
// read. That status takes over the environment, last error and recent lines of the old one, but
// not its hint.
TEST(ServiceProcess, AnEarlierFailedStartIsAnnouncedAsStartingAgain) {
    ServiceWorld world;
    world.write_config("bogus_key = 1\n");
    const Paths paths = world.paths();
    std::filesystem::create_directories(paths.public_dir);
    // The fields go by position: environment, phase, activity, hint, last error, recent lines. The
    // phase "failed" is what marks the earlier start as failed.
    write_start_status(paths.public_dir,
                       StartStatus{"staging",
                                   "failed",
                                   "It could not switch",
                                   "hint",
                                   "It could not switch",
                                   {"r1", "r2"}},
                       world.clock);
    StopSignal signal;
    (void)run_process(world, false, signal.receiver());
    const auto status = public_status(paths);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "starting");
    EXPECT_EQ(status->phase, "starting");
    EXPECT_EQ(status->environment, "staging");
    EXPECT_EQ(status->activity, "Starting again. The last start failed: It could not switch");
    EXPECT_EQ(status->hint, "");
    EXPECT_EQ(status->last_error, "It could not switch");
    EXPECT_EQ(status->recent, (std::vector<std::string>{"r1", "r2"}));
}

// The two halves differ in how far the start gets. Without a key the stop ends the settings step,
// so there is no start to report the end of; with a key the start completes and only the run is
// skipped, so the end line is traced.
TEST(ServiceProcess, StopsBeforeTheRunEndQuietly) {
    {
        // While waiting for a key: success, nothing counted, no end line.
        ServiceWorld world;
        StopSignal signal;
        // Sent before the process begins: a stop that is already there must count just like one
        // that arrives during the wait.
        signal.send();
        TraceSince trace;
        const ProcessRun run = run_process(world, true, signal.receiver());
        EXPECT_TRUE(run.result);
        EXPECT_EQ(run.run_calls, 0);
        EXPECT_EQ(failures_in_a_row(world.paths()), std::nullopt);
        EXPECT_EQ(trace.count_containing("the service process ends"), 0u);
    }
    {
        // After a successful start: the run sequence is not entered.
        ServiceWorld world;
        world.store_operator_key(k_key);
        StopSignal signal;
        signal.send();
        TraceSince trace;
        const ProcessRun run = run_process(world, false, signal.receiver());
        EXPECT_TRUE(run.result);
        EXPECT_EQ(run.run_calls, 0);
        EXPECT_TRUE(trace.has("the service process ends (normal return)"));
    }
}

TEST(ServiceProcess, PreviousStatusIsReadOnlyFromAPlainValidFile) {
    testing::TempDir dir;
    const std::string status = dir / "status.json";
    // Reads the file afresh on each call, so every check sees what was last put at that path.
    const auto read = [&] { return read_previous_status(dir.path()); };
    const std::string failed =
        start_status_text(StartStatus{"", "failed", "act", "", "act", {}}, Clock::SystemTime{});

    EXPECT_FALSE(read());  // missing
    write_file(status, failed);
    ASSERT_TRUE(read());
    EXPECT_EQ(read()->phase, "failed");
    EXPECT_EQ(read()->activity, "act");

    // The JSON is well formed apart from the byte 0xff, which cannot occur in UTF-8, so that byte
    // alone causes the refusal.
    write_file(status, "{\"phase\":\"failed\",\"activity\":\"\xff\"}");
    EXPECT_FALSE(read()) << "not UTF-8";
    // 1 MiB is 1,048,576 bytes, so the cut falls inside the 1,100,000 letters and leaves a string
    // without its closing quote and brace.
    write_file(status,
               "{\"phase\":\"failed\",\"activity\":\"" + std::string(1'100'000, 'a') + "\"}");
    EXPECT_FALSE(read()) << "cut at 1 MiB";
    // The object takes the first 18 bytes and only spaces are cut off, so what remains is
    // complete. It also shows that a status without an activity is accepted.
    write_file(status, "{\"phase\":\"failed\"}" + std::string(1'100'000, ' '));
    EXPECT_TRUE(read()) << "white space beyond the cut does not matter";
    write_file(status, "[]garbage");
    EXPECT_FALSE(read());

    // The name must be free first, since creating a link over an existing file fails.
    std::filesystem::remove(status);
    write_file(dir / "elsewhere.json", failed);
    // The target holds the valid text from above, so it is the link itself that is refused and not
    // the content.
    std::filesystem::create_symlink(dir / "elsewhere.json", status);
    EXPECT_FALSE(read()) << "a link";
    std::filesystem::remove(status);
    // Unlike a symbolic link this is a regular file with valid content; only its link count of two
    // gives it away.
    std::filesystem::create_hard_link(dir / "elsewhere.json", status);
    EXPECT_FALSE(read()) << "two names";
    std::filesystem::remove(status);
    std::filesystem::create_directory(status);
    EXPECT_FALSE(read()) << "a folder";
}

// Builds the result of a successful start with recognisable values, so that each can be traced
// into the status. No runtime variant is set, which is why the status later shows "cpu" although a
// device name is present.
StartupHandover sample_handover(EnvironmentSource source, DeployEnvironment environment) {
    StartupHandover h;
    h.settings.environment = environment;
    h.settings.environment_source = source;
    h.settings.registry_url = std::string(default_registry_url(environment));
    h.settings.resource_policy = ResourcePolicyKind::IdleOnly;
    h.settings.max_parallel_tasks = 3;
    h.identity.device_id = "dev-9";
    h.identity.key_id = "kid-9";
    h.key_storage = "os_keystore";
    h.selection.device_name = "GPU 0";
    h.llama_compute = records::GpuCompute{"vulkan", 4096, "GPU 0"};
    h.http_clients.anchor_count = 2;
    return h;
}

TEST(RunContext, EnvironmentModesAndTheirQueues) {
    using E = DeployEnvironment;
    // Columns: environment given, its source, then the expected mode, first environment to try,
    // queue after it, and remembered name. A configured environment has no queue. A remembered one
    // is followed by staging and production without itself. An assumed production starts with
    // staging, keeps production as the fallback and remembers nothing.
    const std::tuple<E, EnvironmentSource, EnvironmentMode, E, std::vector<E>, std::string>
        cases[] = {
            {E::Develop,
             EnvironmentSource::Configured,
             EnvironmentMode::Pinned,
             E::Develop,
             {},
             "develop"},
            {E::Develop,
             EnvironmentSource::Remembered,
             EnvironmentMode::Remembered,
             E::Develop,
             {E::Staging, E::Production},
             "develop"},
            {E::Staging,
             EnvironmentSource::Remembered,
             EnvironmentMode::Remembered,
             E::Staging,
             {E::Production},
             "staging"},
            {E::Production,
             EnvironmentSource::Remembered,
             EnvironmentMode::Remembered,
             E::Production,
             {E::Staging},
             "production"},
            {E::Production,
             EnvironmentSource::Assumed,
             EnvironmentMode::Automatic,
             E::Staging,
             {E::Production},
             ""},
        };
    for (const auto& [environment, source, mode, first, queue, remembered] : cases) {
        const EnvironmentState s = environment_state_for(
            environment, source, std::string(default_registry_url(environment)));
        EXPECT_EQ(s.mode, mode);
        EXPECT_EQ(s.environment, first);
        EXPECT_EQ(s.fallback, queue);
        EXPECT_EQ(s.remembered, remembered);
        // The address follows the environment tried first, not the one passed in: the assumed case
        // hands in production's address and gets staging's back.
        EXPECT_EQ(s.registry_url, default_registry_url(first));
    }
}

// Whatever is wrong with the file, loading gives an empty state and no error, so a damaged ledger
// does not hold up a start.
TEST(RunContext, LedgerIsEmptyUnlessTheFileHoldsExactlyOne) {
    testing::TempDir dir;
    const std::string file = dir / "init-state.json";
    records::State filled;
    // Values that differ from the defaults, so a kept ledger cannot be mistaken for an empty one.
    filled.init_attempts = {1, 2};
    filled.cooldown_until = 99;
    const std::string valid = records::write_state(filled);

    EXPECT_EQ(load_ledger(dir.path()), records::State{});  // missing
    // The flag says whether the ledger is kept. White space after the object is allowed, but any
    // other text is not, even a second valid object.
    const std::pair<std::string, bool> cases[] = {
        {valid, true},
        {valid + " \n\t\r\n", true},
        {valid + " x", false},
        {valid + valid, false},
        {"\xff" + valid, false},
        {"{}", false},  // required keys missing
        {"", false},
    };
    for (const auto& [text, kept] : cases) {
        write_file(file, text);
        EXPECT_EQ(load_ledger(dir.path()), kept ? filled : records::State{}) << text;
    }
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_EQ(load_ledger(dir.path()), records::State{});
}

TEST(RunContext, BuiltFromTheHandoverAndWhatTheServiceKept) {
    ServiceWorld world;
    const Paths paths = world.paths();
    std::filesystem::create_directories(paths.public_dir);
    std::string lines;
    for (int i = 1; i <= 12; ++i)
        lines += "2025-01-01T00:00:00Z line " + std::to_string(i) + "\r\n";
    write_file(join_path(paths.public_dir, "activity.log"), lines);
    StopSignal signal;

    RunContext automatic =
        prepare_service(sample_handover(EnvironmentSource::Assumed, DeployEnvironment::Production),
                        paths, signal.receiver(), world.service_env());
    const auto recent = automatic.activity->recent();
    ASSERT_EQ(recent.size(), 5u);
    EXPECT_EQ(recent[0], "2025-01-01T00:00:00Z line 9");
    EXPECT_EQ(recent[3], "2025-01-01T00:00:00Z line 12");
    EXPECT_EQ(recent[4],
              "2023-11-14T22:13:20Z service 0.7.5 starting (finding the environment of the key)");
    // The settings in the handover are themselves rewritten: production went in as an assumption,
    // and staging comes out as the first environment to try.
    EXPECT_EQ(automatic.handover.settings.registry_url, "https://registry.staging.quillon.ai");
    EXPECT_EQ(automatic.handover.settings.environment, DeployEnvironment::Staging);
    EXPECT_EQ(automatic.environment.fallback,
              std::vector<DeployEnvironment>{DeployEnvironment::Production});

    const records::Status& s = automatic.status;
    EXPECT_EQ(s.version, "0.7.5");
    EXPECT_EQ(s.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(s.state, "starting");
    EXPECT_EQ(s.device_id, "dev-9");
    // Empty while the environment of the key is still being found, although the registry address
    // below is already staging's.
    EXPECT_EQ(s.environment, "");
    EXPECT_EQ(s.registry, "https://registry.staging.quillon.ai");
    EXPECT_EQ(s.runtime_variant, "cpu");
    EXPECT_EQ(s.accelerator, "cpu");
    EXPECT_EQ(s.accelerator_device, "GPU 0");
    EXPECT_EQ(s.key_storage, "os_keystore");
    EXPECT_EQ(s.key_id, "kid-9");
    EXPECT_EQ(s.gpu_compute.backend, "vulkan");
    EXPECT_EQ(s.pinned_tls_anchors, 2u);
    EXPECT_EQ(s.resource_policy, "idle-only");
    EXPECT_EQ(s.task_cap, 3u);
    EXPECT_FALSE(s.serving);
    EXPECT_EQ(s.last_error, std::nullopt);
    EXPECT_EQ(s.phase, "");

    RunContext remembered =
        prepare_service(sample_handover(EnvironmentSource::Remembered, DeployEnvironment::Staging),
                        paths, signal.receiver(), world.service_env());
    // Only the last line is compared, because the folder has already been used by the first
    // context.
    EXPECT_EQ(remembered.activity->recent().back(),
              "2023-11-14T22:13:20Z service 0.7.5 starting (staging)");
    EXPECT_EQ(remembered.status.environment, "staging");
    EXPECT_EQ(remembered.environment.remembered, "staging");
}

TEST(RunContext, ThisBuildsRunWaitsForTheStopAndRecordsACleanShutdown) {
    ServiceWorld world;
    const Paths paths = world.paths();
    std::filesystem::create_directories(paths.state_dir);
    std::filesystem::create_directories(paths.public_dir);
    StopSignal signal;
    RunContext context = prepare_service(
        sample_handover(EnvironmentSource::Configured, DeployEnvironment::Production), paths,
        signal.receiver(), world.service_env());
    // Stands for a model load in progress. The clean shutdown must clear this marker but keep the
    // start attempts set below.
    context.ledger.phase = records::Marker{records::Phase::Loading, "m@1", false, 5};
    context.ledger.init_attempts = {7};

    TraceSince trace;
    // Written by the thread and read only after the join, so it needs no lock; it stays empty if
    // the run never returned.
    std::optional<VoidResult> result;
    // Nothing between here and the send may leave the test early: the jthread's destructor joins,
    // and the run ends only through the stop signal, not through the thread's own stop token.
    std::jthread run([&] { result = run_until_stop(context); });
    (void)quil::testing::eventually(
        [&] { return trace.count_containing("the service waits for a stop") != 0; }, 1ms);
    // The wait by itself saves nothing; the ledger reaches the disk only once the stop has come.
    EXPECT_FALSE(std::filesystem::exists(join_path(paths.state_dir, "init-state.json")));
    signal.send();
    run.join();
    ASSERT_TRUE(result && *result);

    const auto at = trace.messages();
    const std::vector<std::string> wanted = {
        "stop: unloading the models", "memory [before unload]: ", "stop: models unloaded in ",
        "stop: clean shutdown recorded"};
    // Looks for the wanted prefixes in order and allows other messages between them. The position
    // is kept from one prefix to the next, so a line in the wrong order counts as missing, and
    // after one miss the later prefixes fail as well.
    std::size_t from = 0;
    for (const auto& w : wanted) {
        while (from < at.size() && at[from].rfind(w, 0) != 0)
            ++from;
        EXPECT_LT(from, at.size()) << w;
    }
    // Read back from the disk and not from the context, since the file is what the next process
    // loads.
    const auto saved =
        records::read_state(read_file(join_path(paths.state_dir, "init-state.json")));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->phase, std::nullopt);
    EXPECT_EQ(saved->clean_shutdown, "host_stop");
    EXPECT_EQ(saved->init_attempts, std::vector<records::TimeMs>{7});
}

}  // namespace
}  // namespace quil
