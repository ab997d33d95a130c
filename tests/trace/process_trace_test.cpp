// The process trace of this test binary, started once for all its tests.
#include "fakes/process_trace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "fakes/fake_system_info.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil {
namespace {

using testing::ProcessTraceEnvironment;
using testing::trace_lines_with;

// The trace is started once and keeps growing through the tests, so a check for exactly one line
// needs a text that no other test writes.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ProcessTraceEnvironment);

// Progress times are in milliseconds. Without a pause two of them could be equal, and the
// comparisons would prove nothing.
void pause_a_little() {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(ProcessTrace, BeginsWithTheHeader) {
    const std::string text = ProcessTraceEnvironment::contents();
    const std::string first = text.substr(0, text.find('\n'));
    const std::regex header(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[service (\d+) main\] ==== service process )"
        R"(starts: version 0\.7\.5, pid (\d+), parent pid (\d+))");
    std::smatch m;
    // regex_match needs the whole line to fit. The groups in m point into first, so first has to
    // be a named string that outlives them.
    ASSERT_TRUE(std::regex_match(first, m, header)) << first;
    EXPECT_EQ(m[1], std::to_string(::getpid()));
    EXPECT_EQ(m[2], std::to_string(::getpid()));
    EXPECT_EQ(m[3], std::to_string(::getppid()));
    EXPECT_EQ(trace_path(), ProcessTraceEnvironment::path());
}

TEST(ProcessTrace, SecondStartOnlyTidiesUp) {
    const std::string rotated = rotated_trace_path(ProcessTraceEnvironment::path());
    testing::write_file(rotated, "old rotation");
    // The trace already runs, so this call deletes the rotated file but writes no second header,
    // and the name "probe" is not taken over: later lines still say service.
    start_trace(ProcessTraceEnvironment::path(), "probe");
    trace_text("after the second start");
    EXPECT_EQ(::access(rotated.c_str(), F_OK), -1);
    EXPECT_EQ(trace_lines_with("==== ").size(), 1u);
    const auto lines = trace_lines_with("after the second start");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" [service "), std::string::npos);
}

TEST(ProcessTrace, LivenessLinesAreNoProgress) {
    trace_text("baseline");
    const auto before = last_progress_ms();
    pause_a_little();
    // The name belongs to the thread, so the main thread keeps its own. The join makes sure the
    // line is written before the progress time is read again.
    std::thread([] {
        set_thread_name("liveness");
        trace_text("no step makes progress");
    }).join();
    EXPECT_EQ(last_progress_ms(), before);
    EXPECT_EQ(trace_lines_with("[service " + std::to_string(::getpid()) +
                               " liveness] no step makes progress")
                  .size(),
              1u);
    pause_a_little();
    trace_text("progress");
    const auto after_line = last_progress_ms();
    EXPECT_GT(after_line, before);
    pause_a_little();
    // Steps count as progress too, not just plain lines.
    end_step(begin_step("a step"));
    EXPECT_GT(last_progress_ms(), after_line);
}

TEST(ProcessTrace, TimedStepLines) {
    // The step is open while the function runs, so it can be seen in the list from inside. The
    // function's own return value is passed through.
    const int value = timed_step("hardware: detect", [] {
        EXPECT_EQ(list_open_steps(), (std::vector<std::string>{"hardware: detect (0 s)"}));
        return 42;
    });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(trace_lines_with("] hardware: detect: start").size(), 1u);
    const auto done = trace_lines_with("] hardware: detect: done in ");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(std::regex_search(done[0], std::regex(R"(: done in \d+ ms$)"))) << done[0];

    // A failed result is handed back as it is, and its error goes into the closing line: first the
    // added text, then the system's message for EACCES, number 13.
    const VoidResult failed = timed_step("work folder: empty and create", []() -> VoidResult {
        return fail(error_with_cause(Error::from_os(EACCES), [] { return "cannot create /w"; }));
    });
    EXPECT_FALSE(failed);
    const auto failed_lines = trace_lines_with("] work folder: empty and create: FAILED after ");
    ASSERT_EQ(failed_lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(
        failed_lines[0],
        std::regex(R"(FAILED after \d+ ms: cannot create /w: Permission denied \(os error 13\)$)")))
        << failed_lines[0];
    EXPECT_TRUE(trace_lines_with("work folder: empty and create: done").empty());

    // An exception passes through and leaves neither a done nor a FAILED line, yet the step is
    // taken off the open list.
    EXPECT_THROW(timed_step("unwinding step", []() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(trace_lines_with("unwinding step").size(), 1u);  // only the start line
    EXPECT_TRUE(list_open_steps().empty());
}

TEST(ProcessTrace, StepNumbersAreUniqueAndIncreasing) {
    const auto a = begin_step("a");
    const auto b = begin_named_step("model " + std::string("m@1") + ": start-up test");
    EXPECT_GT(b, a);
    EXPECT_EQ(list_open_steps(),
              (std::vector<std::string>{"a (0 s)", "model m@1: start-up test (0 s)"}));
    // Ending a step a second time is harmless; its number is not given to another step, so b
    // cannot be ended by mistake.
    end_step(a);
    end_step(a);
    end_step(b);
    EXPECT_TRUE(list_open_steps().empty());
}

TEST(ProcessTrace, RuntimeCapture) {
    // Off: the text is not even kept.
    capture_runtime_text("ignored while off\n");
    set_runtime_capture(true);
    // A line made up of dots, such as a loading bar, is left out of the trace.
    capture_runtime_text("llama_model_load: loaded meta data\n....\n");
    // Text is held until its newline arrives, so these two pieces come out as the one line
    // "partial line".
    capture_runtime_text("partial ");
    capture_runtime_text("line\nrest without an end");
    EXPECT_EQ(trace_lines_with("] runtime: llama_model_load: loaded meta data").size(), 1u);
    EXPECT_EQ(trace_lines_with("] runtime: partial line").size(), 1u);
    EXPECT_TRUE(trace_lines_with("] runtime: ....").empty());
    EXPECT_TRUE(trace_lines_with("rest without an end").empty());
    // Writes out the rest that had no newline and also turns the capture off.
    trace_runtime_line();
    EXPECT_FALSE(runtime_capture_on());
    EXPECT_EQ(trace_lines_with("] runtime: rest without an end").size(), 1u);
    EXPECT_TRUE(trace_lines_with("ignored while off").empty());

    // At most 400 characters, counted as characters.
    set_runtime_capture(true);
    std::string long_text;
    for (int i = 0; i < 500; ++i)
        long_text += "\xc3\xa9";  // é
    // 500 letters of two bytes each make 1000 bytes, and 400 letters, or 800 bytes, are kept. A
    // limit counted in bytes would keep just 200 letters.
    capture_runtime_text(long_text + "\n");
    trace_runtime_line();
    const auto lines = trace_lines_with("] runtime: \xc3\xa9");
    ASSERT_EQ(lines.size(), 1u);
    // The 9 is the length of "runtime: ", so the comparison starts at the captured text.
    EXPECT_EQ(lines[0].substr(lines[0].find("runtime: ") + 9), [] {
        std::string s;
        for (int i = 0; i < 400; ++i)
            s += "\xc3\xa9";
        return s;
    }());
}

TEST(ProcessTrace, MemoryLine) {
    testing::FakeSystemInfo info;
    // 8 << 30 bytes print as 8192 MB. The figures not set here show as 0, and pressure as n/a.
    info.memory_figures.total = 8ull << 30;
    // Entered under the test's real pid, because the line looks up the running process: 64 << 20
    // bytes give the 64 MB at its end.
    info.processes[::getpid()] = platform::ProcessSnapshot{'S', 64ull << 20, 5};
    trace_memory_line("exit", info);
    EXPECT_EQ(trace_lines_with("] memory [exit]: total 8192 MB, available 0 MB, free 0 MB, used 0 "
                               "MB, swap used 0 of 0 MB, pressure n/a, this process 64 MB")
                  .size(),
              1u);
}

}  // namespace
}  // namespace quil
