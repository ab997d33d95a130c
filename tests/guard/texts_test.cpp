// Pause explanations and the load line, byte for byte.
#include "guard/texts.hpp"

#include <gtest/gtest.h>

namespace quil::guard {
namespace {

// Builds guard states and compares the wording made from them with exact strings. This helper puts
// the reason, value and line both at the top level and in the pause record, and the tests then
// alter single fields to reach one wording at a time. explain_pause gives a headline and a hint,
// guard_resume_line the tail of a sentence, and format_load_line a line of state and readings.
// Shares are held as fractions and printed as whole percentages, except for the value and line of
// a pause in the load line, which keep two decimals.
records::GuardStatus pausing(std::string reason, std::optional<double> value,
                             std::optional<double> line, std::uint64_t settle) {
    records::GuardStatus s;
    s.state = "paused";
    s.heat = "normal";
    // Copied here because the same string is moved into the pause record below; moving it first
    // would leave this field without its text.
    s.reason = reason;
    s.value = value;
    s.line = line;
    s.settle_s = settle;
    records::GuardPause p;
    p.reason = std::move(reason);
    p.value = value;
    p.line = line;
    s.pause = p;
    s.lines.gpu_busy = 0.9;
    return s;
}

TEST(ExplainPause, Table) {
    const auto cpu = pausing("cpu_others", 0.62, 0.5, 120);
    // The same pause, now settling: the hint drops the sentence with the value and line and keeps
    // only the 120 s.
    auto settling = cpu;
    settling.state = "settling";
    // Paused for memory but asked about below as fan. The expected 60 s shows that the 240 s and
    // the values of another reason are not borrowed.
    const auto other = pausing("memory", 0.05, 0.1, 240);
    // The pause's own line of 0.75 has to win over the 0.9 in lines.gpu_busy, so the hint says 75
    // %.
    const auto busy = pausing("gpu_busy", 0.95, 0.75, 60);
    auto no_busy_line = pausing("fan", 0.9, 0.8, 60);
    // The pause belongs to the fan, so a question about gpu_busy takes this 0.5 and not the fan's
    // line of 0.8.
    no_busy_line.lines.gpu_busy = 0.5;
    const auto fan = pausing("fan", 0.9, 0.8, 60);
    const auto mem = pausing("memory", 0.05, 0.1, 120);
    const auto total = pausing("cpu_total", 0.95, 0.9, 60);
    const auto gpu = pausing("gpu_others", 0.3, 0.2, 60);
    // With neither a value nor a line there is nothing to compare, so only the resume sentence
    // remains.
    const auto pressure = pausing("memory_pressure", std::nullopt, std::nullopt, 60);

    struct Case {
        std::optional<std::string_view> reason;
        // Points at the statuses above, or is null when there is none; a gpu_busy hint then falls
        // back to 90 %.
        const records::GuardStatus* guard;
        std::string activity;
        std::string hint;
    };
    // Memory is the one reading that reads as under its line, since little free memory is the
    // trouble. A reason without a wording of its own is shown in brackets with spaces for
    // underscores and gets no hint, and no reason at all gives plain "Paused".
    const Case cases[] = {
        {"cpu_others", &cpu, "Paused: your programs need the CPU",
         "Your programs use 62 % of the CPU, over the 50 % line; it resumes once things have been "
         "calm for about 120 s"},
        {"cpu_others", &settling, "Paused: your programs need the CPU",
         "Resumes once things have been calm for about 120 s"},
        {"fan", &other, "Paused: the fans are running hard",
         "Resumes once things have been calm for about 60 s"},
        {"fan", &fan, "Paused: the fans are running hard",
         "A fan runs at 90 % of its top speed, over the 80 % line; it resumes once things have "
         "been calm for about 60 s"},
        {"memory", &mem, "Paused: low on memory",
         "5 % of the memory is free, under the 10 % line; it resumes once things have been calm "
         "for about 120 s"},
        {"cpu_total", &total, "Paused: your programs need the CPU",
         "The CPU is 95 % busy, over the 90 % line; it resumes once things have been calm for "
         "about 60 s"},
        {"gpu_others", &gpu, "Paused: another program is using the GPU",
         "It keeps the GPU 30 % busy, over the 20 % line; it resumes once things have been calm "
         "for about 60 s"},
        {"gpu_busy", nullptr, "Paused: giving the GPU a rest",
         "Resumes in a few seconds; Quillon uses at most 90 % of the GPU's time"},
        {"gpu_busy", &busy, "Paused: giving the GPU a rest",
         "Resumes in a few seconds; Quillon uses at most 75 % of the GPU's time"},
        {"gpu_busy", &no_busy_line, "Paused: giving the GPU a rest",
         "Resumes in a few seconds; Quillon uses at most 50 % of the GPU's time"},
        {"heat", &cpu, "Paused: cooling down",
         "Running tasks finish; serving resumes by itself once the machine is cooler"},
        {"memory_pressure", &pressure, "Paused: low on memory",
         "Resumes once things have been calm for about 60 s"},
        {"on_battery", nullptr, "Paused: running on battery",
         "Plug in the power adapter to resume"},
        {"user_active", nullptr, "Paused: the machine is in use",
         "Resumes by itself once the machine is idle"},
        {"activity_unknown", nullptr, "Paused: cannot tell whether the machine is idle",
         "Check the service's permissions, or set the policy to always"},
        {"outside_schedule", nullptr, "Paused: outside the serving schedule",
         "Resumes when the schedule allows"},
        {"host_stop_now", nullptr, "Paused (host stop now)", ""},
        {std::nullopt, &cpu, "Paused", ""},
    };
    for (const auto& c : cases) {
        const auto [activity, hint] = explain_pause(c.reason, c.guard);
        EXPECT_EQ(activity, c.activity) << c.reason.value_or("(none)");
        EXPECT_EQ(hint, c.hint) << c.reason.value_or("(none)");
    }
}

TEST(GuardResumeLine, EveryResumesWordIsLowered) {
    const auto cpu = pausing("fan", 0.9, 0.8, 60);
    // Both capitalised words change, the second one too although it follows a full stop, and the
    // result starts with "; " so that it can be joined to a sentence.
    EXPECT_EQ(guard_resume_line(&cpu, "fan", "Resumes soon. Resumes!", nullptr),
              "; it resumes soon. it resumes!");
}

TEST(LoadLine, StatesAndReadings) {
    records::GuardStatus s;
    s.state = "serving";
    s.heat = "normal";
    s.lines.gpu_busy = 0.9;
    // Zero is a real reading and prints as 0 %, while the readings left unset print as a dash.
    s.readings.gpu_busy = 0.0;
    EXPECT_EQ(format_load_line(s),
              "serving; heat normal; CPU - (others -), GPU others -, own GPU time 0 % (line 90 %), "
              "fan -, memory free -");

    s.one_slot = true;
    s.readings.cpu_total = 0.453;
    s.readings.cpu_others = 0.2;
    s.readings.mem_free = 0.5;
    s.readings.fan = 0.3;
    // A line of 1.0 can never be exceeded, so it prints as off instead of 100 %.
    s.lines.gpu_busy = 1.0;
    EXPECT_EQ(format_load_line(s),
              "serving, one slot after a pause; heat normal; CPU 45 % (others 20 %), GPU others -, "
              "own GPU time 0 % (line off), fan 30 %, memory free 50 %");
    // one_slot is still set, but the memory warning takes its place in the state text and also
    // adds a note at the end.
    s.readings.mem_warning = true;
    // 58 is the length of the expected text, which stops inside the word heat.
    EXPECT_EQ(format_load_line(s).substr(0, 58),
              "serving, one task at a time (memory is getting tight); hea");
    EXPECT_TRUE(format_load_line(s).ends_with(", memory warning"));
    // The warning is still set as well; pressure replaces it at the end of the line.
    s.readings.mem_pressure = true;
    EXPECT_TRUE(format_load_line(s).ends_with("memory free 50 %, memory pressure"));

    auto paused = pausing("cpu_others", 0.62, 0.5, 120);
    // All causes are listed after the main one, which alone shows its value and line.
    paused.pause->causes = {"cpu_others", "fan"};
    EXPECT_TRUE(format_load_line(paused).starts_with(
        "paused (cpu_others 0.62 over 0.50; held by cpu_others, fan); heat normal; "));
    // Once settling, the value, line and causes give way to the calm time so far, 12 s of the 120
    // s in settle_s.
    paused.pause->settling = true;
    paused.calm_s = 12;
    EXPECT_TRUE(format_load_line(paused).starts_with(
        "paused (cpu_others), settling: calm 12 of 120 s; heat normal"));
    // Heat has no value or line, so the brackets hold the reason alone.
    auto heat = pausing("heat", std::nullopt, std::nullopt, 0);
    heat.heat = "hot";
    EXPECT_TRUE(format_load_line(heat).starts_with("paused (heat); heat hot; "));
}

}  // namespace
}  // namespace quil::guard
