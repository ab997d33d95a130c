// The start-up sequence on fakes: its steps in order with their trace lines, what a fatal step
// stops, the service manager's extra steps, and the sequence's own small rules (version reset,
// debug stall, task slots, the start line, other copies of the program, the machine's facts,
// the speed test, the async runtime).
#include "service/startup_sequence.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <functional>
#include <limits>
#include <future>
#include <thread>

#include "fakes/fake_host_info.hpp"
#include "service/io_runtime.hpp"
#include "service/process_list.hpp"
#include "startup_support.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"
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

// Gives the permission bits with setuid, setgid and sticky included, so a comparison with 0700 is
// exact. A path that cannot be read gives 0, which no expected mode here equals.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The environment name stands beside the outcome because start_up writes it through a reference
// parameter instead of returning it.
struct StartRun {
    StartupResult outcome;
    std::string environment;
};

// Runs the whole sequence once with default Settings. The stop signal, the writer guard and the
// table end with this function, so the tests look at the result after the guard is gone. The
// table's operations point into services, which the caller keeps alive.
StartRun start(ServiceWorld& world, RecordingServices& services, bool by_manager) {
    StopSignal signal;
    // StartupStop is a placeholder that start_up's return value replaces.
    StartRun run{StartupStop{}, {}};
    std::optional<diag::WriterGuard> guard;
    const StartupServices table = services.table();
    run.outcome = start_up(Settings{}, world.paths(), signal.receiver(), by_manager,
                           run.environment, guard, table, world.service_env());
    return run;
}

// The positions of the messages in `messages`, in the order given; -1 for one not found after
// the previous one.
std::vector<long> positions(const std::vector<std::string>& messages,
                            const std::vector<std::string>& wanted) {
    // Each search begins just after the previous hit, which is what checks the order. For messages
    // a, b, c and wanted b, a, c the answer is 1, -1, 2: a miss leaves the starting point alone,
    // so later entries can still be found.
    std::vector<long> out;
    std::size_t from = 0;
    for (const auto& w : wanted) {
        long found = -1;
        for (std::size_t i = from; i < messages.size(); ++i) {
            // A match at position 0 is a prefix test. It lets the wanted text stop before parts
            // that differ from run to run, such as durations and memory figures.
            if (messages[i].rfind(w, 0) == 0) {
                found = static_cast<long>(i);
                // Moving past the hit keeps one message from satisfying two wanted entries.
                from = i + 1;
                break;
            }
        }
        out.push_back(found);
    }
    return out;
}

// The plain case: the fake user id is 1000, no operation fails and no llama.cpp GPU is set, so the
// full sequence runs without the root-only steps.
TEST(StartUp, FromATerminalEveryStepRunsInOrderAndHandsOver) {
    ServiceWorld world;
    world.store_operator_key(k_key);
    RecordingServices services;
    TraceSince trace;
    StartRun run = start(world, services, false);
    ASSERT_TRUE(std::holds_alternative<StartupHandover>(run.outcome))
        << std::get<Error>(run.outcome).chain_text();
    StartupHandover& h = std::get<StartupHandover>(run.outcome);

    // The list is compared whole, so an extra, missing or swapped operation fails. There is no
    // "remember" because no GPU was selected, and the last entry shows that the device key was
    // still there when the protected area was started.
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"identity", "hardware", "speed", "accelerator", "llama",
                                        "runtime", "clients", "protected area with key"}));
    // Prefixes, in the order they must appear; other lines may stand between them. In the "GPU:
    // none  (0 MB)" entry the double space is where the manager test below has the GPU's name.
    const std::vector<std::string> wanted = {
        "environment not known yet (the key is tried on staging, then production), resource "
        "policy always, started by a terminal",
        "memory [start]: ",
        "other processes of this program: ",
        "new version (was unknown): crash counters, blocklists and buffered events reset ([])",
        "identity and device key: load or create: start",
        "identity and device key: load or create: done in ",
        "device key: file (fallback: [\"no keychain\"])",
        "work folder: empty and create: start",
        "work folder: empty and create: done in ",
        "system: meets the minimum requirements: start",
        "system: meets the minimum requirements: done in ",
        "hardware: detect: start",
        "hardware: detect: done in ",
        "hardware: 2 s speed test: start",
        "hardware: 2 s speed test: done in ",
        "hardware: Test CPU (8 cores), 16384 MB memory, GPUs [\"Test GPU\"], speed score 1234",
        "accelerator: probe (separate processes): start",
        "accelerator: probe (separate processes): done in ",
        "llama.cpp: find a usable GPU (separate processes): start",
        "llama.cpp: find a usable GPU (separate processes): done in ",
        "accelerator cpu (cpu), llama.cpp GPU: none  (0 MB)",
        "inference runtime: load: start",
        "inference runtime: load: done in ",
        "start-up checks done; the device loop begins",
    };
    // Taken once, so that the positions all refer to the same snapshot of the trace.
    const auto messages = trace.messages();
    const auto at = positions(messages, wanted);
    for (std::size_t i = 0; i < wanted.size(); ++i)
        EXPECT_GE(at[i], 0) << wanted[i];
    // From a terminal nothing is handed back and root is kept.
    EXPECT_EQ(trace.count_containing("folders: hand back"), 0u);
    EXPECT_EQ(trace.count_containing("privileges:"), 0u);
    // Each timed step that was opened must also have been closed, or it would still be listed as
    // running.
    EXPECT_TRUE(list_open_steps().empty());

    // The start line calls the environment unknown, yet the name handed out is already production,
    // the assumed value until the key has been tried.
    EXPECT_EQ(run.environment, "production");
    EXPECT_EQ(h.task_slots, 4u);  // the 4 physical cores under "always"
    // The fake kernel's number must arrive unchanged, as must the fake's key storage, device id
    // and anchor count below.
    EXPECT_EQ(h.speed_score, 1234u);
    EXPECT_EQ(h.key_storage, "file");
    EXPECT_EQ(h.identity.device_id, "device-1");
    EXPECT_EQ(h.identity.device_key, nullptr);  // it went to the protected area only
    EXPECT_EQ(h.fallback_reasons, std::vector<std::string>{"no keychain"});
    EXPECT_EQ(h.llama_compute, records::new_none_entry());
    EXPECT_EQ(h.delivery_kind, "tarball");
    EXPECT_EQ(h.http_clients.anchor_count, 3u);
    // The key came from the file that store_operator_key wrote, so this covers the path from the
    // secrets folder to the resolved settings.
    EXPECT_EQ(h.settings.operator_key.view(), k_key);
    ASSERT_NE(h.async_runtime, nullptr);
    EXPECT_EQ(h.async_runtime->worker_threads(), 2u);
    EXPECT_EQ(h.async_runtime->thread_name(), "quil-io");

    const Paths paths = world.paths();
    // The private folders admit their owner alone, while the public one can be listed and read by
    // other users. The comparison also fails if a special bit such as setgid is set.
    EXPECT_EQ(mode_of(paths.state_dir), 0700u);
    EXPECT_EQ(mode_of(paths.models_dir), 0700u);
    EXPECT_EQ(mode_of(paths.public_dir), 0755u);
    EXPECT_EQ(mode_of(join_path(paths.state_dir, "work")), 0700u);
    // The version is written without a trailing newline; the reader accepts one, as the version
    // tests below show.
    EXPECT_EQ(read_file(join_path(paths.state_dir, "version")), "0.7.5");
}

TEST(StartUp, UnderTheServiceManagerAsRootHandsBackThenDropsPrivileges) {
    ServiceWorld world;
    // Root exists only in the fake accounts, and the fake privileges merely record the calls, so
    // the test process keeps its own user.
    world.accounts.euid = 0;
    world.store_operator_key(k_key);
    RecordingServices services;
    // A selected GPU is what makes the sequence call "remember"; without one, as in the terminal
    // test, that call is absent.
    services.llama = LlamaSelected{"/rt/llama/metal", {"metal", 8192, "Test GPU"}};
    TraceSince trace;
    StartRun run = start(world, services, true);
    ASSERT_TRUE(std::holds_alternative<StartupHandover>(run.outcome));
    // The groups have to change before the user id, because a process that has given up root may
    // no longer change them. The attempt to regain root comes last, once the drop is complete. The
    // number 1000 is the service account's in ServiceWorld.
    EXPECT_EQ(world.privileges.calls,
              (std::vector<std::string>{"setgroups", "setgid 1000", "setuid 1000", "regain"}));
    // The order matters here: folders are handed back after the identity step, so that what it
    // made as root is included, and before the drop, because changing a file's owner needs root.
    // The work folder is made after the drop.
    const auto at = positions(
        trace.messages(),
        {"environment not known yet",
         "identity and device key: load or "
         "create: done in ",
         "folders: hand back what an administrator's run left: start",
         "folders: hand back what an administrator's run left: done in ", "device key: file",
         "privileges: become the service account: start",
         "privileges: become the service account: done in ", "work folder: empty and create: start",
         "accelerator cpu (cpu), llama.cpp GPU: metal Test GPU (8192 MB)"});
    for (long p : at)
        EXPECT_GE(p, 0);
    EXPECT_EQ(trace.count_containing("started by the service manager"), 1u);
    EXPECT_EQ(std::get<StartupHandover>(run.outcome).llama_compute.backend, "metal");
    // Counted rather than searched for, so remembering the selection twice would fail as well.
    EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "remember"), 1);
}

// Makes one operation fail per case and checks four things: the failure key, the cause in the
// error chain, that no later operation ran, and that the trace shows the failure once.
TEST(StartUp, AFatalStepNamesItselfAndEndsTheSequence) {
    struct Case {
        std::string fail_at;
        std::optional<FailureKey> key;
        // Equal to fail_at in each case: the fake records a call before it fails, so the failing
        // call must be the last one.
        std::string last_call;
        std::string failed_line;  // the timed step's FAILED line, when it is one
    };
    // The clients case has an empty failed_line because building the clients is not expected to
    // leave a timed step's line.
    const Case cases[] = {
        {"identity", FailureKey::DeviceKey, "identity",
         "identity and device key: load or create: FAILED after "},
        {"accelerator", FailureKey::InferenceTest, "accelerator",
         "accelerator: probe (separate processes): FAILED after "},
        {"runtime", FailureKey::Runtime, "runtime", "inference runtime: load: FAILED after "},
        {"clients", FailureKey::Network, "clients", ""},
    };
    for (const Case& c : cases) {
        // A fresh world per case, so that folders and a version file left by one run cannot change
        // the next.
        ServiceWorld world;
        world.store_operator_key(k_key);
        RecordingServices services;
        services.fail_at = c.fail_at;
        TraceSince trace;
        StartRun run = start(world, services, false);
        ASSERT_TRUE(std::holds_alternative<Error>(run.outcome)) << c.fail_at;
        const Error& e = std::get<Error>(run.outcome);
        // The identity fake adds its failure reason itself. The other fakes return a bare error,
        // so for them this key can only come from the sequence.
        EXPECT_EQ(failure_key_of(e), c.key) << c.fail_at;
        // "broke" is the fake's own wording; finding it proves that the original cause is kept
        // beneath the added context.
        EXPECT_NE(e.chain_text().find(c.fail_at + " broke"), std::string::npos) << c.fail_at;
        EXPECT_EQ(services.calls.back(), c.last_call) << c.fail_at;
        if (!c.failed_line.empty()) {
            EXPECT_EQ(trace.count_containing(c.failed_line), 1u) << c.fail_at;
        }
        EXPECT_EQ(trace.count_containing("the device loop begins"), 0u) << c.fail_at;
        // A step that failed must be closed like one that succeeded, or it would be reported as
        // still running.
        EXPECT_TRUE(list_open_steps().empty()) << c.fail_at;
    }
}

// Covers steps the sequence does itself, which fail_at cannot reach: the privilege drop and the
// making of folders. Here the failure is arranged in the fake privileges or on the disk.
TEST(StartUp, OwnStepsThatFail) {
    {
        // The privilege drop: the service account's key, with the failing call in the cause.
        ServiceWorld world;
        world.accounts.euid = 0;
        // The earlier group calls succeed and setuid alone fails, so the process would be left
        // half changed if the sequence went on.
        world.privileges.failing = "setuid";
        world.store_operator_key(k_key);
        RecordingServices services;
        TraceSince trace;
        StartRun run = start(world, services, true);
        ASSERT_TRUE(std::holds_alternative<Error>(run.outcome));
        EXPECT_EQ(failure_key_of(std::get<Error>(run.outcome)), FailureKey::Account);
        EXPECT_EQ(trace.count_containing("privileges: become the service account: FAILED after "),
                  1u);
        // Hardware detection comes after the drop, so "identity" as the last call shows that
        // nothing more ran with root's rights.
        EXPECT_EQ(services.calls.back(), "identity");
    }
    {
        // A state folder that cannot be made.
        ServiceWorld world;
        world.store_operator_key(k_key);
        std::filesystem::create_directories(world.dir / "data");
        // A regular file where the folder belongs makes creation fail for root too, so the result
        // does not depend on who runs the tests.
        write_file(world.paths().state_dir, "a file");
        RecordingServices services;
        StartRun run = start(world, services, false);
        ASSERT_TRUE(std::holds_alternative<Error>(run.outcome));
        EXPECT_EQ(failure_key_of(std::get<Error>(run.outcome)), FailureKey::Folders);
        // The folders come before the first operation, so even the identity is not touched when
        // the state folder is unusable.
        EXPECT_TRUE(services.calls.empty());
    }
    {
        // A public folder that cannot be made is no reason to stop.
        ServiceWorld world;
        world.store_operator_key(k_key);
        // The same obstacle as above, but in the public folder, whose loss the sequence tolerates:
        // the outcome must still be a handover.
        write_file(world.paths().public_dir, "a file");
        RecordingServices services;
        StartRun run = start(world, services, false);
        EXPECT_TRUE(std::holds_alternative<StartupHandover>(run.outcome));
    }
}

TEST(StartUpRules, NewVersionResetsTheRuntimeStateOnce) {
    ServiceWorld world;
    const Paths paths = world.paths();
    std::filesystem::create_directories(paths.state_dir);
    std::filesystem::create_directories(paths.public_dir);
    // The space and the newline around the number must be trimmed: the trace line below names
    // plain 0.7.4.
    write_file(join_path(paths.state_dir, "version"), " 0.7.4\n");
    write_file(join_path(paths.state_dir, "init-state.json"), "{}");
    write_file(join_path(paths.public_dir, "status.json"), "{}");
    // This file stands for what must outlive an update. Losing it in the reset would cost the
    // device its identity.
    write_file(join_path(paths.state_dir, "identity.json"), "{}");

    TraceSince first;
    reset_after_version_change(paths, world.accounts);
    // The bracketed list names the files the reset met, here both planted ones. With an empty
    // state folder, as in the first test, it is [].
    EXPECT_TRUE(
        first.has("new version (was 0.7.4): crash counters, blocklists and buffered events reset "
                  "([\"init-state.json\", \"status.json\"])"));
    // Storing the new version is what makes the reset happen once; with the old number left in
    // place, the next start would reset again.
    EXPECT_EQ(read_file(join_path(paths.state_dir, "version")), "0.7.5");
    EXPECT_TRUE(std::filesystem::exists(join_path(paths.state_dir, "identity.json")));

    write_file(join_path(paths.state_dir, "init-state.json"), "{}");
    // A trailing newline must not make the stored version look different from the running one.
    write_file(join_path(paths.state_dir, "version"), "0.7.5\n");
    TraceSince second;
    reset_after_version_change(paths, world.accounts);
    EXPECT_EQ(second.count_containing("new version"), 0u);
    // With equal versions the runtime state has to stay, otherwise crash counters would be cleared
    // at each start.
    EXPECT_TRUE(std::filesystem::exists(join_path(paths.state_dir, "init-state.json")));
}

// The state folder belongs to the service account, and the version is read while the process
// may still be root: whatever the account planted at "version" is neither followed nor waited
// on. It counts as unreadable, so the reset runs and a plain file replaces it.
TEST(StartUpRules, VersionFileIsNotReadThroughALinkOrAPipe) {
    // Each case plants its own obstacle at version; outside is a path beyond the state folder that
    // a link can point to.
    struct Case {
        const char* what;
        std::function<void(const std::string& version, const std::string& outside)> plant;
    };
    const Case cases[] = {
        {"link to a file holding this version",
         [](const std::string& version, const std::string& outside) {
             // The target holds the running version on purpose: a reader that followed the link
             // would find nothing new and skip the reset, and the trace check below would fail.
             write_file(outside, "0.7.5\n");
             ASSERT_EQ(::symlink(outside.c_str(), version.c_str()), 0);
         }},
        {"named pipe", [](const std::string& version,
                          const std::string&) { ASSERT_EQ(::mkfifo(version.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceWorld world;
        const Paths paths = world.paths();
        std::filesystem::create_directories(paths.state_dir);
        const std::string version = join_path(paths.state_dir, "version");
        const std::string outside = world.dir / "outside";
        c.plant(version, outside);
        write_file(join_path(paths.state_dir, "init-state.json"), "{}");

        TraceSince trace;
        // Runs on another thread because opening a pipe for reading blocks until a writer comes.
        // The deadline turns such a block into a test failure instead of a hung test binary.
        auto done = std::async(std::launch::async,
                               [&] { reset_after_version_change(paths, world.accounts); });
        if (done.wait_for(testing::k_hang_deadline) != std::future_status::ready) {
            // Let the blocked reader go before failing.
            const int w = ::open(version.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // With O_NONBLOCK the open fails instead of waiting when nobody is reading, so there
            // may be no descriptor to close.
            if (w >= 0) ::close(w);
            done.wait();
            ADD_FAILURE() << "the start waited on what was planted at the version file";
        }
        EXPECT_TRUE(trace.has(
            "new version (was unknown): crash counters, blocklists and buffered events reset "
            "([\"init-state.json\"])"));
        struct stat st {};
        // lstat looks at the entry itself. With stat, a link left in place would pass as the
        // regular file it points to.
        ASSERT_EQ(::lstat(version.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file(version), "0.7.5");
        if (std::filesystem::exists(outside)) {
            // The newline is the evidence: the program writes the version without one, so a write
            // that went through the link would have changed this file.
            EXPECT_EQ(read_file(outside), "0.7.5\n");
        }
    }
}

// The stall is a loop that looks at the file again and again and ends when it is gone. The test
// checks near-miss content, the lines at both ends and the open step shown in between.
TEST(StartUpRules, DebugStallHoldsWhileTheFileSaysStartup) {
    testing::TempDir dir;
    testing::FakeClock clock;
    const std::string file = dir / "debug-stall";

    // Only the exact word counts, so a longer word that begins with it must return at once. This
    // call runs on the test's own thread and would otherwise not come back.
    write_file(file, "startupx");
    debug_stall(dir.path(), clock);  // any other content: no stall

    // Surrounding blanks and the newline are ignored, so a file written with echo works.
    write_file(file, "  startup\n");
    TraceSince trace;
    clock.set_auto_advance(true);  // each look a second after the last, at once
    // Needs its own thread, since the call returns only after the file is removed further down.
    std::jthread stall([&] { debug_stall(dir.path(), clock); });
    (void)quil::testing::eventually([&] { return clock.steady_now() >= Clock::SteadyTime{} + 3s; },
                                    1ms);
    EXPECT_TRUE(
        trace.has("debug: staying at 'startup' while " + file + " exists (a test of the watcher)"));
    const auto open = list_open_steps();
    ASSERT_EQ(open.size(), 1u);
    // Only the start of the entry is compared; the rest of the text in the parenthesis is left
    // open.
    EXPECT_EQ(open[0].rfind("debug stall at startup (", 0), 0u) << open[0];
    std::filesystem::remove(file);
    // The join comes before the last checks, so the closing line is written and the step is closed
    // by the time they look.
    stall.join();
    EXPECT_TRUE(trace.has("debug: the stall at 'startup' is over"));
    EXPECT_TRUE(list_open_steps().empty());
}

// The unconfigured cases fit these rules: "always" takes the physical cores up to 8, the other
// policies take half of them up to 4, and the result is at least 1. So 10 cores give 8 or 4, and 6
// cores give 3. A configured number is used as it is, even 20 on 4 cores.
TEST(StartUpRules, TaskSlots) {
    const std::tuple<std::uint64_t, ResourcePolicyKind, std::optional<std::uint32_t>, std::uint64_t>
        cases[] = {
            {10, ResourcePolicyKind::Always, std::nullopt, 8},
            {10, ResourcePolicyKind::IdleOnly, std::nullopt, 4},
            {6, ResourcePolicyKind::Scheduled, std::nullopt, 3},
            {1, ResourcePolicyKind::Scheduled, std::nullopt, 1},
            {0, ResourcePolicyKind::Always, std::nullopt, 1},
            {3, ResourcePolicyKind::Always, 1, 1},
            {4, ResourcePolicyKind::IdleOnly, 20, 20},
            {64, ResourcePolicyKind::Always, 32, 32},
        };
    for (const auto& [cores, policy, configured, slots] : cases) {
        EXPECT_EQ(task_slots_for(cores, policy, configured), slots) << cores;
    }
}

// The source decides the wording: a configured or remembered environment is named, while an
// assumed one is described as unknown although the field holds Production.
TEST(StartUpRules, StartLineNamesWhereTheEnvironmentCameFrom) {
    const std::tuple<DeployEnvironment, EnvironmentSource, ResourcePolicyKind, bool, std::string>
        cases[] = {
            {DeployEnvironment::Staging, EnvironmentSource::Configured,
             ResourcePolicyKind::IdleOnly, true,
             "environment staging (set), resource policy idle-only, started by the service "
             "manager"},
            {DeployEnvironment::Develop, EnvironmentSource::Remembered,
             ResourcePolicyKind::Scheduled, false,
             "environment develop (found from the key at an earlier start), resource policy "
             "scheduled, started by a terminal"},
            {DeployEnvironment::Production, EnvironmentSource::Assumed, ResourcePolicyKind::Always,
             true,
             "environment not known yet (the key is tried on staging, then production), "
             "resource policy always, started by the service manager"},
        };
    for (const auto& [environment, source, policy, manager, text] : cases) {
        ResolvedSettings s;
        s.environment = environment;
        s.environment_source = source;
        s.resource_policy = policy;
        EXPECT_EQ(start_line_text(s, manager), text);
    }
}

TEST(StartUpRules, OtherCopiesOfTheProgram) {
    ProcessEntry self{
        100, "quillon-dudo", "/opt/q/bin/quillon-dudo", {"quillon-dudo", "run"}, "Run", 5, 1};
    // The doubled slash must not hide that this is the same executable. The arguments test two
    // limits: the program name is dropped and three arguments are shown, so "fourth" disappears,
    // and each is cut to 24 characters.
    ProcessEntry copy{
        200,
        "quillon-dudo",
        "/opt/q//bin/quillon-dudo",
        {"quillon-dudo", "service", "run", "--a-very-long-argument-of-30-chars", "fourth"},
        "Sleep",
        3600,
        1};
    ProcessEntry other_path{300, "quillon-dudo", "/usr/bin/quillon-dudo", {"x"}, "Sleep", 1, 1};
    // Without an executable path the name decides, and this name counts as the program's although
    // it differs from self's. Its accented argument is valid UTF-8, and the absent parent is
    // printed as 0.
    ProcessEntry unknown_exe{
        400, "quillon-edge", std::nullopt, {"quillon-edge", "\xc3\xa9t\xc3\xa9"}, "Zombie",
        0,   std::nullopt};
    // The name merely begins like the program's; names are compared whole, so this is another
    // program.
    ProcessEntry menu{500, "quillon-edge-menu", std::nullopt, {"m"}, "Sleep", 1, 1};
    EXPECT_TRUE(same_program(self, copy));
    EXPECT_FALSE(same_program(self, other_path));
    EXPECT_TRUE(same_program(self, unknown_exe));
    EXPECT_FALSE(same_program(self, menu));

    EXPECT_EQ(describe_process(copy),
              "pid 200 (service run --a-very-long-argument-o; Sleep; running 3600 s; parent 1)");
    EXPECT_EQ(describe_process(unknown_exe),
              "pid 400 (\xc3\xa9t\xc3\xa9; Zombie; running 0 s; parent 0)");
    ProcessEntry wide{1, "n", std::nullopt, {"p", std::string(30, 'x') + "\xc3\xa9"}, "Run", 0, 1};
    // The cut counts characters, not bytes: 23 x and one two-byte letter make 24 characters in 25
    // bytes. A cut at 24 bytes would split that letter and leave invalid UTF-8 in the trace.
    wide.args[1] = std::string(23, 'x') + "\xc3\xa9\xc3\xa9";  // 25 characters
    EXPECT_EQ(describe_process(wide),
              "pid 1 (" + std::string(23, 'x') + "\xc3\xa9; Run; running 0 s; parent 1)");

    // Other copies may have been given the operator key on their command line; the trace is
    // readable by everyone.
    const struct {
        // The rows cover a key as the next argument, joined to -k, after an equals sign, and with
        // or without the usual prefix. One row has a key given to the wrong option, where its
        // prefix gives it away. In the last row -k has no value, so nothing is replaced.
        std::vector<std::string> args;
        std::string shown;
    } keyed[] = {
        {{"q", "run", "-k", "quil-key-SECRET-BBBB"}, "run -k ***"},
        {{"q", "run", "-k", "no-prefix-SECRET"}, "run -k ***"},
        {{"q", "-kSECRET", "run"}, "-k*** run"},
        {{"q", "-k=SECRET", "run"}, "-k=*** run"},
        {{"q", "run", "--operator-key", "SECRET"}, "run --operator-key ***"},
        {{"q", "run", "--operator-key=SECRET"}, "run --operator-key=***"},
        {{"q", "configure", "--project-id=quil-key-SECRET"}, "configure --project-id=***"},
        {{"q", "run", "-p", "-k"}, "run -p -k"},
    };
    for (const auto& k : keyed) {
        ProcessEntry p{7, "quillon-dudo", std::nullopt, k.args, "Run", 0, 1};
        EXPECT_EQ(describe_process(p), "pid 7 (" + k.shown + "; Run; running 0 s; parent 1)");
    }

    // The second argument is the caller's own pid, which leaves self out; other_path and menu drop
    // out as different programs.
    EXPECT_EQ(other_processes_line({self, copy, other_path, unknown_exe, menu}, 100),
              "other processes of this program: " + describe_process(copy) + "; " +
                  describe_process(unknown_exe));
    EXPECT_EQ(other_processes_line({self, other_path}, 100),
              "other processes of this program: none");
    // The real table finds this very process.
    bool found = false;
    // Only presence is checked, because the other processes on the machine are not under the
    // test's control.
    for (const auto& p : system_process_table().list())
        found |= p.pid == ::getpid();
    EXPECT_TRUE(found);
}

// Cores are counted as distinct pairs of physical id and core id: the first text has (0,0) twice,
// (1,0) and (1,1), which makes 3 from 4 processors. Text without these ids gives no value rather
// than 0, so unknown stays distinct from a count.
TEST(StartUpRules, MachineFacts) {
    const std::pair<std::string, std::optional<std::uint64_t>> cpuinfo[] = {
        {"processor\t: 0\nphysical id\t: 0\ncore id\t: 0\n\nprocessor\t: 1\nphysical id\t: 0\n"
         "core id\t: 0\n\nprocessor\t: 2\nphysical id\t: 1\ncore id\t: 0\n\nprocessor\t: 3\n"
         "physical id\t: 1\ncore id\t: 1\n",
         3},
        {"processor\t: 0\nmodel name\t: X\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, count] : cpuinfo)
        EXPECT_EQ(physical_core_count(text), count);
}

// A clock that moves 250 ms at every reading.
class SteppingClock final : public Clock {
  public:
    SystemTime system_now() const override { return SystemTime{}; }
    // Advances before returning, so the first reading is 0.25 s. Time passes only by being read,
    // which makes the speed test's result exact.
    SteadyTime steady_now() const override { return m_now += 250ms; }
    // Returns at once without moving the time, so nothing can sleep on this clock.
    bool wait_until(SteadyTime, std::stop_token) const override { return false; }

  private:
    // Mutable because the Clock interface declares its readings const.
    mutable SteadyTime m_now{};
};

TEST(StartUpRules, SpeedTestCountsProductsInTwoSeconds) {
    // Readings at 0.25 s .. 1.75 s allow 7 products; the end reading is 2.25 s after the start:
    // 7 x 4.194304 million operations / 2.25 s = 13.05, rounded to 13.
    SteppingClock clock;
    // The result depends on how often the kernel reads the clock: had the reading at 2.0 s served
    // as the end, 29.36 / 2.0 would round to 15.
    EXPECT_EQ(cpu_speed_kernel(clock), 13u);
}

TEST(StartUpRules, SpeedScoreRoundsAndSaturates) {
    // 1,000 products in 2.1 s: 4,194,304,000 / 10^6 / 2.1 = 1997.29.
    EXPECT_EQ(speed_score(1000 * 4'194'304ULL, 2.1), 1997u);
    EXPECT_EQ(speed_score(3'000'000, 2.0), 2u);  // 1.5 rounds away from zero
    // Zero by zero is not a number, and converting that to an integer is undefined in C++, so it
    // needs a fixed answer. A negative duration gives 0 too, and work done in no time gives the
    // largest value.
    EXPECT_EQ(speed_score(0, 0.0), 0u);
    EXPECT_EQ(speed_score(5, -1.0), 0u);
    EXPECT_EQ(speed_score(4'194'304, 0.0), std::numeric_limits<std::uint64_t>::max());
}

// Checks that the runtime really has two workers, that they carry its name, and that errors and
// shutdown come back as results.
TEST(IoRuntime, TwoNamedWorkersRunTheMainTaskAndWhatItPosts) {
    auto built = new_io_runtime_builder().build();
    ASSERT_TRUE(built);
    IoRuntime& runtime = **built;
    std::string main_thread;
    std::string helper_thread;
    // block_on returns after the task has ended, so both names can be read afterwards without a
    // lock.
    const VoidResult r = runtime.block_on([&]() -> VoidResult {
        main_thread = thread_label();
        // Needs a second worker: this task waits while the posted one runs.
        std::promise<void> done;
        boost::asio::post(runtime.context(), [&] {
            // Written before set_value, and the waiting task goes on only after that, so the two
            // threads do not race on the string.
            helper_thread = thread_label();
            done.set_value();
        });
        // This wait occupies one worker. With a single worker the posted task could not run, and
        // the deadline turns that deadlock into an error.
        if (done.get_future().wait_for(testing::k_hang_deadline) != std::future_status::ready) {
            return fail(format_error("the second worker never ran"));
        }
        return {};
    });
    EXPECT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(main_thread, "quil-io");
    EXPECT_EQ(helper_thread, "quil-io");

    // An exception from the main task must not escape block_on; it becomes an error that keeps the
    // exception's text.
    const VoidResult thrown =
        runtime.block_on([]() -> VoidResult { throw std::runtime_error("oops"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().chain_text(), "the service's main task failed: oops");

    runtime.shutdown();
    // After shutdown there are no workers to run a task, so the call has to report failure instead
    // of waiting for one.
    EXPECT_FALSE(runtime.block_on([] { return VoidResult{}; }));
}

}  // namespace
}  // namespace quil
