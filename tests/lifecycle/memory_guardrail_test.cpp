// The memory guardrail's levels over a sequence of readings from a fake memory reader on a fake
// clock: the slot mode, events, status word, session close and the 60 s recovery rule.
#include "lifecycle/memory_guardrail.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/fake_clock.hpp"

namespace quil::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Reports a machine of 1000 bytes, so a resident size reads directly as thousandths of memory. The
// pid is ignored, and an empty `resident` plays a process that cannot be read.
class FakeMemory final : public MemoryReader {
  public:
    std::optional<std::uint64_t> resident = 0;
    std::optional<std::uint64_t> resident_bytes(pid_t) const override { return resident; }
    std::optional<std::uint64_t> total_bytes() const override { return 1000; }
};

// Wires a GuardrailPhase to plain members, so a test drives readings through step() and then looks
// at what the check wrote through the pointers and passed to the hooks.
class Guardrail : public ::testing::Test {
  protected:
    FakeClock clock;
    std::shared_ptr<RuntimeState> runtime = RuntimeState::create(clock);
    FakeMemory memory;
    MemoryGuardrailState state;
    SessionCommands session;
    RunStatus status;
    bool run_serving = true;
    std::vector<std::string> events;
    std::vector<bool> run_modes;
    std::vector<std::string> notices;
    GuardrailPhase phase;

    void SetUp() override {
        state.total_memory = 1000;
        state.service_pid = 1;
        status.clock = &clock;
        status.word = "ready";
        phase.serving = true;
        phase.acked = true;
        phase.run_serving = &run_serving;
        phase.status = &status;
        phase.session = &session;
        phase.set_run_mode = [this](bool degraded) { run_modes.push_back(degraded); };
        phase.notify_pause_change = [this](std::optional<std::string> pause, bool degraded) {
            // `degraded` wins over a pause text here, so a call that carries both is recorded as
            // "Degraded".
            notices.push_back(degraded ? "Degraded" : pause ? "Paused:" + *pause : "Resumed");
        };
        phase.record_event = [this](const std::string& type, const std::string& code,
                                    const std::string& severity) {
            events.push_back(type + " " + code + " " + severity);
        };
    }
    // One 10 s step at this share of memory.
    void step(double fraction) {
        memory.resident = static_cast<std::uint64_t>(fraction * 1000);
        check_memory_guardrail(state, phase, *runtime, memory, clock);
        // The clock moves after the check, so the first reading falls at 0 s and the nth at (n -
        // 1) * 10 s. Seven equal readings are therefore needed to span 60 s.
        clock.advance(10s);
    }
};

TEST_F(Guardrail, DegradedAtOnceFromNormalAndBackAfter60sBelowTheRecoveryLine) {
    // A single reading of 860 out of 1000 is enough; no Warning has to come first.
    step(0.86);
    EXPECT_EQ(state.level, MemoryLevel::Degraded);
    EXPECT_EQ(events, std::vector<std::string>{"guardrail.degraded memory_pressure error"});
    EXPECT_EQ(status.word, "degraded");
    EXPECT_FALSE(run_serving);
    EXPECT_EQ(run_modes, std::vector<bool>{true});
    EXPECT_EQ(notices, std::vector<std::string>{"Degraded"});
    EXPECT_EQ(runtime->read_capacity().slots, 0u);

    // 0.59 for 50 s, one 0.61, then 0.5: the count starts again at the 0.5 reading.
    for (int i = 0; i < 6; ++i)
        step(0.59);
    // The first 0.59 reading was at 10 s and this one is at 70 s, so a full 60 s has passed.
    // Without the restart the level would already be Normal during the next loop.
    step(0.61);
    for (int i = 0; i < 6; ++i)
        step(0.5);
    EXPECT_EQ(state.level, MemoryLevel::Degraded) << "only 50 s since the 0.5 reading began";
    // The 0.5 readings began at 80 s and this seventh one is at 140 s: exactly 60 s is enough to
    // recover.
    step(0.5);
    EXPECT_EQ(state.level, MemoryLevel::Normal);
    EXPECT_EQ(status.word, "ready");
    EXPECT_TRUE(run_serving);
    EXPECT_EQ(run_modes, (std::vector<bool>{true, false}));
    EXPECT_EQ(notices.back(), "Resumed");
    EXPECT_EQ(runtime->read_capacity().slots, 1u);
    // Recovery is told through the notice and the run mode; the event list still holds just the
    // degraded entry.
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(Guardrail, WarningGivesOneSlotAndLeavesWithoutAnEvent) {
    // Eight measured slots make the drop to one visible, since a runtime with no measure set also
    // reports one.
    ConcurrencyMeasure eight;
    eight.slots = 8;
    runtime->set_concurrency(eight);
    step(0.75);
    EXPECT_EQ(state.level, MemoryLevel::Warning);
    EXPECT_EQ(runtime->read_capacity().slots, 1u);
    step(0.72);
    EXPECT_EQ(events, std::vector<std::string>{"guardrail.pressure_warning memory_pressure warn"});
    // Warning ends on one reading, with no 60 s wait, and at a share above the 0.61 that restarts
    // the count in Degraded.
    step(0.65);
    EXPECT_EQ(state.level, MemoryLevel::Normal);
    // The measured eight return without another set_concurrency, so Warning limits the slots
    // without overwriting the measure.
    EXPECT_EQ(runtime->read_capacity().slots, 8u);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(Guardrail, ShutdownClosesTheSessionAndStaysForever) {
    step(0.9);
    step(0.95);
    EXPECT_EQ(state.level, MemoryLevel::Shutdown);
    EXPECT_EQ(events.back(), "guardrail.shutdown oom error");
    // Receiving takes the close out of the queue, so the empty queue at the end proves that the
    // later readings sent no second one.
    ASSERT_TRUE(session.try_receive());  // nothing but the close was sent
    step(0.1);
    step(0.1);
    EXPECT_EQ(state.level, MemoryLevel::Shutdown);
    EXPECT_EQ(runtime->read_capacity().slots, 0u);
    EXPECT_FALSE(session.try_receive());
}

TEST_F(Guardrail, ShutdownCloseCarriesItsCode) {
    // Shutdown is reached straight from Normal in one reading.
    step(0.97);
    const auto command = session.try_receive();
    ASSERT_TRUE(command);
    const auto close = std::get<SessionClose>(*command);
    EXPECT_EQ(close.code, 4002);
    EXPECT_EQ(close.reason, "guardrail");
}

TEST_F(Guardrail, UnknownMachineSizeOrUnreadableProcessIsNoUse) {
    state.total_memory = 0;
    // FakeMemory still answers 1000 for the total, so the level stays Normal only if the check
    // goes by the zero in `state`.
    step(0.99);
    EXPECT_EQ(state.level, MemoryLevel::Normal);
    state.total_memory = 1000;
    memory.resident.reset();
    // Called directly because step() would put a value back into `resident`.
    check_memory_guardrail(state, phase, *runtime, memory, clock);
    EXPECT_EQ(state.level, MemoryLevel::Normal);
    EXPECT_TRUE(events.empty());
}

TEST(ProcMemory, ReadsThisProcessAndTheMachine) {
    // The second statm field counts resident pages: 250 pages of 4096 bytes are 1,024,000 bytes.
    EXPECT_EQ(resident_from_statm("1000 250 30 4 0 80 0\n", 4096), 250u * 4096);
    EXPECT_FALSE(resident_from_statm("", 4096));
    // MemTotal is found by its name, not by being the first line, and its kB are units of 1024
    // bytes.
    EXPECT_EQ(total_from_meminfo("MemFree: 5 kB\nMemTotal:       16384 kB\n"), 16384u * 1024);
    EXPECT_FALSE(total_from_meminfo("MemFree: 5 kB\n"));
    const auto& reader = proc_memory_reader();
    EXPECT_GT(reader.resident_bytes(::getpid()).value_or(0), 0u);
    EXPECT_GT(reader.total_bytes().value_or(0), *reader.resident_bytes(::getpid()));
    EXPECT_FALSE(reader.resident_bytes(-5));
}

}  // namespace
}  // namespace quil::lifecycle
