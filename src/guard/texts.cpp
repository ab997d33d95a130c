/*
 * Builds the sentences people read about a pause or the current load. explain_pause maps a reason
 * word to an activity and a hint; for reasons measured against a line, the hint goes through
 * guard_resume_line, which puts the measured value in front when the guard status fits that
 * reason. format_load_line works separately from these and condenses a whole status into one line,
 * the state first and the readings after it. Nothing is kept between calls.
 */
#include "guard/texts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "guard/limits.hpp"

namespace quil::guard {
namespace {

std::string percent_or_dash(const std::optional<double>& v) {
    return v ? format_percent(v) : std::string("-");
}

// Fits a sentence to follow a semicolon: ASCII letters are lowered and each "resumes" gets a
// subject, so "Resumes once calm" becomes "it resumes once calm".
std::string lower_resume(std::string_view sentence) {
    std::string lowered(sentence);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string out;
    constexpr std::string_view word = "resumes";
    std::size_t pos = 0;
    while (true) {
        const auto hit = lowered.find(word, pos);
        // On the last round there is no further hit, and the npos count copies all that remains.
        out.append(lowered, pos, hit == std::string::npos ? std::string::npos : hit - pos);
        if (hit == std::string::npos) break;
        out += "it resumes";
        pos = hit + word.size();
    }
    return out;
}

// A null guard or an absent reason gives false. Callers depend on this: after true they
// dereference guard without checking it again.
bool guard_matches(const records::GuardStatus* guard, std::string_view reason) {
    return guard && guard->reason && *guard->reason == reason;
}

}  // namespace

// explain_pause uses this sentence for "cpu_others"; "cpu_total" gets the one about the busy CPU.
std::string guard_line_own_cpu(double value, double line) {
    return fmt::format("Your programs use {} of the CPU, over the {} line", format_percent(value),
                       format_percent(line));
}
std::string guard_line_cpu_busy(double value, double line) {
    return fmt::format("The CPU is {} busy, over the {} line", format_percent(value),
                       format_percent(line));
}
// "It" refers to the "another program" of the activity text that explain_pause pairs with this
// hint.
std::string guard_line_gpu_busy(double value, double line) {
    return fmt::format("It keeps the GPU {} busy, over the {} line", format_percent(value),
                       format_percent(line));
}
std::string guard_line_fan(double value, double line) {
    return fmt::format("A fan runs at {} of its top speed, over the {} line", format_percent(value),
                       format_percent(line));
}
// Free memory is too low below its line, hence "under" where the other sentences say "over".
std::string guard_line_memory(double value, double line) {
    return fmt::format("{} of the memory is free, under the {} line", format_percent(value),
                       format_percent(line));
}

std::string guard_resume_line(const records::GuardStatus* guard, std::string_view reason,
                              std::string_view resume_sentence, LineBuilder builder) {
    if (guard_matches(guard, reason) && guard->state != "settling" && guard->value && guard->line) {
        const std::string first = builder ? builder(*guard->value, *guard->line) : std::string();
        return fmt::format("{}; {}", first, lower_resume(resume_sentence));
    }
    return std::string(resume_sentence);
}

std::pair<std::string, std::string> explain_pause(std::optional<std::string_view> reason,
                                                  const records::GuardStatus* guard) {
    if (!reason) return {"Paused", ""};
    const std::string_view word = *reason;
    const bool matches = guard_matches(guard, word);
    // The guard's settle time is quoted only if its status is about this very reason; otherwise
    // the text says 60 s.
    const std::uint64_t settle = matches && guard->settle_s ? *guard->settle_s : 60;
    const std::string resume =
        fmt::format("Resumes once things have been calm for about {} s", settle);
    const auto hint = [&](LineBuilder builder) {
        return guard_resume_line(guard, word, resume, builder);
    };
    if (word == "fan") return {"Paused: the fans are running hard", hint(guard_line_fan)};
    if (word == "heat") {
        return {"Paused: cooling down",
                "Running tasks finish; serving resumes by itself once the machine is cooler"};
    }
    if (word == "memory") return {"Paused: low on memory", hint(guard_line_memory)};
    if (word == "gpu_busy") {
        // The line is taken from the first source that fits: the one recorded for this pause, then
        // the general gpu_busy line of a status about something else, then 0.9 when there is no
        // status.
        double line = 0.9;
        if (matches && guard->line) {
            line = *guard->line;
        } else if (guard) {
            line = guard->lines.gpu_busy;
        }
        return {"Paused: giving the GPU a rest",
                fmt::format("Resumes in a few seconds; Quillon uses at most {} of the GPU's time",
                            format_percent(line))};
    }
    if (word == "cpu_total") {
        return {"Paused: your programs need the CPU", hint(guard_line_cpu_busy)};
    }
    if (word == "cpu_others") {
        return {"Paused: your programs need the CPU", hint(guard_line_own_cpu)};
    }
    if (word == "gpu_others") {
        return {"Paused: another program is using the GPU", hint(guard_line_gpu_busy)};
    }
    // Memory pressure has no reading or line of its own, so the guard never matches with both;
    // the plain resume sentence is what people see.
    if (word == "memory_pressure") return {"Paused: low on memory", resume};
    if (word == "on_battery") {
        return {"Paused: running on battery", "Plug in the power adapter to resume"};
    }
    if (word == "user_active") {
        return {"Paused: the machine is in use", "Resumes by itself once the machine is idle"};
    }
    if (word == "activity_unknown") {
        return {"Paused: cannot tell whether the machine is idle",
                "Check the service's permissions, or set the policy to always"};
    }
    if (word == "outside_schedule") {
        return {"Paused: outside the serving schedule", "Resumes when the schedule allows"};
    }
    // A word not handled above is still shown, without a hint: "disk_full" would read "Paused
    // (disk full)".
    std::string words(word);
    std::replace(words.begin(), words.end(), '_', ' ');
    return {fmt::format("Paused ({})", words), ""};
}

std::string format_load_line(const records::GuardStatus& s) {
    std::string state;
    if (!s.pause) {
        if (!s.one_slot) {
            state = "serving";
        } else if (s.readings.mem_warning == true) {
            // A known memory warning takes precedence as the explanation for the single slot; an
            // unknown one compares unequal to true and falls to the text below.
            state = "serving, one task at a time (memory is getting tight)";
        } else {
            state = "serving, one slot after a pause";
        }
    } else if (s.pause->settling) {
        // Missing counts print as 0. With 20 calm seconds of 60 after a fan pause this reads
        // "paused (fan), settling: calm 20 of 60 s".
        state = fmt::format("paused ({}), settling: calm {} of {} s", s.pause->reason,
                            s.calm_s.value_or(0), s.settle_s.value_or(0));
    } else {
        std::string held;
        // The separator is part of the piece, so an empty list of causes leaves no stray "; " in
        // either form below.
        if (!s.pause->causes.empty()) {
            held = "; held by " + fmt::format("{}", fmt::join(s.pause->causes, ", "));
        }
        // Figures appear only as a pair, as plain two-decimal numbers instead of percentages:
        // "paused (fan 0.85 over 0.80; held by fan)".
        if (s.pause->value && s.pause->line) {
            state = fmt::format("paused ({} {:.2f} over {:.2f}{})", s.pause->reason,
                                *s.pause->value, *s.pause->line, held);
        } else {
            state = fmt::format("paused ({}{})", s.pause->reason, held);
        }
    }
    // A share of time does not exceed 1, so a line at 1.0 or higher can never be passed and is
    // shown as "off".
    const std::string gpu_line = s.lines.gpu_busy < 1.0 ? format_percent(s.lines.gpu_busy) : "off";
    std::string suffix;
    // Pressure is tested first, so when both hold only ", memory pressure" is added. Unknown
    // readings add nothing.
    if (s.readings.mem_pressure == true) {
        suffix = ", memory pressure";
    } else if (s.readings.mem_warning == true) {
        suffix = ", memory warning";
    }
    return fmt::format(
        "{}; heat {}; CPU {} (others {}), GPU others {}, own GPU time {} (line {}), fan {}, "
        "memory free {}{}",
        state, s.heat, percent_or_dash(s.readings.cpu_total),
        percent_or_dash(s.readings.cpu_others), percent_or_dash(s.readings.gpu_others),
        percent_or_dash(s.readings.gpu_busy), gpu_line, percent_or_dash(s.readings.fan),
        percent_or_dash(s.readings.mem_free), suffix);
}

}  // namespace quil::guard
