// The previous-run check over real ledger files: the trace line, what is cleared and saved, the
// crash event's code and data, and a model held after its second crash within a day, which the
// next registration then lists.
#include "lifecycle/previous_run.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_clock.hpp"
#include "fakes/process_trace.hpp"
#include "fakes/temp_dir.hpp"
#include "records/json/writer.hpp"
#include "run_test_support.hpp"

namespace quil::lifecycle {
namespace {

using namespace std::chrono_literals;
using records::Marker;
using records::Phase;
using testing::FakeClock;
using testing::TempDir;

// Checks what a start concludes about the run before it, with real ledger files in a temporary
// directory. A node stands for one machine: every start() loads the ledger from the same directory
// again and runs the check on it, so what one start leaves for the next has to pass through the
// saved files. A crash is staged by setting a phase marker and then starting again without
// recording a clean stop. The directory and the clock are declared before the telemetry because it
// is built from both.
struct Node {
    TempDir dir;
    FakeClock clock;
    registry::Telemetry telemetry = testing::quiet_telemetry(dir, clock);

    // One start of the service: load, check, and what the check recorded.
    PreviousRun start(Ledger* out = nullptr) {
        auto ledger = load_guard_state(dir.path(), clock);
        auto run = check_previous_run(ledger, telemetry);
        // Copied after the check, so the caller gets the ledger with the old marker already
        // cleared and can go on setting phases in it, as a running service would.
        if (out != nullptr) *out = ledger;
        return run;
    }
    // The loop does not stop at the first match, so after two crashes on one node this returns the
    // later event.
    std::optional<records::DeviceEvent> crash_event() const {
        std::optional<records::DeviceEvent> found;
        for (const auto& e : telemetry.queued())
            if (e.type == "sdk.crash_detected") found = e;
        return found;
    }
};

TEST(PreviousRun, WhatTheStartFindsTable) {
    struct Case {
        const char* label;
        std::optional<std::string> clean;
        std::optional<Marker> marker;  // `at` counts back from the start
        std::string text;
        std::optional<std::string> code;  // of the crash event; none: no event
        std::string data;
    };
    // Ages are rounded to whole seconds: 12'400 ms gives 12 s and 600 ms gives 1 s. The boolean in
    // a marker says whether the GPU was in use; in the loading case that sets it, the text gains
    // "on the GPU" and the code becomes gpu_crash_suspected.
    const std::vector<Case> cases = {
        {"first run", std::nullopt, std::nullopt, "no record (first run, or the state was reset)",
         std::nullopt, ""},
        {"clean stop", "host_stop", std::nullopt, "stopped cleanly (host_stop)", std::nullopt, ""},
        {"clean stop wins over a marker left behind", "identity_reset",
         Marker{Phase::Loading, "m@1", true, 5000}, "stopped cleanly (identity_reset)",
         std::nullopt, ""},
        {"crash while loading on the GPU, age rounded", std::nullopt,
         Marker{Phase::Loading, "org/m@2", true, 12'400},
         "did not stop cleanly; its last step was Loading of org/m@2 on the GPU, 12 s ago",
         "gpu_crash_suspected", R"({"phase":"Loading","model":"org/m@2"})"},
        {"crash while downloading", std::nullopt, Marker{Phase::Downloading, "m@1", false, 600},
         "did not stop cleanly; its last step was Downloading of m@1, 1 s ago", "oom_suspected",
         R"({"phase":"Downloading","model":"m@1"})"},
        {"crash at boot", std::nullopt, Marker{Phase::Boot, std::nullopt, false, 0},
         "did not stop cleanly; its last step was Boot, 0 s ago", "oom_suspected",
         R"({"phase":"Boot","model":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Node node;
        // The first-run case saves nothing, so its start meets a directory without a ledger, which
        // is not the same as a ledger with empty fields.
        if (c.clean || c.marker) {
            // Saving takes only the ledger, so the ledger has to come from a load with this
            // directory to know where it belongs.
            Ledger ledger = load_guard_state(node.dir.path(), node.clock);
            ledger.state.clean_shutdown = c.clean;
            ledger.state.phase = c.marker;
            // Turns the age in the table into a moment: 12'400 dates the marker 12.4 s before the
            // fake clock's present, which stands still until the check has run.
            if (c.marker) ledger.state.phase->at = node.clock.unix_millis() - c.marker->at;
            ASSERT_TRUE(save_guard_state(ledger));
        }
        Ledger after;
        const auto run = node.start(&after);
        EXPECT_EQ(testing::trace_lines_with("previous run: " + c.text).size(), 1u);
        EXPECT_FALSE(after.state.phase);
        // The clean-stop reason is used up by one start. If it stayed, a later crash would read as
        // a clean stop, because that reason wins over a marker.
        EXPECT_FALSE(after.state.clean_shutdown);
        EXPECT_EQ(load_guard_state(node.dir.path(), node.clock).state, after.state)
            << "saved in every case";
        const auto event = node.crash_event();
        ASSERT_EQ(event.has_value(), c.code.has_value());
        EXPECT_EQ(run.unclean, c.code.has_value());
        if (!event) continue;
        EXPECT_EQ(event->code, c.code);
        EXPECT_EQ(event->severity, "warn");
        ASSERT_TRUE(event->data);
        // For a crash at boot the model key stays in the data with the value null; it is not left
        // out.
        EXPECT_EQ(json::to_text(*event->data, json::Layout::Compact), c.data);
        EXPECT_FALSE(event->message);
        EXPECT_FALSE(event->model_id);
    }
}

TEST(PreviousRun, ModelKilledTwiceWhileLoadingIsHeldAndListedAtRegistration) {
    Node node;
    Ledger ledger;
    (void)node.start(&ledger);
    set_phase_marker(ledger, Phase::Loading, "org/m@1", false);
    // The process is killed here, before its clean stop.

    node.clock.advance(1h);
    EXPECT_FALSE(node.start(&ledger).blocked) << "the first crash only records its time";
    EXPECT_TRUE(unfit_for_registration(ledger).empty());
    set_phase_marker(ledger, Phase::Loading, "org/m@1", false);
    // Killed again while loading the same model.

    node.clock.advance(22h);
    // The starts that find the two crashes are 22 h apart and the markers were set 1 h apart, so
    // the pair lies within 24 h by either measure.
    EXPECT_TRUE(node.start(&ledger).blocked) << "the second crash within 24 h holds the model";
    // The hold is counted from the start that found the second crash, not from the time of the
    // marker.
    EXPECT_EQ(model_block_until(ledger, "org/m@1"), node.clock.unix_millis() + k_day_ms);
    // The model id is split at the @ for the registry: org/m@1 becomes the name org/m and the
    // version 1.
    EXPECT_EQ(unfit_for_registration(ledger), (std::vector<UnfitEntry>{{"org/m", "1", "crashed"}}));
    EXPECT_EQ(node.crash_event()->code, "oom_suspected");

    // A clean run afterwards keeps the hold until it ends.
    record_clean_stop(ledger, "host_stop");
    EXPECT_FALSE(node.start().unclean);
    node.clock.advance(24h);
    // The clock now stands exactly at the end of the hold, 24 h after it began, and the model is
    // no longer listed: the end itself is outside the hold.
    Ledger later = load_guard_state(node.dir.path(), node.clock);
    EXPECT_TRUE(unfit_for_registration(later).empty());
}

}  // namespace
}  // namespace quil::lifecycle
