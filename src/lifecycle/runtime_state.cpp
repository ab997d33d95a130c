/*
 * Keeps the node's load state in one record and derives from it how many tasks may run. The
 * record's setters work under m_mutex and call refresh_locked, which settles who holds the pause
 * and raises the change counter when the capacity signature differs. Task starts check the same
 * record, and the TaskGuard they return gives the slot back when destroyed. Waiters use two
 * counters with their own locks, one for capacity changes and one for slots. The sample history
 * and the conditions setting have separate locks too. Where locks nest, m_mutex is taken before
 * m_watch_mutex.
 */
#include "lifecycle/runtime_state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quil::lifecycle {

// Works on the record as it stands, so pause_source must already be settled by refresh_locked. A
// pause outweighs everything else and gives 0 slots; without a concurrency measure there is one
// slot at most.
CapacitySnapshot compute_capacity(const StateRecord& s) {
    CapacitySnapshot out;
    if (s.pause_source != PauseSource::None) {
        out.slots = 0;
    } else if (!s.concurrency) {
        out.slots = s.memory_slot_mode == MemorySlotMode::NoNewTasks ? 0 : 1;
    } else {
        std::uint64_t slots = std::clamp<std::uint64_t>(s.concurrency->slots, 1, 32);
        if (s.max_parallel_tasks) slots = std::min(slots, *s.max_parallel_tasks);
        if (s.single_slot || s.guard_single_slot) slots = 1;
        // The comparison keeps the unsigned subtraction from wrapping and leaves at least one
        // slot. A measure of 8 with max_parallel_tasks 6 and 2 held back gives 4; with 6 held back
        // it gives 1.
        slots = slots > s.slots_held_back ? slots - s.slots_held_back : 1;
        // Applied last, because only the memory mode may bring an unpaused node down to 0 slots.
        switch (s.memory_slot_mode) {
            case MemorySlotMode::EverySlot:
                break;
            case MemorySlotMode::OneAtATime:
                slots = 1;
                break;
            case MemorySlotMode::NoNewTasks:
                slots = 0;
                break;
        }
        out.slots = slots;
    }
    if (s.concurrency_enabled && s.concurrency) {
        out.ms_per_work = s.concurrency->ms_per_work;
        out.slowdown = s.concurrency->slowdown;
    }
    // Any pause is reported as Hot, whatever heat the guard last set.
    out.heat = s.pause_source == PauseSource::None ? s.heat : HeatLevel::Hot;
    out.running = s.running;
    out.v = 1;
    switch (s.pause_source) {
        case PauseSource::Policy:
            out.pause = CapacityPause{.reason = s.pause_reason.value_or(""),
                                      .value = std::nullopt,
                                      .line = std::nullopt,
                                      .settling = false};
            break;
        case PauseSource::Guard:
            out.pause = s.guard_pause;
            // When the policy also has a reason, the node stays paused after the guard lets go, so
            // the pause is not reported as settling.
            if (out.pause) out.pause->settling = s.guard_pause->settling && !s.pause_reason;
            break;
        case PauseSource::None:
            break;
    }
    return out;
}

// Leaves out the running count and the pause's value and line, so a change in those alone does not
// wake the waiters of wait_for_change.
CapacitySignature capacity_signature(const CapacitySnapshot& snapshot) {
    CapacitySignature sig;
    sig.slots = snapshot.slots;
    sig.heat = snapshot.heat;
    sig.ms_per_work = snapshot.ms_per_work;
    sig.slowdown = snapshot.slowdown;
    if (snapshot.pause) {
        sig.pause_reason = snapshot.pause->reason;
        sig.settling = snapshot.pause->settling;
    }
    return sig;
}

namespace {

// The bit comparison makes a NaN equal to itself. With == alone, a NaN in the measure would make
// every refresh look like a change.
bool same_float(double a, double b) {
    return a == b || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_float(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same_float(*a, *b);
}

}  // namespace

bool same_signature(const CapacitySignature& a, const CapacitySignature& b) {
    if (a.slots != b.slots || a.heat != b.heat || !same_float(a.ms_per_work, b.ms_per_work) ||
        a.pause_reason != b.pause_reason || a.settling != b.settling ||
        a.slowdown.size() != b.slowdown.size())
        return false;
    // Compared by position, so the same entries in another order count as a change; the size check
    // above keeps the index in range for both lists.
    for (std::size_t i = 0; i < a.slowdown.size(); ++i) {
        if (a.slowdown[i].first != b.slowdown[i].first ||
            !same_float(a.slowdown[i].second, b.slowdown[i].second))
            return false;
    }
    return true;
}

// Warm and Hot both halve the slots for try_begin_task; local_slot_free treats the two
// differently.
AdmissionMode admission_mode_of(const StateRecord& s) {
    if (s.guard_pause) return AdmissionMode::NoNewTasks;
    if (s.heat != HeatLevel::Normal) return AdmissionMode::HalfSlots;
    return AdmissionMode::EverySlot;
}

// A guard without a state gives nothing back. m_local tells release_task whether the local count
// must drop too.
TaskGuard::~TaskGuard() {
    if (m_state) m_state->release_task(m_local);
}

// The rule for local tasks, which differs from compute_capacity: a policy pause still leaves one
// slot, while a guard pause leaves none. The memory slot mode is not consulted. Needs pause_source
// settled, as compute_capacity does.
bool local_slot_free(const StateRecord& s) {
    if (s.guard_pause) return false;
    if (s.heat == HeatLevel::Hot) return s.running == 0;
    std::uint64_t limit = 1;
    if (s.pause_source == PauseSource::None && s.concurrency) {
        limit = std::clamp<std::uint64_t>(s.concurrency->slots, 1, 32);
        if (s.max_parallel_tasks) limit = std::min(limit, *s.max_parallel_tasks);
        if (s.single_slot || s.guard_single_slot) limit = 1;
        limit = limit > s.slots_held_back ? limit - s.slots_held_back : 1;
    }
    // Half the slots when warm, rounded down but at least one: 5 becomes 2, and 1 stays 1.
    if (s.heat == HeatLevel::Warm) limit = std::max<std::uint64_t>(1, limit / 2);
    // Local work leaves one slot free when there are several. With a limit of 4 it may start while
    // 0 to 2 tasks run, but not at 3. A limit of 1 needs its own test, since running + 1 < 1 never
    // holds.
    if (limit == 1) return s.running == 0;
    return s.running + 1 < limit;
}

// The object must be owned by a shared_ptr, because task starts call shared_from_this.
std::shared_ptr<RuntimeState> RuntimeState::create(const Clock& clock) {
    return std::make_shared<RuntimeState>(clock);
}

// The caller holds m_mutex. Whoever paused first stays the source until its own reason is gone,
// then the other takes over if it still has one. If both appear while there is no source, the
// policy wins.
void RuntimeState::refresh_locked() {
    auto& s = m_state;
    switch (s.pause_source) {
        case PauseSource::Policy:
            if (!s.pause_reason)
                s.pause_source = s.guard_pause ? PauseSource::Guard : PauseSource::None;
            break;
        case PauseSource::Guard:
            if (!s.guard_pause)
                s.pause_source = s.pause_reason ? PauseSource::Policy : PauseSource::None;
            break;
        case PauseSource::None:
            s.pause_source = s.pause_reason  ? PauseSource::Policy
                             : s.guard_pause ? PauseSource::Guard
                                             : PauseSource::None;
            break;
    }
    auto signature = capacity_signature(compute_capacity(s));
    if (m_last_published && same_signature(*m_last_published, signature)) return;
    m_last_published = std::move(signature);
    {
        // The counter changes under the mutex the waiters use, so a waiter cannot miss the step
        // between testing it and going to sleep.
        std::lock_guard watch(m_watch_mutex);
        ++m_changes;
    }
    m_watch_cv.notify_all();
}

// Call without m_mutex or m_slot_mutex held. The callbacks are swapped out and run after the lock
// is released, so one may call on_slots or try for a task without deadlock. Each registration is
// good for one call.
void RuntimeState::notify_slots() {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(m_slot_mutex);
        ++m_slot_generation;
        wakes.swap(m_slot_wakes);
    }
    m_slot_cv.notify_all();
    for (auto& wake : wakes)
        wake();
}

// The caller reads slot_generation first, then tries for a slot, then registers with that number.
// If it saw 7 and a release made it 8 in between, wake runs at once on the calling thread instead
// of waiting for a later change.
void RuntimeState::on_slots(std::uint64_t seen, std::function<void()> wake) {
    {
        std::lock_guard lock(m_slot_mutex);
        if (m_slot_generation == seen) {
            m_slot_wakes.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

void RuntimeState::release_task(bool local) {
    {
        std::lock_guard lock(m_mutex);
        // The counts are unsigned, so the tests keep an extra release from wrapping them. No
        // refresh is needed, because the running count is not part of the signature.
        if (m_state.running > 0) --m_state.running;
        if (local && m_state.local_running > 0) --m_state.local_running;
        m_state.last_task_end = m_clock.steady_now();
    }
    notify_slots();
}

void RuntimeState::set_owner_lines(const OwnerLines& lines) {
    std::lock_guard lock(m_mutex);
    m_state.owner_lines = lines;
    refresh_locked();
}

// Does not wake slot waiters, since the status has no part in the slot count.
void RuntimeState::set_guard_status(std::optional<records::GuardStatus> status) {
    std::lock_guard lock(m_mutex);
    m_state.guard_status = std::move(status);
    refresh_locked();
}

// The four values change under one lock, so no reader sees a new heat beside an old pause. Slot
// waiters are woken once it is released, as their callbacks may take it again.
void RuntimeState::set_guard_decision(GuardDecision decision) {
    {
        std::lock_guard lock(m_mutex);
        m_state.guard_pause = std::move(decision.pause);
        m_state.slots_held_back = decision.slots_held_back;
        m_state.guard_single_slot = decision.single_slot;
        m_state.heat = decision.heat;
        refresh_locked();
    }
    notify_slots();
}

void RuntimeState::set_concurrency(std::optional<ConcurrencyMeasure> measure) {
    {
        std::lock_guard lock(m_mutex);
        m_state.concurrency = std::move(measure);
        refresh_locked();
    }
    notify_slots();
}

// Refreshes the capacity but does not wake slot waiters; the caller follows with notify_slots.
void RuntimeState::set_pause_reason(std::optional<std::string> reason) {
    std::lock_guard lock(m_mutex);
    m_state.pause_reason = std::move(reason);
    refresh_locked();
}

void RuntimeState::set_single_slot(bool on) {
    std::lock_guard lock(m_mutex);
    m_state.single_slot = on;
    refresh_locked();
}

void RuntimeState::set_memory_slot_mode(MemorySlotMode mode) {
    {
        std::lock_guard lock(m_mutex);
        m_state.memory_slot_mode = mode;
        refresh_locked();
    }
    notify_slots();
}

void RuntimeState::apply_registry_settings(const RegistrySettings& settings) {
    {
        std::lock_guard lock(m_mutex);
        auto& s = m_state;
        // A 0 means no limit and is stored as none, so compute_capacity does not take it as a cap.
        s.max_parallel_tasks = settings.max_parallel_tasks == std::optional<std::uint64_t>(0)
                                   ? std::nullopt
                                   : settings.max_parallel_tasks;
        s.guard_limits = settings.guard_limits;
        s.guard_enabled = settings.guard_limits.enabled;
        // Turning the guard off drops what it last decided; otherwise an old pause or heat would
        // go on limiting the slots.
        if (!s.guard_enabled) {
            s.heat = HeatLevel::Normal;
            s.slots_held_back = 0;
            s.guard_pause.reset();
            s.guard_single_slot = false;
            s.guard_status.reset();
        }
        // Switching concurrency on keeps an existing measure. Switching it off discards the
        // measure, which brings the node back to one slot, and leaves the last settings stored.
        if (settings.concurrency.enabled) {
            s.concurrency_enabled = true;
            s.concurrency_settings = settings.concurrency;
        } else {
            s.concurrency_enabled = false;
            s.concurrency.reset();
            s.slots_held_back = 0;
        }
        refresh_locked();
    }
    notify_slots();
}

// The limit test and the increment share one lock, so two callers cannot both take the last slot.
std::optional<TaskGuard> RuntimeState::try_begin_task() {
    {
        std::lock_guard lock(m_mutex);
        refresh_locked();
        const std::uint64_t slots = compute_capacity(m_state).slots;
        std::uint64_t limit = 0;
        switch (admission_mode_of(m_state)) {
            case AdmissionMode::EverySlot:
                limit = slots;
                break;
            case AdmissionMode::HalfSlots:
                // Heat never turns an open node into a closed one: 8 slots become 4, 1 stays 1,
                // and only 0 stays 0.
                limit = slots == 0 ? 0 : std::max<std::uint64_t>(1, slots / 2);
                break;
            case AdmissionMode::NoNewTasks:
                limit = 0;
                break;
        }
        if (m_state.running >= limit) return std::nullopt;
        ++m_state.running;
        refresh_locked();
    }
    return TaskGuard(shared_from_this());
}

std::optional<TaskGuard> RuntimeState::try_take_local_slot() {
    {
        std::lock_guard lock(m_mutex);
        // Settles pause_source before local_slot_free reads it.
        refresh_locked();
        const bool granted = local_slot_free(m_state);
        if (granted) {
            ++m_state.running;
            ++m_state.local_running;
        }
        refresh_locked();
        if (!granted) return std::nullopt;
    }
    // The flag makes the guard's destructor lower local_running along with running.
    return TaskGuard(shared_from_this(), true);
}

// Counts a task without testing any limit, so running may exceed the slots; try_begin_task then
// refuses until it falls below its limit again.
TaskGuard RuntimeState::begin_task() {
    {
        std::lock_guard lock(m_mutex);
        ++m_state.running;
        refresh_locked();
    }
    return TaskGuard(shared_from_this());
}

CapacitySnapshot RuntimeState::read_capacity() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    return compute_capacity(m_state);
}

std::optional<CapacityPause> RuntimeState::read_pause() {
    return read_capacity().pause;
}

// Gives the guard's own pause even while the policy is the source, which read_pause would not
// show.
std::optional<CapacityPause> RuntimeState::read_guard_pause() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    return m_state.guard_pause;
}

OwnerLines RuntimeState::read_owner_lines() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    return m_state.owner_lines;
}

std::optional<records::GuardStatus> RuntimeState::read_guard_status() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    return m_state.guard_status;
}

// None while the guard is off; otherwise the registry's limits with the owner's lines applied to
// them.
std::optional<GuardLimits> RuntimeState::read_guard_limits() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    if (!m_state.guard_enabled) return std::nullopt;
    return guard::apply_owner_lines(m_state.guard_limits, m_state.owner_lines);
}

HeatLevel RuntimeState::read_heat() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    return m_state.heat;
}

std::uint64_t RuntimeState::read_running() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    return m_state.running;
}

bool RuntimeState::has_measured_concurrency() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    return m_state.concurrency_enabled && m_state.concurrency.has_value();
}

bool RuntimeState::is_concurrency_enabled() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    return m_state.concurrency_enabled;
}

ConcurrencySettings RuntimeState::copy_concurrency_settings() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    return m_state.concurrency_settings;
}

std::optional<ConcurrencyMeasure> RuntimeState::read_concurrency() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    return m_state.concurrency;
}

std::optional<std::uint64_t> RuntimeState::read_measured_slots() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    if (!m_state.concurrency) return std::nullopt;
    return m_state.concurrency->slots;
}

std::optional<std::uint64_t> RuntimeState::read_max_parallel_tasks() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    return m_state.max_parallel_tasks;
}

// None while a task runs. Before the first task has ended it gives the longest duration, so a node
// that has never worked passes any idle threshold.
std::optional<Clock::Duration> RuntimeState::task_idle_for() {
    std::lock_guard lock(m_mutex);
    refresh_locked();
    if (m_state.running > 0) return std::nullopt;
    if (!m_state.last_task_end) return Clock::Duration::max();
    return m_clock.steady_now() - *m_state.last_task_end;
}

std::optional<double> RuntimeState::guard_spike_window_s() {
    // Takes no lock here, because read_guard_limits locks m_mutex itself.
    auto limits = read_guard_limits();
    if (!limits) return std::nullopt;
    return limits->spike_window_s;
}

std::uint64_t RuntimeState::capacity_changes() const {
    std::lock_guard lock(m_watch_mutex);
    return m_changes;
}

// Returns at once when the counter has already moved past `seen`. After a stop request the result
// may still equal `seen`, which is how a caller tells the two apart.
std::uint64_t RuntimeState::wait_for_change(std::uint64_t seen, std::stop_token stop) const {
    std::unique_lock lock(m_watch_mutex);
    m_watch_cv.wait(lock, stop, [&] { return m_changes != seen; });
    return m_changes;
}

std::uint64_t RuntimeState::slot_generation() const {
    std::lock_guard lock(m_slot_mutex);
    return m_slot_generation;
}

// Returns nothing, so after it the caller checks its stop token and tries for a slot again; a new
// generation does not promise a free one.
void RuntimeState::wait_for_slots(std::uint64_t seen, std::stop_token stop) const {
    std::unique_lock lock(m_slot_mutex);
    m_slot_cv.wait(lock, stop, [&] { return m_slot_generation != seen; });
}


void RuntimeState::push_sample(GuardSample sample) {
    std::lock_guard lock(m_history_mutex);
    // Before the monotonic clock has run 900 s no cutoff exists and nothing is dropped.
    if (sample.taken_at.time_since_epoch() >= k_sample_history_span) {
        const auto cutoff = sample.taken_at - k_sample_history_span;
        // Pruning stops at the first sample young enough, which relies on samples arriving in time
        // order. A sample exactly at the cutoff stays.
        while (!m_history.empty() && m_history.front().taken_at < cutoff)
            m_history.pop_front();
    }
    m_history.push_back(std::move(sample));
}

void RuntimeState::clear_samples() {
    std::lock_guard lock(m_history_mutex);
    m_history.clear();
}

std::size_t RuntimeState::sample_count() const {
    std::lock_guard lock(m_history_mutex);
    return m_history.size();
}

void RuntimeState::set_conditions_setting(ConditionsSetting setting) {
    std::lock_guard lock(m_conditions_mutex);
    m_conditions = setting;
}

ConditionsSetting RuntimeState::read_conditions_setting() const {
    std::lock_guard lock(m_conditions_mutex);
    return m_conditions;
}

// The window excludes `start` and includes `now`, so back-to-back windows do not count a sample
// twice. The pointers lead into the history: keep m_history_mutex until they are no longer used.
std::vector<const GuardSample*> select_samples(const std::deque<GuardSample>& history,
                                               Clock::SteadyTime start, Clock::SteadyTime now) {
    std::vector<const GuardSample*> out;
    for (const auto& sample : history) {
        if (sample.taken_at > start && sample.taken_at <= now) out.push_back(&sample);
    }
    return out;
}

namespace {

registry::WindowLength window_length(Clock::SteadyTime start, Clock::SteadyTime now) {
    // A start in the future gives the default length rather than a negative one cast to unsigned.
    // Otherwise 2.5 s becomes 2 seconds and 500000000 nanos.
    if (start > now) return {};
    const auto elapsed = now - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    return {.seconds = static_cast<std::uint64_t>(secs.count()),
            .nanos = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count())};
}

}  // namespace

std::optional<json::Object> RuntimeState::conditions_since(Clock::SteadyTime start) {
    if (!read_conditions_setting().enabled) return std::nullopt;
    json::Object report;
    {
        std::lock_guard lock(m_history_mutex);
        const auto now = m_clock.steady_now();
        auto samples = select_samples(m_history, start, now);
        // A window too short to hold a sample falls back on the newest one taken up to now, found
        // from the back. With no such sample the report is built from an empty list.
        if (samples.empty()) {
            for (auto it = m_history.rbegin(); it != m_history.rend(); ++it) {
                if (it->taken_at <= now) {
                    samples.push_back(&*it);
                    break;
                }
            }
        }
        report = registry::build_capacity_window(samples, window_length(start, now));
    }
    // Called after the history lock is released, since it takes m_mutex; the two are not held
    // together.
    add_capacity_fields(report);
    return report;
}

// Unlike conditions_since, it ignores the conditions setting and does not fall back on an older
// sample when the window is empty. The extra members go in last.
json::Object RuntimeState::conditions_with_capacity(Clock::SteadyTime start, json::Object extra) {
    json::Object report;
    {
        std::lock_guard lock(m_history_mutex);
        const auto now = m_clock.steady_now();
        const auto samples = select_samples(m_history, start, now);
        report = registry::build_capacity_window(samples, window_length(start, now));
    }
    add_capacity_fields(report);
    for (auto& member : extra)
        report.insert(member.key, std::move(member.value));
    return report;
}

void RuntimeState::add_capacity_fields(json::Object& report) {
    // One snapshot supplies all the fields, so slots, heat and pause agree with each other. The
    // pause and settling keys are absent when nothing pauses the node.
    const auto snapshot = read_capacity();
    report.insert("slots", json::Value::from_u64(snapshot.slots));
    report.insert("running", json::Value::from_u64(snapshot.running));
    report.insert("heat", json::Value(registry::heat_word(snapshot.heat)));
    if (snapshot.pause) {
        report.insert("pause", json::Value(snapshot.pause->reason));
        report.insert("settling", json::Value::boolean(snapshot.pause->settling));
    }
}

}  // namespace quil::lifecycle
