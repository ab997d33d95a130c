// The start-of-service settlement of update.json and the record's time texts.
#include "supervise/update_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/settings_resolution.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::supervise {
namespace {

using records::UpdateInfo;

// Each case has its own folder and clock. The expectation is phrased as a change to the record as
// it was read, so fields a case does not mention are required to stay the same.
TEST(UpdateStore, RecordInstalledVersion) {
    UpdateInfo installing_this;
    installing_this.outcome = "installing";
    // The same version as the running build, so its start proves that the installation succeeded.
    // The copy below differs in this field alone and stands for an installation whose outcome is
    // still open.
    installing_this.latest = "0.7.5";
    installing_this.installing_since = "2023-11-14T22:00:00Z";
    installing_this.current = "0.7.4";
    installing_this.auto_update = false;
    UpdateInfo installing_other = installing_this;
    installing_other.latest = "0.7.6";
    UpdateInfo torn;  // a record whose `current` is null reads as all defaults

    // A case without a setting must leave the recorded one alone, while a given setting is written
    // into the record. Content that cannot be read properly is replaced by defaults and does not
    // stop the service's start.
    const struct {
        const char* name;
        std::optional<std::string> file;  // none: no update.json
        std::optional<bool> setting;
        std::function<void(UpdateInfo&)> expect;  // applied to the record as read
    } cases[] = {
        {"missing file, setting unset", {}, {},
         [](UpdateInfo& r) { r.current = "0.7.5"; }},
        {"null current reads as defaults", R"({"outcome":"failed","current":null})", {},
         [](UpdateInfo& r) { r = UpdateInfo{}; r.current = "0.7.5"; }},
        {"wrong type reads as defaults", R"({"autoUpdate":"yes","current":"0.7.1"})", true,
         [](UpdateInfo& r) { r = UpdateInfo{}; r.auto_update = true; r.current = "0.7.5"; }},
        {"installing this version", records::write_update_record(installing_this), {},
         [](UpdateInfo& r) {
             // The open installation is closed: the start time and the offered version go, and
             // installed_at becomes the clock's present time, 22:13:20, not the 22:00:00 at which
             // the installation began.
             r.outcome = "installed";
             r.detail = "Installed 0.7.5";
             r.installed_at = "2023-11-14T22:13:20Z";
             r.installing_since.reset();
             r.latest.reset();
         }},
        {"installing another version", records::write_update_record(installing_other), {},
         [](UpdateInfo&) {}},
        {"setting on sets both", records::write_update_record(installing_other), true,
         [](UpdateInfo& r) { r.auto_update = true; r.current = "0.7.5"; }},
    };
    for (const auto& c : cases) {
        quil::testing::TempDir dir;
        quil::testing::FakeClock clock;
        const std::string file = dir / "update.json";
        if (c.file) quil::testing::write_file(file, *c.file);
        // Read before the call, because record_installed_version rewrites the file. With no file
        // this gives the default record.
        UpdateInfo expected = records::read_update_state(dir.path());
        c.expect(expected);
        record_installed_version(dir.path(), c.setting, clock);
        ASSERT_TRUE(std::filesystem::exists(file)) << c.name;
        // Comparing the whole text covers every field the writer puts out, including those no case
        // mentions.
        EXPECT_EQ(quil::testing::read_file(file), records::write_update_record(expected)) << c.name;
    }
}

// The service's start records the setting as resolved from its sources: a setting no source
// gives is null in update.json (the updater then treats it as off), not a yes nobody said.
TEST(UpdateStore, TheServiceStartRecordsTheResolvedSetting) {
    const struct {
        const char* name;
        std::optional<bool> source;
        const char* written;
    } cases[] = {
        {"unset", std::nullopt, "\"autoUpdate\": null"},
        {"yes", true, "\"autoUpdate\": true"},
        {"no", false, "\"autoUpdate\": false"},
    };
    for (const auto& c : cases) {
        quil::testing::TempDir dir;
        quil::testing::FakeClock clock;
        SettingsSources sources;
        sources.environment.operator_key = SecretText("quil-key-0123456789abcdef");
        // The file is the one source that may name the setting here, so in the unset case no
        // source gives it.
        sources.file.auto_update = c.source;
        Paths paths;
        paths.public_dir = dir.path();
        auto resolved = resolve_settings(std::move(sources), paths,
                                         [](const std::string&) -> Result<std::optional<LockedSecret>> {
                                             // A successful lookup that found nothing, which is
                                             // different from an error.
                                             return std::optional<LockedSecret>();
                                         });
        ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().chain_text();
        record_installed_version(dir.path(), resolved->auto_update, clock);
        const std::string text = quil::testing::read_file(dir / "update.json");
        // The raw text is searched, so null and false stay distinct whatever a reader of the
        // record makes of them.
        EXPECT_NE(text.find(c.written), std::string::npos) << c.name << ": " << text;
    }
}

TEST(UpdateStore, TimesAndCuts) {
    quil::testing::FakeClock clock;
    EXPECT_EQ(now_rfc3339(clock), "2023-11-14T22:13:20Z");
    EXPECT_EQ(seconds_since("2023-11-14T22:13:00Z", clock), 20);
    // The offset is taken into account: 23:13:20 at +01:00 is 22:13:20 in UTC, the clock's own
    // time.
    EXPECT_EQ(seconds_since("2023-11-14T23:13:20+01:00", clock), 0);
    // A time in the future gives a negative number, here one full day, and is not clamped to zero.
    EXPECT_EQ(seconds_since("2023-11-15T22:13:20Z", clock), -86400);
    EXPECT_EQ(seconds_since("soon", clock), std::nullopt);
    // The limit counts characters, not bytes: the second one takes two bytes in UTF-8, so three
    // bytes are kept and the cut does not split it.
    EXPECT_EQ(first_characters("h\xc3\xa9llo", 2), "h\xc3\xa9");
    EXPECT_EQ(first_characters("abc", 160), "abc");
}

}  // namespace
}  // namespace quil::supervise
