// The refusal sentences: which case wins, the figures and the words that stand in for missing
// ones, and the number wording.
#include "status/refusal.hpp"

#include <gtest/gtest.h>

#include "records/json/reader.hpp"

namespace quil::status {
namespace {

records::Refusal refusal(std::string code, std::optional<std::string> rule,
                         std::string_view detail = "null") {
    records::Refusal r;
    r.code = std::move(code);
    r.rule = std::move(rule);
    auto parsed = json::parse_json_text(detail);
    EXPECT_TRUE(parsed);
    r.detail = std::move(*parsed);
    return r;
}

TEST(NumberWording, WholeNumbersWithinATwentiethAndOneDecimalOtherwise) {
    const struct {
        double value;
        const char* whole;
        const char* one_decimal;
    } cases[] = {
        {8, "8", "8"},           {7.96, "8", "8"},
        {7.94, "7.9", "7.9"},    {16.04, "16", "16"},
        {3.5, "3.5", "3.5"},     {2.25, "2.3", "2.3"},
        {-1.26, "-1.3", "-1.3"}, {1e30, "9223372036854775807", "9223372036854775807"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_whole_or_decimal(c.value), c.whole) << c.value;
        EXPECT_EQ(format_one_decimal(c.value), c.one_decimal) << c.value;
    }
}

TEST(ExplainRefusal, EachCaseWithItsFiguresAndStandIns) {
    const std::string tail = "it asks again every 10 minutes by itself";
    const std::string standard =
        "Nothing to do here unless the hardware changes; it asks again every 10 minutes by itself";
    auto unfit = refusal("no_model_fits", std::nullopt);
    unfit.unfit = {{"m1", "oom"}, {"m2", "sample_too_slow"}, {"m3", "weird_thing"}};
    auto one_model = refusal("x", "min_cpu_cores", R"({"cpuCores":3.5,"minCpuCores":8})");
    one_model.model_id = "llama-1b";
    one_model.candidates_tried = 1;
    auto several = refusal("x", "requires_gpu");
    several.model_id = "big";
    several.candidates_tried = 3;
    auto none_tried = refusal("x", "device_unfit");
    none_tried.candidates_tried = 4;

    const struct {
        const char* name;
        records::Refusal refusal;
        std::string explanation;
        std::string hint;
    } cases[] = {
        {"memory fit figures",
         refusal(
             "x", "memory_fit",
             R"({"estimatedRuntimeBytes":8589934592,"memoryBudgetBytes":3758096384,"effectiveMemoryGb":16})"),
         "Quillon declined this computer: the model on offer needs about 8 GB of free memory to "
         "run "
         "and this computer can spare about 3.5 GB of its 16 GB.",
         "Close other programs that use a lot of memory, or add memory; " + tail},
        {"memory fit without figures", refusal("x", "memory_fit", R"({"memoryBudgetBytes":"3"})"),
         "Quillon declined this computer: the model on offer needs about more GB of free memory to "
         "run and this computer can spare about less GB.",
         "Close other programs that use a lot of memory, or add memory; " + tail},
        {"battery fraction and percentage",
         refusal("x", "min_battery_level", R"({"batteryLevel":0.23,"minBatteryLevel":30})"),
         "Quillon is waiting: the battery is at 23% and not charging; serving needs at least 30%.",
         "Plug the machine in; " + tail},
        {"battery by code with its level",
         refusal("low_battery", std::nullopt, R"({"batteryLevel":8})"),
         "Quillon is waiting: the battery is at 8% and not charging; serving waits for more "
         "charge.",
         "Plug the machine in; " + tail},
        {"battery by code, no figures", refusal("low_battery", std::nullopt),
         "Quillon is waiting: the battery is low and not charging; serving waits for more charge.",
         "Plug the machine in; " + tail},
        {"downlink missing", refusal("x", "min_downlink_mbps", R"({"minDownlinkMbps":10})"),
         "Quillon declined this computer for now: its network connection is too slow (too slow; "
         "at least 10 Mb/s is needed).",
         "A faster connection is needed; " + tail},
        {"latency", refusal("x", "max_rtt_ms", R"({"rtt":412.34,"maxRttMs":250})"),
         "Quillon declined this computer for now: its network latency is too high (412.3 ms; at "
         "most 250 ms is allowed).",
         "A steadier connection is needed; " + tail},
        {"rule wins over the battery code",
         refusal("low_battery", "memory_fit",
                 R"({"estimatedRuntimeBytes":1073741824,"memoryBudgetBytes":536870912})"),
         "Quillon declined this computer: the model on offer needs about 1 GB of free memory to "
         "run and this computer can spare about 0.5 GB.",
         "Close other programs that use a lot of memory, or add memory; " + tail},
        {"identity wins over every rule", refusal("identity_conflict", "memory_fit"),
         "Another computer is connected to Quillon with this computer's identity: both were set "
         "up from the same copy.",
         "Nothing to do: this computer makes itself a new identity and connects again by itself."},
        {"one candidate names the model", one_model,
         "Quillon declined this computer: the model on offer, llama-1b, needs at least 8 processor "
         "cores and this computer has 4.",
         standard},
        {"several candidates", several,
         "Quillon declined this computer: none of the 3 models on offer fits it. big needs a GPU "
         "and none was found on this computer.",
         "Check that this computer's GPU is in order; " + tail},
        {"GPU memory with no usable GPU",
         refusal("x", "min_vram_gb", R"({"minVramGb":8,"gpuBackend":"unreported"})"),
         "Quillon declined this computer: the model on offer needs a GPU with 8 GB of memory and "
         "this computer has no usable GPU.",
         standard},
        {"GPU memory figures",
         refusal("x", "min_vram_gb", R"({"minVramGb":8,"gpuBackend":"cuda","vramGb":5.96})"),
         "Quillon declined this computer: the model on offer needs a GPU with 8 GB of memory and "
         "this computer's GPU has 6 GB.",
         standard},
        {"memory assumed",
         refusal("x", "min_memory_gb",
                 R"({"minMemoryGb":16,"effectiveMemoryGb":8,"memoryAssumed":true})"),
         "Quillon declined this computer: the model on offer needs 16 GB of memory and this "
         "computer has 8 GB (assumed: it reported none).",
         standard},
        {"version", refusal("x", "min_sdk_version", R"({"sdkVersion":"1.2.0"})"),
         "Quillon declined this version of Quillon Dudo (1.2.0): the models on offer need a newer "
         "one.",
         "Updates install by themselves within a day; \"Check for updates now\" in the Quillon "
         "Dudo app fetches one at once"},
        {"connection type",
         refusal("x", "blocked_connection_types", R"({"connectionType":"cellular"})"),
         "Quillon declined this computer for now: its network connection (cellular) is not "
         "allowed for serving.",
         "Connect through Wi-Fi or Ethernet; " + tail},
        {"unfit list", unfit,
         "Quillon has no model this computer can run right now: m1 ran out of memory; m2 answered "
         "the warm-up test too slowly for Quillon's time limit; m3 failed (weird thing).",
         "The verdicts age out after a day and it tries again then; \"Reset and re-register\" in "
         "the Quillon Dudo app tries again now"},
        {"empty unfit list", none_tried,
         "Quillon has no model this computer can run right now: each of the 4 models on offer was "
         "tried here and could not be served.",
         "The verdicts age out after a day and it tries again then; \"Reset and re-register\" in "
         "the Quillon Dudo app tries again now"},
        {"requirements", refusal("guardrail_blocked", std::nullopt),
         "Quillon declined this computer: it does not meet the requirements of any model on offer "
         "(memory, processor or GPU).",
         standard},
        {"device kind", refusal("dudo_sdk_type_not_allowed", std::nullopt),
         "Quillon declined this computer: this kind of device is not enabled for your operator "
         "key.",
         "Ask Quillon to enable devices of this kind for your key; " + tail},
        {"generic", refusal("quota_used_up", std::nullopt),
         "Quillon declined this computer (quota used up).", "Nothing to do here; " + tail},
    };
    for (const auto& c : cases) {
        const auto [explanation, hint] = explain_refusal(c.refusal);
        EXPECT_EQ(explanation, c.explanation) << c.name;
        EXPECT_EQ(hint, c.hint) << c.name;
    }
}

}  // namespace
}  // namespace quil::status
