/*
 * Turns a registry refusal into an explanation and a hint. explain_refusal picks the wording by
 * rule and code, from the specific to the general, and ends with a sentence built from the code
 * itself. Rules with figures go through rule_texts, which reads them from the detail object by way
 * of Detail and joins pieces such as subject and the number formatters. An absent figure changes
 * the wording but does not stop the answer. Nothing is kept between calls.
 */
#include "status/refusal.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "records/json/value.hpp"

namespace quil::status {

namespace {

constexpr std::string_view k_prefix = "Quillon declined this computer";
constexpr std::string_view k_standard_hint =
    "Nothing to do here unless the hardware changes; it asks again every 10 minutes by itself";
// Appended after "; " to hints that have an opening of their own. The standard hint spells out the
// same promise, so a change to the interval has to be made in both.
constexpr std::string_view k_retry_tail = "it asks again every 10 minutes by itself";
constexpr double k_bytes_per_gb = 1073741824.0;

// Rounds and clamps to the 64-bit range, because casting a NaN or an out-of-range double to an
// integer is undefined. The upper literal has no exact double and becomes 2^63, one past the
// largest integer, so the comparison has to include equality.
std::int64_t whole(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);  // halves away from zero
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::string blanks_for_underscores(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c == '_') c = ' ';
    return out;
}

// The detail figures, each present only with the kind its rule reads.
class Detail {
  public:
    // Borrows the object inside the refusal, so a Detail must not outlive it. find allows for a
    // null pointer here and then reports every key as missing; callers need no check of their own.
    explicit Detail(const json::Value& detail) : m_detail(detail.as_object()) {}
    // A value of another kind counts as missing: "16" in quotes gives no number, and the caller
    // falls back on its plain word.
    [[nodiscard]] std::optional<double> number(std::string_view key) const {
        const json::Value* v = find(key);
        if (!v || !v->is_number()) return std::nullopt;
        return v->as_f64();
    }
    [[nodiscard]] std::optional<std::string> text(std::string_view key) const {
        const json::Value* v = find(key);
        if (!v || !v->is_string()) return std::nullopt;
        return *v->as_string();
    }
    [[nodiscard]] std::optional<bool> flag(std::string_view key) const {
        const json::Value* v = find(key);
        if (!v || !v->is_bool()) return std::nullopt;
        return v->as_bool();
    }

  private:
    [[nodiscard]] const json::Value* find(std::string_view key) const {
        return m_detail ? m_detail->find(key) : nullptr;
    }
    const json::Object* m_detail;
};

std::string or_word(const std::optional<double>& v, std::string (*format)(double),
                    std::string_view missing) {
    return v ? format(*v) : std::string(missing);
}

// Divides by 2^30: 5905580032 bytes is written 5.5.
std::string gb_from_bytes(double bytes) {
    return format_one_decimal(bytes / k_bytes_per_gb);
}

std::string whole_count(double v) {
    return std::to_string(whole(v));
}

// Takes either a fraction or a percentage. Anything above 1 is a percentage already, the rest is
// multiplied by 100: 0.15 and 15 both give 15, and exactly 1 reads as a full battery, 100.
std::string battery_percent(double v) {
    return std::to_string(whole(v > 1 ? v : v * 100));
}

// Gives the subject for the verb the caller adds, such as " needs a GPU". With several candidates
// it first closes a sentence of its own: for 3 tried and model m1 the result is "none of the 3
// models on offer fits it. m1". A missing count, 0 or 1 is treated as a single model.
std::string subject(const records::Refusal& r) {
    const bool several = r.candidates_tried && *r.candidates_tried > 1;
    if (r.model_id && several) {
        return "none of the " + std::to_string(*r.candidates_tried) + " models on offer fits it. " +
               *r.model_id;
    }
    if (r.model_id) return "the model on offer, " + *r.model_id + ",";
    if (several) {
        return "none of the " + std::to_string(*r.candidates_tried) +
               " models on offer fits it. The smallest";
    }
    return "the model on offer";
}

// Gives the verb phrase that follows a model's id in unfit_list. Several spellings of a reason
// share one phrase; an unlisted one is shown in its own words, so disk_full becomes "failed (disk
// full)".
std::string unfit_phrase(std::string_view reason) {
    if (reason == "oom" || reason == "out_of_memory") return "ran out of memory";
    if (reason == "crash" || reason == "crashed") return "crashed while loading";
    if (reason == "stopped") return "was interrupted by a stop";
    if (reason == "init_error") return "could not be loaded";
    if (reason == "network" || reason == "md5_mismatch" || reason == "files_missing" ||
        reason == "download_failed")
        return "could not be downloaded intact";
    if (reason == "sample_too_slow")
        return "answered the warm-up test too slowly for Quillon's time limit";
    if (reason == "no_adapter_factory" || reason == "unsupported_framework")
        return "is not supported by this version";
    return "failed (" + blanks_for_underscores(reason) + ")";
}

// Lists each tried model with its reason, as in "m1 ran out of memory; m2 crashed while loading".
// Without entries it falls back on the count, and without a count above 1 on the wording for a
// single model.
std::string unfit_list(const records::Refusal& r) {
    if (r.unfit.empty()) {
        if (r.candidates_tried && *r.candidates_tried > 1) {
            return "each of the " + std::to_string(*r.candidates_tried) +
                   " models on offer was tried here and could not be served";
        }
        return "the model on offer was tried here and could not be served";
    }
    std::string out;
    for (const auto& entry : r.unfit) {
        if (!out.empty()) out += "; ";
        out += entry.model_id + " " + unfit_phrase(entry.reason);
    }
    return out;
}

using Texts = std::pair<std::string, std::string>;

// Builds both texts for one named rule. The last return has no test of its own, so any name
// without a branch gets the connection-type wording; a rule added to the lists in explain_refusal
// needs its branch here too.
Texts rule_texts(std::string_view rule, const records::Refusal& r, const Detail& d) {
    const std::string p(k_prefix);
    const std::string t(k_retry_tail);
    if (rule == "memory_fit") {
        const auto of_its = d.number("effectiveMemoryGb");
        return {p + ": " + subject(r) + " needs about " +
                    or_word(d.number("estimatedRuntimeBytes"), gb_from_bytes, "more") +
                    " GB of free memory to run and this computer can spare about " +
                    or_word(d.number("memoryBudgetBytes"), gb_from_bytes, "less") + " GB" +
                    (of_its ? " of its " + format_one_decimal(*of_its) + " GB" : "") + ".",
                "Close other programs that use a lot of memory, or add memory; " + t};
    }
    if (rule == "min_vram_gb") {
        // The backend is looked at before the memory figure: when it is missing, "none" or
        // "unreported", a vramGb in the detail is ignored.
        const auto backend = d.text("gpuBackend");
        std::string gpu;
        if (!backend || *backend == "none" || *backend == "unreported") {
            gpu = "this computer has no usable GPU";
        } else if (const auto vram = d.number("vramGb")) {
            gpu = "this computer's GPU has " + format_one_decimal(*vram) + " GB";
        } else {
            gpu = "this computer's GPU has less";
        }
        return {p + ": " + subject(r) + " needs a GPU with " +
                    or_word(d.number("minVramGb"), format_one_decimal, "more") +
                    " GB of memory and " + gpu + ".",
                std::string(k_standard_hint)};
    }
    if (rule == "requires_gpu") {
        return {p + ": " + subject(r) + " needs a GPU and none was found on this computer.",
                "Check that this computer's GPU is in order; " + t};
    }
    if (rule == "min_memory_gb") {
        const auto assumed = d.flag("memoryAssumed");
        return {p + ": " + subject(r) + " needs " +
                    or_word(d.number("minMemoryGb"), format_one_decimal, "more") +
                    " GB of memory and this computer has " +
                    or_word(d.number("effectiveMemoryGb"), format_one_decimal, "less") + " GB" +
                    (assumed.value_or(false) ? " (assumed: it reported none)" : "") + ".",
                std::string(k_standard_hint)};
    }
    if (rule == "min_cpu_cores") {
        return {p + ": " + subject(r) + " needs at least " +
                    or_word(d.number("minCpuCores"), whole_count, "more") +
                    " processor cores and this computer has " +
                    or_word(d.number("cpuCores"), whole_count, "fewer") + ".",
                std::string(k_standard_hint)};
    }
    if (rule == "min_battery_level") {
        const auto level = d.number("batteryLevel");
        const auto minimum = d.number("minBatteryLevel");
        // Without a level the sentence would read "the battery is and not charging": "low"
        // stands in, which is what a refusal for the battery means.
        return {"Quillon is waiting: the battery is" +
                    (level ? " at " + battery_percent(*level) + "%" : std::string(" low")) +
                    " and not charging; serving" +
                    (minimum ? " needs at least " + battery_percent(*minimum) + "%"
                             : std::string(" waits for more charge")) +
                    ".",
                "Plug the machine in; " + t};
    }
    if (rule == "max_rtt_ms") {
        // Each figure is filled in separately, and the limit is mentioned only if it came: 350 and
        // 200 give "(350 ms; at most 200 ms is allowed)".
        const auto rtt = d.number("rtt");
        const auto max = d.number("maxRttMs");
        return {p + " for now: its network latency is too high (" +
                    (rtt ? format_whole_or_decimal(*rtt) + " ms" : std::string("too high")) +
                    (max ? "; at most " + format_whole_or_decimal(*max) + " ms is allowed"
                         : std::string()) +
                    ").",
                "A steadier connection is needed; " + t};
    }
    if (rule == "min_sdk_version") {
        const auto version = d.text("sdkVersion");
        const auto minimum = d.text("minSdkVersion");
        return {
            "Quillon declined this version of Quillon Dudo" +
                (version ? " (" + *version + ")" : std::string()) + ": the models on offer" +
                (minimum ? " need " + *minimum + " or newer" : std::string(" need a newer one")) +
                ".",
            "Updates install by themselves within a day; \"Check for updates now\" in the "
            "Quillon Dudo app fetches one at once"};
    }
    if (rule == "min_downlink_mbps") {
        const auto down = d.number("downlink");
        const auto min = d.number("minDownlinkMbps");
        return {p + " for now: its network connection is too slow (" +
                    (down ? format_whole_or_decimal(*down) + " Mb/s" : std::string("too slow")) +
                    (min ? "; at least " + format_whole_or_decimal(*min) + " Mb/s is needed"
                         : std::string()) +
                    ").",
                "A faster connection is needed; " + t};
    }
    // blocked_connection_types
    const auto type = d.text("connectionType");
    return {p + " for now: its network connection" + (type ? " (" + *type + ")" : std::string()) +
                " is not allowed for serving.",
            "Connect through Wi-Fi or Ethernet; " + t};
}

}  // namespace

// Tries the nearest whole number first: 8.04 is within 0.05 of 8 and gives "8", while 7.94 is not
// and becomes 79 tenths, "7.9". A NaN gives "0".
std::string format_whole_or_decimal(double v) {
    const std::int64_t w = whole(v);
    // Beyond the integer range there is no decimal to show: the clamped whole number stands.
    if (std::isnan(v) || std::fabs(v) >= 9.2e17 || std::fabs(v - static_cast<double>(w)) < 0.05)
        return std::to_string(w);
    // One decimal, halves away from zero.
    const double tenths = std::round(v * 10);
    // The cast stays in range because magnitudes from 9.2e17 up have already returned: ten times
    // anything smaller is below 9.2e18, under the 64-bit maximum of about 9.22e18.
    const std::int64_t t = static_cast<std::int64_t>(tenths);
    // The sign is written apart from the digits, since -3 tenths divided by 10 is 0 and the minus
    // would be lost for -0.3.
    const std::int64_t abs_t = t < 0 ? -t : t;
    return std::string(t < 0 ? "-" : "") + std::to_string(abs_t / 10) + "." +
           std::to_string(abs_t % 10);
}

std::string format_one_decimal(double v) {
    // Passed on unrounded: a NaN ends as "0", an infinity as the largest or smallest 64-bit
    // integer.
    if (std::isnan(v) || std::isinf(v)) return format_whole_or_decimal(v);
    return format_whole_or_decimal(std::round(v * 10) / 10);
}

// The order of the tests decides which wording wins when both code and rule match something. A
// no_model_fits refusal with the rule memory_fit gets the memory figures, not the list of tried
// models, and a low_battery code outranks the network rules. Moving a general test up would hide
// the more exact texts below it.
std::pair<std::string, std::string> explain_refusal(const records::Refusal& r) {
    const Detail d(r.detail);
    const std::string p(k_prefix);
    const std::string t(k_retry_tail);
    const std::string rule = r.rule.value_or("");
    if (r.code == "identity_conflict" || rule == "device_id_in_use") {
        return {
            "Another computer is connected to Quillon with this computer's identity: both "
            "were set up from the same copy.",
            "Nothing to do: this computer makes itself a new identity and connects again by "
            "itself."};
    }
    for (std::string_view hardware : {"memory_fit", "min_vram_gb", "requires_gpu", "min_memory_gb",
                                      "min_cpu_cores", "min_battery_level"}) {
        if (rule == hardware) return rule_texts(rule, r, d);
    }
    // Covers a battery refusal whose rule is not one of the names above; the sentence is the same
    // as for min_battery_level.
    if (r.code == "low_battery") return rule_texts("min_battery_level", r, d);
    for (std::string_view network :
         {"max_rtt_ms", "min_sdk_version", "min_downlink_mbps", "blocked_connection_types"}) {
        if (rule == network) return rule_texts(rule, r, d);
    }
    if (r.code == "no_model_fits" || rule == "device_unfit") {
        return {"Quillon has no model this computer can run right now: " + unfit_list(r) + ".",
                "The verdicts age out after a day and it tries again then; \"Reset and "
                "re-register\" in the Quillon Dudo app tries again now"};
    }
    if (r.code == "guardrail_blocked" || r.code == "model_too_large_for_memory") {
        return {p + ": it does not meet the requirements of any model on offer (memory, processor "
                    "or GPU).",
                std::string(k_standard_hint)};
    }
    if (r.code == "dudo_sdk_type_not_allowed") {
        return {p + ": this kind of device is not enabled for your operator key.",
                "Ask Quillon to enable devices of this kind for your key; " + t};
    }
    // Last resort for a code without wording of its own: rate_limited is shown as "(rate
    // limited)".
    return {p + " (" + blanks_for_underscores(r.code) + ").", "Nothing to do here; " + t};
}

}  // namespace quil::status
