// `status`: the full view from the state folder, the public view when that cannot be read, the
// JSON forms, and the one failure when neither file is there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/status_command.hpp"
#include "cli_test_support.hpp"
#include "fakes/temp_dir.hpp"
#include "guard/texts.hpp"

namespace quil::testing {
namespace {

// Prints status records through cli::print_status and compares the rows, the JSON and the error
// text. Records are built in memory, turned into text by the records writers, stored as
// status.json by Folders, and read back by the command through the local status(). A full file
// that reads as one whole record wins over the public one. Several tests keep one Folders and
// write its files again, so a check sees what was written last, and the order of the writes
// matters.
struct Folders {
    TempDir dir;
    Paths paths;
    // Makes the folders but no files, so a fresh Folders is the state before any status was
    // written. Mode 0700 keeps other users out of the state folder, while 0755 leaves the public
    // one open to them.
    Folders() {
        paths.state_dir = dir / "state";
        paths.public_dir = dir / "public";
        ::mkdir(paths.state_dir.c_str(), 0700);
        ::mkdir(paths.public_dir.c_str(), 0755);
    }
    // The text is stored as given, which lets tests write torn or invalid JSON as well as real
    // records.
    void full(std::string_view text) const { write_file(paths.state_dir + "/status.json", text); }
    void pub(std::string_view text) const { write_file(paths.public_dir + "/status.json", text); }
};

// The reason fits the numbers: cpu_others reads 0.62 against a line of 0.5. `owner` is left unset,
// so the "your lines" row stays away until a test fills it.
records::GuardStatus paused_guard() {
    records::GuardStatus g;
    g.state = "paused";
    g.heat = "warm";
    g.reason = "cpu_others";
    g.readings.cpu_total = 0.91;
    g.readings.cpu_others = 0.62;
    g.lines.cpu_others = 0.5;
    g.lines.cpu_total = 0.9;
    g.lines.memory_free = 0.1;
    g.signals = "cpu=/proc/stat fan=none";
    return g;
}

records::Status full_record() {
    records::Status s;
    s.version = "0.7.5";
    s.state = "ready";
    s.device_id = "dev-1234";
    s.environment = "staging";
    s.registry = "https://registry.staging.quillon.ai";
    s.runtime_variant = "cpu";
    s.accelerator = "cpu";
    s.accelerator_device = "Intel Xeon";
    s.key_storage = "file";
    s.key_id = "k-77";
    s.gpu_compute = {"vulkan", 8192, "Radeon"};
    s.sealed_delivery = true;
    s.session_in_header = false;
    s.pinned_tls_anchors = 4;
    s.pin_violations = 1;
    s.resource_policy = "idle-only";
    // With no pause reason set, the policy row shows "paused (-)".
    s.serving = false;
    s.models.push_back({"m1", "3", "classify", "ready", std::nullopt, "cpu", std::nullopt,
                        std::nullopt, std::nullopt});
    s.models.push_back({"m2", "1", "chat", "failed", std::nullopt, std::nullopt, std::nullopt,
                        "out of memory", std::nullopt});
    s.tasks_completed = 12;
    s.tasks_failed = 2;
    s.tasks_sealed = 10;
    s.sealed_open_failures = 0;
    s.activity = "Waiting for tasks.";
    // An empty hint drops its "what to do" row, but an empty last_error still prints a "last
    // error" row with nothing after it; only an unset one drops it.
    s.hint = "";
    s.last_error = "";
    s.updated_at = "2026-12-16T15:00:00Z";
    return s;
}

// Environment and time differ from full_record, so the output shows which of the two files was
// read.
records::PublicStatus public_record() {
    records::PublicStatus s;
    s.version = "0.7.5";
    s.state = "ready";
    s.environment = "production";
    s.device_id = "dev-1234";
    s.serving = true;
    s.gpu_backend = "vulkan";
    s.gpu_device = "";
    // The entries go by position and the order is not that of the full record: the state comes
    // second here, where the full record has the text shown after "@".
    s.models.push_back({"m1", "ready", std::nullopt, "classify", std::nullopt});
    s.tasks_completed = 3;
    s.tasks_failed = 0;
    s.hint = "Nothing to do.";
    s.updated_at = "2026-12-16T15:00:01Z";
    return s;
}

// Runs the command in this process with its output captured. A failure becomes status 1 and its
// bare text, without the "error: " that the program itself puts in front.
CliRun status(const Folders& f, bool json) {
    StringOutput out;
    CliRun r;
    auto done = cli::print_status(json, out, f.paths);
    r.status = done ? 0 : 1;
    r.out = out.text_;
    if (!done) r.err = done.error().chain_text();
    return r;
}

TEST(StatusCommand, FullViewRows) {
    Folders f;
    records::Status s = full_record();
    f.full(records::write_status(s));
    EXPECT_EQ(status(f, false).out,
              "Quillon Dudo 0.7.5  —  ready\n"
              "  device         dev-1234\n"
              "  environment    staging (https://registry.staging.quillon.ai)\n"
              "  level          sealed\n"
              "  accelerator    cpu [cpu]  Intel Xeon\n"
              "  gguf gpu       vulkan  Radeon (8192 MiB)\n"
              "  device key     k-77 (file)\n"
              "  transport      pinned TLS (4 anchors, 1 violations), sealed tasks: true, session "
              "in header: false\n"
              "  policy         idle-only — paused (-)\n"
              "  model          m1@3 [classify] ready on cpu\n"
              "  model          m2@1 [chat] failed on - (out of memory)\n"
              "  tasks          12 ok, 2 failed, 10 sealed, 0 unopenable\n"
              "  now            Waiting for tasks.\n"
              "  last error     \n"
              "  updated        2026-12-16T15:00:00Z\n");

    // The other branches of each row: no device, GPU "none", standard level, serving, a guard.
    s.accelerator_device.reset();
    // The backend "none" hides the device, so "ignored" must not turn up in the output.
    s.gpu_compute = {"none", 0, "ignored"};
    // This changes two rows: the level becomes standard, and the transport row says "sealed tasks:
    // false".
    s.sealed_delivery = false;
    // The policy row follows this field alone: it says "serving" although the guard added below is
    // paused.
    s.serving = true;
    s.models.clear();
    s.activity.clear();
    s.hint = "Restart it.";
    s.last_error.reset();
    s.guard = paused_guard();
    f.full(records::write_status(s));
    // The expected row comes from the formatter itself, so this test checks that the row is there
    // and in its place, not how the load is worded.
    const std::string load = guard::format_load_line(*s.guard);
    EXPECT_EQ(status(f, false).out,
              "Quillon Dudo 0.7.5  —  ready\n"
              "  device         dev-1234\n"
              "  environment    staging (https://registry.staging.quillon.ai)\n"
              "  level          standard (registry did not accept the device key)\n"
              "  accelerator    cpu [cpu]\n"
              "  gguf gpu       none\n"
              "  device key     k-77 (file)\n"
              "  transport      pinned TLS (4 anchors, 1 violations), sealed tasks: false, "
              "session in header: false\n"
              "  policy         idle-only — serving\n"
              "  guard          " + load + "\n"
              "  guard sources  cpu=/proc/stat fan=none\n"
              "  tasks          12 ok, 2 failed, 10 sealed, 0 unopenable\n"
              "  what to do     Restart it.\n"
              "  updated        2026-12-16T15:00:00Z\n");

    // Owner lines add their row, compact and in their fixed order.
    s.guard->owner.memory_free_min_fraction = 0.25;
    // Set after the memory line but printed before it, which shows that the order does not come
    // from the assignments.
    s.guard->owner.cpu_others_max_fraction = 0.5;
    f.full(records::write_status(s));
    EXPECT_NE(status(f, false).out.find(
                  "  guard sources  cpu=/proc/stat fan=none\n"
                  "  your lines     {\"cpuOthersMaxFraction\":0.5,\"memoryFreeMinFraction\":0.25}\n"),
              std::string::npos);
}

// The first pass leaves the optional parts empty: no GPU device, no guard, and "-" for the model's
// accelerator. The second fills them and pauses the service, so the reason stands in the policy
// row.
TEST(StatusCommand, PublicViewRows) {
    Folders f;
    records::PublicStatus s = public_record();
    f.pub(records::write_public_status(s));
    EXPECT_EQ(status(f, false).out,
              "Quillon Dudo 0.7.5  —  ready  (public view; run as administrator for the full "
              "status)\n"
              "  device         dev-1234\n"
              "  environment    production\n"
              "  gguf gpu       vulkan\n"
              "  policy         serving\n"
              "  model          m1 ready on -\n"
              "  tasks          3 ok, 0 failed\n"
              "  what to do     Nothing to do.\n"
              "  updated        2026-12-16T15:00:01Z\n");

    s.gpu_device = "Radeon";
    s.serving = false;
    s.pause_reason = "on battery";
    s.guard = paused_guard();
    s.models[0].accelerator = "cpu";
    s.last_error = "network down";
    f.pub(records::write_public_status(s));
    EXPECT_EQ(status(f, false).out,
              "Quillon Dudo 0.7.5  —  ready  (public view; run as administrator for the full "
              "status)\n"
              "  device         dev-1234\n"
              "  environment    production\n"
              "  gguf gpu       vulkan  Radeon\n"
              "  policy         paused (on battery)\n"
              "  guard          " + guard::format_load_line(*s.guard) + "\n"
              "  model          m1 ready on cpu\n"
              "  tasks          3 ok, 0 failed\n"
              "  what to do     Nothing to do.\n"
              "  last error     network down\n"
              "  updated        2026-12-16T15:00:01Z\n");
}

TEST(StatusCommand, JsonIsTheRecordWithALineEnd) {
    Folders f;
    const std::string full = records::write_status(full_record());
    const std::string pub = records::write_public_status(public_record());
    // The public file goes first, while it is alone. Once the full one is beside it, the full one
    // is printed, so the other order would never show the public record.
    f.pub(pub);
    EXPECT_EQ(status(f, true).out, pub + "\n");
    f.full(full);
    EXPECT_EQ(status(f, true).out, full + "\n");
}

TEST(StatusCommand, AFullFileThatDoesNotReadFallsBackToThePublicView) {
    const std::string full = records::write_status(full_record());
    std::string duplicated = full;
    // Goes in right after the opening brace, so "state" is there twice, "stopped" and then
    // "ready". A reader that kept either one would still print a full view; the record has to be
    // refused instead.
    duplicated.insert(duplicated.find('{') + 1, "\n  \"state\": \"stopped\",");
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"torn", full.substr(0, full.size() / 2)},
        {"followed by other text", full + "\n{}"},
        {"duplicate key", duplicated},
        {"not an object", "[]"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        Folders f;
        f.full(c.text);
        f.pub(records::write_public_status(public_record()));
        const CliRun r = status(f, false);
        // Falling back is not a failure: the status stays 0.
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_TRUE(r.out.starts_with(
            "Quillon Dudo 0.7.5  —  ready  (public view; run as administrator for the full "
            "status)\n"))
            << c.name << ":\n" << r.out;
    }
}

TEST(StatusCommand, AFullFileThisUserCannotReadFallsBackToThePublicView) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    Folders f;
    // Written whole first and closed to reading afterwards, so the missing permission is the only
    // thing wrong with it.
    f.full(records::write_status(full_record()));
    ::chmod((f.paths.state_dir + "/status.json").c_str(), 0);
    f.pub(records::write_public_status(public_record()));
    EXPECT_NE(status(f, false).out.find("(public view;"), std::string::npos);
}

TEST(StatusCommand, NoStatusYet) {
    const std::string expected =
        "no status yet — is the service running? (quillon-edge service status; run as "
        "administrator for the full view)";
    Folders f;
    // The JSON form fails in the same way and leaves standard output empty, so a program reading
    // it gets no half-made object.
    for (const bool json : {false, true}) {
        const CliRun r = status(f, json);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expected);
    }
    // A torn public file is no status either.
    f.pub("{\"version\": \"0.7");
    // The message is the same as for no file at all; the parse error is not reported.
    EXPECT_EQ(status(f, false).err, expected);
}

TEST(StatusCommand, ReadStatusJsonTakesOnlyAWholeRecord) {
    Folders f;
    // The argument is the folder, not the file. Without a status.json in it the result is empty,
    // which is why the next check asserts before the record is used.
    EXPECT_FALSE(cli::read_status_json(f.paths.public_dir));
    f.pub(records::write_public_status(public_record()));
    ASSERT_TRUE(cli::read_status_json(f.paths.public_dir));
    EXPECT_EQ(cli::read_status_json(f.paths.public_dir)->device_id, "dev-1234");
}

}  // namespace
}  // namespace quil::testing
