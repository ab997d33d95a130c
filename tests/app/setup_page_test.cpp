/*
 * Checks the text side of the setup page, with no window, file or clock: logs are strings and the
 * time since the install began is a plain field. The tests follow the path of the data:
 * read_step_states turns log text into step states, page_state_json joins these with the phase and
 * other inputs into JSON, and render_script wraps that in the call the page runs. The check of the
 * operator key's format stands apart from this chain.
 */
#include "setup/setup_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quil::app {
namespace {

// Builds the line that marks a step as begun: a bracketed prefix, the step's name and "(as root)".
std::string start(std::string_view name) {
    return "[2026-03-01T09:15:02Z] " + std::string(name) + " (as root)\n";
}
std::string failed(std::string_view name) {
    return "[2026-03-01T09:15:03Z] " + std::string(name) + " FAILED, exit 3\n";
}

std::vector<std::string> names(const StepStates& s) {
    std::vector<std::string> out;
    for (auto st : s.steps) out.emplace_back(step_state_name(st));
    return out;
}

TEST(StepStates, FollowTheScriptsLines) {
    struct Case {
        std::string log;
        std::vector<std::string> want;
        bool started;
        bool finished;
    };
    // A step has no success line of its own: the start of the next one makes it done, and
    // "privileged steps done" closes the last. A later start overrides a failure, so a second
    // attempt in the same log shows running again. A failed step leaves finished false.
    const std::vector<Case> cases = {
        {"", {"todo", "todo", "todo"}, false, false},
        {start("install package"), {"running", "todo", "todo"}, true, false},
        {start("install package") + start("store operator key"), {"done", "running", "todo"}, true, false},
        {start("install package") + start("store operator key") + failed("store operator key"),
         {"done", "failed", "todo"}, true, false},
        {start("install package") + failed("install package") + start("install package"),
         {"running", "todo", "todo"}, true, false},
        {start("install package") + start("store operator key") + start("start service") +
             "[t] privileged steps done\n",
         {"done", "done", "done"}, true, true},
        // A text that merely mentions a step name does not start it.
        {"install package (as root)\n", {"todo", "todo", "todo"}, false, false},
    };
    for (const auto& c : cases) {
        const StepStates s = read_step_states(c.log);
        EXPECT_EQ(names(s), c.want) << c.log;
        EXPECT_EQ(s.started, c.started) << c.log;
        EXPECT_EQ(s.finished, c.finished) << c.log;
    }
}

TEST(StepStates, LastLineIsTheLastNonEmptyOne) {
    // The carriage return is cut off, and a line holding only blanks counts as empty, so the
    // result is "unpacking".
    const StepStates s = read_step_states(start("install package") + "unpacking\r\n   \n\n");
    EXPECT_EQ(s.last_line, "unpacking");
}

TEST(PageState, KeysInOrderWithNullsAndTheLogOnlyWhereItCounts) {
    PageInputs in;
    in.phase = SetupPhase::Ask;
    in.steps = read_step_states(start("install package"));  // an old log: ignored in ask
    in.log_path = "/home/a/.local/state/Quillon Dudo/setup.log";
    // Compares the whole text, so a new, renamed or moved key has to be changed here too.
    EXPECT_EQ(page_state_json(in),
              R"({"phase":"ask","system":null,"notice":null,"steps":[)"
              R"({"label":"Install the Quillon Dudo files","state":"todo"},)"
              R"({"label":"Store the operator key","state":"todo"},)"
              R"({"label":"Start the background service","state":"todo"}],)"
              R"("waiting":false,"elapsed":0,"lastLine":"","failure":null,"logTail":"",)"
              R"("logPath":"/home/a/.local/state/Quillon Dudo/setup.log","app":true})");

    const std::optional<SystemMismatch> other = SystemMismatch{"Ubuntu 22.04.3 LTS", "Debian 12 (bookworm)"};
    const std::optional<std::string> notice = "<b>x</b>";
    in.phase = SetupPhase::Unsupported;
    // The inputs hold pointers, so both optionals must live until page_state_json has run.
    in.system = &other;
    in.notice = &notice;
    const std::string j = page_state_json(in);
    // Needs the delimiter j because the text itself contains a parenthesis followed by a quote,
    // which would end a plain raw string early.
    EXPECT_NE(j.find(R"j("system":{"have":"Ubuntu 22.04.3 LTS","needs":"Debian 12 (bookworm)"})j"),
              std::string::npos);
    EXPECT_NE(j.find(R"("notice":"<b>x</b>")"), std::string::npos);
}

TEST(PageState, WaitingStartsAtOneAndAHalfSecondsUntilAStepStarts) {
    struct Case {
        int ms;
        bool step_started;
        bool waiting;
        int elapsed;
    };
    // Waiting begins at exactly 1500 ms and ends once a step has started, however long that took.
    // Elapsed seconds are cut, not rounded: 2600 ms gives 2.
    for (const Case c : {Case{1400, false, false, 1}, Case{1500, false, true, 1},
                         Case{2600, false, true, 2}, Case{2600, true, false, 2}}) {
        PageInputs in;
        in.phase = SetupPhase::Installing;
        in.since_install = std::chrono::milliseconds(c.ms);
        // The extra line becomes lastLine; without a log that field stays empty.
        if (c.step_started) in.steps = read_step_states(start("install package") + "more\n");
        const std::string j = page_state_json(in);
        EXPECT_NE(j.find(std::string("\"waiting\":") + (c.waiting ? "true" : "false")),
                  std::string::npos) << c.ms;
        EXPECT_NE(j.find("\"elapsed\":" + std::to_string(c.elapsed)), std::string::npos) << j;
        EXPECT_NE(j.find(c.step_started ? R"("lastLine":"more")" : R"("lastLine":"")"),
                  std::string::npos) << j;
    }
}

TEST(PageState, TailOnlyWhenFailed) {
    PageInputs in;
    // Set for both phases, so its absence under Done comes from the phase and not from a missing
    // value.
    in.log_tail = "a\nb";
    in.phase = SetupPhase::Done;
    EXPECT_NE(page_state_json(in).find(R"("logTail":"")"), std::string::npos);
    in.phase = SetupPhase::Failed;
    // In this raw string \n is a backslash and an n: the line break must reach the page as a JSON
    // escape.
    EXPECT_NE(page_state_json(in).find(R"("logTail":"a\nb")"), std::string::npos);
}

TEST(RenderScript, WrapsTheStateInTheGuardedCall) {
    // The test of window.ql makes the script do nothing, rather than throw, when the page has not
    // defined it yet.
    EXPECT_EQ(render_script("{}"), "window.ql&&window.ql.render({})");
}

TEST(OperatorKeyFormat, TableOfKeys) {
    const std::string ok = "quil-key-abcdefg";  // 16 bytes
    struct Case {
        std::string key;
        KeyCheck want;
    };
    // The prefix takes 9 bytes, so 503 more reach the limit of 512 and 504 exceed it. The prefix
    // is case-sensitive, and blanks, control characters and non-ASCII letters are refused anywhere
    // in the key. The literal with \x7f is split in two because a hex escape would otherwise
    // swallow the d, e and f after it.
    const std::vector<Case> cases = {
        {"", KeyCheck::Empty},
        {ok, KeyCheck::Accepted},
        {ok.substr(0, 15), KeyCheck::Refused},
        {"quil-key-abc defg", KeyCheck::Refused},
        {"quil-key-abc\tdefg", KeyCheck::Refused},
        {"abcdefghijklmnopqrstuvw", KeyCheck::Refused},
        {"QUIL-KEY-abcdefgh", KeyCheck::Refused},
        {"quil-key-abcdéfgh", KeyCheck::Refused},
        {"quil-key-<b>bold</b>", KeyCheck::Accepted},  // shown as text, never as markup
        {"quil-key-" + std::string(503, 'a'), KeyCheck::Accepted},  // 512 bytes
        {"quil-key-" + std::string(504, 'a'), KeyCheck::Refused},  // more than configure stores
        {"quil-key-" + std::string(9991, 'a'), KeyCheck::Refused},
        {std::string("quil-key-abc\x7f" "defg"), KeyCheck::Refused},
    };
    for (const auto& c : cases) {
        // Prints 40 characters at most, as the longest key here has 10000.
        EXPECT_EQ(check_operator_key_format(c.key), c.want) << c.key.substr(0, 40);
    }
}

}  // namespace
}  // namespace quil::app
