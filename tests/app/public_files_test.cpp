/*
 * Checks how the app reads the two JSON files of the public folder, the status and the update
 * record, first as text and then from disk. Tables of small documents fix which values and shapes
 * are accepted; one wrong value of a known key drops the whole document. Later tests cover the
 * defaults for missing keys, a round trip through the service's own writers, and files that are
 * missing, unusable or huge. The status reader answers with nothing on failure, whereas reading
 * the update file gives a record of defaults.
 */
#include "status/public_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "../fakes/map_environment.hpp"
#include "../fakes/temp_dir.hpp"
#include "records/public_status.hpp"
#include "records/update_record.hpp"

namespace quil::app {
namespace {

// Replaces what the file held before. The stream is a temporary that closes at the end of the
// statement, so the bytes are on disk before the next line reads them.
void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each value type of the files: what it accepts and what drops the whole file.
TEST(PublicFiles, ValueTypesAcceptOnlyTheirJson) {
    // The member is written without its braces; the loop adds them.
    struct Case {
        std::string member;  // one member of status.json
        bool readable;
    };
    // Null is accepted only where a value is optional: pauseReason, taskCap and guard may be null,
    // while state, serving and models may not. Counts take plain digits up to
    // 18446744073709551615, the largest 64-bit value; one more, a sign, a decimal point or an
    // exponent is refused even where the number would be whole. A wrong type deep inside a list or
    // record refuses the document just as one at the top does.
    const std::vector<Case> cases = {
        // text
        {R"("state":"ready")", true},
        {R"("state":"a\u00e9\n\"b")", true},
        {R"("state":null)", false},
        {R"("state":3)", false},
        // optional text
        {R"("pauseReason":null)", true},
        {R"("pauseReason":"hot")", true},
        {R"("pauseReason":false)", false},
        // boolean
        {R"("serving":true)", true},
        {R"("serving":null)", false},
        {R"("serving":1)", false},
        {R"("serving":"true")", false},
        // count
        {R"("tasksCompleted":0)", true},
        {R"("tasksCompleted":18446744073709551615)", true},
        {R"("tasksCompleted":18446744073709551616)", false},
        {R"("tasksCompleted":3.0)", false},
        {R"("tasksCompleted":-1)", false},
        {R"("tasksCompleted":1e3)", false},
        {R"("tasksCompleted":null)", false},
        // optional count
        {R"("taskCap":null)", true},
        {R"("taskCap":0)", true},
        {R"("taskCap":"4")", false},
        // fraction (integers included)
        {R"("guard":{"lines":{"fan":1}})", true},
        {R"("guard":{"lines":{"fan":0.5e-1}})", true},
        {R"("guard":{"lines":{"fan":null}})", false},
        {R"("guard":{"lines":null})", false},
        // optional fraction
        {R"("ownerLines":{"fanMaxFraction":null})", true},
        {R"("ownerLines":{"fanMaxFraction":"0.5"})", false},
        {R"("ownerLines":null)", false},
        // lists and records
        {R"("models":[])", true},
        {R"("models":null)", false},
        {R"("models":[{"modelId":"m","contextTokens":512,"extra":{"a":[1,2]}}])", true},
        {R"("models":[{"modelId":7}])", false},
        {R"("models":[["m"]])", false},
        {R"("recent":["a","b"])", true},
        {R"("recent":["a",null])", false},
        {R"("blockedModels":[{"modelId":"m","reason":"crashes"}])", true},
        {R"("guard":null)", true},
        {R"("guard":{})", true},
        {R"("guard":[])", false},
        // unknown keys are skipped whatever they hold, but must be well-formed
        {R"("future":{"x":[null,true,1.5,"s"]})", true},
        {R"("future":[1,)", false},
        {R"("Version":"differs in case, so unknown")", true},
    };
    for (const auto& c : cases) {
        // The document holds this one member and nothing else. Missing keys are allowed, so a
        // refusal can only come from the member under test.
        const std::string doc = "{" + c.member + "}";
        EXPECT_EQ(parse_public_status(doc).has_value(), c.readable) << doc;
    }
}

TEST(PublicFiles, DocumentShape) {
    struct Case {
        std::string doc;
        bool readable;
    };
    // Only white space may surround the one object. In the UTF-8 row, C3 opens a two-byte
    // character but 28 cannot continue it. The last row gives its length, 3, because a string
    // built from the bare literal would end before the zero byte and look like a plain empty
    // object.
    const std::vector<Case> cases = {
        {"{}", true},
        {" \t\r\n{} \n", true},
        {"", false},
        {"  \n", false},
        {"\xEF\xBB\xBF{}", false},  // byte-order mark
        {"{}{}", false},
        {"{} x", false},
        {"[]", false},
        {"null", false},
        {"\"{}\"", false},
        {"3", false},
        {R"({"state":"ready")", false},  // torn
        {R"({"state":"rea)", false},
        {R"({"state":"ready","state":"ready"})", false},  // a key twice, even equal
        {R"({"models":[{"modelId":"a","modelId":"a"}]})", false},
        {R"({"future":1,"future":2})", true},  // unknown keys may repeat: they are skipped
        {"{\"state\":\"\xC3\x28\"}", false},       // not UTF-8
        {std::string("{}\0", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_public_status(c.doc).has_value(), c.readable) << c.doc;
    // The update record follows the same rules on repeated keys, byte-order marks, torn text and
    // surrounding white space.
    EXPECT_FALSE(parse_update_info(R"({"outcome":"x","outcome":"x"})"));
    EXPECT_FALSE(parse_update_info("\xEF\xBB\xBF{}"));
    EXPECT_FALSE(parse_update_info(R"({"detail":"a")"));
    EXPECT_TRUE(parse_update_info(" {}\n"));
}

TEST(PublicFiles, DefaultsAndValues) {
    // An empty object is a valid status: plain text becomes empty and the optional parts stay
    // unset.
    const auto empty = parse_public_status("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->state, "");
    EXPECT_FALSE(empty->guard);
    EXPECT_FALSE(empty->taskCap);
    EXPECT_FALSE(empty->ownerLines.fan_max_fraction);

    // Each record is only partly filled, so the checks below see given values next to defaults
    // inside the same record.
    const auto s = parse_public_status(R"({
        "guard":{"state":"paused","heat":"hot","lines":{"cpuOthers":0.3,"settleFraction":0.9}},
        "ownerLines":{"fanMaxFraction":0.5,"gpuBusyMaxFraction":null},
        "models":[{"modelId":"m1","taskType":"summary"}],
        "blockedModels":[{"modelId":"m2"}],
        "taskCap":0})");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->guard);
    EXPECT_EQ(s->guard->state, "paused");
    // An optional text that is missing stays unset, unlike a plain text such as until further
    // down, which becomes empty.
    EXPECT_FALSE(s->guard->reason);
    EXPECT_DOUBLE_EQ(s->guard->lines.cpuOthers, 0.3);
    // fan was not given, so it keeps its default of 0 although other lines in the same record were
    // set.
    EXPECT_DOUBLE_EQ(s->guard->lines.fan, 0);
    EXPECT_EQ(s->ownerLines.fan_max_fraction, 0.5);
    EXPECT_FALSE(s->ownerLines.gpu_busy_max_fraction);
    ASSERT_EQ(s->models.size(), 1u);
    EXPECT_FALSE(s->models[0].accelerator);
    EXPECT_EQ(s->models[0].taskType, "summary");
    ASSERT_EQ(s->blockedModels.size(), 1u);
    EXPECT_EQ(s->blockedModels[0].until, "");
    // A cap of 0 is a value that was given, not a missing one: an unset optional does not compare
    // equal to 0.
    EXPECT_EQ(s->taskCap, 0u);

    const auto u = parse_update_info(R"({"autoUpdate":null,"checkedAt":"2026-03-01T10:00:00Z",
        "outcome":"failed","installingSince":"x"})");
    ASSERT_TRUE(u);
    // Null reads the same as a missing key here, because the field is optional. outcome is plain
    // text, so the null in the last check refuses the whole record.
    EXPECT_FALSE(u->autoUpdate);
    EXPECT_EQ(u->checkedAt, "2026-03-01T10:00:00Z");
    EXPECT_EQ(u->outcome, "failed");
    EXPECT_FALSE(parse_update_info(R"({"outcome":null})"));
}

// What the daemon writes, the app reads back field for field.
TEST(PublicFiles, ReadsWhatTheServiceWrites) {
    // The two sides use separate types with differently spelled fields, device_id here and
    // deviceId in the app. Only the JSON keys tie them together, so a key renamed on one side
    // shows up as a default value in the checks below.
    records::PublicStatus w;
    w.version = "0.7.5";
    w.state = "ready";
    w.environment = "staging";
    w.device_id = "dev-1";
    w.serving = true;
    w.gpu_backend = "none";
    w.accelerator = "cpu";
    w.models.push_back({});
    w.models[0].model_id = "m1";
    w.models[0].task_type = "summary";
    w.tasks_completed = 12;
    w.last_register_at = "2026-03-01T10:00:00Z";
    w.updated_at = "2026-03-01T10:00:05Z";
    w.phase = "serving";
    w.activity = "Serving m1";
    w.stop_note = "Stop (finishes the 2 running tasks first)";
    w.local_api = "http://127.0.0.1:8080";
    w.max_input_tokens = 512;
    w.tasks_running = 1;
    w.task_slots = 2;
    w.task_cap = 4;
    // The guard is optional, so it has to be given a record before its fields can be set.
    w.guard = records::GuardStatus{};
    w.guard->state = "serving";
    w.guard->lines.cpu_others = 0.3;
    w.guard->lines.gpu_busy = 0.6;
    w.owner_lines.fan_max_fraction = 0.5;

    // The service's writer feeds the app's reader directly, with no file in between.
    const auto r = parse_public_status(records::write_public_status(w));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "0.7.5");
    EXPECT_EQ(r->environment, "staging");
    EXPECT_EQ(r->deviceId, "dev-1");
    EXPECT_TRUE(r->serving);
    ASSERT_EQ(r->models.size(), 1u);
    EXPECT_EQ(r->models[0].modelId, "m1");
    EXPECT_EQ(r->tasksCompleted, 12u);
    EXPECT_EQ(r->lastRegisterAt, "2026-03-01T10:00:00Z");
    EXPECT_EQ(r->updatedAt, "2026-03-01T10:00:05Z");
    EXPECT_EQ(r->stopNote, w.stop_note);
    EXPECT_EQ(r->localApi, w.local_api);
    EXPECT_EQ(r->maxInputTokens, 512u);
    EXPECT_EQ(r->tasksRunning, 1u);
    EXPECT_EQ(r->taskSlots, 2u);
    EXPECT_EQ(r->taskCap, 4u);
    ASSERT_TRUE(r->guard);
    EXPECT_DOUBLE_EQ(r->guard->lines.cpuOthers, 0.3);
    EXPECT_DOUBLE_EQ(r->guard->lines.gpuBusy, 0.6);
    EXPECT_EQ(r->ownerLines.fan_max_fraction, 0.5);

    records::UpdateInfo uw;
    // False is the telling value here: the app's field is optional, and an unset one does not
    // compare equal to false, so the check below tells "off" from "not said".
    uw.auto_update = false;
    uw.checked_at = "2026-03-01T10:00:00Z";
    uw.outcome = "up_to_date";
    uw.installing_since = "2026-03-01T10:00:01Z";
    const auto ur = parse_update_info(records::write_update_record(uw));
    ASSERT_TRUE(ur);
    EXPECT_EQ(ur->autoUpdate, false);
    EXPECT_EQ(ur->outcome, "up_to_date");
}

TEST(PublicFiles, FilesInThePublicFolder) {
    testing::TempDir dir;
    const std::string pub = dir / "public";
    ASSERT_EQ(::mkdir(pub.c_str(), 0755), 0);
    // Both readers find the files through this data folder, in its public subfolder.
    testing::MapEnvironment env{{"QUIL_DATA_DIR", dir.path()}};

    // Missing files.
    EXPECT_FALSE(load_public_status(env));
    // The update reader returns a record even when there is no file, so the test looks at a field
    // that stays unset.
    EXPECT_FALSE(read_update_info(env).autoUpdate);

    write_file(pub + "/status.json", R"({"state":"ready"})" "\n");
    write_file(pub + "/update.json", R"({"autoUpdate":true})");
    ASSERT_TRUE(load_public_status(env));
    EXPECT_EQ(load_public_status(env)->state, "ready");
    EXPECT_EQ(read_update_info(env).autoUpdate, true);

    // An unusable update.json gives the all-default record, like a missing one.
    write_file(pub + "/update.json", R"({"autoUpdate":true,"outcome":5})");
    // The same autoUpdate value was read a moment ago; the wrong type of outcome now drops it as
    // well, so no half-read record gets through.
    EXPECT_FALSE(read_update_info(env).autoUpdate);

    // A folder in place of the file, and a huge file, are not statuses (and the huge one is
    // not read into memory).
    ASSERT_EQ(::unlink((pub + "/status.json").c_str()), 0);
    ASSERT_EQ(::mkdir((pub + "/status.json").c_str(), 0755), 0);
    EXPECT_FALSE(load_public_status(env));
    // The folder must go first, or a regular file could not be created under the same name.
    ASSERT_EQ(::rmdir((pub + "/status.json").c_str()), 0);
    {
        const int fd = ::open((pub + "/status.json").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // These 10 bytes are how a proper status begins, so the start of the file gives no reason
        // to refuse it.
        ASSERT_EQ(::write(fd, "{\"state\":\"", 10), 10);
        // Stretching the file adds zero bytes without storing them, so the test needs hardly any
        // disk space.
        ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);  // 100 MB, sparse
        ::close(fd);
    }
    EXPECT_FALSE(load_public_status(env));
}

}  // namespace
}  // namespace quil::app
