/*
 * Checks the trace at three levels: text functions compared with exact strings, TraceFile objects
 * appending to files in a temporary folder, and the process-wide trace run inside spawned helper
 * processes. Tests in this process mostly pass a fake clock so that whole lines can be predicted,
 * while the helper runs on real time and its lines are matched with patterns. The helper tests
 * plant a file state, spawn, wait for the exit and then read the files left behind; reading them
 * before the wait would race with the helper's writes.
 */
#include "trace/trace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "base/text.hpp"
#include "config/activity_log.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_system_info.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/child_process.hpp"

namespace quil {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A file of `size` bytes made of numbered lines (the last one possibly cut short).
std::string numbered_lines(std::size_t size) {
    // The loop may overshoot by part of a line and resize cuts back to exactly size bytes, so the
    // text can end without a line break. The cap test depends on the exact size.
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += "old line " + std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

TEST(TraceMessage, CleansWhatCouldBreakTheLine) {
    // Line breaks inside a message stay, but CR LF becomes LF and blanks at the end go, including
    // the three-byte Unicode space. Other control characters are escaped, except the tab. Each of
    // the bytes ff and fe gets its own replacement character, while a sequence cut short gets one
    // for both its bytes. The literal with \x85 is split because a following b would be read as
    // another hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"hello", "hello"},
        {"ends with a blank and two breaks \n\n", "ends with a blank and two breaks"},
        {"first\nsecond", "first\nsecond"},
        {"first\r\nsecond", "first\nsecond"},
        {"tab\tstays", "tab\tstays"},
        {"bell\x07 and escape \x1b[2J", "bell\\u{7} and escape \\u{1b}[2J"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {"next line a\xc2\x85"
         "b",
         "next line a\\u{85}b"},
        {"bad \xff\xfe bytes", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
        {"cut \xe2\x82", "cut \xEF\xBF\xBD"},
        {"unicode space at the end\xe3\x80\x80", "unicode space at the end"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(trace_message_text(std::string_view(in.data(), in.size())), want) << in;
    }
    // The embedded NUL case needs its length spelled out.
    EXPECT_EQ(trace_message_text(std::string_view("nul\0inside", 10)), "nul\\0inside");
}

TEST(TraceFile, LineLayoutAndThreadNames) {
    TempDir dir;
    FakeClock clock(FakeClock::SystemTime(std::chrono::milliseconds(1'700'000'000'123)));
    TraceFile trace(dir / "trace.log", "probe", clock);
    ASSERT_TRUE(trace.append("on the main thread"));
    // Each thread is joined at once, so the three lines land in a fixed order and the file can be
    // compared as a whole.
    std::thread([&] { trace.append("on an unnamed thread"); }).join();
    std::thread([&] {
        // The name belongs to the calling thread, so it is set inside the lambda. A thread that
        // sets none shows a dash, and the main thread shows main without setting anything.
        set_thread_name("heat-guard");
        trace.append("on a named thread");
    }).join();
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(read_file(dir / "trace.log"),
              "2023-11-14T22:13:20.123Z [probe " + pid + " main] on the main thread\n" +
                  "2023-11-14T22:13:20.123Z [probe " + pid + " -] on an unnamed thread\n" +
                  "2023-11-14T22:13:20.123Z [probe " + pid + " heat-guard] on a named thread\n");
}

TEST(TraceFile, MultiLineMessageKeepsOnePrefix) {
    TempDir dir;
    FakeClock clock;
    TraceFile trace(dir / "trace.log", "service", clock);
    // The break stays in the file as it is, so one message can fill several lines and only the
    // first carries the time and thread. Code that reads a trace cannot expect a prefix on every
    // line.
    trace.append("error chain:\n  caused by this");
    const auto lines = split_lines(read_file(dir / "trace.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] error chain:"), std::string::npos);
    EXPECT_EQ(lines[1], "  caused by this");
}

TEST(TraceFile, CapIsCheckedBeforeEachLine) {
    FakeClock clock;
    const std::string message = "the new line";
    // With over = 0 the old content plus the new line is exactly the cap; with over = 1 it is one
    // byte more, the smallest excess that must trigger a cut.
    for (const std::size_t over : {0u, 1u}) {
        TempDir dir;
        const std::string path = dir / "trace.log";
        TraceFile trace(path, "service", clock);
        // The test runs on the main thread, so formatting with that name gives the same length as
        // the line append will write.
        const std::size_t line_size = trace.format_line(message, "main").size();
        // The file is filled after the TraceFile was made, so append has to look at the size at
        // the time of writing, not at one remembered from construction.
        write_file(path, numbered_lines(k_trace_cap - line_size + over));
        ASSERT_TRUE(trace.append(message));
        const std::string text = read_file(path);
        if (over == 0) {
            // Exactly the cap: nothing is cut.
            EXPECT_EQ(text.size(), k_trace_cap);
            EXPECT_EQ(text.find(k_dropped_marker), std::string::npos);
        } else {
            const auto lines = split_lines(text);
            EXPECT_EQ(lines.front(), k_dropped_marker);
            // What follows the marker starts at a line start of the old content.
            EXPECT_EQ(lines[1].rfind("old line ", 0), 0u);
            // Only the end is compared: the line has a prefix, and the old content may end without
            // a break, which puts the new line right behind it.
            EXPECT_EQ(lines.back().substr(lines.back().size() - message.size()), message);
            // At most this much is left: the kept tail, the marker with its line break, and the
            // new line.
            EXPECT_LE(text.size(), k_trace_keep + k_dropped_marker.size() + 1 + line_size);
            // Moving the cut forward to a line start loses less than one short old line, which the
            // allowance of 100 bytes covers.
            EXPECT_GT(text.size(), k_trace_keep - 100);
        }
    }
}

TEST(TraceFile, RefusesLinksFoldersAndPipes) {
    TempDir dir;
    FakeClock clock;
    write_file(dir / "real", "keep");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "symlink.log").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling.log").c_str()), 0);
    ASSERT_EQ(::link((dir / "real").c_str(), (dir / "hardlink.log").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "folder.log").c_str(), 0755), 0);
    // Opening a pipe for writing normally blocks until a reader appears, so append must refuse
    // this one without waiting or the test would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0644), 0);
    for (const char* name :
         {"symlink.log", "dangling.log", "hardlink.log", "folder.log", "fifo.log"}) {
        TraceFile trace(dir / name, "service", clock);
        EXPECT_FALSE(trace.append("must not be written")) << name;
    }
    // A refusal must also leave no side effects: the file behind the symbolic and hard links keeps
    // its content, and the dangling link's target is not created.
    EXPECT_EQ(read_file(dir / "real"), "keep");
    struct stat st {};
    EXPECT_NE(::stat((dir / "missing").c_str(), &st), 0);
}

TEST(TraceFile, RootCreatesTheFileForTheFolderOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto account = platform::system_accounts().service_account();
    if (!account) GTEST_SKIP() << "needs the service account";
    TempDir dir;
    const std::string folder = dir / "public";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), account->uid, account->gid), 0);
    // Under this mask a plain create with mode 0644 would give 0600, so the mode has to be set
    // apart from the create. The mask is process-wide; the append below is checked with EXPECT so
    // that a failure still reaches the line restoring it.
    const mode_t old_mask = ::umask(077);
    TraceFile trace(folder + "/trace.log", "service");
    EXPECT_TRUE(trace.append("first line"));
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/trace.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account->uid);
    EXPECT_EQ(st.st_gid, account->gid);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(TraceText, QuotingAndPaths) {
    EXPECT_EQ(quote_text("14.x"), "\"14.x\"");
    EXPECT_EQ(quote_text("a \"b\" \\ c\n\x01"), "\"a \\\"b\\\" \\\\ c\\n\\u{1}\"");
    EXPECT_EQ(quote_list({}), "[]");
    EXPECT_EQ(quote_list({"status.json", "init-state.json"}),
              "[\"status.json\", \"init-state.json\"]");
    // The 1 goes before the extension. A dot in a folder name or at the start of the file name
    // does not begin an extension, so those two paths get .1.log added at the end.
    EXPECT_EQ(rotated_trace_path("/p/trace.log"), "/p/trace.1.log");
    EXPECT_EQ(rotated_trace_path("/p.d/trace"), "/p.d/trace.1.log");
    EXPECT_EQ(rotated_trace_path("/p/.trace"), "/p/.trace.1.log");
}

TEST(TraceText, MemoryLine) {
    platform::MemoryFigures m;
    m.total = 16ull << 30;
    m.available = (6ull << 30) + 12345;
    m.free = 2ull << 30;
    // Used is 10240 MB less 12345 bytes and shows as 10239, while available is 6144 MB plus the
    // same bytes and shows as 6144: figures are cut to whole MB, so the two need not add up to the
    // total.
    m.used = m.total - m.available;
    m.swap_total = 4ull << 30;
    m.swap_free = 3ull << 30;
    EXPECT_EQ(memory_line_text("start", m, 2, (150ull << 20) + 999),
              "memory [start]: total 16384 MB, available 6144 MB, free 2048 MB, used 10239 MB, "
              "swap used 1024 of 4096 MB, pressure WARNING, this process 150 MB");
    // A level without a name, such as 3, is shown as its number, and a missing one as n/a.
    const std::pair<std::optional<int>, std::string> pressures[] = {
        {std::nullopt, "n/a"}, {1, "normal"}, {2, "WARNING"}, {4, "CRITICAL"}, {3, "3"}};
    for (const auto& [level, text] : pressures)
        EXPECT_EQ(pressure_text(level), text);
}

TEST(TraceText, MillisecondTimes) {
    using namespace std::chrono;
    EXPECT_EQ(utc_millis_text(Clock::SystemTime(milliseconds(1'740'820'502'123))),
              "2025-03-01T09:15:02.123Z");
    // The microseconds are cut off; rounding .999999 would move the time on to 09:15:03.000.
    EXPECT_EQ(utc_millis_text(Clock::SystemTime(microseconds(1'740'820'502'999'999))),
              "2025-03-01T09:15:02.999Z");
}

// Several threads of this process and two child processes append to one trace at once, enough to
// cross the cap several times.
TEST(TraceFile, ManyWritersNeverInterleaveAndTheCapKeepsTheNewest) {
    TempDir dir;
    const std::string path = dir / "trace.log";
    constexpr int k_lines = 2500;
    constexpr int k_pad = 150;
    std::vector<std::unique_ptr<platform::ChildProcess>> children;
    // The children are started before this process's own threads so that all write at once. Two
    // threads in each child and three here make 7 writers and 17,500 lines, each with 150 bytes of
    // padding.
    for (const char* tag : {"a", "b"}) {
        platform::SpawnSpec request;
        request.program = QUIL_TRACE_HELPER;
        request.args = {
            "write", path, "probe", tag, "2", std::to_string(k_lines), std::to_string(k_pad)};
        request.stdout_mode = platform::ChildStream::Null;
        auto child = platform::system_launcher().spawn(request);
        ASSERT_TRUE(child) << child.error().chain_text();
        children.push_back(std::move(*child));
    }
    TraceFile own(path, "service");
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            set_thread_name("w" + std::to_string(t));
            for (int i = 0; i < k_lines; ++i) {
                own.append("s" + std::to_string(t) + " " + std::to_string(i) + " " +
                           std::string(k_pad, 'x'));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // The trace is read only after the last writer has ended; a non-zero exit would mean a child
    // did not write its share.
    for (auto& c : children) {
        auto status = c->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
    }

    const std::string text = read_file(path);
    EXPECT_LE(text.size(), k_trace_cap);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = split_lines(text);
    // The marker proves that at least one cut took place; without it the checks below would say
    // nothing about cutting.
    ASSERT_EQ(lines.front(), k_dropped_marker);
    // The whole line must match, so a torn or mixed line fails. The first alternative is the
    // header each child writes when it starts its trace; the second is a numbered line. The
    // padding length is written out here and must follow k_pad, as the version must follow the
    // program's.
    const std::regex well_formed(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(service|probe) \d+ (w\d|main)\] )"
        R"((==== probe process starts: version 0\.7\.5, pid \d+, parent pid \d+.*|([ab]\d|s\d) (\d+) x{150}))");
    // Per writer, what survives is an unbroken run of its newest lines.
    std::map<std::string, std::vector<int>> seen;
    // Picks out the writer and the number, as in a0 and 2499. Header lines do not match, because
    // no number follows their ==== sign, so they are not counted for a writer.
    const std::regex numbered(R"(\] (\S+) (\d+) x+$)");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(std::regex_match(lines[i], well_formed)) << "line " << i << ": " << lines[i];
        std::smatch m;
        if (std::regex_search(lines[i], m, numbered)) seen[m[1]].push_back(std::stoi(m[2]));
    }
    // A writer that finished early may have been cut away entirely; the others keep their
    // newest lines.
    ASSERT_GE(seen.size(), 2u);
    for (const auto& [writer, numbers] : seen) {
        ASSERT_FALSE(numbers.empty());
        // Cuts take lines from the front, so a writer with anything left must still have its last
        // line, and its numbers rise by one up to 2499. A gap would mean a line was lost while
        // another process or thread was cutting.
        EXPECT_EQ(numbers.back(), k_lines - 1) << writer;
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << writer;
        }
    }
}

// Runs the helper to its end and returns its exit code. A failed spawn and a failed wait both give
// -1, so callers that compare with 0 fail in either case.
int run_helper(const std::vector<std::string>& args) {
    platform::SpawnSpec request;
    request.program = QUIL_TRACE_HELPER;
    request.args = args;
    request.stdout_mode = platform::ChildStream::Null;
    auto child = platform::system_launcher().spawn(request);
    if (!child) return -1;
    auto status = (*child)->wait();
    return status ? *status : -1;
}

TEST(ProcessTrace, HeaderTellsHowOldThePreviousLineIs) {
    using namespace std::chrono;
    struct Case {
        std::optional<seconds> age;  // none: no file yet
        const char* pattern;
    };
    const Case cases[] = {
        {std::nullopt, R"(parent pid \d+$)"},
        {seconds(12), R"(parent pid \d+; the previous line of this trace is 1[2-9]\.\d s old$)"},
        {seconds(-3600), R"(parent pid \d+$)"},  // modified in the future
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir / "trace.log";
        if (c.age) {
            // The time in this line is far from 12 s ago, so the expected age can come only from
            // the file's modification time, which is set below.
            write_file(path, "2025-03-01T09:15:02.123Z [service 1 main] earlier\n");
            const auto when = system_clock::now() - *c.age;
            const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
            // The first entry is the access time, the second the modification time. The nanosecond
            // part must stay below one second, hence the split into quotient and remainder.
            const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                       {ns / 1'000'000'000, ns % 1'000'000'000}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        // One thread with a count of 0 writes no lines, so the header is the last line of the file
        // whether or not an earlier line was planted.
        ASSERT_EQ(run_helper({"write", path, "trial", "t", "1", "0", "0"}), 0);
        const auto lines = split_lines(read_file(path));
        const std::string header = lines.back();
        EXPECT_NE(header.find(" [trial "), std::string::npos) << header;
        EXPECT_NE(header.find("] ==== trial process starts: version 0.7.5, pid "),
                  std::string::npos);
        EXPECT_TRUE(std::regex_search(header, std::regex(c.pattern))) << header;
    }
}

TEST(ProcessTrace, WithoutStartNothingIsWrittenAndStepsAreOnlyCounted) {
    TempDir dir;
    platform::SpawnSpec request;
    request.program = QUIL_TRACE_HELPER;
    request.args = {"no-trace", dir / "trace.log"};
    auto child = platform::system_launcher().spawn(request);
    ASSERT_TRUE(child);
    UniqueFd out = (*child)->take_stdout();
    std::string text;
    char buf[256];
    ssize_t n;
    // Reads until the child closes its end, and only then waits for it; waiting first could block
    // both sides if the output ever filled the pipe.
    while ((n = ::read(out.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ASSERT_EQ(*(*child)->wait(), 0);
    // Step numbers start at 1 and go on without a trace; nothing is listed or written.
    EXPECT_EQ(text, "1 2 7 0 0\n");
    struct stat st {};
    EXPECT_NE(::stat((dir / "trace.log").c_str(), &st), 0);
}

// A trace file refused for what it is loses every line of the process, so the process says so:
// once on standard error (at its first line) and once in the diagnostic log (at the first line
// after the log is there). A line lost for another reason, such as a missing folder, is lost
// without a word.
TEST(ProcessTrace, ARefusedFileIsToldOnceOnStandardErrorAndInTheDiagnosticLog) {
    struct Case {
        const char* name;
        bool refused;
        // Puts the obstacle in place before the helper starts. It returns void because ASSERT
        // leaves a function with a plain return, and that ends only the lambda, not the test.
        std::function<void(const TempDir&, const std::string& path)> plant;
    };
    const Case cases[] = {
        {"link to a file", true,
         [](const TempDir& dir, const std::string& path) {
             ASSERT_EQ(::symlink((dir / "target").c_str(), path.c_str()), 0);
         }},
        {"link to nothing", true,
         [](const TempDir& dir, const std::string& path) {
             ASSERT_EQ(::symlink((dir / "missing").c_str(), path.c_str()), 0);
         }},
        {"second name of a file", true,
         [](const TempDir& dir, const std::string& path) {
             ASSERT_EQ(::link((dir / "target").c_str(), path.c_str()), 0);
         }},
        {"no folder", false,
         [](const TempDir& dir, const std::string&) {
             // Nothing has been put in the folder yet, so rmdir can remove it.
             ASSERT_EQ(::rmdir((dir / "public").c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "target", "keep\n");
        ASSERT_EQ(::mkdir((dir / "public").c_str(), 0755), 0);
        const std::string path = dir / "public/trace.log";
        c.plant(dir, path);

        UniqueFd err(::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(err.ok());
        platform::SpawnSpec request;
        request.program = QUIL_TRACE_HELPER;
        request.args = {"refused", path, dir / "logs"};
        request.stdout_mode = platform::ChildStream::Null;
        // Standard error goes to a file, so it can be read after the exit without draining a pipe.
        request.stderr_mode = platform::ChildStream::Given;
        request.given_fds[2] = err.get();
        auto child = platform::system_launcher().spawn(request);
        ASSERT_TRUE(child) << child.error().chain_text();
        // The descriptor must stay open until the spawn has handed it over; after that this
        // process no longer needs its own copy.
        err.reset();
        ASSERT_EQ(*(*child)->wait(), 0);

        // The text stops at the bracket because the reason behind it may differ from case to case.
        const std::string note = "the trace file " + path + " is refused (";
        const std::string said = read_file(dir / "stderr");
        const std::string logged = read_file(dir / "logs/quillon-dudo.log");
        const auto count = [](const std::string& text, const std::string& part) {
            std::size_t n = 0;
            for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
                ++n;
            return n;
        };
        // The helper writes one line before the diagnostic log starts and two after it. A count of
        // 1 in each place shows that the first line is reported on standard error, that the log
        // still gets its own note later, and that the third line repeats neither.
        EXPECT_EQ(count(said, note), c.refused ? 1u : 0u) << said;
        EXPECT_EQ(count(logged, " WARN quillon_dudo::trace: " + note), c.refused ? 1u : 0u)
            << logged;
        // Neither the trace nor its notice may write through the planted link, or create the file
        // a dangling one points to.
        EXPECT_EQ(read_file(dir / "target"), "keep\n");
        struct stat st {};
        EXPECT_NE(::stat((dir / "missing").c_str(), &st), 0);
    }
}

}  // namespace
}  // namespace quil
