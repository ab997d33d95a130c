// The crash and unfit ledger over simulated runs: crash accounting, holds, GPU demotions, unfit
// verdicts, the list sent at registration, the crash-loop brake, and damaged files.
#include "lifecycle/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/fake_clock.hpp"
#include "fakes/process_trace.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::lifecycle {
namespace {

using namespace std::chrono_literals;
using records::Phase;
using testing::FakeClock;
using testing::TempDir;

class LedgerRuns : public ::testing::Test {
  protected:
    TempDir dir;
    FakeClock clock;

    // A service start: load, account for the previous run.
    std::pair<Ledger, PreviousRun> start() {
        // Accounting works on the loaded state and takes out its phase marker, so it has to follow
        // the load and happen once for each start.
        auto ledger = load_guard_state(dir.path(), clock);
        auto previous = account_previous_run(ledger);
        return {std::move(ledger), previous};
    }
    // Loads without accounting, so a test can compare the file with memory and leave a marker in
    // place.
    Ledger reload() { return load_guard_state(dir.path(), clock); }
};

TEST_F(LedgerRuns, SecondCrashWhileLoadingWithinADayHoldsTheModel) {
    {
        auto [ledger, previous] = start();
        EXPECT_FALSE(previous.unclean);
        // Nothing saves the ledger after this, yet the next start finds the marker: setting it
        // writes the file, as it must to survive a crash.
        set_phase_marker(ledger, Phase::Loading, "org/m@1", false);
    }  // the process dies here
    clock.advance(1h);
    {
        auto [ledger, previous] = start();
        EXPECT_TRUE(previous.unclean);
        // The marker was set with false for the GPU; with true the same kind of end is put down to
        // the GPU, as a later test shows.
        EXPECT_EQ(previous.crash_reason, "oom_suspected");
        EXPECT_FALSE(previous.blocked) << "the first crash only records a time";
        EXPECT_EQ(ledger.state.model_crashes["org/m@1"].size(), 1u);
        set_phase_marker(ledger, Phase::Loading, "org/m@1", false);
    }
    clock.advance(1h);
    // The second crash comes one hour after the first was recorded, well within the day, and so
    // turns into a hold.
    auto [ledger, previous] = start();
    EXPECT_TRUE(previous.blocked);
    const auto until = model_block_until(ledger, "org/m@1");
    ASSERT_TRUE(until);
    // Counted from the start that noticed the crash, not from the crash itself.
    EXPECT_EQ(*until, clock.unix_millis() + k_day_ms);
    EXPECT_FALSE(ledger.state.phase) << "the marker is taken out";
    EXPECT_EQ(reload().state, ledger.state) << "and the accounting saved";

    // One millisecond past the end of the hold.
    clock.advance(24h + 1ms);
    EXPECT_FALSE(model_block_until(ledger, "org/m@1"));
    EXPECT_FALSE(reload().state.model_blocks.contains("org/m@1")) << "expired hold removed, saved";
}

TEST_F(LedgerRuns, CrashOutsideAModelStepSendsTheEventOnly) {
    for (const auto& [phase, model] : std::vector<std::pair<Phase, std::optional<std::string>>>{
             {Phase::Downloading, "a@1"},
             {Phase::Boot, std::nullopt},
             {Phase::Running, std::nullopt}}) {
        // The rounds share one file. The second start of each round takes its marker out, so the
        // next round begins with none left over.
        auto [ledger, ignored] = start();
        set_phase_marker(ledger, phase, model, false);
        auto [after, previous] = start();
        EXPECT_TRUE(previous.unclean);
        EXPECT_EQ(previous.crash_reason, "oom_suspected");
        EXPECT_TRUE(after.state.model_crashes.empty());
    }
}

TEST_F(LedgerRuns, GpuCrashWhileSamplingDemotesForAWeekOnTheFirstCrash) {
    {
        auto [ledger, ignored] = start();
        set_phase_marker(ledger, Phase::Sampling, "g@2", true);
    }
    // No second crash is needed here: a single one on the GPU demotes the model, which is still
    // not blocked.
    auto [ledger, previous] = start();
    EXPECT_EQ(previous.crash_reason, "gpu_crash_suspected");
    EXPECT_FALSE(previous.blocked);
    EXPECT_TRUE(gpu_demoted(ledger, "g@2"));
    // The clock has not moved since the crash was recorded, so this is exactly one week, and at
    // that instant the demotion has already ended.
    clock.advance(std::chrono::milliseconds(k_week_ms));
    EXPECT_FALSE(gpu_demoted(ledger, "g@2"));
    EXPECT_TRUE(ledger.state.gpu_demotions.contains("g@2")) << "stays in the file, stops counting";
}

TEST_F(LedgerRuns, MarkerWithCleanStopIsACleanEnd) {
    {
        auto [ledger, ignored] = start();
        set_phase_marker(ledger, Phase::Loading, "m@1", false);
        // Set by hand beside a marker that is still there, so the case needs its own save; the
        // recorded stop outweighs the marker.
        ledger.state.clean_shutdown = "host_stop";
        (void)save_guard_state(ledger);
    }
    auto [ledger, previous] = start();
    EXPECT_FALSE(previous.unclean);
    EXPECT_FALSE(previous.crash_reason);
    EXPECT_EQ(previous.clean_shutdown, "host_stop");
    // Used up by the accounting; left in place, it would make a later crash look like a clean end.
    EXPECT_FALSE(ledger.state.clean_shutdown);
    // One call both saves the reason and clears the marker, as the two reloads below show.
    record_clean_stop(ledger, "identity_reset");
    EXPECT_EQ(reload().state.clean_shutdown, "identity_reset");
    EXPECT_FALSE(reload().state.phase);
}

TEST_F(LedgerRuns, UnfitVerdictsAndTheRegistrationList) {
    auto [ledger, ignored] = start();
    const auto now = clock.unix_millis();
    // Written straight into the state to get awkward keys: a name with two @ signs, one without a
    // version, one that also gets a verdict, and one that has already run out.
    ledger.state.model_blocks = {{"x@3", now + 1000},
                                 {"plain", now + 1000},
                                 {"a@b@c", now + 1000},
                                 {"both@1", now + 1000},
                                 {"old@1", now - 1}};
    mark_unfit(ledger, "both", "1", "too_slow");
    mark_unfit(ledger, "zeta", "9", "sample_failed");
    // The last @ splits name from version, so "a@b@c" is "a@b" at "c", and "plain" gets version
    // "1". "both@1" is listed once, with its verdict instead of "crashed"; "old@1" is left out,
    // and the list is in order of name.
    const std::vector<UnfitEntry> expected = {{"a@b", "c", "crashed"},
                                              {"both", "1", "too_slow"},
                                              {"plain", "1", "crashed"},
                                              {"x", "3", "crashed"},
                                              {"zeta", "9", "sample_failed"}};
    EXPECT_EQ(unfit_for_registration(ledger), expected);

    EXPECT_TRUE(is_unfit(ledger, "zeta@9"));
    // A verdict lasts a day, as a hold does; this is one millisecond more.
    clock.advance(24h + 1ms);
    EXPECT_FALSE(is_unfit(ledger, "zeta@9"));
    EXPECT_TRUE(reload().state.unfit.empty()) << "the pruned file was rewritten";
}

TEST(UnfitVerdict, PassingFaultsAreNotHeldAgainstTheModel) {
    // Both parts are needed: "init_error" alone does not decide, since a stopped protected area
    // passes and an invalid graph does not, with or without a load prefix in the text.
    struct Case {
        const char* reason;
        const char* text;
        bool unfit;
    };
    for (const Case& c : std::vector<Case>{
             {"network", "network: connection reset by peer", false},
             {"init_error", "protected area stopped", false},
             {"init_error", "load org/m@1: protected area stopped", false},
             {"init_error", "onnx runtime: invalid graph", true},
             {"md5_mismatch", "md5_mismatch: model.onnx", true},
             {"files_missing", "files_missing: tokenizer.json", true},
             {"path_traversal", "path_traversal: ../x", true},
             {"sample_too_slow", "sample_too_slow:1501ms>budget:1500ms", true},
             {"no_adapter_factory", "no_adapter_factory: audio", true},
         }) {
        EXPECT_EQ(failure_warrants_unfit(c.reason, c.text), c.unfit) << c.reason << " " << c.text;
    }
}

TEST_F(LedgerRuns, FourthAttemptWithinAMinuteStartsTheCooldownThatARestartHonours) {
    auto [ledger, ignored] = start();
    // Attempts at 0, 10 and 20 seconds are let through; the one at 30 seconds is the fourth within
    // the minute.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(note_register_attempt(ledger));
        clock.advance(10s);
    }
    EXPECT_FALSE(note_register_attempt(ledger));
    // The refusal empties the list, so the old attempts do not count again once the cooldown is
    // over.
    EXPECT_TRUE(ledger.state.init_attempts.empty());
    auto [restarted, previous] = start();
    // An end time, not a remaining span. The clock has not moved since the refusal, so now plus
    // the cooldown is exact, and the new start read it from the file.
    EXPECT_EQ(cooldown_left(restarted), clock.unix_millis() + k_cooldown_ms);
    clock.advance(300s);
    EXPECT_FALSE(cooldown_left(restarted));

    // Taken-back attempts do not count towards the brake.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(note_register_attempt(restarted));
        take_back_attempt(restarted);
    }
    EXPECT_TRUE(restarted.state.init_attempts.empty());
}

TEST_F(LedgerRuns, DamagedFilesGiveTheEmptyLedgerWithAWarning) {
    // In order: an empty file, one cut off in the middle, a list where an object belongs, a string
    // among the attempt times, a key given twice, and bytes that are not text.
    const std::vector<std::string> damaged = {
        "",
        R"({"phase":null,"model_crashes":{},"model_blo)",
        R"({"phase":null,"model_crashes":[],"model_blocks":{},"gpu_demotions":{},"init_attempts":[]})",
        R"({"phase":null,"model_crashes":{},"model_blocks":{},"gpu_demotions":{},"init_attempts":["1"]})",
        R"({"phase":null,"model_crashes":{},"model_crashes":{},"model_blocks":{},"gpu_demotions":{},"init_attempts":[]})",
        "\xff\xfe",
    };
    for (const auto& text : damaged) {
        testing::write_file(dir / "init-state.json", text);
        // Counted before each load, because earlier rounds have left the same warning in the
        // trace; each damaged file has to add exactly one.
        const auto before = testing::trace_lines_with("init-state.json is damaged").size();
        EXPECT_EQ(reload().state, records::State{}) << text;
        EXPECT_EQ(testing::trace_lines_with("init-state.json is damaged").size(), before + 1)
            << text;
    }
    std::filesystem::remove(dir / "init-state.json");
    // Searches for the bare file name, so a message of any wording about the missing file would be
    // noticed.
    const auto before = testing::trace_lines_with("init-state.json").size();
    EXPECT_EQ(reload().state, records::State{});
    EXPECT_EQ(testing::trace_lines_with("init-state.json").size(), before) << "missing is silent";
}

TEST_F(LedgerRuns, SaveReplacesTheFileWhole) {
    auto [ledger, ignored] = start();
    mark_unfit(ledger, "m", "1", "too_slow");
    // The word struct is needed, because stat is also the name of the function.
    struct stat before {};
    ASSERT_EQ(::stat((dir / "init-state.json").c_str(), &before), 0);
    mark_unfit(ledger, "n", "1", "too_slow");
    struct stat after {};
    ASSERT_EQ(::stat((dir / "init-state.json").c_str(), &after), 0);
    // The old file still exists while the new one is written, so the two cannot share an inode; a
    // file overwritten in place would keep its number.
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed over the old one";
    EXPECT_EQ(reload().state, ledger.state);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "init-state.json") << "no temporary left behind";
}

}  // namespace
}  // namespace quil::lifecycle
