/*
 * Decides about once a second whether new tasks may start, from thermal, CPU, memory, GPU and fan
 * readings. A pass fetches the limits, takes the readings and hands both to decide(), which
 * advances three separate states (heat level, line pause, rest for the app's own GPU use) and
 * merges them into one combined pause. The host gets a status on each such pass but a mode only
 * when it changes, and notes are written by comparing with the pass before. The state between
 * passes lives in plain members with no lock taken here, so passes belong on one thread, after
 * start().
 */
#include "guard/heat_guard.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "guard/texts.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::guard {
namespace {

using std::chrono::duration_cast;
using Seconds = std::chrono::duration<double>;

constexpr std::string_view k_target = "quillon_dudo::thermal";
// The shortest time between two repeats of a recurring text. The load line, the GPU rest note and
// the memory note each keep their own timestamp for it.
constexpr Duration k_text_gap = std::chrono::seconds(600);
// The guard never gives slots up for heat on this platform; the texts and the mode still carry
// the count.
constexpr std::uint32_t k_slots_given_up = 0;

// Seconds from a limit, clamped to 0..86400 (NaN counts as 0).
Duration limit_seconds(double s) {
    // Written as a negation because NaN fails every comparison: a test for s <= 0.0 would let it
    // through to the cast. The upper bound keeps a huge setting from overflowing the integer
    // duration.
    if (!(s > 0.0)) return Duration::zero();
    return duration_cast<Duration>(Seconds(std::min(s, 86400.0)));
}

// Cuts off the fraction, so 59.9 s gives 59, and turns a negative duration into 0 before the
// unsigned cast.
std::uint64_t whole_seconds(Duration d) {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(duration_cast<std::chrono::seconds>(d).count(), 0));
}

std::optional<double> round_opt(const std::optional<double>& v, int decimals) {
    if (!v) return std::nullopt;
    return round_to(*v, decimals);
}

diag::Value field_number(const std::optional<double>& v) {
    if (v) return diag::Value(*v);
    return diag::Value("none");
}

// Something that has not happened yet counts as old enough, so the first text of a kind is written
// at once.
bool older_than(std::optional<SteadyTime> last, SteadyTime now, Duration gap) {
    return !last || saturating_sub(now, *last) >= gap;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string_view heat_word(HeatLevel level) {
    switch (level) {
        case HeatLevel::Warm:
            return "warm";
        case HeatLevel::Hot:
            return "hot";
        case HeatLevel::Normal:
            break;
    }
    return "normal";
}

// Minutes are the largest unit: 59 s stays "59 s", 125 s gives "2 min 5 s" and 3700 s gives "61
// min 40 s".
std::string format_guard_duration(Duration d) {
    const std::uint64_t s = whole_seconds(d);
    if (s < 60) return fmt::format("{} s", s);
    return fmt::format("{} min {} s", s / 60, s % 60);
}

void ServiceNotes::trace(const std::string& line) {
    trace_line(line);
}

void ServiceNotes::activity(const std::string& line) {
    // The activity log is optional; without one the line is dropped.
    if (m_activity) m_activity->append_timestamped_line(line);
}

// The guard's events are its changes (heat, pause, resume): the journal shows each.
void ServiceNotes::event(const std::string& message, std::initializer_list<diag::Field> fields) {
    diag::notice(k_target, message, fields);
}

HeatGuard::HeatGuard(GuardHost& host, GuardNotes& notes, const platform::GuardSensors& sensors,
                     bool computes_on_gpu, const Clock& clock)
    : m_host(host),
      m_notes(notes),
      m_sensors(sensors),
      m_computes_on_gpu(computes_on_gpu),
      m_clock(clock) {}

void HeatGuard::start() {
    const unsigned fans = m_sensors.fan_count();
    // Probed once here. If the sensor gives no value at this moment, later passes leave gpu_others
    // unread, so start() has to run before the first pass.
    m_gpu_utilization = m_computes_on_gpu && m_sensors.gpu_utilization().has_value();
    m_signals = {"thermal zones against their trip points", "CPU ticks",
                 "available memory (MemAvailable)",
                 "memory pressure level (critical pauses, warning: one task at a time)"};
    if (m_gpu_utilization) {
        m_signals.emplace_back("GPU utilization (3 s after this app's GPU work, lowest of 3)");
    }
    if (fans > 0) m_signals.push_back(fmt::format("hwmon fans ({})", fans));
    if (!m_computes_on_gpu) m_signals.emplace_back("no GPU line (the app computes on the CPU)");
    const std::string joined = fmt::format("{}", fmt::join(m_signals, ", "));
    m_notes.trace("heat and load guard: signals " + joined);
    m_notes.event("heat and load guard", {{"signals", joined}});
}

void HeatGuard::pass() {
    const auto limits = m_host.read_guard_limits();
    // The limits are fetched anew on each pass, so a changed setting takes effect on the next one.
    // No limits means the guard is switched off.
    if (!limits) {
        turn_off();
        return;
    }
    const SteadyTime now = m_clock.steady_now();
    decide(now, *limits, take_readings(now, *limits));
}

// The same pass with readings supplied by the caller: the sensors are not consulted, and the CPU
// and GPU trackers behind take_readings() do not advance.
void HeatGuard::pass_with(const PassReadings& readings) {
    const auto limits = m_host.read_guard_limits();
    if (!limits) {
        turn_off();
        return;
    }
    decide(m_clock.steady_now(), *limits, readings);
}

PassReadings HeatGuard::take_readings(SteadyTime now, const GuardLimits& limits) {
    PassReadings r;
    r.thermal = m_sensors.thermal_state();
    const auto since_task = m_host.time_since_last_task();
    BusyView busy = m_host.busy_view();
    if (!busy.in_progress) {
        m_work_seen_since.reset();
    } else if (!busy.open_start) {
        // Work is running but its start is unknown, so the first pass that saw it stands in. Work
        // first seen at second 10 still counts as open since second 10 at second 15; the mark is
        // dropped once nothing is in progress.
        if (!m_work_seen_since) m_work_seen_since = now;
        busy.open_start = m_work_seen_since;
    }
    // Must follow the block above, since both this and own_gpu_share() use the start time filled
    // in there.
    const auto since_own = time_since_own_work(since_task, busy, now);
    if (const auto cpu = m_cpu.read(m_sensors, m_host.child_pids())) {
        r.cpu_valid = true;
        r.cpu_total = cpu->total;
        r.cpu_own = cpu->own;
        r.cpu_others = cpu->others;
    }
    r.memory_free = m_sensors.memory_free();
    if (const auto level = m_sensors.memory_pressure_level()) {
        // The levels build on each other: 2 or 3 sets only the warning, 4 and above sets both
        // flags.
        r.mem_warning = *level >= 2;
        r.mem_critical = *level >= 4;
    }
    r.fan = m_sensors.fan();
    if (m_computes_on_gpu && m_gpu_utilization)
        r.gpu_others = m_gpu_queue.read(since_own, m_sensors);
    r.own_gpu_share = own_gpu_share(busy, now, limits.gpu_busy_window_s);
    return r;
}

// Forgets heat, pauses and the history behind them, so that a guard switched on again starts
// fresh. The timestamps of the recurring texts are kept, so switching off and on does not repeat
// those texts early.
void HeatGuard::turn_off() {
    const GuardMode clear;
    // Passes go on while the guard is off; this test tells the host once instead of on every pass.
    if (m_last_mode != clear || m_host.guard_status_published()) {
        m_host.set_guard_mode(clear);
        m_host.set_guard_status(std::nullopt);
        m_last_mode = clear;
    }
    m_thermal.clear();
    m_heat = HeatLevel::Normal;
    m_step_down_since.reset();
    m_spike.clear();
    m_line_pause.reset();
    m_last_resume.reset();
    m_last_settle.reset();
    m_last_combined.reset();
    m_combined_start.reset();
    m_gpu_rest = false;
    m_memory_one_slot = false;
}

// Advances the heat level and returns the words for the measured state, empty when it measures
// Normal. The level rises at once but falls one step per cooldown period, so a short dip does not
// reopen the gates.
std::string HeatGuard::heat_step(SteadyTime now, const GuardLimits& limits,
                                 std::optional<platform::ThermalState> thermal) {
    using platform::ThermalState;
    m_thermal.emplace_back(now, thermal);
    // The window lies between 1 s and one day, and NaN gives 1 s.
    const Duration window = duration_cast<Duration>(Seconds(std::max(
        std::isnan(limits.sample_window_s) ? 1.0 : std::min(limits.sample_window_s, 86400.0),
        1.0)));
    // The sample just added has age zero and the window is at least 1 s, so the list keeps at
    // least that sample and back() below is valid.
    while (!m_thermal.empty() && saturating_sub(now, m_thermal.front().first) > window) {
        m_thermal.pop_front();
    }

    HeatLevel measured = HeatLevel::Normal;
    std::string text;
    const auto newest = m_thermal.back().second;
    if (newest == ThermalState::Fair) {
        measured = HeatLevel::Warm;
        text = "the system's thermal state is fair";
    } else if (newest == ThermalState::Serious) {
        // A single serious sample counts only as Warm. It takes a second one directly after it,
        // with the first still inside the window, to measure Hot.
        const bool before_serious = m_thermal.size() >= 2 &&
                                    m_thermal[m_thermal.size() - 2].second == ThermalState::Serious;
        measured = before_serious ? HeatLevel::Hot : HeatLevel::Warm;
        text = before_serious ? "the system's thermal state is serious"
                              : "the system's thermal state is fair";
    }

    if (measured > m_heat) {
        m_heat = measured;
        m_step_down_since.reset();
    } else if (measured == m_heat) {
        m_step_down_since.reset();
    } else {
        // The clock runs while the measured level stays below the held one. With a cooldown of 60
        // s, a Hot machine that measures Normal from second 100 on becomes Warm at 160 and Normal
        // at 220.
        if (!m_step_down_since) m_step_down_since = now;
        if (saturating_sub(now, *m_step_down_since) >= limit_seconds(limits.cooldown_s)) {
            // Relies on the HeatLevel values being consecutive integers in the order Normal, Warm,
            // Hot.
            m_heat = static_cast<HeatLevel>(static_cast<int>(m_heat) - 1);
            if (measured < m_heat) {
                m_step_down_since = now;
            } else {
                m_step_down_since.reset();
            }
        }
    }
    return text;
}

// Opens a pause when a reading crosses its line and closes it after the readings have stayed calm
// for the whole settle time. The causes must fall clearly past their lines, not merely back to
// them, which keeps the pause from flickering.
void HeatGuard::line_pause_step(SteadyTime now, const GuardLimits& limits,
                                const WindowReadings& w) {
    const Duration longest = limit_seconds(limits.settle_max_s);
    if (!m_line_pause) {
        const auto crossed = lines_crossed(limits, w);
        if (crossed.empty()) return;
        LinePause p;
        // The first crossed line names the pause; all the crossed ones are remembered as causes
        // and must settle.
        p.holder = crossed.front().cause;
        p.value = crossed.front().reading;
        p.line = crossed.front().line;
        for (const auto& c : crossed)
            p.causes.push_back(c.cause);
        // A pause that follows soon after the last one waits twice as long. With settle_s 30 and
        // settle_max_s 300, quick repeats settle for 60, 120, 240 and then 300 s; once 300 s pass
        // between a resume and the next pause, it is 30 again.
        if (!m_last_resume || !m_last_settle || saturating_sub(now, *m_last_resume) >= longest) {
            p.settle = limit_seconds(limits.settle_s);
        } else {
            p.settle = std::min(*m_last_settle * 2, longest);
        }
        m_line_pause = std::move(p);
        return;
    }

    LinePause& p = *m_line_pause;
    // Limits may change during a pause, so a lowered maximum also shortens a wait already under
    // way.
    p.settle = std::min(p.settle, longest);
    for (const auto& c : lines_crossed(limits, w)) {
        // Causes are only added while the pause lasts. One that joins late has to reach its settle
        // line too.
        if (!contains(p.causes, c.cause)) p.causes.push_back(c.cause);
    }
    const auto not_calm = causes_not_calm(limits, w, p.causes);
    // The holder changes only when it has calmed down and another cause has not. When all are calm
    // it stays, so a settling pause still has a name.
    if (!not_calm.empty() && !contains(not_calm, p.holder)) p.holder = not_calm.front();
    p.line = cause_line(limits, p.holder);
    p.value = cause_reading(w, p.holder);

    // An unknown pressure level does not block calm, and neither does a missing reading further
    // down.
    bool calm = w.mem_critical != true;
    if (calm && w.memory_free) {
        // Free memory is a minimum, so its stricter line is found by dividing: a floor of 0.10
        // with a settle fraction of 0.8 asks for 0.125 if memory was a cause, otherwise for 0.10.
        const double floor = contains(p.causes, "memory")
                                 ? limits.memory_free_min_fraction / limits.settle_fraction
                                 : limits.memory_free_min_fraction;
        if (*w.memory_free < floor) calm = false;
    }
    const std::pair<std::string_view, std::optional<double>> maxima[] = {
        {"cpu_total", w.cpu_total},
        {"cpu_others", w.cpu_others},
        {"gpu_others", w.gpu_others},
        {"fan", w.fan}};
    for (const auto& [cause, reading] : maxima) {
        // Dereferenced without a check, so each name in the table above must be one that
        // cause_line() knows.
        const double line = *cause_line(limits, cause);
        // A line of 1.0 or more, or NaN, switches this check off.
        if (!calm || !(line < 1.0) || !reading) continue;
        // For a maximum the stricter line is found by multiplying: a line of 0.80 with a fraction
        // of 0.8 asks a cause to fall to 0.64, while a reading that was no cause may stay at up to
        // 0.80.
        const double settle_line = contains(p.causes, cause) ? line * limits.settle_fraction : line;
        if (*reading > settle_line) calm = false;
    }

    if (!calm) {
        // One pass that is not calm discards the calm time gathered so far.
        p.calm_since.reset();
        return;
    }
    if (!p.calm_since) p.calm_since = now;
    if (saturating_sub(now, *p.calm_since) >= p.settle) {
        // Both values are kept past the pause: the next one uses them to decide whether to double
        // its settle time, and decide() uses the resume time for the careful phase afterwards.
        m_last_resume = now;
        m_last_settle = p.settle;
        m_line_pause.reset();
    }
}

records::GuardStatus HeatGuard::build_status(SteadyTime now, const GuardLimits& limits,
                                             const WindowReadings& w, double own_share,
                                             const std::optional<ModePause>& combined,
                                             bool one_slot, const OwnerLines& owner) const {
    records::GuardStatus s;
    s.state = !combined ? "serving" : combined->settling ? "settling" : "paused";
    s.heat = std::string(heat_word(m_heat));
    if (combined) {
        records::GuardPause p;
        p.reason = combined->holder;
        p.value = combined->value;
        p.line = combined->line;
        p.settling = combined->settling;
        // Lists only the causes that are not calm right now. One that has settled disappears from
        // the status although the pause itself still remembers it.
        if (m_line_pause) p.causes = causes_not_calm(limits, w, m_line_pause->causes);
        if (m_heat == HeatLevel::Hot) p.causes.emplace_back("heat");
        if (m_gpu_rest) p.causes.emplace_back("gpu_busy");
        s.reason = p.reason;
        s.value = p.value;
        s.line = p.line;
        s.pause = std::move(p);
    }
    if (m_line_pause) {
        s.settle_s = whole_seconds(m_line_pause->settle);
        if (m_line_pause->calm_since) {
            s.calm_s = whole_seconds(saturating_sub(now, *m_line_pause->calm_since));
        }
    } else if (m_last_settle) {
        s.settle_s = whole_seconds(*m_last_settle);
    }
    s.one_slot = one_slot;
    s.readings.cpu_total = round_opt(w.cpu_total, 3);
    s.readings.cpu_own = round_opt(w.cpu_own, 3);
    s.readings.cpu_others = round_opt(w.cpu_others, 3);
    s.readings.gpu_others = round_opt(w.gpu_others, 3);
    s.readings.fan = round_opt(w.fan, 3);
    s.readings.mem_free = round_opt(w.memory_free, 3);
    s.readings.mem_pressure = w.mem_critical;
    s.readings.mem_warning = w.mem_warning;
    s.readings.gpu_busy = round_to(own_share, 3);
    // Filled by position, so the order here must match the order of the record's fields.
    s.lines = {limits.cpu_others_max_fraction,  limits.cpu_total_max_fraction,
               limits.gpu_others_max_fraction,  limits.fan_max_fraction,
               limits.memory_free_min_fraction, limits.settle_fraction,
               limits.gpu_busy_max_fraction,    limits.gpu_busy_window_s};
    s.owner = owner;
    s.signals = fmt::format("{}", fmt::join(m_signals, ", "));
    return s;
}

// The order of steps matters. The GPU rest looks at the line pause, and the combined pause looks
// at heat, line pause and rest, so those steps come first. publish_status() fills in texts that
// the notes quote. The notes compare with m_last_combined and m_last_mode, so both are updated
// only after them.
void HeatGuard::decide(SteadyTime now, const GuardLimits& limits, const PassReadings& r) {
    m_host.append_guard_sample(make_sample(r, now, m_computes_on_gpu));
    PassOutcome o;
    o.heat_text = heat_step(now, limits, r.thermal);
    const WindowReadings w = m_spike.add(now, r, limits.spike_window_s);
    line_pause_step(now, limits, w);
    o.share = r.own_gpu_share;
    gpu_rest_step(limits, o.share);
    o.combined = combined_pause(o.share, limits.gpu_busy_max_fraction);
    // A memory warning counts on its own only while no line pause is open.
    o.memory_part = w.mem_warning == true && !m_line_pause;
    // Covers the first cooldown_s after a line pause ends. The end of a heat pause or a GPU rest
    // does not set m_last_resume and so does not start this phase.
    o.resume_part = !m_line_pause && m_last_resume &&
                    saturating_sub(now, *m_last_resume) < limit_seconds(limits.cooldown_s);
    publish_status(now, limits, w, o);
    note_heat_change(o);
    note_pause_change(now, limits, o);
    note_memory_change(now, o);
    m_last_combined = o.combined;
    publish_mode(o);
}

// Own-GPU rest.
void HeatGuard::gpu_rest_step(const GuardLimits& limits, double share) {
    const double busy_line = limits.gpu_busy_max_fraction;
    // A line outside the open range 0 to 1, or NaN, switches the rest off and ends one in
    // progress.
    if (!(busy_line > 0.0 && busy_line < 1.0)) {
        m_gpu_rest = false;
    } else if (!m_gpu_rest) {
        m_gpu_rest = share > busy_line;
    } else if (share <= busy_line * limits.settle_fraction ||
               (m_line_pause && share <= busy_line)) {
        m_gpu_rest = false;
    }
}

// The combined pause: the last holder keeps it while its reason lasts.
std::optional<ModePause> HeatGuard::combined_pause(double share, double busy_line) const {
    const bool hot = m_heat == HeatLevel::Hot;
    if (!m_gpu_rest && !m_line_pause && !hot) return std::nullopt;
    ModePause p;
    // Keeping the last holder avoids a change of reason while that reason lasts. If heat holds the
    // pause and a line is crossed as well, heat stays the holder until the level leaves Hot. With
    // no holder to keep, a line pause goes before heat, and heat before the GPU rest.
    const std::string last = m_last_combined ? m_last_combined->holder : std::string();
    if (last == "gpu_busy" && m_gpu_rest) {
        p.holder = last;
    } else if (last == "heat" && hot) {
        p.holder = last;
    } else if (m_line_pause) {
        p.holder = m_line_pause->holder;
    } else if (hot) {
        p.holder = "heat";
    } else {
        p.holder = "gpu_busy";
    }
    if (m_line_pause && p.holder == m_line_pause->holder) {
        // Rounding also keeps the mode steady: readings of 0.812 and 0.814 both give 0.81, so such
        // a small move does not publish a new mode. For heat, value and line stay empty.
        p.value = round_opt(m_line_pause->value, 2);
        p.line = round_opt(m_line_pause->line, 2);
    } else if (p.holder == "gpu_busy") {
        p.value = round_to(share, 2);
        p.line = round_to(busy_line, 2);
    }
    // Settling means that only time is missing, so it is not reported while heat or the GPU rest
    // still holds the pause.
    p.settling = m_line_pause && m_line_pause->calm_since && !hot && !m_gpu_rest;
    return p;
}

// Status, every pass.
void HeatGuard::publish_status(SteadyTime now, const GuardLimits& limits, const WindowReadings& w,
                               PassOutcome& o) {
    o.several = m_host.several_tasks_enabled();
    const OwnerLines owner = m_host.read_owner_lines();
    const records::GuardStatus status =
        build_status(now, limits, w, o.share, o.combined, o.one_slot(), owner);
    // Built on each pass because the notes after this step quote it, though the trace gets it on
    // its own at most once per k_text_gap.
    o.load = format_load_line(status);
    if (older_than(m_last_load_line, now, k_text_gap)) {
        m_notes.trace("heat and load guard: " + o.load);
        m_last_load_line = now;
    }
    m_host.set_guard_status(status);
}

void HeatGuard::note_heat_change(const PassOutcome& o) {
    // Compares with the mode published last, which publish_mode() replaces at the end of the pass;
    // publishing earlier would hide the change.
    if (m_heat == m_last_mode.heat && k_slots_given_up == m_last_mode.slots_given_up) return;
    m_notes.event(
        "heat guard",
        {{"heat", heat_word(m_heat)}, {"power_drop", k_slots_given_up}, {"why", o.heat_text}});
    // Hot gets no activity line here. It always brings a combined pause, which the pause notes
    // report.
    if (m_heat == HeatLevel::Normal) {
        m_notes.activity(o.several ? "cooled down: every slot is back" : "cooled down");
    } else if (m_heat == HeatLevel::Warm) {
        m_notes.activity(
            o.several
                ? fmt::format("cooling down: short tasks only, half the slots ({})", o.heat_text)
                : fmt::format("the machine is warm ({}); still serving, one task at a time",
                              o.heat_text));
    }
}

void HeatGuard::note_pause_change(SteadyTime now, const GuardLimits& limits, const PassOutcome& o) {
    if (o.combined && !m_last_combined) {
        note_paused(now, o);
    } else if (!o.combined && m_last_combined) {
        note_resumed(now, limits, o);
    } else if (o.combined && m_last_combined) {
        note_pause_held(o);
    }
}

void HeatGuard::note_paused(SteadyTime now, const PassOutcome& o) {
    const ModePause& combined = *o.combined;
    // Set only when a pause begins and left alone when the holder changes, so the duration
    // reported at the end covers the whole pause.
    m_combined_start = now;
    const std::string expl =
        explain_cause(combined.holder, combined.value, combined.line, o.heat_text);
    if (combined.holder == "gpu_busy") {
        m_notes.trace(fmt::format("heat and load guard: paused: gpu_busy {:.2f} over {:.2f}",
                                  combined.value.value_or(0.0), combined.line.value_or(0.0)));
        // Each rest is traced, but the activity log hears of it at most once per k_text_gap.
        if (older_than(m_last_gpu_rest_note, now, k_text_gap)) {
            m_notes.activity(fmt::format(
                "giving the GPU a rest: Quillon uses at most {:.0f} % of its time, so it "
                "pauses for a few seconds now and then",
                combined.line.value_or(0.0) * 100.0));
            m_last_gpu_rest_note = now;
        }
    } else if (combined.holder == "heat") {
        m_notes.trace(fmt::format("heat and load guard: paused: heat ({}); {}", expl, o.load));
        m_notes.activity(
            fmt::format("cooling down: no new tasks ({}); running tasks finish", expl));
    } else {
        m_notes.trace(
            fmt::format("heat and load guard: paused: {} ({}); {}", combined.holder, expl, o.load));
        m_notes.activity(fmt::format("paused: {}; no new tasks until things are calm for {} s",
                                     expl, m_line_pause ? whole_seconds(m_line_pause->settle) : 0));
    }
    // settle_s is 0 when heat or the GPU rest pauses without a line pause, since only a line pause
    // has a settle time.
    m_notes.event(fmt::format("heat and load guard: paused ({})", expl),
                  {{"reason", combined.holder},
                   {"value", field_number(combined.value)},
                   {"line", field_number(combined.line)},
                   {"settle_s", m_line_pause ? whole_seconds(m_line_pause->settle) : 0}});
}

// Needs m_last_combined to be set, which note_pause_change() checks before the call. The reason,
// value and line reported are those of the last paused pass.
void HeatGuard::note_resumed(SteadyTime now, const GuardLimits& limits, const PassOutcome& o) {
    const Duration paused =
        m_combined_start ? saturating_sub(now, *m_combined_start) : Duration::zero();
    const std::string took = format_guard_duration(paused);
    // The end of a GPU rest goes to the trace and the journal but not to the activity log.
    if (m_last_combined->holder == "gpu_busy") {
        m_notes.trace(
            fmt::format("heat and load guard: resumed after {} (gpu_busy, own GPU time {:.2f})",
                        took, o.share));
    } else {
        m_notes.trace(fmt::format("heat and load guard: resumed after {} ({}); {}", took,
                                  m_last_combined->holder, o.load));
        if (o.several && o.resume_part) {
            m_notes.activity(
                fmt::format("resumed after {}: one task at a time for {} s, then "
                            "every slot",
                            took, whole_seconds(limit_seconds(limits.cooldown_s))));
        } else {
            m_notes.activity(fmt::format("resumed after {}", took));
        }
    }
    m_notes.event("heat and load guard: resumed", {{"reason", m_last_combined->holder},
                                                   {"value", field_number(m_last_combined->value)},
                                                   {"line", field_number(m_last_combined->line)},
                                                   {"paused_s", whole_seconds(paused)}});
    m_combined_start.reset();
}

void HeatGuard::note_pause_held(const PassOutcome& o) {
    const ModePause& combined = *o.combined;
    // The same pause goes on for another reason, so it is noted as a handover, not as a resume and
    // a new pause.
    if (combined.holder != m_last_combined->holder) {
        m_notes.trace(
            fmt::format("heat and load guard: {} is over; the pause is now held by {} ({})",
                        m_last_combined->holder, combined.holder, o.load));
        m_notes.event(
            fmt::format("heat and load guard: the pause is now held by {}", combined.holder),
            {{"from", m_last_combined->holder},
             {"to", combined.holder},
             {"value", field_number(combined.value)},
             {"line", field_number(combined.line)}});
    }
    if (combined.settling && !m_last_combined->settling) {
        m_notes.trace(fmt::format("heat and load guard: calm again, settling for {} s ({})",
                                  m_line_pause ? whole_seconds(m_line_pause->settle) : 0,
                                  combined.holder));
    } else if (!combined.settling && m_last_combined->settling) {
        m_notes.trace(fmt::format(
            "heat and load guard: not calm again, the settle period starts over ({})", o.load));
    }
}

void HeatGuard::note_memory_change(SteadyTime now, const PassOutcome& o) {
    if (o.memory_part == m_memory_one_slot) return;
    m_notes.trace(fmt::format("heat and load guard: memory warning {} ({})",
                              o.memory_part ? "on, one task at a time" : "over, every slot",
                              o.load));
    // With several tasks switched off the change is only traced. The timestamp moves only when the
    // activity line is written.
    if (o.memory_part && o.several && older_than(m_last_memory_note, now, k_text_gap)) {
        m_notes.activity("memory is getting tight: one task at a time until it eases");
        m_last_memory_note = now;
    }
    m_memory_one_slot = o.memory_part;
}

void HeatGuard::publish_mode(const PassOutcome& o) {
    GuardMode mode;
    mode.pause = o.combined;
    mode.slots_given_up = k_slots_given_up;
    mode.one_slot = o.one_slot();
    mode.heat = m_heat;
    // Comparing first means the host is called on changes only, unlike the status, which goes out
    // on each pass.
    if (mode != m_last_mode) {
        m_host.set_guard_mode(mode);
        m_last_mode = mode;
    }
}

BusyView busy_view_from_records() {
    BusyView view;
    for (const auto& interval : busy_intervals().snapshot()) {
        view.intervals.emplace_back(interval.start, interval.end);
    }
    // No start time is filled in for running work, so with this view take_readings() falls back on
    // the first pass that saw the work.
    view.in_progress = busy_intervals().active() > 0;
    return view;
}

std::vector<pid_t> child_pids_from_records() {
    return child_processes().snapshot();
}

void run_heat_guard(HeatGuard& guard, const Clock& clock, std::stop_token stop) {
    guard.start();
    // The wait comes first, so the first pass runs one second after start(). A stop request ends
    // the wait and the loop without another pass.
    while (!clock.wait_for(std::chrono::seconds(1), stop))
        guard.pass();
}

// The thread holds the host, sensors and clock by reference and the log by pointer, so all of them
// must outlive it. Destroying the returned std::jthread requests the stop and joins.
std::jthread start_heat_guard_thread(GuardHost& host, ActivityLog* activity,
                                     const platform::GuardSensors& sensors, const Clock& clock,
                                     bool computes_on_gpu) {
    try {
        return std::jthread(
            [&host, activity, &sensors, &clock, computes_on_gpu](std::stop_token stop) {
                set_thread_name("heat-guard");
                // Notes and guard live on the thread's own stack, so the guard's state is used by
                // this thread alone.
                ServiceNotes notes(activity);
                HeatGuard guard(host, notes, sensors, computes_on_gpu, clock);
                run_heat_guard(guard, clock, std::move(stop));
            });
    } catch (const std::system_error& e) {
        // When the system cannot start a thread, the caller gets an empty handle and the app goes
        // on without the guard.
        trace_line(std::string("heat and load guard: no thread could be started: ") + e.what());
        return {};
    }
}

}  // namespace quil::guard
