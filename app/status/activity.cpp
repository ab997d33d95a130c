/*
 * Turns the end of an activity log into display sentences, newest first. The tail comes from
 * read_tail, passes through lossy_utf8 and is walked line by line from its end; a line that starts
 * with a readable RFC 3339 time has the remainder handed to translate_activity_line. That function
 * chooses a translator by the line's prefix, and the translator answers with text and tone, or
 * with nothing when the line is not to be shown. Nothing is kept between calls, and the string
 * views passed around all point into text that the reading function holds until the list is built.
 */
#include "status/activity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "sealing/rfc3339.hpp"
#include "setup/app_folders.hpp"
#include "status/local_time.hpp"
#include "status/status_texts.hpp"

namespace quil::app {
namespace {

// Only the prefix's length is used, so the caller must have checked with starts_with first; substr
// throws when the text is shorter than the prefix.
std::string_view after(std::string_view text, std::string_view prefix) {
    return text.substr(prefix.size());
}

// Words split at Unicode white space; empty words do not count.
std::vector<std::string_view> words_of(std::string_view text) {
    // The offset `start` marks the word being gathered and is npos between words, so a run of
    // blanks adds nothing. For "a  bc" it pushes "a" at offset 1, skips the second blank and
    // restarts at 3. The returned views point into the input and must not outlive it.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        char32_t c = 0;
        std::size_t n = decode_utf8(text, i, c);
        const bool blank = n != 0 && is_white_space(c);
        // A byte that does not decode counts as one byte of a word; a step of zero would loop
        // forever.
        if (n == 0) n = 1;
        if (blank) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    // A word that runs to the end of the text has no blank after it to trigger the push above.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// Strips the brackets around the reason, so "(settings)" is looked up as "settings". The whole
// remainder must equal a key: "settings x" gets the general sentence that points to the log.
std::string failed_reason(std::string_view rest) {
    std::string_view reason = trim_text(rest);
    while (!reason.empty() && reason.front() == '(') reason.remove_prefix(1);
    while (!reason.empty() && reason.back() == ')') reason.remove_suffix(1);
    static constexpr std::pair<std::string_view, std::string_view> k_reasons[] = {
        {"settings", "its settings could not be read"},
        {"account", "it could not switch to its own service account"},
        {"work_dir", "its work folder could not be prepared"},
        {"folders", "its folders could not be prepared"},
        {"identity", "the device identity could not be loaded or created"},
        {"device_key", "the device key could not be loaded or created"},
        {"os_version", "this computer does not meet the minimum system requirements"},
        {"inference_test", "the inference test did not pass on any processor"},
        {"runtime", "the inference runtime could not be loaded"},
        {"network", "its network connection could not be set up"},
    };
    for (const auto& [key, sentence] : k_reasons)
        if (reason == key) return std::string(sentence);
    return "the reason is in trace.log in the logs folder";
}

// The first word picks the sentence; what follows it matters only for "failed" and "refused".
std::optional<ActivitySentence> state_sentence(std::string_view r) {
    const auto blank = r.find(' ');
    const std::string_view word = r.substr(0, blank);
    // Without a blank, npos is a fine count for the first word but not an offset here: npos + 1
    // wraps to 0 and would return the whole text as the remainder.
    const std::string_view rest = blank == std::string_view::npos ? "" : r.substr(blank + 1);
    if (word == "ready") return ActivitySentence{"Ready to serve", "ok"};
    if (word == "failed") return ActivitySentence{"Could not start: " + failed_reason(rest), "warn"};
    // The reason may stand anywhere in the remainder. The first match in this order wins, and a
    // refusal with none of these reasons still gets a general sentence.
    if (word == "refused") {
        if (rest.find("guardrail_blocked") != std::string_view::npos)
            return ActivitySentence{"Quillon declined this machine: no model on offer fits it",
                                    "warn"};
        if (rest.find("dudo_sdk_type_not_allowed") != std::string_view::npos)
            return ActivitySentence{
                "Quillon declined this machine: not enabled for this key in this environment",
                "warn"};
        if (rest.find("identity_conflict") != std::string_view::npos)
            return ActivitySentence{"Another computer is connected with this computer's identity; "
                                    "this one is making its own",
                                    "warn"};
        return ActivitySentence{"Quillon declined this machine", "warn"};
    }
    if (word == "offline") return ActivitySentence{"Cannot reach Quillon", "warn"};
    if (word == "gave_up") return ActivitySentence{"Gave up after repeated failures", "warn"};
    if (word == "auth_failed") return ActivitySentence{"The operator key was rejected", "warn"};
    if (word == "degraded") return ActivitySentence{"Serving with reduced capacity", "warn"};
    if (word == "cooldown") return ActivitySentence{"Waiting before the next attempt", ""};
    if (word == "needs_key") return ActivitySentence{"Waiting for the operator key", ""};
    if (word == "registering") return ActivitySentence{"Registering with Quillon", ""};
    // These states are recognised and deliberately give no item; a state word that is not listed
    // at all is shown by the line below instead.
    if (word == "shutdown" || word == "starting" || word == "connecting" ||
        word == "loading_models")
        return std::nullopt;
    return ActivitySentence{underscores_to_blanks(word), ""};
}

std::string task_word(std::uint64_t n) {
    return n == 1 ? "task" : "tasks";
}

// As an example, "3 completed, 1 failed (total 120)" becomes "3 tasks completed, 1 failed (120 in
// total)" with tone "warn". A count that is absent reads as 0 and so drops out of the choice of
// wording.
ActivitySentence tasks_sentence(std::string_view r) {
    const std::uint64_t done = number_before(r, " completed");
    const std::uint64_t failed = number_before(r, " failed");
    // Optional, so that a stated total of 0 is still shown while a missing one is not.
    std::optional<std::uint64_t> total;
    if (const auto at = r.find("(total "); at != std::string_view::npos) {
        // 7 is the length of "(total ", so the scan starts at the first digit.
        std::size_t i = at + 7;
        std::uint64_t n = 0;
        bool any = false;
        bool fits = true;
        while (i < r.size() && r[i] >= '0' && r[i] <= '9') {
            const auto digit = static_cast<std::uint64_t>(r[i] - '0');
            // Tested before multiplying, because unsigned overflow wraps silently. With n at
            // 1844674407370955161, a digit 5 still fits 64 bits and a 6 does not. The loop then
            // runs on with a wrapped n, which the check after it discards.
            if (n > (UINT64_MAX - digit) / 10) fits = false;
            n = n * 10 + digit;
            any = true;
            ++i;
        }
        if (any && fits) total = n;
    }
    std::string text;
    if (done > 0 && failed > 0) {
        text = std::to_string(done) + " " + task_word(done) + " completed, " +
               std::to_string(failed) + " failed";
    } else if (done > 0) {
        text = std::to_string(done) + " " + task_word(done) + " completed";
    } else {
        text = std::to_string(failed) + " " + task_word(failed) + " failed";
    }
    if (total) text += " (" + std::to_string(*total) + " in total)";
    return {std::move(text), failed == 0 ? "ok" : "warn"};
}

// Any remainder that matches neither opening gets the last sentence, so a watchdog line is shown
// whatever it says.
ActivitySentence watchdog_sentence(std::string_view r) {
    if (r.size() >= 11 && starts_with(r, "no progress"))
        return {"The service has made no progress for a while; a report was saved in the logs "
                "folder",
                "warn"};
    if (r.size() >= 26 && starts_with(r, "an earlier service process"))
        return {"An earlier copy of the service has not gone; a report was saved in the logs "
                "folder",
                "warn"};
    return {"The service stopped responding; a report was saved in the logs folder", "warn"};
}

// The first word is the event's name; the first "code=" and the first "model=" word count,
// wherever they stand. So "model.load_failed code=oom model=abc" becomes "Could not load abc
// (oom)". A value ends at the next white space.
std::optional<ActivitySentence> event_sentence(std::string_view r) {
    const auto words = words_of(r);
    const std::string name = words.empty() ? "" : std::string(words.front());
    std::optional<std::string> code;
    std::optional<std::string> model_word;
    for (const auto w : words) {
        if (!code && starts_with(w, "code=")) code = std::string(after(w, "code="));
        if (!model_word && starts_with(w, "model=")) model_word = std::string(after(w, "model="));
    }
    const std::string model = model_word.value_or("the model");
    const std::string code_text = code.value_or("");
    // The brackets are left open on purpose of the match: "[warn" also finds "[warning]".
    // Sentences that always report trouble set "warn" themselves and ignore this tone.
    const std::string line_tone =
        r.find("[warn") != std::string_view::npos || r.find("[error") != std::string_view::npos
            ? "warn"
            : "";
    if (name == "ws.closed") return ActivitySentence{"The connection to Quillon dropped", "warn"};
    if (name == "ws.hello_ack") return ActivitySentence{"Connected to Quillon", line_tone};
    if (name == "ws.reconnect_scheduled") return ActivitySentence{"Reconnecting", line_tone};
    if (name == "sdk.shutdown") {
        if (code_text == "host_stop") return ActivitySentence{"Stopped on request", line_tone};
        if (code_text == "identity_reset")
            return ActivitySentence{"Starting again to make a new device identity", line_tone};
        return ActivitySentence{"Stopped (" + underscores_to_blanks(code_text) + ")", line_tone};
    }
    if (name == "sdk.init_failed")
        return ActivitySentence{"Start-up failed (" + underscores_to_blanks(code_text) + ")",
                                "warn"};
    // Only the exact code "gpu" counts as a passed trial; any other code, or none, gives the CPU
    // sentence.
    if (name == "model.gpu_trial") {
        return ActivitySentence{code_text == "gpu"
                                    ? model + " runs on the GPU"
                                    : model + " runs on the CPU (the GPU trial failed)",
                                line_tone};
    }
    if (name == "model.load_succeeded") return ActivitySentence{model + " is loaded", line_tone};
    if (name == "model.load_failed")
        return ActivitySentence{"Could not load " + model + " (" + code_text + ")", "warn"};
    if (name == "model.download_succeeded")
        return ActivitySentence{model + " is on this machine and verified", line_tone};
    if (name == "model.download_failed")
        return ActivitySentence{"Could not download " + model + " (" + code_text + ")", "warn"};
    if (name == "identity.reminted")
        return ActivitySentence{"This computer has a new device identity", line_tone};
    if (name == "guardrail.model_blocklisted")
        return ActivitySentence{model + " is on hold after repeated crashes", "warn"};
    // These events are known but give no item. They must be listed here, since an unmatched name
    // falls through to the lines below and is shown raw.
    if (name == "register.failed" || name == "register.rejected" || name == "sdk.init_started" ||
        name == "sdk.init_succeeded" || name == "ws.connect_started" ||
        name == "identity.reset_requested")
        return std::nullopt;
    if (!code_text.empty()) return ActivitySentence{name + " (" + code_text + ")", line_tone};
    return ActivitySentence{name, line_tone};
}

// The file's last bytes, none when anything about reading it fails.
std::optional<std::pair<std::string, bool>> read_tail(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer, and
    // O_NOCTTY keeps a terminal from becoming the process's controlling one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.ok()) return std::nullopt;
    struct stat st {};
    // The check is made on the open descriptor, so it concerns the very file that is read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Tells the caller that the first line may be incomplete. A file of 20000 bytes is read from
    // offset 3616.
    const bool cut = size > k_activity_tail_bytes;
    const off_t from = cut ? static_cast<off_t>(size - k_activity_tail_bytes) : 0;
    if (::lseek(fd.get(), from, SEEK_SET) < 0) return std::nullopt;
    std::string bytes;
    char buf[4096];
    // The file may grow while it is read; only the tail that was asked for is kept.
    while (bytes.size() < k_activity_tail_bytes + sizeof buf) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is repeated; any other error gives up the bytes
            // already gathered.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return std::make_pair(std::move(bytes), cut);
}

}  // namespace

// Finds the word, then steps back over the digits that touch it. For "12 completed" and "
// completed" the word is at 2, the start moves to 0 and the result is 12. The caller includes the
// blank in the word, since a blank between digits and word would stop the search at once.
std::uint64_t number_before(std::string_view text, std::string_view word) {
    const auto at = text.find(word);
    if (at == std::string_view::npos) return 0;
    std::size_t start = at;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    std::uint64_t n = 0;
    for (std::size_t i = start; i < at; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // The same test before multiplying as for the total, but here a number that is too large
        // makes the result 0.
        if (n > (UINT64_MAX - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

std::optional<ActivitySentence> translate_activity_line(std::string_view t) {
    const std::size_t n = t.size();
    // The shortest prefixes below, such as "state: ", have 7 characters, so a shorter line can
    // match none and is shown as it stands.
    if (n < 7) return ActivitySentence{std::string(t), ""};
    if (starts_with(t, "state: ")) return state_sentence(after(t, "state: "));
    // The first word after the prefix is taken as the version: "service 1.4.0 started" becomes
    // "Service started (version 1.4.0)".
    if (n > 7 && starts_with(t, "service ")) {
        const auto words = words_of(after(t, "service "));
        return ActivitySentence{
            "Service started (version " + (words.empty() ? "" : std::string(words.front())) + ")",
            ""};
    }
    // 18 is the length of "downloading model ", and 16 below that of "preparing model "; a changed
    // prefix needs its number changed too.
    if (n >= 18 && starts_with(t, "downloading model "))
        return ActivitySentence{"Getting " + std::string(t.substr(18)) + " ready", ""};
    if (n >= 16 && starts_with(t, "preparing model "))
        return ActivitySentence{"Getting " + std::string(t.substr(16)) + " ready", ""};
    if (starts_with(t, "tasks: ")) return tasks_sentence(after(t, "tasks: "));
    if (n >= 10 && starts_with(t, "watchdog: ")) return watchdog_sentence(after(t, "watchdog: "));
    if (starts_with(t, "event: ")) return event_sentence(after(t, "event: "));
    return ActivitySentence{std::string(t), ""};
}

std::vector<ActivityItem> read_recent_activity_file(const std::string& path,
                                                    Clock::SystemTime now) {
    std::vector<ActivityItem> items;
    auto tail = read_tail(path);
    if (!tail) return items;
    std::string text = lossy_utf8(tail->first);
    std::string_view rest = text;
    // A tail cut from a longer file probably starts inside a line, so everything through the first
    // newline is dropped. Without a newline there is no whole line to show.
    if (tail->second) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return items;
        rest.remove_prefix(nl + 1);
    }
    // Drops the final newline, so that the walk starts at the last line and not at an empty one
    // after it.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    else if (rest.empty()) return items;
    // Walk from the newest line back.
    std::size_t end = rest.size();
    // `end` is one past the current line. For "ab\ncd" it is 5, the newline is found at 2 and the
    // line is "cd"; then `end` is 2, no newline is left, and "ab" is the last line. At 0 the
    // search is skipped, because end - 1 would wrap.
    for (;;) {
        const auto nl = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
        const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = rest.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto blank = line.find(' ');
        if (blank != std::string_view::npos) {
            // A line without a readable time is passed over and does not end the walk.
            if (const auto at = sealing::parse_rfc3339(line.substr(0, blank))) {
                if (auto sentence = translate_activity_line(trim_text(line.substr(blank + 1)))) {
                    // Compares with the item added last, which is the next newer one. A run of
                    // equal sentences thus leaves one item with its newest time, even when lines
                    // that are not shown lie between them.
                    if (items.empty() || items.back().text != sentence->text) {
                        items.push_back({local_time_label(*at, now), std::move(sentence->text),
                                         std::move(sentence->tone)});
                        // The limit counts items kept, not lines read.
                        if (items.size() >= k_activity_items) break;
                    }
                }
            }
        }
        if (nl == std::string_view::npos) break;
        end = nl;
    }
    return items;
}

std::vector<ActivityItem> read_recent_activity(const platform::Environment& env,
                                               const Clock& clock) {
    return read_recent_activity_file(public_folder(env) + "/" + std::string(k_activity_file_name),
                                     clock.system_now());
}

}  // namespace quil::app
