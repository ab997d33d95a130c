/*
 * Follows an event from the filter through its one-line layout to the capped file and to the
 * terminal or journal. The filter decides first by level and target; what passes goes to the file,
 * while standard error gets a narrower choice under a service manager. File lines pass through a
 * bounded queue to a writer of their own, so the tests call close_file before they read the file
 * back. Pipes stand in for standard error, and in the last test for the log file.
 */
#include "trace/diagnostic_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "config/activity_log.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"

namespace quil::diag {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(DiagnosticFilter, ParsesStrictly) {
    // Empty directives between commas are skipped, level words may be upper case, and a number can
    // stand for a level. In "warn=debug" the left side is a target, although it is also a level
    // word.
    for (const char* ok : {"info", "WARN", "3", "off", "", "info,,", "quillon_dudo=debug",
                           "quillon_dudo::service=trace,info", "a-b=warn", "target",
                           "target=", "x[span]=debug", "warn=debug"}) {
        EXPECT_TRUE(Filter::parse(ok)) << ok;
    }
    // One bad directive spoils the whole text: "info" alone would do, but "info,quillon_dudo=6" is
    // refused. Spaces are not trimmed.
    for (const char* bad : {"quillon_dudo=loud", "=warn", "info debug", "a=b=c", " info",
                            "x[unclosed=debug", "a/b", "info,quillon_dudo=6"}) {
        EXPECT_FALSE(Filter::parse(bad)) << bad;
    }
}

TEST(DiagnosticFilter, DecidesByTheMostSpecificTarget) {
    struct Case {
        const char* log_level;
        Level level;
        const char* target;
        bool enabled;
    };
    // For "quillon_dudo=debug,quillon_dudo::service=warn", an Info event of quillon_dudo::service
    // meets the longer target and is refused, while quillon_dudo::cli falls back to the shorter
    // one and passes.
    const Case cases[] = {
        // The program's own targets follow log_level; the libraries stay at warn.
        {"debug", Level::Debug, "quillon_dudo::service", true},
        {"debug", Level::Trace, "quillon_dudo::service", false},
        {"debug", Level::Info, "http", false},
        {"debug", Level::Warn, "http_client", true},
        {"debug", Level::Error, "tls", true},
        {"debug", Level::Info, "websocket_io::frames", false},
        {"debug", Level::Debug, "onnxruntime", false},
        // A directive that does not parse leaves "info" for everything, libraries included.
        {"quillon_dudo=loud", Level::Info, "http", true},
        {"quillon_dudo=loud", Level::Debug, "quillon_dudo::cli", false},
        // Without a level for everything, other targets are off.
        {"quillon_dudo::engine=debug", Level::Debug, "quillon_dudo::engine::llama", true},
        {"quillon_dudo::engine=debug", Level::Error, "quillon_dudo::service", false},
        {"quillon_dudo=debug,quillon_dudo::service=warn", Level::Info, "quillon_dudo::service",
         false},
        {"quillon_dudo=debug,quillon_dudo::service=warn", Level::Info, "quillon_dudo::cli", true},
        // The later of two directives for one target counts.
        {"info,quillon_dudo=error,quillon_dudo=trace", Level::Trace, "quillon_dudo", true},
        {"off", Level::Error, "quillon_dudo", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter_for_log_level(c.log_level).enabled(c.level, c.target), c.enabled)
            << c.log_level << " " << level_word(c.level) << " " << c.target;
    }
}

TEST(DiagnosticEvent, StandardLayoutOnOneLine) {
    using namespace std::chrono;
    // A zero count and a list are printed like other values. Strings are quoted, and quotes inside
    // them are escaped.
    const Field fields[] = {{"version", "0.7.5"},
                            {"count", 3},
                            {"left", std::uint64_t{0}},
                            {"ok", true},
                            {"gpus", std::vector<std::string>{"Radeon \"Pro\""}}};
    // The number is microseconds: 1740820502 s and 123456 µs. Levels are padded to five
    // characters, which is why INFO has two spaces before it.
    EXPECT_EQ(format_event(Clock::SystemTime(microseconds(1'740'820'502'123456)), Level::Info,
                           "quillon_dudo::service", "Quillon Dudo starting", fields),
              "2025-03-01T09:15:02.123456Z  INFO quillon_dudo::service: Quillon Dudo starting "
              "version=\"0.7.5\" count=3 left=0 ok=true gpus=[\"Radeon \\\"Pro\\\"\"]\n");
    // The newline and the escape byte are written out as visible text, so one event cannot become
    // two lines or send control codes to a terminal.
    EXPECT_EQ(format_event(Clock::SystemTime(), Level::Error, "t", "two\nlines\x1b", {}),
              "1970-01-01T00:00:00.000000Z ERROR t: two\\nlines\\u{1b}\n");
}

TEST(CappedLogWriter, CutsOnlyWhenTheWriteWouldPassTheCap) {
    // 2096952 + 200 is 2097152, exactly the cap, and nothing is cut. 2097000 + 200 passes it by 48
    // bytes and forces a cut.
    for (const auto& [size, line_size, cut] :
         {std::tuple{2'097'000u, 200u, true}, std::tuple{2'096'952u, 200u, false}}) {
        TempDir dir;
        const std::string path = dir / "quillon-dudo.log";
        std::string old;
        for (int i = 0; old.size() < size; ++i)
            old += "old event " + std::to_string(i) + "\n";
        // The loop overshoots by part of a line; this trims the file to the exact size the case
        // needs.
        old.resize(size);
        write_file(path, old);
        CappedLogWriter writer(UniqueFd(::open(path.c_str(), O_RDWR | O_APPEND)));
        const std::string line = std::string(line_size - 1, 'n') + "\n";
        ASSERT_TRUE(writer.write_all(line));
        const std::string text = read_file(path);
        EXPECT_EQ(text.substr(text.size() - line.size()), line);
        if (cut) {
            // rfind with position 0 tests for a prefix. After the marker the kept text starts with
            // a whole event, so the cut falls on a line start.
            EXPECT_EQ(text.rfind(std::string(k_dropped_marker) + "\nold event ", 0), 0u);
            // The marker, its newline and the new line come on top of the part that is kept.
            EXPECT_LE(text.size(), k_log_keep + k_dropped_marker.size() + 1 + line.size());
        } else {
            EXPECT_EQ(text.size(), k_log_cap);
            EXPECT_EQ(text.rfind("old event 0\n", 0), 0u);
        }
    }
}

TEST(DiagnosticLog, FileAndTerminalOutputs) {
    for (const bool under_service_manager : {true, false}) {
        TempDir dir;
        const std::string logs = dir / "Logs/Quillon";
        ASSERT_EQ(::mkdir((dir / "Logs").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
        // Creating the log removes the dated file; the one without a date stays, and
        // quillon-dudo.log is appended to rather than started anew.
        write_file(logs + "/quillon-edge.2025-01-01.log", "old");
        write_file(logs + "/quillon-edge.log", "not dated");
        write_file(logs + "/quillon-dudo.log", "earlier\n");
        int terminal[2];
        // Non-blocking, so that reading an empty pipe below fails at once instead of hanging the
        // test.
        ASSERT_EQ(::pipe2(terminal, O_NONBLOCK), 0);
        FakeClock clock;
        auto log = create_diagnostic_log("debug", logs, under_service_manager, clock, terminal[1]);
        ASSERT_TRUE(log->has_file());
        log->event(Level::Debug, "quillon_dudo::service", "own debug event", {});
        log->event(Level::Info, "http", "library chatter", {});
        // The file must be complete once this returns, as it is read back below. Later events
        // still reach the terminal.
        log->close_file();
        log->event(Level::Warn, "quillon_dudo::service", "after the guard went", {});

        const std::string file = read_file(logs + "/quillon-dudo.log");
        EXPECT_EQ(file.rfind("earlier\n", 0), 0u);
        EXPECT_NE(file.find("DEBUG quillon_dudo::service: own debug event\n"), std::string::npos);
        EXPECT_EQ(file.find("library chatter"), std::string::npos);
        EXPECT_EQ(file.find("after the guard went"), std::string::npos);
        struct stat st {};
        EXPECT_NE(::stat((logs + "/quillon-edge.2025-01-01.log").c_str(), &st), 0);
        EXPECT_EQ(::stat((logs + "/quillon-edge.log").c_str(), &st), 0);

        char buf[4096];
        const ssize_t n = ::read(terminal[0], buf, sizeof buf);
        const std::string shown = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
        if (under_service_manager) {
            // Standard error is the journal: only the warning, with its priority.
            EXPECT_EQ(shown, "<4>WARN quillon_dudo::service: after the guard went\n");
        } else {
            EXPECT_NE(shown.find("own debug event"), std::string::npos);
            EXPECT_NE(shown.find("after the guard went"), std::string::npos);
        }
        ::close(terminal[0]);
        ::close(terminal[1]);
    }
}

// Under systemd, `journalctl -u` shows why the node pauses or fails: errors, warnings and
// notices reach standard error with their syslog priority; everything else stays in the file.
TEST(DiagnosticLog, TheJournalGetsWhatIsWrongAndWhatChangesWithItsPriority) {
    TempDir dir;
    int journal[2];
    ASSERT_EQ(::pipe2(journal, O_NONBLOCK), 0);
    FakeClock clock;
    // The logs folder does not exist yet and is made by this call.
    auto log = create_diagnostic_log("debug", dir / "logs", true, clock, journal[1]);
    const Field fields[] = {{"reason", "on_battery"}, {"serving", false}};
    log->event(Level::Error, "quillon_dudo::startup", "start-up failed: no disk\nspace", {});
    log->event(Level::Warn, "quillon_dudo::runloop", "state: offline (connection refused)", {});
    // Notice lifts an Info event into the journal with priority 5. Without it, the ordinary Info
    // event below goes to the file alone.
    log->event(Level::Info, "quillon_dudo::runloop", "resource policy: paused", fields,
               Importance::Notice);
    log->event(Level::Info, "quillon_dudo::run", "an ordinary info event", {});
    // Importance does not override the level or the filter: a Debug notice stays out of the
    // journal, and a library's Info notice is refused because libraries are held at warn.
    log->event(Level::Debug, "quillon_dudo::run", "a debug event", {}, Importance::Notice);
    log->event(Level::Info, "http", "library chatter", {}, Importance::Notice);
    log->close_file();

    char buf[4096];
    const ssize_t n = ::read(journal[0], buf, sizeof buf);
    EXPECT_EQ(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "",
              "<3>ERROR quillon_dudo::startup: start-up failed: no disk\\nspace\n"
              "<4>WARN quillon_dudo::runloop: state: offline (connection refused)\n"
              "<5>INFO quillon_dudo::runloop: resource policy: paused reason=\"on_battery\" "
              "serving=false\n");
    const std::string file = read_file(dir / "logs/quillon-dudo.log");
    EXPECT_NE(file.find("an ordinary info event"), std::string::npos);
    EXPECT_NE(file.find("a debug event"), std::string::npos);
    ::close(journal[0]);
    ::close(journal[1]);
}

TEST(DiagnosticLog, NoFileOutputWhenTheFileIsReplaced) {
    TempDir dir;
    write_file(dir / "elsewhere", "keep");
    // The log's name is a link to another file. Following it would append events to that file, so
    // the log goes without a file instead.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "quillon-dudo.log").c_str()), 0);
    FakeClock clock;
    auto log = create_diagnostic_log("info", dir.path(), true, clock, -1);
    EXPECT_FALSE(log->has_file());
    // With no file and -1 for the terminal there is nowhere to write, and the call must still
    // return normally.
    log->event(Level::Error, "quillon_dudo::service", "not into the file", {});
    EXPECT_EQ(read_file(dir / "elsewhere"), "keep");

    // A logs folder that cannot be made: no file either, and nothing fails.
    write_file(dir / "plain", "x");
    // "plain" is a regular file, so no folder can be made beneath it.
    EXPECT_FALSE(create_diagnostic_log("info", dir / "plain/logs", true)->has_file());
}

TEST(DiagnosticLog, FullQueueDropsInsteadOfBlocking) {
    // The file end is a small pipe nobody reads: once it is full the writer blocks for good.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The kernel may round the size up, so the returned capacity is used below and not 4096.
    const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    FakeClock clock;
    {
        // The log now owns the write end; the test closes just the read end. The huge cap keeps
        // the writer from trying to cut a pipe, which cannot be truncated.
        DiagnosticLog log(Filter::everything_at(Level::Info),
                          CappedLogWriter(UniqueFd(fds[1]), UINT64_MAX, 0), -1, clock);
        // A line here takes 44 bytes, so 200 of them make 8800, more than a 4096 byte pipe can
        // hold.
        for (int i = 0; i < 200; ++i)
            log.event(Level::Info, "t", "filler", {});
        int queued = 0;
        // FIONREAD tells how many bytes wait unread. The flood below must not start before the
        // pipe is nearly full, or the writer would go on emptying the queue and fewer lines would
        // be dropped.
        while (queued < capacity - 64) {
            ASSERT_EQ(::ioctl(fds[0], FIONREAD, &queued), 0);
            std::this_thread::yield();
        }
        // The writer is stuck with its batch; the queue takes its bound, the rest is dropped
        // and the caller never waits.
        for (std::size_t i = 0; i < k_queue_lines + 1000; ++i) {
            log.event(Level::Info, "t", "filler", {});
        }
        // (Lines of the first 200 that the writer had not taken yet also count against the bound.)
        EXPECT_GE(log.dropped(), 1000u);
        EXPECT_LE(log.dropped(), 1200u);
        // The writer cannot finish: the log lets it go instead of waiting for ever.
        log.close_file(std::chrono::seconds(0));
    }
    ::close(fds[0]);  // the left writer's next write fails, and it ends
}

}  // namespace
}  // namespace quil::diag
