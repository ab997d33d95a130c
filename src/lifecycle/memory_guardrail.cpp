/*
 * Compares the service's resident memory with the machine's total and turns the share into a
 * level, a limit on task slots and, on some level changes, notices to the rest of the service. The
 * reader parses /proc text through two pure functions that need no real files.
 * check_memory_guardrail first settles the new level, then sets the slot mode, then carries out at
 * most one action. Level and recovery start live in MemoryGuardrailState between calls; the caller
 * supplies total_memory and service_pid, which are only read here.
 */
#include "lifecycle/memory_guardrail.hpp"

#include <unistd.h>

#include <charconv>
#include <string_view>

#include "base/file_io.hpp"

namespace quil::lifecycle {

namespace {

// Blanks are skipped by hand because std::from_chars does not skip them. Parsing stops at the
// first non-digit, so "  16384 kB" gives 16384; no digits, or a number too large for 64 bits,
// gives none.
std::optional<std::uint64_t> first_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::optional<std::string> read_small(const std::string& path) {
    auto text = read_file_bytes(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

class ProcMemoryReader final : public MemoryReader {
  public:
    std::optional<std::uint64_t> resident_bytes(pid_t pid) const override {
        const auto text = read_small("/proc/" + std::to_string(pid) + "/statm");
        if (!text) return std::nullopt;
        const long page = ::sysconf(_SC_PAGESIZE);
        // sysconf returns -1 on failure, which would become a huge page size once cast to
        // unsigned; 4096 is used instead.
        return resident_from_statm(*text, page > 0 ? static_cast<std::uint64_t>(page) : 4096);
    }
    std::optional<std::uint64_t> total_bytes() const override {
        const auto text = read_small("/proc/meminfo");
        if (!text) return std::nullopt;
        return total_from_meminfo(*text);
    }
};

}  // namespace

// Takes the second field, which counts pages: "5000 1200 300" with 4096-byte pages gives 1200 *
// 4096 = 4,915,200 bytes.
std::optional<std::uint64_t> resident_from_statm(std::string_view statm, std::uint64_t page_size) {
    // size resident shared text lib data dt
    const auto space = statm.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto pages = first_number(statm.substr(space + 1));
    if (!pages) return std::nullopt;
    return *pages * page_size;
}

std::optional<std::uint64_t> total_from_meminfo(std::string_view meminfo) {
    constexpr std::string_view key = "MemTotal:";
    for (std::size_t pos = 0; pos < meminfo.size();) {
        auto end = meminfo.find('\n', pos);
        // The last line may lack a newline; it then runs to the end of the text, and the step past
        // it ends the loop.
        if (end == std::string_view::npos) end = meminfo.size();
        const auto line = meminfo.substr(pos, end - pos);
        if (line.starts_with(key)) {
            const auto kib = first_number(line.substr(key.size()));
            if (!kib) return std::nullopt;
            // The figure is in units of 1024 bytes: "MemTotal: 16384 kB" gives 16,777,216.
            return *kib * 1024;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

const MemoryReader& proc_memory_reader() {
    static const ProcMemoryReader reader;
    return reader;
}

MemorySlotMode slot_mode_for(MemoryLevel level) {
    switch (level) {
        case MemoryLevel::Normal:
            return MemorySlotMode::EverySlot;
        case MemoryLevel::Warning:
            return MemorySlotMode::OneAtATime;
        case MemoryLevel::Degraded:
        case MemoryLevel::Shutdown:
            return MemorySlotMode::NoNewTasks;
    }
    return MemorySlotMode::EverySlot;
}

void check_memory_guardrail(MemoryGuardrailState& state, GuardrailPhase& phase,
                            RuntimeState& runtime, const MemoryReader& reader, const Clock& clock) {
    const std::uint64_t used = reader.resident_bytes(state.service_pid).value_or(0);
    // An unknown machine size (0) must not read as "everything used": no fraction, no action.
    const double fraction = state.total_memory == 0 ? 0.0
                                                    : static_cast<double>(used) /
                                                          static_cast<double>(state.total_memory);

    enum class Action { None, Warning, Degraded, BackToNormal, Shutdown } action = Action::None;
    // Shutdown is final: the empty branch leaves the level alone and the action at None, so the
    // session is not closed a second time.
    if (state.level == MemoryLevel::Shutdown) {
    } else if (fraction >= 0.95) {
        state.level = MemoryLevel::Shutdown;
        action = Action::Shutdown;
    } else if (fraction >= 0.85) {
        // A rise to 0.85 or more during recovery throws away the time gathered so far. The action
        // is set only on entry, so staying high does not repeat the notices.
        state.recovery_since.reset();
        if (state.level != MemoryLevel::Degraded) {
            state.level = MemoryLevel::Degraded;
            action = Action::Degraded;
        }
    } else if (state.level == MemoryLevel::Degraded) {
        // Degraded does not step down to Warning: from 0.6 up to 0.85 it holds and the recovery
        // time restarts. With a share of 0.55 first seen at 10 s and at every check since, Normal
        // returns at 70 s; a single 0.65 in between starts the minute over.
        if (fraction >= 0.6) {
            state.recovery_since.reset();
        } else {
            // Steady time, so setting the system clock cannot shorten or stretch the minute.
            const auto now = clock.steady_now();
            if (!state.recovery_since) state.recovery_since = now;
            if (now - *state.recovery_since >= std::chrono::seconds(60)) {
                state.level = MemoryLevel::Normal;
                state.recovery_since.reset();
                action = Action::BackToNormal;
            }
        }
    } else if (fraction >= 0.7) {
        if (state.level != MemoryLevel::Warning) {
            state.level = MemoryLevel::Warning;
            action = Action::Warning;
        }
    } else {
        // Warning ends at once below 0.7, with no delay and no event; climbing back to 0.7 records
        // a new warning.
        state.level = MemoryLevel::Normal;
    }

    // Set on every check, changed or not, and before the notices below, so new limits already hold
    // when others hear of them.
    runtime.set_memory_slot_mode(slot_mode_for(state.level));

    auto event = [&](const char* type, const char* code, const char* severity) {
        if (phase.record_event) phase.record_event(type, code, severity);
    };
    switch (action) {
        case Action::None:
            break;
        case Action::Warning:
            event("guardrail.pressure_warning", "memory_pressure", "warn");
            break;
        case Action::Degraded:
            phase.degraded = true;
            // Only the run's flag is lowered; phase.serving keeps its value so that recovery can
            // restore it.
            if (phase.run_serving) *phase.run_serving = false;
            if (phase.set_run_mode) phase.set_run_mode(true);
            if (phase.notify_pause_change) phase.notify_pause_change(std::nullopt, true);
            if (phase.status) set_status_word(*phase.status, "degraded");
            event("guardrail.degraded", "memory_pressure", "error");
            break;
        case Action::BackToNormal:
            phase.degraded = false;
            if (phase.run_serving) *phase.run_serving = phase.serving;
            // A phase that was not serving before the pressure does not start serving because of
            // the recovery.
            if (phase.serving && phase.set_run_mode) phase.set_run_mode(false);
            if (phase.acked && phase.notify_pause_change) {
                // A pause may still be in force once memory recovers; its reason is then passed on
                // instead of none, which would announce Resumed.
                const auto pause = runtime.read_pause();
                phase.notify_pause_change(pause ? std::optional(pause->reason) : std::nullopt,
                                          false);
            }
            if (phase.status) set_status_word(*phase.status, "ready");
            break;
        case Action::Shutdown:
            event("guardrail.shutdown", "oom", "error");
            if (phase.session) send_session_close(*phase.session, 4002, "guardrail");
            break;
    }
}

}  // namespace quil::lifecycle
