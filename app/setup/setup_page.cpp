/*
 * Turns log text and controller state into what the page shows, and judges the key the page sends
 * back. Log lines become step states, page_state_json joins them with the phase and notices in one
 * JSON object, and render_script wraps that in a call for the web view. Nothing here keeps state
 * between calls, so equal inputs give equal text and a caller can compare two results to skip a
 * render. The position in k_install_steps is also the index into StepStates::steps, so the two
 * arrays must stay the same length.
 */
#include "setup/setup_page.hpp"

#include "base/text.hpp"
#include "config/setting_checks.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"
#include "setup/setup_page_html.hpp"

namespace quil::app {

std::string_view setup_page_html() {
    return k_setup_page_html;
}

std::string_view phase_name(SetupPhase phase) {
    switch (phase) {
        case SetupPhase::Unsupported: return "unsupported";
        case SetupPhase::Ask: return "ask";
        case SetupPhase::Installing: return "installing";
        case SetupPhase::Done: return "done";
        case SetupPhase::Failed: return "failed";
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // when a new phase is left out.
    return "ask";
}

std::string_view step_state_name(StepState state) {
    switch (state) {
        case StepState::Todo: return "todo";
        case StepState::Running: return "running";
        case StepState::Done: return "done";
        case StepState::Failed: return "failed";
    }
    return "todo";
}

// Replays the log from the top, so later lines override earlier ones. "] install package (as
// root)" sets step 0 to running; a following "] store operator key (as root)" sets step 0 to done
// and step 1 to running. A step that failed stays failed, because only running ones are moved to
// done.
StepStates read_step_states(std::string_view text) {
    StepStates out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        for (std::size_t k = 0; k < k_install_steps.size(); ++k) {
            const std::string name(k_install_steps[k].name);
            // The "] " before and " (as " after the name tie the match to the start line of a
            // step, so output that merely mentions the name doesn't count.
            if (line.find("] " + name + " (as ") != std::string_view::npos) {
                for (std::size_t j = 0; j < k; ++j) {
                    if (out.steps[j] == StepState::Running) out.steps[j] = StepState::Done;
                }
                out.steps[k] = StepState::Running;
                out.started = true;
            } else if (line.find("] " + name + " FAILED") != std::string_view::npos) {
                out.steps[k] = StepState::Failed;
            }
        }
        if (line.find(k_steps_done_line) != std::string_view::npos) {
            out.finished = true;
            for (auto& s : out.steps) {
                if (s == StepState::Running) s = StepState::Done;
            }
        }
        // Blank lines don't replace the last line, so the page keeps showing the latest real
        // output.
        if (!trim_text(line).empty()) out.last_line = std::string(line);
    }
    return out;
}

std::string page_state_json(const PageInputs& in) {
    using json::Object;
    using json::Value;
    Object o;
    o.insert("phase", Value(phase_name(in.phase)));
    if (in.system && *in.system) {
        Object m;
        m.insert("have", Value((*in.system)->have));
        m.insert("needs", Value((*in.system)->needs));
        o.insert("system", Value(std::move(m)));
    } else {
        o.insert("system", Value(nullptr));
    }
    o.insert("notice", in.notice && *in.notice ? Value(**in.notice) : Value(nullptr));

    const bool from_log = in.phase == SetupPhase::Installing || in.phase == SetupPhase::Failed;
    const StepStates steps = from_log ? in.steps : StepStates{};
    Value::Array list;
    for (std::size_t k = 0; k < k_install_steps.size(); ++k) {
        Object step;
        step.insert("label", Value(k_install_steps[k].label));
        step.insert("state", Value(step_state_name(steps.steps[k])));
        list.emplace_back(std::move(step));
    }
    o.insert("steps", Value(std::move(list)));

    const auto since = in.since_install.value_or(std::chrono::milliseconds(0));
    // True while no step has been logged and 1500 ms have passed, so a start that is quick to log
    // never shows the waiting state. At 1499 ms it is still false.
    const bool waiting = in.phase == SetupPhase::Installing && !steps.started &&
                         since >= std::chrono::milliseconds(1500);
    o.insert("waiting", Value::boolean(waiting));
    // The cast rounds down, so 1999 ms is sent as 1. Whole seconds also keep the text unchanged
    // between ticks within the same second.
    o.insert("elapsed", Value::from_u64(static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(since).count())));
    o.insert("lastLine", Value(steps.started && !steps.finished ? steps.last_line : std::string()));
    o.insert("failure", in.failure && *in.failure ? Value(**in.failure) : Value(nullptr));
    o.insert("logTail", Value(in.phase == SetupPhase::Failed ? in.log_tail : std::string()));
    o.insert("logPath", Value(in.log_path));
    o.insert("app", Value::boolean(in.app_installed));
    return json::to_text(Value(std::move(o)), json::Layout::Compact);
}

// The state is inserted as a JavaScript expression without escaping, so it must already be valid
// JSON. The && makes the script a no-op while window.ql is undefined.
std::string render_script(std::string_view state_json) {
    std::string s = "window.ql&&window.ql.render(";
    s.append(state_json);
    s.push_back(')');
    return s;
}

// Empty is told apart from refused because the user gets a different notice for it. The cheap
// checks run first, and the shared shape check has the last word.
KeyCheck check_operator_key_format(std::string_view key) {
    if (key.empty()) return KeyCheck::Empty;
    if (key.size() < 16 || !starts_with(key, k_operator_key_prefix)) return KeyCheck::Refused;
    for (unsigned char c : key) {
        // Leaves 0x21 to 0x7E. Blanks, tabs and line breaks inside a pasted key fall below, DEL
        // and the bytes of non-ASCII UTF-8 characters above.
        if (c > 0x7E || c <= 0x20) return KeyCheck::Refused;
    }
    if (!check_operator_key_shape(key)) return KeyCheck::Refused;
    return KeyCheck::Accepted;
}

std::string empty_key_notice() {
    return "Paste the operator key you received from Quillon.";
}

std::string refused_key_notice() {
    return "That does not look like an operator key. It starts with " +
           std::string(k_operator_key_prefix) +
           " and has no spaces. Copy it again from Quillon and paste it here.";
}

}  // namespace quil::app
