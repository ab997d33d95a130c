/*
 * Turns the node's published status, launchd's answer and the current time into the wording, tone
 * and flags of one StatusSummary, and the update record into one line. describe_status first
 * reduces the status to a single word and an age in seconds, and copies the facts. An ordered
 * chain of branches then picks one Texts, where the first match wins. Last, its sentences go
 * through plain_words, and the flags that depend on both the word and the chosen branch are set.
 * The only state kept between calls is the locale object used for case mapping.
 */
#include "status/status_texts.hpp"

#include <cstdio>
#include <cwctype>
#include <locale.h>

#include "base/text.hpp"
#include "sealing/rfc3339.hpp"
#include "status/local_time.hpp"
#include "status/plain_words.hpp"

namespace quil::app {
namespace {

// Case mapping by Unicode rules, independent of the person's locale settings.
locale_t utf8_locale() {
    // Made on the first call and kept for the life of the process. C++ initialises a local static
    // once even if the main thread and a worker arrive together. The result can be null when the
    // system has no such locale, so map_case tests it.
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

// Upper-case forms that are more than one character (Unicode's unconditional special casing).
std::optional<std::string_view> special_upper(char32_t c) {
    // towupper_l maps one character to one character and cannot give these results, so
    // capitalize_first asks here before it turns to map_case. Without this step "ß" could not
    // become "SS".
    switch (c) {
        case U'\u00DF': return "SS";
        case U'\u0149': return "\u02BCN";
        case U'\u01F0': return "J\u030C";
        case U'\uFB00': return "FF";
        case U'\uFB01': return "FI";
        case U'\uFB02': return "FL";
        case U'\uFB03': return "FFI";
        case U'\uFB04': return "FFL";
        case U'\uFB05':
        case U'\uFB06': return "ST";
        default: return std::nullopt;
    }
}

// ASCII is handled by arithmetic, without the locale, so plain English text still changes case
// when the locale could not be made: 'a' is 97 and 97 - 32 = 65 is 'A'.
char32_t map_case(char32_t c, bool upper) {
    if (c < 0x80) {
        if (upper && c >= 'a' && c <= 'z') return c - 32;
        if (!upper && c >= 'A' && c <= 'Z') return c + 32;
        return c;
    }
    const locale_t loc = utf8_locale();
    // Without a locale, characters beyond ASCII stay as they are instead of reaching the C library
    // with a null handle.
    if (loc == static_cast<locale_t>(nullptr)) return c;
    const auto w = static_cast<wint_t>(c);
    return static_cast<char32_t>(upper ? ::towupper_l(w, loc) : ::towlower_l(w, loc));
}

// Decodes one character at a time, maps it and encodes it again. The output may differ in length
// from the input, so the reserved size is only a first guess.
std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t n = decode_utf8(text, i, c);
        // Zero means that no character could be decoded here. The byte is copied unchanged and the
        // index moves by one, so broken UTF-8 is kept and the loop still ends.
        if (n == 0) {
            out.push_back(text[i++]);
            continue;
        }
        // This capital lowers to two characters, an "i" and a combining dot, which the one-to-one
        // mapping cannot return.
        if (c == U'\u0130') {
            out += "i\u0307";
        } else {
            append_utf8(out, map_case(c, false));
        }
        i += n;
    }
    return out;
}

// Ages are whole seconds, so 60 is still fresh and 61 is not. A missing age is never fresh, while
// a negative one, from a time stamp ahead of this clock, is.
bool fresh_age(std::optional<std::int64_t> age) {
    return age && *age < 61;
}

// The part of the summary that the branches of describe_status choose. Most of them fill it by
// position, so the field order matters: swapping two of the bools would still compile and would
// silently change the flags.
struct Texts {
    std::string title;
    std::string activity;
    std::string hint;
    bool running = false;
    bool changing = false;
    bool live = false;
    Tone tone = Tone::Off;
};

Texts stopped_texts(std::string detail, std::string hint) {
    return {"Stopped", std::move(detail), std::move(hint), false, false, false, Tone::Off};
}

// The published activity is used only if it adds something; otherwise a fixed sentence stands in.
// The word is a separate argument so that the caller can pass the one it has already worked out.
std::string stopped_detail(const std::optional<PublicStatus>& status, std::string_view word) {
    if (status && word == "failed" && !status->activity.empty())
        return "The last start failed. " + status->activity;
    // An activity of just "Stopped" would repeat the title, so it falls through to the fixed
    // sentence.
    if (status && word == "stopped" && !status->activity.empty() && status->activity != "Stopped")
        return status->activity;
    return "The service is not running.";
}

// A non-empty phase wins over the state. Without one, the state is folded into the same
// vocabulary: "ready" with serving false gives "paused". States not named here pass through
// unchanged and get their title from their own text.
std::string status_word(const PublicStatus& s) {
    if (!s.phase.empty()) return s.phase;
    if (s.state == "ready") return s.serving ? "serving" : "paused";
    if (s.state == "gave_up" || s.state == "shutdown") return "stopped";
    if (s.state == "degraded") return "paused";
    if (s.state == "loading_models") return "preparing";
    return s.state;
}

struct Headline {
    std::string_view word;
    std::string_view title;
    Tone tone;
};
// Looked up only for a fresh status in the last branch of describe_status. "failed" and "stopped"
// have no row because earlier branches take them.
constexpr Headline k_headlines[] = {
    {"serving", "Serving", Tone::Ok},
    {"paused", "Paused", Tone::Idle},
    {"cooling", "Cooling down", Tone::Idle},
    {"blocked", "Model on hold", Tone::Warn},
    {"refused", "Declined by Quillon", Tone::Warn},
    {"offline", "Offline", Tone::Warn},
    {"auth_failed", "Operator key rejected", Tone::Warn},
    {"needs_key", "Operator key needed", Tone::Warn},
    {"starting", "Starting", Tone::Busy},
    {"checking", "Checking", Tone::Busy},
    {"connecting", "Connecting", Tone::Busy},
    {"registering", "Registering", Tone::Busy},
    {"downloading", "Downloading the model", Tone::Busy},
    {"preparing", "Preparing the model", Tone::Busy},
};

// Takes the backend from the first source that has one: the GPU backend, then the first model's
// accelerator, then the general accelerator. Device "X" with backend "metal" gives "X (metal)"; if
// one of the two is empty, the other stands alone.
std::string runs_on(const PublicStatus& s) {
    std::string backend;
    if (!s.gpuBackend.empty() && s.gpuBackend != "none") {
        backend = s.gpuBackend;
    } else if (!s.models.empty() && s.models.front().accelerator) {
        backend = *s.models.front().accelerator;
    } else {
        backend = s.accelerator;
    }
    if (s.gpuDevice.empty()) return backend;
    if (backend.empty()) return s.gpuDevice;
    return s.gpuDevice + " (" + backend + ")";
}

// Needs both counts, else the text is empty. With 2 tasks and 4 slots it reads "running 2 of 4";
// in the cooling or paused phase it reads "running 2, paused", or nothing once no task is left.
std::string parallel_text(const PublicStatus& s) {
    if (!s.tasksRunning || !s.taskSlots) return "";
    const std::uint64_t n = *s.tasksRunning;
    if (s.phase == "cooling" || s.phase == "paused")
        return n > 0 ? "running " + std::to_string(n) + ", paused" : "";
    return "running " + std::to_string(n) + " of " + std::to_string(*s.taskSlots);
}

// The limits are fractions of one, which percent_text turns into percentages: 0.3 becomes "30 %".
// Without guard data the text is empty.
std::string aside_lines(const PublicStatus& s) {
    if (!s.guard) return "";
    const GuardLines& l = s.guard->lines;
    std::string text = "Now it pauses when your programs use over " + percent_text(l.cpuOthers) +
                       " of the CPU, the CPU is over " + percent_text(l.cpuTotal) +
                       " busy, another program keeps the GPU over " + percent_text(l.gpuOthers) +
                       " busy, a fan runs over " + percent_text(l.fan) +
                       " of its top speed, or free memory falls under " +
                       percent_text(l.memoryFree) + ".";
    // Only a share strictly between 0 and 1 is a limit worth a sentence; 0.5 adds "at most 50 %",
    // while 0 and 1 add nothing.
    if (l.gpuBusy > 0 && l.gpuBusy < 1)
        text += " Its own work fills at most " + percent_text(l.gpuBusy) + " of the GPU's time.";
    return text;
}

// Walks back from the first percent sign over the digits that touch it, so "Downloading 42%" gives
// 42. With no sign, or no digit right before it, there is no progress value.
std::optional<std::uint8_t> download_progress(std::string_view activity) {
    const auto pct = activity.find('%');
    if (pct == std::string_view::npos) return std::nullopt;
    std::size_t start = pct;
    while (start > 0 && activity[start - 1] >= '0' && activity[start - 1] <= '9') --start;
    if (start == pct) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = start; i < pct; ++i) {
        n = n * 10 + static_cast<std::uint64_t>(activity[i] - '0');
        // Leaving the loop here keeps n small, so a long run of digits cannot overflow it. Values
        // from 101 to 255 are capped at 100 below, and larger ones count as unreadable.
        if (n > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(n > 100 ? 100 : n);
}

}  // namespace

std::string_view tone_word(Tone tone) {
    switch (tone) {
        case Tone::Ok: return "ok";
        case Tone::Idle: return "idle";
        case Tone::Warn: return "warn";
        case Tone::Off: return "off";
        case Tone::Busy: return "busy";
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return "off";
}

// Only the first character is decoded and replaced; its n bytes are skipped and the rest is
// appended as it was. Text that does not start with valid UTF-8 comes back unchanged.
std::string capitalize_first(std::string_view text) {
    if (text.empty()) return "";
    char32_t c = 0;
    const std::size_t n = decode_utf8(text, 0, c);
    if (n == 0) return std::string(text);
    std::string out;
    if (const auto special = special_upper(c)) {
        out = *special;
    } else {
        append_utf8(out, map_case(c, true));
    }
    out.append(text.substr(n));
    return out;
}

std::string underscores_to_blanks(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch == '_') ch = ' ';
    return out;
}

std::string percent_text(double fraction) {
    char buf[64];
    // printf rounds an exact half to the even neighbour, as the page's other percentages do.
    std::snprintf(buf, sizeof buf, "%.0f", fraction * 100.0);
    std::string s = buf;
    // A tiny negative fraction such as -0.001 prints as "-0", which would look odd to a reader.
    if (s == "-0") s = "0";
    return s + " %";
}

// Without a status the facts keep their defaults and the word stays empty, so the branches below
// must test status before they read it.
StatusSummary describe_status(const std::optional<PublicStatus>& status, LaunchdState launchd,
                              Clock::SystemTime now) {
    StatusSummary out;
    std::string word;
    std::optional<std::int64_t> age;
    if (status) {
        const PublicStatus& s = *status;
        word = status_word(s);
        // An unreadable time leaves the age empty, which makes the status count as not fresh.
        if (const auto at = sealing::parse_rfc3339(s.updatedAt)) {
            age = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
        }
        out.maxInputTokens = s.maxInputTokens;
        out.taskSlots = s.taskSlots;
        out.taskCap = s.taskCap;
        if (!s.models.empty()) {
            out.model = s.models.front().modelId;
            out.taskType = s.models.front().taskType;
        }
        out.runsOn = runs_on(s);
        out.environment = s.environment;
        if (s.lastRegisterAt) {
            const auto at = sealing::parse_rfc3339(*s.lastRegisterAt);
            // "?" marks a registration whose time cannot be read; the field stays empty when there
            // was no registration time.
            out.registered = at ? local_hour_minute(*at) : "?";
        }
        out.version = s.version;
        out.device = s.deviceId;
        out.localApi = s.localApi;
        out.parallel = parallel_text(s);
        out.asideLines = aside_lines(s);
        out.completed = s.tasksCompleted;
        out.failed = s.tasksFailed;
        out.localApiAuth = s.localApiAuth;
        out.asideLevel = aside_level_of(s.ownerLines);
    }
    const bool fresh = status && fresh_age(age);

    out.taskLine = "Tasks: " + std::to_string(out.completed) + " completed, " +
                   std::to_string(out.failed) + " failed";

    // The note holds the button label and, in brackets, the explanation: "Stop (finishes 2 tasks)"
    // gives the label "Stop" and the sentence "Finishes 2 tasks."
    const std::string note = status && !status->stopNote.empty() ? status->stopNote : "Stop";
    if (const auto open = note.find(" ("); open != std::string::npos) {
        out.stopLabel = note.substr(0, open);
        std::string_view rest = std::string_view(note).substr(open + 2);
        while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
        out.stopSentence = rest.empty() ? "" : capitalize_first(rest) + ".";
    } else {
        out.stopLabel = note;
        out.stopSentence = "A stop is clean: nothing in progress is lost.";
    }

    Texts t;
    // A failure gets its own headline only while it is fresh and the job is not known to be
    // unloaded. Once it is unloaded, the next branch tells of the failure as part of the stopped
    // state.
    if (status && word == "failed" && fresh && launchd != LaunchdState::NotLoaded) {
        t = {"Could not start", status->activity, status->hint, true, false, true, Tone::Warn};
    } else if (launchd == LaunchdState::NotLoaded) {
        t = stopped_texts(stopped_detail(status, word), word == "failed"
                                                            ? "Press Start to try again."
                                                            : "Press Start to serve again.");
    } else if (launchd == LaunchdState::Loaded) {
        t = {"Starting", "The service is starting.", "", true, true, false, Tone::Busy};
    } else if (!status) {
        // This branch takes every case still left without a status, so the later ones may
        // dereference it.
        if (launchd == LaunchdState::Running) {
            t = {"Starting", "The service is starting.", "", true, false, false, Tone::Busy};
        } else {
            t = {"Stopped", "No status published yet.",
                 "Press Start, or install the quillon-dudo package if this computer does not have "
                 "it yet.",
                 false, false,
                 false, Tone::Off};
        }
    } else if (launchd == LaunchdState::Running && status->state == "gave_up") {
        // Decided by the raw state, because status_word can fold "gave_up" into "stopped". The
        // test has to come before the one for "stopped".
        t = {"Gave up", "The service gave up after repeated failures.",
             "Stop it, then start it again.", true, false, true, Tone::Warn};
    } else if (word == "stopped") {
        if (launchd == LaunchdState::Running) {
            // launchd has the job running although the status says stopped. A status up to 5
            // seconds old is taken as a service still ending; an older or undated one as left over
            // from before a new start.
            if (age && *age < 6) {
                t = {"Stopping", "The service is finishing what it was doing.", "", true, false,
                     false, Tone::Busy};
            } else {
                t = {"Starting", "The service is starting.", "", true, false, false, Tone::Busy};
            }
        } else {
            // Only an undetermined launchd state gets here, so the status alone decides.
            t = stopped_texts(stopped_detail(status, "stopped"), "Press Start to serve again.");
        }
    } else if (!fresh) {
        const std::string was =
            !status->activity.empty() ? status->activity : underscores_to_blanks(word);
        std::string ago = "a while";
        // Whole minutes, rounded down: an age of 185 seconds reads "3 min". Without a readable
        // time it stays "a while".
        if (age) ago = std::to_string(std::max<std::int64_t>(*age / 60, 1)) + " min";
        t = {"Not responding", "No status update for " + ago + ". It was: " + was,
             "If this keeps up, stop the service and start it again.",
             launchd == LaunchdState::Running, false, false, Tone::Warn};
    } else {
        t.tone = Tone::Busy;
        bool known = false;
        for (const auto& h : k_headlines) {
            if (h.word == word) {
                t.title = h.title;
                t.tone = h.tone;
                known = true;
                break;
            }
        }
        // A word without a row still gets a title, made from its own text, and keeps the Busy tone
        // set above.
        if (!known) t.title = capitalize_first(underscores_to_blanks(word));
        if (!status->activity.empty()) {
            t.activity = status->activity;
        } else if (word == "serving" && !status->models.empty()) {
            // Uses the model and runsOn texts copied into the summary earlier, so that block has
            // to run first.
            t.activity = "Serving " + out.model + " on " + out.runsOn;
        } else {
            t.activity = underscores_to_blanks(word);
        }
        t.hint = status->hint;
        t.running = true;
        t.live = true;
    }
    out.title = std::move(t.title);
    // The service's own sentences can carry its connection's technical words: people read plain
    // ones, app.log keeps the others.
    PlainText activity = plain_words(t.activity);
    PlainText hint = plain_words(t.hint);
    out.activity = std::move(activity.text);
    out.hint = std::move(hint.text);
    if (activity.replaced) out.technical = *activity.replaced;
    // The separator appears only if the activity has already left technical text, so one replaced
    // sentence stands alone and two are joined by "; ".
    if (hint.replaced) out.technical += (out.technical.empty() ? "" : "; ") + *hint.replaced;
    out.running = t.running;
    out.changing = t.changing;
    out.live = t.live;
    out.tone = t.tone;

    // Being live is part of the test, so an outdated "downloading" status shows no progress. The
    // number is read from the activity text as people see it.
    if (word == "downloading" && out.live) out.progress = download_progress(out.activity);
    out.needsKey = word == "needs_key" && out.live;
    out.tooltip = "Quillon Dudo: " + lower_case(out.title);
    return out;
}

std::string describe_update(const UpdateInfo& info, Clock::SystemTime now) {
    if (!info.checkedAt) {
        return info.autoUpdate == false ? "No check yet; automatic updates are off."
                                        : "No check yet; the first one runs within a day.";
    }
    const auto at = sealing::parse_rfc3339(*info.checkedAt);
    const std::string when = at ? format_local_time(*at, now) : "?";
    // The detail is preferred; otherwise the outcome's word is made readable, so "up_to_date"
    // becomes "up to date".
    const std::string what = !info.detail.empty() ? info.detail : underscores_to_blanks(info.outcome);
    return "Last check " + when + ": " + what;
}

}  // namespace quil::app
