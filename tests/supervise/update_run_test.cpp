// Update passes end to end against the registry simulator over TLS on loopback: the signed
// manifest, the package download into the updates folder, its size and digest checks, and the
// stand-in installer unpacking it into a scratch prefix; the settings gates, the 20-hour rule and
// the stale installation, each with the update.json it leaves.
#include "supervise/update_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/other_user.hpp"
#include "install_world.hpp"
#include "records/update_record.hpp"
#include "registry/pinned_world.hpp"
#include "signing_key.hpp"
#include "supervise/update_store.hpp"

namespace quil::supervise {
namespace {

using namespace std::chrono_literals;
using quil::testing::base64_of;
using quil::testing::InstallWorld;
using quil::testing::PinnedWorld;
using quil::testing::read_file;
using quil::testing::sha256_hex;
using quil::testing::SigningKey;
using quil::testing::write_file;
namespace fs = std::filesystem;

// The simulator, its port and the HTTP clients are statics shared by the tests of this process,
// while the install world, signing key, settings, clock and accounts are made new for each test. A
// test first offers a package or a raw manifest, then calls run(), and reads the results from disk
// through record() and updates_folder_files() and from the simulator through requests_to().
class UpdateRun : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        PinnedWorld::get().trust_both();
        // Port 0 means the "updates" server is not listening yet. The first test to get here
        // starts it, and later ones reuse its port.
        if (port() == 0) {
            port() = sim().listen({{"name", "updates"}, {"tls", PinnedWorld::get().other_tls()}});
        }
        // The server outlives a single test, so what an earlier one left on it has to go first;
        // otherwise the checks that expect zero requests would depend on test order.
        sim().command({{"op", "clear"}, {"server", "updates"}});
        base = "https://other.example.test:" + std::to_string(port());
        settings.auto_update = true;
        // The pass appends manifest.json to this address, so the slash at the end matters and the
        // path has to match the one serve_manifest answers.
        settings.update_manifest_url = base + "/dudo/stable/";
        // The fake reports the real user of the test process, which is also the owner of the files
        // the test creates.
        accounts.euid = ::geteuid();
    }
    static quil::testing::RegistrySim& sim() { return PinnedWorld::get().sim(); }
    static int& port() {
        static int p = 0;
        return p;
    }
    // Built once, on first use. If building fails, the exception leaves the static uninitialised,
    // so the next test that asks tries again and fails with the same kind of message instead of
    // using a half-made object.
    static const registry::HttpClients& clients() {
        static const registry::HttpClients c = [] {
            auto made = registry::build_http_clients(registry::NetworkSettings{});
            if (!made) throw std::runtime_error(made.error().chain_text());
            return std::move(*made);
        }();
        return c;
    }

    // Serves a package file and a signed manifest offering it.
    std::string offer(const std::string& package_bytes, const std::string& artifact_extra = "",
                      std::optional<std::string> sha = {}, std::optional<std::uint64_t> size = {},
                      std::string url = "") {
        // Each offer writes to the same file, so a later offer in one test replaces the bytes of
        // an earlier one.
        const std::string file = world.dir / "work/served.pkg";
        write_file(file, package_bytes);
        sim().command({{"op", "hub_file"},
                       {"server", "updates"},
                       {"path", "/pkg/quillon-dudo%201.pkg"},
                       {"file", file}});
        // With an address of its own the manifest points elsewhere, although the package is still
        // registered under the usual path.
        if (url.empty()) url = base + "/pkg/quillon-dudo%201.pkg";
        // Digest and size default to the true values of the bytes, so a case overrides just the
        // one it wants to be wrong. artifact_extra is spliced in straight after the size number
        // and has to bring its own leading comma.
        const std::string manifest =
            R"({"v":1,"channel":"stable","version":"0.7.6","artifacts":{"linux-amd64-deb":{"url":")" +
            url + R"(","sha256":")" + sha.value_or(sha256_hex(package_bytes)) + R"(","size":)" +
            std::to_string(size.value_or(package_bytes.size())) + artifact_extra + "}}}";
        // Signed with the fixture's key, whose public half run() hands to the pass unless
        // build_key is set. A false digest or size therefore still arrives in a validly signed
        // manifest.
        serve_manifest(key.envelope(manifest));
        return url;
    }
    // The body goes out as given, signed or not, and takes the place of the manifest served before
    // it; tests use this to replace what offer() has just set up.
    void serve_manifest(const std::string& body) {
        sim().fallback("GET", "/dudo/stable/manifest.json", {{"body", body}}, "updates");
    }
    int requests_to(const std::string& prefix) {
        int n = 0;
        for (const auto& r : sim().requests("updates")) {
            // rfind with position 0 matches at the start of the path alone, so "/pkg/" counts
            // package downloads, "/dudo/" counts manifest fetches and "/" counts both.
            if (r.value("path", "").rfind(prefix, 0) == 0) ++n;
        }
        return n;
    }

    // Each call builds a new environment around the same clock, accounts and world. Between two
    // calls the pass can therefore remember things only through the files it left, and a test
    // moves time by advancing clock.
    Result<std::string> run(bool force = false,
                            std::uint64_t unsized_cap = k_unsized_package_cap) {
        UpdateRunEnv env{.install = InstallEnv{.tools = world.env.tools,
                                               .marker_path = world.env.marker_path,
                                               .clock = clock,
                                               .accounts = accounts},
                         .update_key = build_key.value_or(key.public_text()),
                         .unsized_package_cap = unsized_cap};
        return run_update(clients(), settings, world.paths, "dev-a", force, env);
    }
    // A manifest offering the served package without a size.
    void offer_unsized(const std::string& bytes) {
        offer(bytes);
        serve_manifest(key.envelope(
            R"({"v":1,"channel":"stable","version":"0.7.6","artifacts":{"linux-amd64-deb":{"url":")" +
            base + R"(/pkg/quillon-dudo%201.pkg","sha256":")" + sha256_hex(bytes) +
            R"(","size":null}}})"));
    }
    records::UpdateInfo record() const { return records::read_update_state(world.paths.public_dir); }
    void store(const records::UpdateInfo& info) {
        records::store_update_record(world.paths.public_dir, records::write_update_record(info));
    }
    std::vector<std::string> updates_folder_files() const {
        std::vector<std::string> names;
        const std::string folder = updates_folder(world.paths);
        // A folder that was not created reads as an empty list, so comparing with an empty vector
        // accepts both a missing folder and one with nothing in it.
        if (!fs::exists(folder)) return names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename());
        // Directory iteration has no defined order; sorting makes the comparison with a literal
        // list stable.
        std::sort(names.begin(), names.end());
        return names;
    }

    InstallWorld world;
    SigningKey key;
    // Unset and empty differ here: unset falls back to the public text of `key`, while an empty
    // string is passed on as it is.
    std::optional<std::string> build_key;  // the key the build carries, when not `key`'s
    UpdateSettings settings;
    quil::testing::FakeClock clock;
    quil::testing::FakeAccounts accounts;
    std::string base;
};

TEST_F(UpdateRun, InstallsANewerSignedPackageEndToEnd) {
    const std::string package = world.make_package("new.pkg", "program 0.7.6", true);
    offer(read_file(package));
    auto got = run();
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(*got, "installed 0.7.6");
    EXPECT_EQ(world.installed_program(), "program 0.7.6");
    EXPECT_EQ(world.control_calls(), "restart ai.quillon.dudo.service\n");
    // The download went where the address's last segment says (with the extension by which
    // apt-get takes it for a package file), and is gone after the install.
    EXPECT_EQ(updates_folder_files(), std::vector<std::string>{"install.log"});
    // The last segment is quillon-dudo%201.pkg. Dropping the percent sign gives
    // quillon-dudo201.pkg, and .deb is then appended, which is the path the installer must have
    // been called with.
    EXPECT_EQ(world.install_log(),
              InstallWorld::apt_get_lines(world.dir / "data/updates/quillon-dudo201.pkg.deb") +
                  "unpacked\n");
    // The record still gives 0.7.5 as current although 0.7.6 is on disk, because the pass runs in
    // the old build. `latest` is cleared, as nothing newer is left to offer, and installed_at is
    // the fake clock's unmoved time.
    const auto r = record();
    EXPECT_EQ(r.outcome, "installed");
    EXPECT_EQ(r.detail, "Installed 0.7.6; the service restarts with it");
    EXPECT_EQ(r.auto_update, true);
    EXPECT_EQ(r.current, "0.7.5");
    EXPECT_EQ(r.latest, std::nullopt);
    EXPECT_EQ(r.installed_at, "2023-11-14T22:13:20Z");

    // The updates folder is root's alone: nobody else can swap the package before the installer.
    struct stat st {};
    ASSERT_EQ(::stat((world.dir / "data/updates").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The manifest is properly signed in each case, so the refusal has to come from the package
// checks. The program named "evil" would show up in the prefix if the installer had run.
TEST_F(UpdateRun, RefusesPackagesThatAreNotTheSignedOnes) {
    const std::string bytes = read_file(world.make_package("p.pkg", "evil"));
    const std::string digest_text =
        "downloaded package digest mismatch \xe2\x80\x94 refusing to install";
    const std::string size_text =
        "downloaded package size does not match the manifest \xe2\x80\x94 refusing to install";
    // An unset sha or size takes the true value in offer(). The two size cases announce one byte
    // less and one byte more than is served, so both directions are tested at the closest possible
    // distance.
    const struct {
        const char* name;
        std::optional<std::string> sha;
        std::optional<std::uint64_t> size;
        std::string url;  // empty: the served package
        std::string error;
    } cases[] = {
        {"other digest", std::string(64, '0'), {}, "", digest_text},
        {"digest of other length", "abc", {}, "", digest_text},
        {"longer than announced", {}, bytes.size() - 1, "", size_text},
        {"shorter than announced", {}, bytes.size() + 1, "", size_text},
        {"plain http", {}, {}, "http://other.example.test:1/p.pkg",
         "the package address is not https: http://other.example.test:1/p.pkg"},
    };
    for (const auto& c : cases) {
        // Without the previous case's record, the one read below can only have been written by
        // this run.
        fs::remove(world.paths.public_dir + "/update.json");
        offer(bytes, "", c.sha, c.size, c.url);
        auto got = run();
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().chain_text(), c.error) << c.name;
        EXPECT_EQ(world.installed_program(), "") << c.name;
        // Neither the rejected download nor an install.log is left; a completed installation
        // leaves that log behind, as the end-to-end test shows.
        EXPECT_EQ(updates_folder_files(), std::vector<std::string>{}) << c.name;
        const auto r = record();
        EXPECT_EQ(r.outcome, "failed") << c.name;
        // The manifest itself was accepted, so the record keeps the offered version even though
        // its package was refused.
        EXPECT_EQ(r.latest, "0.7.6") << c.name;
        EXPECT_EQ(r.detail, "0.7.6 could not be installed: " + c.error) << c.name;
    }
}

TEST_F(UpdateRun, UpperCaseDigestAndNoSizeAreAccepted) {
    const std::string bytes = read_file(world.make_package("p.pkg", "fine"));
    std::string upper = sha256_hex(bytes);
    // Digits pass through toupper unchanged, and only the letters a to f differ from the served
    // digest. The cast to unsigned char is needed because toupper is undefined for negative char
    // values.
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    offer(bytes, "", " " + upper + " ");
    // The size key set to null: any length goes.
    const std::string manifest =
        R"({"v":1,"channel":"stable","version":"0.7.6","artifacts":{"linux-amd64-deb":{"url":")" +
        base + R"(/pkg/quillon-dudo%201.pkg","sha256":")" + upper + R"(","size":null}}})";
    serve_manifest(key.envelope(manifest));
    auto got = run();
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(world.installed_program(), "fine");
}

TEST_F(UpdateRun, RedirectToPlainHttpAndEndlessBodiesAreRefused) {
    const std::string bytes = read_file(world.make_package("p.pkg", "x"));
    offer(bytes);
    // The manifest's own address is https and passes the address check, so the failure has to
    // arise from the redirect. Nothing may be installed, and the record must say that the pass
    // failed.
    sim().script("GET", "/pkg/quillon-dudo%201.pkg",
                 {{{"status", 302}, {"headers", {{"location", "http://127.0.0.1:1/p.pkg"}}}}},
                 "updates");
    auto got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(record().outcome, "failed");
    EXPECT_EQ(world.installed_program(), "");

    // A body that never ends stops as soon as it passes the announced size.
    sim().script("GET", "/pkg/quillon-dudo%201.pkg",
                 {{{"repeat", {{"chunk", std::string(65536, 'z')}, {"count", 1 << 20}}}}},
                 "updates");
    // The scripted body would be 2^20 chunks of 65536 bytes, 64 GiB in all, against an announced
    // size of one small package. Reading it to the end before comparing lengths would keep the
    // test from finishing in reasonable time.
    got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain_text(),
              "downloaded package size does not match the manifest \xe2\x80\x94 refusing to install");
    EXPECT_EQ(updates_folder_files(), std::vector<std::string>{});
}

TEST_F(UpdateRun, WithoutASizeTheDownloadStillStopsAtTheCap) {
    const std::string bytes = read_file(world.make_package("p.pkg", "fine"));
    offer_unsized(bytes);
    // Exactly at the cap is still taken.
    auto got = run(false, bytes.size());
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(world.installed_program(), "fine");

    // One byte over it, and a body that goes on and on, are refused without being kept.
    for (const std::uint64_t cap : {std::uint64_t{65536}, std::uint64_t{64} * 65536 - 1}) {
        sim().script("GET", "/pkg/quillon-dudo%201.pkg",
                     {{{"repeat", {{"chunk", std::string(65536, 'z')}, {"count", 64}}}}},
                     "updates");
        // The clock has not moved since the installation above and the run is not forced, yet it
        // checks again: an "installed" record does not hold the next pass back.
        got = run(false, cap);
        ASSERT_FALSE(got) << cap;
        const std::string text = fmt::format(
            "the manifest gives no size and the package is larger than {} bytes \xe2\x80\x94 "
            "refusing to install",
            cap);
        EXPECT_EQ(got.error().chain_text(), text);
        EXPECT_EQ(record().detail, "0.7.6 could not be installed: " + text);
        // The log is the one from the first, successful run; the oversized downloads themselves
        // are gone.
        EXPECT_EQ(updates_folder_files(), std::vector<std::string>{"install.log"}) << cap;
    }
}

// The service account owns the state and public folders and races root's every step: it
// swaps whatever package appears in a folder it can reach for one of its own. The updates
// folder is out of its reach, so every run installs the signed package.
TEST_F(UpdateRun, TheServiceAccountCannotSwapThePackageBeforeTheInstaller) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    constexpr uid_t k_account = 4242;
    const std::string signed_bytes = read_file(world.make_package("signed.pkg", "signed"));
    const std::string evil_bytes = read_file(world.make_package("evil.pkg", "evil"));
    offer(signed_bytes);
    // Another user needs search permission on the parent folders to reach anything below them.
    // Without it the account would be kept out by these folders, and the test would prove nothing
    // about the updates folder itself.
    for (const std::string& f : {world.dir.path(), world.dir / "data"}) ::chmod(f.c_str(), 0755);
    // A state/updates of the account's own making, which root must not take for its own.
    fs::create_directories(world.paths.state_dir + "/updates");
    for (const auto& f : {world.paths.state_dir, world.paths.state_dir + "/updates",
                          world.paths.public_dir}) {
        ASSERT_EQ(::chown(f.c_str(), k_account, k_account), 0);
    }
    // The first folder is the decoy that the account owns; the second is the one the pass really
    // downloads into.
    const std::string folders[] = {world.paths.state_dir + "/updates", world.dir / "data/updates"};
    std::optional<quil::testing::NewNames> created[2];
    quil::testing::OtherUserLoop account(k_account, [&] {
        for (int f = 0; f < 2; ++f) {
            // Watched once it can be: the updates folder may not be there yet, or closed to it.
            if (!created[f] || !created[f]->ok()) created[f].emplace(folders[f]);
            if (!created[f]->ok()) continue;
            for (const auto& name : created[f]->next()) {
                // The log is not a package, and .swap is the loop's own file; reacting to it would
                // make the loop chase its own writes.
                if (name == "install.log" || name == ".swap") continue;
                const std::string swap = folders[f] + "/.swap";
                // The replacement is written in full under another name and then renamed over the
                // package, so a swap that succeeds puts a complete foreign package in place in one
                // step.
                write_file(swap, evil_bytes);
                (void)::rename(swap.c_str(), (folders[f] + "/" + name).c_str());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // If the loop had not changed to the other user it would still have root's rights, and the
    // result would say nothing about the folder's permissions.
    ASSERT_TRUE(account.switched());
    for (int i = 0; i < 20; ++i) {
        // The program from the previous round is removed, so finding "signed" shows that this
        // round installed it.
        fs::remove(world.dir / "prefix/bin/quillon-edge");
        auto got = run();
        ASSERT_TRUE(got) << i << ": " << got.error().chain_text();
        ASSERT_EQ(world.installed_program(), "signed") << "run " << i;
    }
    // The race counts only if the account's loop really ran alongside the installations.
    EXPECT_GT(account.rounds(), 0u);
}

TEST_F(UpdateRun, SettingsGatesAndTheDailyRule) {
    const std::string bytes = read_file(world.make_package("p.pkg", "x"));
    offer(bytes);

    // Nothing turns updates on: no request at all.
    settings.auto_update.reset();
    auto got = run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "automatic updates are disabled by configuration");
    EXPECT_EQ(record().outcome, "disabled");
    EXPECT_EQ(record().detail, "Automatic updates are off");
    EXPECT_EQ(record().auto_update, false);
    EXPECT_EQ(requests_to("/"), 0);

    // Forced with updates off: the check runs, the package is not fetched.
    settings.auto_update = false;
    got = run(true);
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(*got, "0.7.6 is available; automatic updates are off");
    EXPECT_EQ(record().outcome, "available");
    EXPECT_EQ(record().detail, "0.7.6 is available. Turn on automatic updates to install it.");
    EXPECT_EQ(requests_to("/pkg/"), 0);
    EXPECT_EQ(world.installed_program(), "");

    // Up to date, then held back for 20 hours unless forced.
    settings.auto_update = true;
    // The manifest offers 0.7.6 while the pin asks for 0.7.9, so there is nothing to apply. The
    // run is forced because a check has just been recorded at the same instant.
    settings.pinned_version = "0.7.9";
    got = run(true);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "no update to apply");
    EXPECT_EQ(record().outcome, "up_to_date");
    EXPECT_EQ(record().detail, "Up to date (0.7.5)");
    // Baseline for the counts below, which check how many manifests were fetched since and not
    // merely which text came back.
    const int checks = requests_to("/dudo/");
    clock.advance(19h);
    got = run();
    EXPECT_EQ(*got, "checked less than a day ago; nothing to do");
    EXPECT_EQ(requests_to("/dudo/"), checks);
    clock.advance(1h);
    // 19 hours and then 1 hour make exactly 20, and at that point the check is allowed again, so
    // the limit itself no longer holds it back.
    got = run();
    EXPECT_EQ(*got, "no update to apply");
    EXPECT_EQ(requests_to("/dudo/"), checks + 1);

    // A failed check never holds the next one back.
    serve_manifest("not json");
    // Forced, since the last good check was at this same instant. The text starts like null and
    // breaks at its second character, hence column 2 in the message.
    ASSERT_FALSE(run(true));
    EXPECT_EQ(record().outcome, "failed");
    EXPECT_EQ(record().detail,
              "The update check failed: manifest file is not a signed envelope: expected ident at "
              "line 1 column 2");
    // Not forced and with no time passed, yet it fetches again. The count of three is the check at
    // 20 hours plus these two failing ones.
    ASSERT_FALSE(run());
    EXPECT_EQ(requests_to("/dudo/"), checks + 3);
}

TEST_F(UpdateRun, ABuildWithoutAKeyEndsEveryPassWell) {
    offer(read_file(world.make_package("p.pkg", "x")));
    settings.auto_update = true;
    // None of these texts gives a usable key: one is empty, one is not base64, and four base64
    // characters carry just three bytes. They must all end in the same way.
    for (const char* build : {"", "not base64", "AAAA"}) {
        build_key = build;
        for (bool force : {false, true}) {
            // Forcing makes no difference without a key, and the answer is a success, so a
            // scheduled pass does not report an error each time.
            auto got = run(force);
            ASSERT_TRUE(got) << build << force << ": " << got.error().chain_text();
            EXPECT_EQ(*got, k_no_update_key_text);
            const auto r = record();
            EXPECT_EQ(r.outcome, "disabled");
            EXPECT_EQ(r.detail, "This build has no update signing key \xe2\x80\x94 updates are "
                                "managed by your package manager / IT");
            // The record says off although the setting is on, since such a build cannot update
            // itself.
            EXPECT_EQ(r.auto_update, false);
            EXPECT_EQ(r.checked_at, "2023-11-14T22:13:20Z");
        }
    }
    EXPECT_EQ(requests_to("/"), 0);
    EXPECT_EQ(world.installed_program(), "");
}

TEST_F(UpdateRun, AStaleInstallationIsSettledAfterThirtyMinutes) {
    offer(read_file(world.make_package("p.pkg", "x")));
    settings.pinned_version = "0.7.9";  // the check that follows finds nothing to do
    records::UpdateInfo installing;
    installing.outcome = "installing";
    installing.current = "0.7.5";
    installing.latest = "0.7.6";
    installing.installing_since = "2023-11-14T21:44:20Z";  // 29 minutes before the clock
    store(installing);
    auto got = run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "0.7.6 is being installed");
    // Apart from the time of this look, the record must stay as it was, so a pass that finds an
    // installation under way leaves its start time alone.
    records::UpdateInfo expected = installing;
    expected.checked_at = "2023-11-14T22:13:20Z";
    EXPECT_EQ(record(), expected);
    EXPECT_EQ(requests_to("/"), 0);

    // Now exactly 30 minutes have passed since 21:44:20, and that is already enough to settle the
    // installation. The same pass then goes on to the check, which accounts for the single
    // manifest request.
    clock.advance(1min);
    got = run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "no update to apply");
    EXPECT_EQ(requests_to("/dudo/"), 1);
    const auto r = record();
    EXPECT_EQ(r.outcome, "up_to_date");  // the settled "failed" was followed by the check
    EXPECT_EQ(r.installing_since, std::nullopt);

    // Without `latest` the texts name "an update"; a time that does not parse never settles.
    installing.latest.reset();
    installing.installing_since = "yesterday";
    store(installing);
    EXPECT_EQ(*run(), "an update is being installed");
    // With the clock at 22:14:20 this start lies more than 74 minutes back, so the record is
    // settled and no longer answers "being installed"; the settings gate is what ends this pass.
    installing.installing_since = "2023-11-14T21:00:00Z";
    store(installing);
    settings.auto_update = false;
    settings.pinned_version.reset();
    EXPECT_EQ(*run(), "automatic updates are disabled by configuration");
}

TEST_F(UpdateRun, ALongCheckErrorIsCutInTheRecordOnly) {
    const std::string channel(300, 'c');
    serve_manifest(key.envelope(R"({"v":1,"channel":")" + channel + R"(","version":"0.7.6"})"));
    auto got = run();
    ASSERT_FALSE(got);
    const std::string whole = got.error().chain_text();
    EXPECT_EQ(whole, "manifest is for channel '" + channel + "', this device follows 'stable'");
    // The limit of 160 applies to the error text alone, and the 25 characters in front come on
    // top. Of the channel name 135 letters remain, since 25 characters of the message precede it.
    EXPECT_EQ(record().detail, "The update check failed: " + whole.substr(0, 160));
}

TEST_F(UpdateRun, AHugeManifestIsNotReadToItsEnd) {
    // 1600 chunks of 65536 bytes make 100 MiB, a hundred times the limit of 1048576 bytes named in
    // the error. The refusal comes from the length, before the signature or the JSON matters.
    sim().fallback("GET", "/dudo/stable/manifest.json",
                   {{"repeat", {{"chunk", std::string(65536, ' ')}, {"count", 1600}}}}, "updates");
    auto got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain_text(), "fetching " + base +
                                            "/dudo/stable/manifest.json: the answer is larger "
                                            "than 1048576 bytes");
}

// The name is whatever follows the last slash, query included, with unsuitable characters dropped
// and not decoded. In the first line %, ? and = vanish, which leaves pkg201.pkgx1.
TEST(UpdatePackageName, KeepsOnlySafeCharactersOfTheLastSegment) {
    EXPECT_EQ(package_file_name("https://h/a/pkg%201.pkg?x=1"), "pkg201.pkgx1");
    // When nothing usable remains, a fixed name stands in, so the download always has a file name.
    EXPECT_EQ(package_file_name("https://h/a/"), "package");
    EXPECT_EQ(package_file_name("https://h/a/%%%"), "package");
    // Since %2F is not decoded, it cannot turn into a slash, and the result stays a single name
    // inside the updates folder.
    EXPECT_EQ(package_file_name("https://h/../..%2F.."), "..2F..");
}

}  // namespace
}  // namespace quil::supervise
