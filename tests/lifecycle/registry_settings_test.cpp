// The registry's steering settings read from documents: which connection object is taken, the
// clamps and defaults of every kind of bad number, snake and camel case, and what the guardrails
// reader changes, traces and repeats across two registrations.
#include "lifecycle/registry_settings.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_clock.hpp"
#include "fakes/process_trace.hpp"
#include "records/json/reader.hpp"

namespace quil::lifecycle {
namespace {

using namespace std::chrono_literals;

// Feeds small JSON texts to the readers of the registry's settings and checks the values that come
// out. Two helpers parse a text and pass it on, one to the connection reader and one to the
// guardrails reader, so a check is mostly one text against one value. Bad numbers do not make a
// read fail here; they move to a limit or give way to a default. The last test calls
// read_concurrency_settings three times with the same state objects, because what it announces
// depends on the call before. It also reads the process trace, whose environment is registered
// here before the tests run.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::ProcessTraceEnvironment);

// A text that does not parse marks the test as failed but still yields a default value, so the
// caller carries on and can report further mismatches.
json::Value doc(std::string_view text) {
    auto v = json::parse_json_text(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// The document is destroyed when this returns, so the settings handed back must not point into it.
ConnectionSettings connection(std::string_view text) {
    const auto v = doc(text);
    return read_connection_settings(&v);
}

TEST(ConnectionSettings, AbsentOrNotAnObjectGivesDefaultsNotPresent) {
    EXPECT_EQ(read_connection_settings(nullptr), ConnectionSettings{});
    EXPECT_FALSE(connection("[1]").present);
    // An empty object counts as present although it sets nothing, so this flag does not tell
    // whether a value was given.
    EXPECT_TRUE(connection("{}").present);
}

TEST(ConnectionSettings, NumbersAreClampedOrDefaulted) {
    struct Case {
        const char* json;
        // A row of 30, 500, 1000, 30000, 86400, 600 and 0 holds nothing but defaults; a number
        // that differs from these shows what the text changed.
        double ping_s, jitter, initial, max_delay, staleness_s, refusal_s;
        std::uint32_t give_up;
    };
    // The ping interval treats two kinds of bad input differently. A positive number outside 15 to
    // 120 s moves to the nearer end, so 5 gives 15 while 300 and 1e308 give 120. Zero, a negative
    // number or a string gives the default of 30 instead.
    const std::vector<Case> cases = {
        {R"({"keep_alive":{"ping_interval_seconds":5}})", 15, 500, 1000, 30000, 86400, 600, 0},
        {R"({"keep_alive":{"ping_interval_seconds":0}})", 30, 500, 1000, 30000, 86400, 600, 0},
        {R"({"keep_alive":{"ping_interval_seconds":"60"}})", 30, 500, 1000, 30000, 86400, 600, 0},
        {R"({"keep_alive":{"ping_interval_seconds":300}})", 120, 500, 1000, 30000, 86400, 600, 0},
        {R"({"keep_alive":{"ping_interval_seconds":15.5}})", 15.5, 500, 1000, 30000, 86400, 600, 0},
        {R"({"keep_alive":{"ping_interval_seconds":-20}})", 30, 500, 1000, 30000, 86400, 600, 0},
        {R"({"keep_alive":{"ping_interval_seconds":1e308}})", 120, 500, 1000, 30000, 86400, 600, 0},
        {R"({"reconnect":{"jitter_ms":0}})", 30, 0, 1000, 30000, 86400, 600, 0},
        {R"({"reconnect":{"jitter_ms":99999}})", 30, 30000, 1000, 30000, 86400, 600, 0},
        {R"({"reconnect":{"jitter_ms":-1}})", 30, 500, 1000, 30000, 86400, 600, 0},
        {R"({"reconnect":{"jitter_ms":0.5}})", 30, 0.5, 1000, 30000, 86400, 600, 0},
        {R"({"reconnect":{"initial_delay_ms":1,"max_delay_ms":1e12}})", 30, 500, 250, 3600000,
         86400, 600, 0},
        {R"({"reconnect":{"give_up_after_attempts":3}})", 30, 500, 1000, 30000, 86400, 600, 3},
        {R"({"reconnect":{"give_up_after_attempts":3.0}})", 30, 500, 1000, 30000, 86400, 600, 0},
        {R"({"reconnect":{"give_up_after_attempts":4294967297}})", 30, 500, 1000, 30000, 86400, 600,
         1},
        {R"({"reconnect":{"give_up_after_attempts":-3}})", 30, 500, 1000, 30000, 86400, 600, 0},
        {R"({"reconnect":{"give_up_after_attempts":"3"}})", 30, 500, 1000, 30000, 86400, 600, 0},
        {R"({"reregister":{"max_staleness_seconds":10,"on_refusal_retry_seconds":1e9}})", 30, 500,
         1000, 30000, 3600, 86400, 0},
    };
    for (const auto& c : cases) {
        const auto s = connection(c.json);
        EXPECT_DOUBLE_EQ(s.ping_interval.count(), c.ping_s) << c.json;
        // Zero is a real choice for the jitter, unlike for the ping interval: 0 and 0.5 are kept,
        // 99999 is cut to 30000 and -1 gives the default of 500.
        EXPECT_DOUBLE_EQ(s.jitter_ms, c.jitter) << c.json;
        // An initial delay of 1 ms is raised to 250, and the maximum of 1e12 in the same row is
        // lowered to 3600000; each is limited on its own.
        EXPECT_DOUBLE_EQ(s.initial_delay_ms, c.initial) << c.json;
        EXPECT_DOUBLE_EQ(s.max_delay_ms, c.max_delay) << c.json;
        // The last row tests opposite ends of two ranges: a staleness of 10 s is raised to 3600,
        // and a refusal retry of 1e9 s is lowered to 86400.
        EXPECT_DOUBLE_EQ(s.max_staleness.count(), c.staleness_s) << c.json;
        EXPECT_DOUBLE_EQ(s.on_refusal_retry.count(), c.refusal_s) << c.json;
        // Only a number written as an integer counts, so 3 is taken while 3.0, "3" and -3 give 0.
        // The value 4294967297 is 2^32 + 1, and its low 32 bits leave 1.
        EXPECT_EQ(s.give_up_after_attempts, c.give_up) << c.json;
        EXPECT_TRUE(s.present);
    }
}

TEST(ConnectionSettings, WordsMustMatchExactly) {
    EXPECT_TRUE(connection(R"({"reconnect":{"strategy":"fixed"}})").fixed_strategy);
    // A word that does not match leaves the flag false and is not an error; one capital letter, or
    // a hyphen in place of an underscore, is enough.
    EXPECT_FALSE(connection(R"({"reconnect":{"strategy":"Fixed"}})").fixed_strategy);
    EXPECT_TRUE(connection(R"({"reregister":{"on_auth_failure":"retry_slow"}})")
                    .retry_slow_on_auth_failure);
    EXPECT_FALSE(connection(R"({"reregister":{"on_auth_failure":"retry-slow"}})")
                     .retry_slow_on_auth_failure);
}

TEST(ConnectionSettings, SectionPrecedence) {
    struct Case {
        const char* json;
        double ping;  // 0: no connection object found
    };
    // macos-app is looked at before native, and the first of them that is there decides. If it has
    // no connection of its own, the search goes on to the top-level object, not to the other
    // section: in the third row the empty macos-app hides native's 40 and the result is 60.
    const std::vector<Case> cases = {
        {R"({"macos-app":{"connection":{"keep_alive":{"ping_interval_seconds":20}}},
             "native":{"connection":{"keep_alive":{"ping_interval_seconds":40}}},
             "connection":{"keep_alive":{"ping_interval_seconds":60}}})",
         20},
        {R"({"native":{"connection":{"keep_alive":{"ping_interval_seconds":40}}},
             "connection":{"keep_alive":{"ping_interval_seconds":60}}})",
         40},
        {R"({"macos-app":{},"native":{"connection":{"keep_alive":{"ping_interval_seconds":40}}},
             "connection":{"keep_alive":{"ping_interval_seconds":60}}})",
         60},
        {R"({"connection":{"keep_alive":{"ping_interval_seconds":60}}})", 60},
        {R"({"native":{}})", 0},
        {R"("text")", 0},
    };
    for (const auto& c : cases) {
        // Kept in a local variable because the pointer found below refers into this document and
        // is still read at the end of the loop.
        const auto v = doc(c.json);
        const auto* found = find_connection_object(v);
        // Zero is free to mark "nothing found", since the reader turns a ping interval of 0 into
        // 30 and does not return it.
        if (c.ping == 0) {
            EXPECT_EQ(found, nullptr) << c.json;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.json;
        EXPECT_DOUBLE_EQ(read_connection_settings(found).ping_interval.count(), c.ping) << c.json;
    }
}

Guardrails guardrails(std::string_view text) {
    const auto v = doc(text);
    return read_guardrails(&v);
}

TEST(Guardrails, ConcurrencyKeysSnakeCamelAndRanges) {
    // Guardrail numbers outside their range give the default and do not move to the nearest limit
    // as the ping interval does: 1.05 gives 2, while 3 is within range and is kept.
    EXPECT_DOUBLE_EQ(
        guardrails(R"({"concurrency":{"max_slowdown":1.05}})").concurrency.max_slowdown, 2.0);
    EXPECT_DOUBLE_EQ(guardrails(R"({"concurrency":{"maxSlowdown":3}})").concurrency.max_slowdown,
                     3);
    EXPECT_DOUBLE_EQ(guardrails(R"({"concurrency":{"max_slowdown":50,"maxSlowdown":3}})")
                         .concurrency.max_slowdown,
                     2.0)
        << "the snake_case value wins even when out of range";
    EXPECT_DOUBLE_EQ(guardrails(R"({"concurrency":{"max_slowdown":"3"}})").concurrency.max_slowdown,
                     2.0);
    // The range is checked before the fraction is dropped. 8192.7 is already above the top of 8192
    // and gives the default 512, while 64.5 is within range and becomes 64.
    for (const auto& [json, tokens] : std::vector<std::pair<const char*, std::uint32_t>>{
             {R"({"concurrency":{"prefill_chunk_tokens":31}})", 512},
             {R"({"concurrency":{"prefill_chunk_tokens":8192.7}})", 512},
             {R"({"concurrency":{"prefill_chunk_tokens":64.5}})", 64},
             {R"({"concurrency":{"prefill_chunk_tokens":-64}})", 512},
             {R"({"concurrency":{"prefillChunkTokens":8192}})", 8192}}) {
        EXPECT_EQ(guardrails(json).concurrency.prefill_chunk_tokens, tokens) << json;
    }
    // The range leaves out 0, which gives the default 0.9, but includes 1, which is kept as it is.
    EXPECT_DOUBLE_EQ(
        guardrails(R"({"concurrency":{"memory_max_fraction":0}})").concurrency.memory_max_fraction,
        0.9);
    EXPECT_DOUBLE_EQ(
        guardrails(R"({"concurrency":{"memory_max_fraction":1}})").concurrency.memory_max_fraction,
        1);
    EXPECT_TRUE(guardrails(R"({"concurrency":{"enabled":true}})").concurrency.enabled);
    // Only a JSON true switches this on, and the string "true" is not one. The key in the next
    // check fails for another reason: a leading capital is neither of the two accepted spellings.
    EXPECT_FALSE(guardrails(R"({"concurrency":{"enabled":"true"}})").concurrency.enabled);
    EXPECT_FALSE(guardrails(R"({"concurrency":{"Enabled":true}})").concurrency.enabled);
}

TEST(Guardrails, ThermalLimits) {
    // The helper passes the address of a parsed value, so the reader sees a JSON null here and not
    // a null pointer.
    EXPECT_EQ(guardrails("null").limits, GuardLimits{});
    EXPECT_EQ(guardrails(R"({"thermal":[]})").limits, GuardLimits{});
    // The maximum may not lie below settle_s: 50 is less than 100, so it is dropped for the
    // default of 600.
    auto l = guardrails(R"({"thermal":{"settle_s":100,"settle_max_s":50}})").limits;
    EXPECT_DOUBLE_EQ(l.settle_max_s, 600);
    // The default maximum of 600 would lie below this settle_s, so the maximum rises to 900
    // although the document does not name it.
    l = guardrails(R"({"thermal":{"settle_s":900}})").limits;
    EXPECT_DOUBLE_EQ(l.settle_max_s, 900);
    // The -5 is refused first and settle_s becomes 60. The 30 is then below 60 and gives 600;
    // measured against the -5 as sent, it would have passed.
    l = guardrails(R"({"thermal":{"settle_s":-5,"settle_max_s":30}})").limits;
    EXPECT_DOUBLE_EQ(l.settle_s, 60);
    EXPECT_DOUBLE_EQ(l.settle_max_s, 600) << "checked against the settle_s that resulted";
    EXPECT_DOUBLE_EQ(guardrails(R"({"thermal":{"memory_free_min_fraction":0.6}})")
                         .limits.memory_free_min_fraction,
                     0.1);
    EXPECT_DOUBLE_EQ(guardrails(R"({"thermal":{"gpuTempSoftC":95}})").limits.gpu_temp_soft_c, 95);
    // Zero is a valid cooldown and is kept, while a cpu_max_fraction of 0 in the next check gives
    // the default 0.5; the ranges differ from field to field.
    EXPECT_DOUBLE_EQ(guardrails(R"({"thermal":{"cooldown_s":0}})").limits.cooldown_s, 0);
    EXPECT_DOUBLE_EQ(guardrails(R"({"thermal":{"cpu_max_fraction":0}})").limits.cpu_max_fraction,
                     0.5);
    // The same huge number that the ping interval cuts to its upper limit gives the default here.
    EXPECT_DOUBLE_EQ(guardrails(R"({"thermal":{"cpu_temp_hard_c":1e308}})").limits.cpu_temp_hard_c,
                     90);
    // The guard is on unless a real false arrives, the reverse of several tasks at once, which
    // stays off unless a real true arrives. A value of the wrong type therefore leaves each at its
    // own default.
    EXPECT_TRUE(guardrails(R"({"thermal":{"enabled":"no"}})").limits.enabled);
    EXPECT_FALSE(guardrails(R"({"thermal":{"enabled":false}})").limits.enabled);
}

TEST(Guardrails, Metrics) {
    // The number 0 is not taken for false, so the metrics stay on.
    auto c = guardrails(R"({"metrics":{"enabled":0}})").conditions;
    EXPECT_TRUE(c.enabled);
    EXPECT_DOUBLE_EQ(c.interval.count(), 60);
    EXPECT_DOUBLE_EQ(guardrails(R"({"metrics":{"intervalS":30}})").conditions.interval.count(), 30);
    EXPECT_DOUBLE_EQ(guardrails(R"({"metrics":{"interval_s":5}})").conditions.interval.count(), 60);
    // The snake_case key is there, so it is the one that counts although its value is a string;
    // the usable 30 under the camelCase key is passed over and the default stays.
    EXPECT_DOUBLE_EQ(
        guardrails(R"({"metrics":{"interval_s":"30","intervalS":30}})").conditions.interval.count(),
        60);
    EXPECT_FALSE(guardrails(R"({"metrics":{"enabled":false}})").conditions.enabled);
    EXPECT_TRUE(guardrails(R"({"metrics":{"enabled":"false"}})").conditions.enabled);
}

TEST(ReadConcurrencySettings, FirstCallAnnouncesAndSecondRepeatsOnlyTheSettleWarning) {
    testing::FakeClock clock;
    auto runtime = RuntimeState::create(clock);
    // This and the priority state live through all three calls below. They carry what the last
    // read settled, and fresh ones would make the second call announce everything again.
    RegistrySettingsState state;
    PriorityState priority;
    std::vector<std::string> activity;
    int guard_starts = 0;
    std::vector<std::uint64_t> threads;
    std::vector<bool> several;
    std::vector<bool> priority_calls;
    RegistrySettingsDeps deps{
        .owner_max_parallel_tasks = std::nullopt,
        .start_threads = 4,
        .logical_cores = 8,
        .activity = [&](const std::string& line) { activity.push_back(line); },
        .start_guard_thread = [&] { ++guard_starts; },
        .set_threads_per_task = [&](std::uint64_t t) { threads.push_back(t); },
        .set_several_at_once = [&](bool on) { several.push_back(on); },
        .set_priority = [&](bool lowered) -> std::optional<std::string> {
            priority_calls.push_back(lowered);
            return std::nullopt;
        }};
    // A CPU share at the settle line (0.9 × 0.8 = 0.72) brings the warning.
    const auto v = doc(R"({"concurrency":{"enabled":true},"thermal":{"cpu_max_fraction":0.75}})");
    // The trace belongs to the whole process and may already hold such lines from earlier tests,
    // so the checks compare with counts taken before the call and not with zero.
    const auto before = testing::trace_lines_with("heat and load guard: the CPU share").size();
    const std::string share_line =
        "CPU share (several tasks at once): no hard cap for the service: the threads per task "
        "hold the share, the threads run below normal priority";
    const auto shares_before = testing::trace_lines_with(share_line).size();
    read_concurrency_settings(state, priority, *runtime, &v, deps);
    EXPECT_EQ(guard_starts, 1);
    EXPECT_EQ(threads, std::vector<std::uint64_t>{4})
        << "floor(8 x 0.75) = 6, at most the start's 4";
    EXPECT_EQ(several, std::vector<bool>{true});
    EXPECT_TRUE(priority.lowering_wanted);
    EXPECT_TRUE(runtime->is_concurrency_enabled());
    ASSERT_EQ(activity.size(), 2u);
    EXPECT_EQ(activity[0],
              "pauses by itself while this machine is hot or its owner's programs need it, and "
              "comes back once things are calm");
    // The document sets none of the numbers printed here, so this line spells out the defaults.
    // Its 90 % for all CPU, settled at 80 % of the line, is where the 72 % in the warning comes
    // from.
    EXPECT_EQ(testing::trace_lines_with("heat and load guard: on (lines: other programs' CPU 50 %, "
                                        "all CPU 90 %, other programs' GPU 20 %, fans 80 %, free "
                                        "memory 10 %; averaged over 10 s, settle 60-600 s at 80 % "
                                        "of each line; own GPU time at most 90 % of 60 s)")
                  .size(),
              1u);
    EXPECT_EQ(testing::trace_lines_with("several tasks at once: on (max slowdown 2, memory 90 %, "
                                        "prefill chunk 512 tokens)")
                  .size(),
              1u);

    EXPECT_EQ(testing::trace_lines_with(share_line).size(), shares_before + 1);

    read_concurrency_settings(state, priority, *runtime, &v, deps);
    EXPECT_EQ(testing::trace_lines_with(share_line).size(), shares_before + 1)
        << "said once while it holds";
    EXPECT_EQ(guard_starts, 1);
    // The second read arrives at 4 threads again, and an unchanged result is not handed to the
    // setter.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(activity.size(), 2u);
    // Two calls gave two lines: unlike the other messages, this warning returns with each read for
    // as long as the share reaches the line.
    EXPECT_EQ(testing::trace_lines_with("heat and load guard: the CPU share (75 %) reaches the "
                                        "whole-machine settle line (72 %)")
                  .size(),
              before + 2);

    // There is no concurrency section here, and leaving it out is enough to turn several tasks at
    // once off. A read replaces the earlier settings and does not add to them.
    const auto off = doc(R"({"thermal":{"enabled":false}})");
    read_concurrency_settings(state, priority, *runtime, &off, deps);
    EXPECT_FALSE(priority.lowering_wanted);
    EXPECT_EQ(several.back(), false);
    EXPECT_EQ(activity.back(), "several tasks at once turned off: one task at a time");
    EXPECT_EQ(guard_starts, 1) << "never started twice, never stopped";
    // The dependencies have no callback for stopping the guard, so switching it off shows as
    // missing limits in the runtime.
    EXPECT_FALSE(runtime->read_guard_limits());
    // One call lowers the priority on the first read and one restores it on the third; the
    // unchanged second read makes none.
    EXPECT_EQ(priority_calls, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace quil::lifecycle
