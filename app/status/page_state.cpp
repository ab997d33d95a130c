/*
 * Derives which controls the status page may offer, writes the page's state as JSON and wraps that
 * in a script call. page_controls sets only the permission flags; build_page_state also reads the
 * notice, pending and updates_offered fields, which keep their defaults unless the caller fills
 * them in. The JSON then goes to page_render_script.
 */
#include "status/page_state.hpp"

#include "base/version.hpp"
#include "records/json/writer.hpp"
#include "status/status_page_html.hpp"

namespace quil::app {

std::string_view status_page_html() {
    return k_status_page_html;
}

// The early return relies on the defaults of PageActions, where the flags set below are false. A
// new control must default to false as well, or it stays open while an action is pending.
PageActions page_controls(const StatusSummary& s, bool pending) {
    PageActions a;
    a.can_setup = true;
    if (pending) return a;
    // Start and Stop are never both offered, and neither is while the service is changing state.
    a.can_start = !s.running && !s.changing;
    a.can_stop = s.running && !s.changing;
    a.can_reset = !s.needsKey && !s.changing;
    // The two update controls do not depend on what the service is doing.
    a.can_toggle_updates = true;
    a.can_check = true;
    a.can_set_tasks = !s.changing;
    a.can_set_aside = !s.changing;
    return a;
}

// The order matters: a change in progress outranks a missing key, and a missing key outranks the
// running state. Without a key the note is empty.
std::string page_note(const StatusSummary& s) {
    if (s.changing) return "Start and Stop are available again once this has finished.";
    if (s.needsKey) return "";
    if (s.running) return s.stopSentence;
    return "It stays off until you press Start or this machine restarts.";
}

std::string build_page_state(const StatusSummary& s, const PageActions& a,
                             const std::vector<ActivityItem>& recent, const UpdateInfo& update,
                             Clock::SystemTime now) {
    std::string out;
    // The writer fills `out` as the calls are made, so each begin needs its matching end before
    // the string is returned.
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    w.field_string("tone", tone_word(s.tone));
    w.field_string("title", s.title);
    w.field_string("activity", s.activity);
    w.field_string("hint", s.hint);
    w.field_optional_u64("progress", s.progress ? std::optional<std::uint64_t>(*s.progress)
                                                : std::nullopt);
    w.field_bool("running", s.running);
    w.field_bool("canStart", a.can_start);
    w.field_bool("canStop", a.can_stop);
    w.field_bool("canReset", a.can_reset);
    w.field_bool("canSetup", a.can_setup);
    // True only when the key form is allowed and a key is missing; canSetup alone is also true
    // when a key is present.
    w.field_bool("setup", a.can_setup && s.needsKey);
    w.field_string("stopLabel", s.stopLabel);
    w.field_string("note", page_note(s));
    w.field_optional_string("pending", a.pending_name);
    w.field_optional_string("pendingText", a.progress_text);
    // The key is written in either case, with null for no notice, so the page can rely on its
    // presence.
    w.key("notice");
    if (a.notice_text) {
        w.begin_object();
        w.field_string("text", *a.notice_text);
        w.field_string("tone", a.notice_is_error ? "warn" : "");
        w.end_object();
    } else {
        w.null();
    }
    w.key("facts");
    w.begin_object();
    w.field_u64("completed", s.completed);
    w.field_u64("failed", s.failed);
    w.field_string("model", s.model);
    w.field_string("runsOn", s.runsOn);
    w.field_string("environment", s.environment);
    w.field_string("registered", s.registered);
    w.field_string("version", s.version);
    w.field_string("device", s.device);
    w.field_string("localApi", s.localApi);
    w.field_bool("localApiAuth", s.localApiAuth);
    w.field_string("taskType", s.taskType);
    w.field_optional_u64("maxInputTokens", s.maxInputTokens);
    w.field_string("parallel", s.parallel);
    w.field_optional_u64("taskSlots", s.taskSlots);
    w.end_object();
    w.key("tasks");
    w.begin_object();
    // No cap is sent as 0.
    w.field_u64("cap", s.taskCap.value_or(0));
    w.field_bool("canSet", a.can_set_tasks);
    w.end_object();
    w.key("aside");
    w.begin_object();
    w.field_u64("level", s.asideLevel);
    w.field_bool("canSet", a.can_set_aside);
    w.field_string("lines", s.asideLines);
    w.end_object();
    w.key("app");
    w.begin_object();
    w.field_string("version", k_version);
    w.field_string("os", k_page_os);
    w.end_object();
    w.key("update");
    w.begin_object();
    // Three answers are possible: true, false, or null when the setting is not known.
    w.key("auto");
    if (update.autoUpdate) {
        w.boolean(*update.autoUpdate);
    } else {
        w.null();
    }
    // A build that does not offer updates shows the fixed sentence, whatever the update record
    // holds.
    w.field_string("summary", a.updates_offered ? describe_update(update, now)
                                                : std::string(k_package_manager_updates));
    w.field_bool("offered", a.updates_offered);
    // A failed outcome raises the warning only together with a check time.
    w.field_bool("warn", update.checkedAt.has_value() && update.outcome == "failed");
    w.field_bool("canToggle", a.can_toggle_updates);
    w.field_bool("canCheck", a.can_check);
    w.end_object();
    w.key("recent");
    w.begin_array();
    // The items keep the order they were given in.
    for (const auto& item : recent) {
        w.begin_object();
        w.field_string("time", item.time);
        w.field_string("text", item.text);
        w.field_string("tone", item.tone);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

// The guard makes the call do nothing while the page has not yet defined window.ql. The state is
// inserted unescaped as an expression, so it must be one complete JSON value: {"a":1} gives
// window.ql&&window.ql.render({"a":1}).
std::string page_render_script(std::string_view state_json) {
    std::string s = "window.ql&&window.ql.render(";
    s.append(state_json);
    s.push_back(')');
    return s;
}

}  // namespace quil::app
