/*
 * Checks the run's small decision functions by calling them directly, without a registry, a clock
 * or a fixture. They cover reconnect and refusal waits, number clamping, context size, parallel
 * tasks and the JSON of the concurrency event. Random draws are passed in as arguments, so each
 * wait can be compared with worked figures.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "run/run.hpp"

namespace quil::run {
namespace {

using std::chrono::milliseconds;

// Setting present matters: without it reconnect_delay ignores these figures and returns its 600 s
// default.
lifecycle::ConnectionSettings exponential() {
    lifecycle::ConnectionSettings s;
    s.present = true;
    s.initial_delay_ms = 1000;
    s.multiplier = 2;
    s.max_delay_ms = 30000;
    s.jitter_ms = 500;
    return s;
}

TEST(ReconnectDelay, GrowsCapsAndJittersWithinItsWindow) {
    const auto s = exponential();
    // Each low is 1000 x 2^count capped at 30000: count 5 would give 32000. Jitter comes after the
    // cap, so a wait may reach 30500.
    const std::int64_t lows[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (std::uint32_t count = 0; count < 7; ++count) {
        for (const double u : {0.0, 0.999}) {
            const auto ms = std::chrono::duration_cast<milliseconds>(reconnect_delay(s, count, u)).count();
            EXPECT_GE(ms, lows[count]) << count;
            EXPECT_LE(ms, lows[count] + 500) << count;
        }
    }
    auto fixed = s;
    fixed.fixed_strategy = true;
    EXPECT_EQ(reconnect_delay(fixed, 9, 0.0), milliseconds(1000));
    lifecycle::ConnectionSettings unknown;  // no answer from the registry yet
    // Exactly 600 s although the draw is 0.5: this default takes no jitter, unlike refusal_delay
    // below.
    EXPECT_EQ(reconnect_delay(unknown, 3, 0.5), std::chrono::seconds(600));
    // The longest valid settings stay far from any overflow.
    auto longest = s;
    longest.max_delay_ms = 3'600'000;
    longest.jitter_ms = 30'000;
    // 2^4000 is beyond a double's range, yet the cap holds. The jitter of 29999.97 ms is cut, not
    // rounded, to 29999.
    EXPECT_EQ(reconnect_delay(longest, 4000, 0.999999),
              milliseconds(3'629'999));
}

TEST(RefusalDelay, IsTheRetrySettingPlusJitter) {
    lifecycle::ConnectionSettings s;  // defaults: 600 s and 500 ms
    EXPECT_EQ(refusal_delay(s, 0.0), std::chrono::seconds(600));
    EXPECT_EQ(refusal_delay(s, 0.5), milliseconds(600'250));
}

// Fractions are cut off, negatives and NaN become 0, and values too large for 64 bits stop at the
// maximum.
TEST(WholeMs, ClampsWhatIsNotANumberOrOutOfRange) {
    EXPECT_EQ(whole_ms(-5), 0u);
    EXPECT_EQ(whole_ms(std::nan("")), 0u);
    EXPECT_EQ(whole_ms(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(whole_ms(12.9), 12u);
}

// Derived sizes stay between 2048 and 32768. A maxTokens of 4096 lowers 5888 to 4096, while the
// model's own 777 is taken even below the floor. The largest 64-bit input must reach the ceiling
// without wrapping round.
TEST(ContextTokens, FollowsTheModelsLimits) {
    struct Case {
        std::optional<std::uint64_t> max_input;
        std::optional<std::uint64_t> default_input;
        std::optional<std::uint64_t> max_tokens;
        std::optional<std::uint32_t> own;
        std::uint32_t expected;
    } cases[] = {
        {512, {}, {}, {}, 2048},
        {4096, {}, {}, {}, 5888},
        {30000, {}, {}, {}, 32768},
        {4096, {}, 4096, {}, 4096},
        {4096, {}, 1000, {}, 5888},  // a small maxTokens changes nothing
        {{}, 4096, {}, {}, 5888},    // the registry's default
        {0, {}, {}, {}, 2048},
        {{}, {}, {}, {}, 2048},
        {4096, {}, {}, 777, 777},  // the model's own setting wins
        {std::numeric_limits<std::uint64_t>::max(), {}, {}, {}, 32768},
    };
    for (const auto& c : cases) {
        records::SlmConfig m;
        m.max_input_tokens = c.max_input;
        m.max_tokens = c.max_tokens;
        if (c.own) {
            m.dudo.emplace();
            m.dudo->context_tokens = c.own;
        }
        EXPECT_EQ(context_tokens_for(m, c.default_input), c.expected)
            << c.max_input.value_or(0) << " " << c.max_tokens.value_or(0);
    }
}

// 8 x 0.1 = 0.8 is raised to 1, and a NaN share also gives 1. An owner's cap of 0 counts as no
// cap.
TEST(MostAtOnce, IsAShareOfTheCoresAtLeastOneAndTheOwnersCap) {
    EXPECT_EQ(most_at_once_for(8, 0.5, std::nullopt), 4u);
    EXPECT_EQ(most_at_once_for(8, 0.1, std::nullopt), 1u);
    EXPECT_EQ(most_at_once_for(8, 0.5, 2u), 2u);
    EXPECT_EQ(most_at_once_for(8, 0.5, 0u), 4u);
    EXPECT_EQ(most_at_once_for(8, std::nan(""), std::nullopt), 1u);
}

TEST(ConcurrencyEvent, RoundsStepsAndWritesNullForWhatIsNotFinite) {
    protected_area::StartupTestOutcome r;
    r.slots = 3;
    // JSON has no infinity, so this must come out as null.
    r.ms_per_work = std::numeric_limits<double>::infinity();
    r.slowdowns = {{1, 1.0}, {2, 1.5}};
    engine::TestStep step;
    step.tasks = 2;
    // The half rounds up to 13, and 1.23456 below is rounded to three decimals, 1.235.
    step.ms = 12.5;
    step.x_solo = 1.23456;
    step.ok = true;
    r.steps = {step};
    r.sample_work = 4;
    const std::string text = json::to_json_text(concurrency_event_data(r), json::Layout::Compact);
    EXPECT_EQ(text,
              R"({"slots":3,"msPerWork":null,"slowdown":[[1,1.0],[2,1.5]],)"
              R"("steps":[{"n":2,"ms":13,"slowdown":1.235,"pass":true}],"sampleWork":4.0,"ended":null})");
}

}  // namespace
}  // namespace quil::run
