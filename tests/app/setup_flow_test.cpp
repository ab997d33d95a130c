/*
 * Drives the setup flow with a recording window, a hand-moved clock and a start callback that
 * installs nothing. Page messages go in as JSON text, and the tests read back the phase, the
 * scripts pushed to the page, the window calls and the log file. An install stays pending until
 * the test reports its outcome through on_install_finished, and the passing of time or a change in
 * a file is noticed at the next tick(). Tests therefore send the install message first, then the
 * outcome, then advance the clock and tick.
 */
#include "setup/setup_flow.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::app {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Keeps window calls and page scripts in separate lists, each in the order made, so a test can ask
// for the latest of either.
struct FakeWindow final : SetupWindow {
    void install_menu() override { calls.push_back("menu"); }
    void show() override { visible = true; calls.push_back("show"); }
    void focus() override { calls.push_back("focus"); }
    void set_can_take_focus(bool can) override { calls.push_back(can ? "focusable" : "unfocusable"); }
    // The flow sees a window without focus throughout, whatever it has asked for.
    bool has_focus() const override { return false; }
    void unminimize() override {}
    void request_attention() override { calls.push_back("attention"); }
    void run_script(const std::string& script) override { scripts.push_back(script); }
    bool visible = false;
    std::vector<std::string> calls;
    std::vector<std::string> scripts;
};

struct Started {
    std::string package;
    std::string key;
};

// The flow is declared last and so destroyed first, while the clock and window it was given still
// exist.
class Flow : public ::testing::Test {
  protected:
    Flow() {
        SetupConfig cfg;
        // Spaces and quotes in the path must reach the start callback unchanged.
        cfg.package = "/tmp/pkg with 'quotes'.tar";
        cfg.log_path = dir / "setup.log";
        cfg.status_file = dir / "status.json";
        cfg.clock = &clock;
        flow.emplace(cfg, window, [this](const std::string& p, const std::string& k) {
            started.push_back({p, k});
        });
    }
    std::string log() const { return read_file(dir / "setup.log"); }
    // A push carries the page's whole state, so the latest script is enough to judge by.
    std::string last_state() const { return window.scripts.empty() ? "" : window.scripts.back(); }

    TempDir dir;
    FakeClock clock;
    FakeWindow window;
    std::vector<Started> started;
    std::optional<SetupFlow> flow;
};

TEST_F(Flow, KeyCheckRefusesWithoutLoggingTheKey) {
    struct Case {
        std::string message;
        std::string notice_start;
        std::size_t length;
    };
    // The length is the one after trimming, so three spaces give 0, as do a missing key and one
    // that is not a string. "quil-key-abcdef" has 15 characters, one too few; the two of 18 are
    // long enough but fail on the inner space and on the missing prefix.
    const std::vector<Case> cases = {
        {R"({"type":"install","key":"   "})", "Paste the operator key", 0},
        {R"({"type":"install"})", "Paste the operator key", 0},
        {R"({"type":"install","key":7})", "Paste the operator key", 0},
        {R"({"type":"install","key":"quil-key-abcdef"})", "That does not look like", 15},
        {R"({"type":"install","key":"quil-key-abc defgh"})", "That does not look like", 18},
        {R"({"type":"install","key":"secretsecretsecret"})", "That does not look like", 18},
    };
    for (const auto& c : cases) {
        flow->on_page_message(c.message);
        EXPECT_EQ(flow->phase(), SetupPhase::Ask);
        EXPECT_NE(last_state().find("\"notice\":\"" + c.notice_start), std::string::npos) << c.message;
        EXPECT_NE(log().find("operator key rejected by the format check (length " +
                             std::to_string(c.length) + ")"),
                  std::string::npos);
    }
    EXPECT_TRUE(started.empty());
    // Looks for fragments of the refused keys, so that even part of one in the log fails the test.
    EXPECT_EQ(log().find("secret"), std::string::npos);
    EXPECT_EQ(log().find("abcdef"), std::string::npos);
}

TEST_F(Flow, AcceptedKeyIsTrimmedAndStartsOneInstall) {
    write_file(dir / "setup.log", "older lines\n");
    // In the raw string the \n is a JSON escape, which becomes a real newline when parsed. It is
    // trimmed along with the two leading spaces, which leaves 16 characters.
    flow->on_page_message(R"({"type":"install","key":"  quil-key-abcdefg\n"})");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].key, "quil-key-abcdefg");
    EXPECT_EQ(started[0].package, "/tmp/pkg with 'quotes'.tar");
    EXPECT_EQ(flow->phase(), SetupPhase::Installing);
    EXPECT_NE(log().find("operator key accepted (length 16, not logged)"), std::string::npos);
    EXPECT_EQ(log().find("quil-key-abcdefg"), std::string::npos);
    // The window gives up focus during the install so that the password prompt can have the
    // keyboard.
    EXPECT_NE(std::find(window.calls.begin(), window.calls.end(), "unfocusable"), window.calls.end());

    // A second press, a close and a retry while installing change nothing.
    flow->on_page_message(R"({"type":"install","key":"quil-key-abcdefg"})");
    flow->on_page_message(R"({"type":"close"})");
    flow->on_page_message(R"({"type":"retry"})");
    EXPECT_EQ(started.size(), 1u);
    EXPECT_FALSE(flow->exit_code());
    // The window's own close button takes another path than the page's close message: it sets no
    // exit code either, but puts up a notice.
    flow->on_close_request();
    EXPECT_FALSE(flow->exit_code());
    EXPECT_NE(last_state().find("Please wait: the installation is finishing."), std::string::npos);
}

TEST_F(Flow, StepsComeFromTheLogSinceInstallAndPushOnlyOnChange) {
    // Has the form of a real step line, so it would show the first step as running if the log were
    // read from its beginning.
    write_file(dir / "setup.log", "[t] install package (as root)\n");  // from an earlier run
    flow->on_page_message(R"({"type":"install","key":"quil-key-abcdefg"})");
    EXPECT_NE(last_state().find(R"("state":"todo"},{"label":"Store)"), std::string::npos);
    EXPECT_EQ(last_state().find("running"), std::string::npos);
    const auto pushes = window.scripts.size();
    flow->tick();
    EXPECT_EQ(window.scripts.size(), pushes);  // nothing changed
    // Just past the 1500 ms after which the page says it is waiting for the prompt.
    clock.advance(std::chrono::milliseconds(1600));
    flow->tick();
    EXPECT_NE(last_state().find(R"("waiting":true)"), std::string::npos);
    // The text has no bracketed prefix, and a bare line starts no step, so append_setup_log has to
    // supply the prefix.
    append_setup_log(dir / "setup.log", "install package (as root)");
    flow->tick();
    EXPECT_NE(last_state().find(R"("state":"running")"), std::string::npos);
    EXPECT_NE(last_state().find(R"("waiting":false)"), std::string::npos);
    EXPECT_EQ(window.calls.back(), "focus");  // the first step gives the window back its focus
}

TEST_F(Flow, OutcomesLeadToTheirPhases) {
    flow->on_page_message(R"({"type":"install","key":"quil-key-abcdefg"})");
    flow->on_install_finished(InstallCancelled{});
    EXPECT_EQ(flow->phase(), SetupPhase::Ask);
    EXPECT_NE(last_state().find("Cancelled at the password prompt."), std::string::npos);
    EXPECT_NE(log().find("cancelled at the administrator prompt; nothing was changed"),
              std::string::npos);

    // Accepted without a retry message, because cancelling has already led back to Ask.
    flow->on_page_message(R"({"type":"install","key":"quil-key-abcdefg"})");
    // The markup must come through unaltered in the state; showing it as plain text is the page's
    // task.
    flow->on_install_finished(InstallFailed{"install package failed (exit 65). <i>x</i>"});
    EXPECT_EQ(flow->phase(), SetupPhase::Failed);
    EXPECT_NE(log().find("ERROR: install package failed (exit 65)."), std::string::npos);
    EXPECT_NE(last_state().find(R"("failure":"install package failed (exit 65). <i>x</i>")"),
              std::string::npos);
    EXPECT_NE(std::find(window.calls.begin(), window.calls.end(), "attention"), window.calls.end());

    flow->on_page_message(R"({"type":"retry"})");
    EXPECT_EQ(flow->phase(), SetupPhase::Ask);
    EXPECT_NE(last_state().find(R"("failure":null)"), std::string::npos);

    flow->on_page_message(R"({"type":"install","key":"quil-key-abcdefg"})");
    flow->on_install_finished(InstallDone{});
    EXPECT_EQ(flow->phase(), SetupPhase::Done);
    EXPECT_TRUE(flow->following());
    // Retry leads back from Failed only; a finished install stays Done.
    flow->on_page_message(R"({"type":"retry"})");
    EXPECT_EQ(flow->phase(), SetupPhase::Done);
    flow->on_page_message(R"({"type":"close"})");
    EXPECT_EQ(flow->exit_code(), 0);
}

TEST_F(Flow, FollowsTheServiceUntilItServes) {
    flow->on_page_message(R"({"type":"install","key":"quil-key-abcdefg"})");
    flow->on_install_finished(InstallDone{});
    // Two ticks with the same status must log one line, which the counts below verify.
    flow->tick();
    flow->tick();
    const std::string status_path = dir / "status.json";
    // The phase has a trailing comma and the state is not ready, so following must go on; the line
    // logged at 5 s proves that it did.
    write_file(status_path, R"({"state":"loading_models","phase":"serving,","activity":"x"})");
    clock.advance(std::chrono::seconds(3));
    flow->tick();
    flow->tick();
    write_file(status_path, R"({"state":"ready","phase":"serving","activity":"Answering."})");
    clock.advance(std::chrono::seconds(2));
    flow->tick();
    EXPECT_FALSE(flow->following());
    const std::string text = log();
    // Counts occurrences rather than just finding one, so a status logged again on every tick
    // would fail.
    auto count = [&](std::string_view s) {
        std::size_t n = 0;
        for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("service status after 0 s: no status published yet"), 1u);
    EXPECT_EQ(count("service status after 3 s: loading_models / serving, (x)"), 1u);
    EXPECT_EQ(count("service status after 5 s: ready / serving (Answering.)"), 1u);
    EXPECT_EQ(count("the service is serving; memory: "), 1u);
}

TEST_F(Flow, FollowingEndsAfterFifteenMinutes) {
    flow->on_page_message(R"({"type":"install","key":"quil-key-abcdefg"})");
    flow->on_install_finished(InstallDone{});
    // Fifteen minutes are 900 s, and the limit itself is still inside: following ends at 901 s.
    clock.advance(std::chrono::seconds(900));
    flow->tick();
    EXPECT_TRUE(flow->following());
    clock.advance(std::chrono::seconds(1));
    flow->tick();
    EXPECT_FALSE(flow->following());
    EXPECT_NE(log().find("following the service ends here (15 minutes)"), std::string::npos);
}

TEST_F(Flow, WindowShowsOnReadyOrAfterTwoSeconds) {
    flow->tick();
    EXPECT_FALSE(window.visible);
    // The page has sent no ready message; the window must appear all the same, or a page that
    // fails to load would leave the person with nothing.
    clock.advance(std::chrono::milliseconds(2100));
    flow->tick();
    EXPECT_TRUE(window.visible);

    FakeWindow other;
    SetupConfig cfg;
    cfg.log_path = dir / "other.log";
    cfg.clock = &clock;
    cfg.unsupported = SystemMismatch{"Ubuntu 22.04.3 LTS", "Debian 12 (bookworm)"};
    SetupFlow unsupported(cfg, other, [](const std::string&, const std::string&) {});
    EXPECT_EQ(unsupported.phase(), SetupPhase::Unsupported);
    // Shows the window at once, with no tick and no clock movement.
    unsupported.on_page_message(R"({"type":"ready"})");
    EXPECT_TRUE(other.visible);
    EXPECT_NE(other.scripts.back().find(R"("phase":"unsupported")"), std::string::npos);
    unsupported.on_page_message(R"({"type":"install","key":"quil-key-abcdefg"})");
    EXPECT_EQ(unsupported.phase(), SetupPhase::Unsupported);
    // Broken JSON, a wrong top-level type, a missing or non-string type and an unknown one must
    // all be ignored without throwing or ending the setup.
    for (const char* junk : {"", "[]", "{}", R"({"type":1})", R"({"type":"nope"})", "not json"}) {
        unsupported.on_page_message(junk);
    }
    EXPECT_FALSE(unsupported.exit_code());
    // With no install running, the same request that only brought a notice before now ends the
    // setup with 0.
    unsupported.on_close_request();
    EXPECT_EQ(unsupported.exit_code(), 0);
}

}  // namespace
}  // namespace quil::app
