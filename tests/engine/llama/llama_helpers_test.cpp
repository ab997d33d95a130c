// Prompt plans, answer cleaning, per-use-case numbers, file-name checks, context sizes and the
// model-load progress lines.
#include "engine/llama/llama_helpers.hpp"

#include <gtest/gtest.h>

#include "engine/llama/llama_engine.hpp"
#include "engine/llama/prompt_plan.hpp"
#include "llama_test_support.hpp"

namespace quil::engine {
namespace {

using records::MaxNewTokens;

// Names the per-use-case alternative of MaxNewTokens explicitly. The tests that pass a bare
// std::uint64_t build the other alternative, one number for whatever use case is asked for.
MaxNewTokens per_use_case(std::initializer_list<std::pair<const std::string, std::uint64_t>> m) {
    return MaxNewTokens{MaxNewTokens::PerUseCase(m)};
}

// The rows fix the order of the cleaning. Outer blanks do not hide a primer at the start, the
// answer is cut at the first stop marker, and what is left is trimmed. From
// "\n<translation>hello</translation> more" the primer goes, then everything from the marker on,
// leaving "hello". A primer in the middle of the text stays, and the stop marker cuts even when
// the primer is missing.
TEST(LlamaHelpers, CleanAnswer) {
    struct Case {
        std::string prefix;
        std::optional<std::string> stop;
        std::string answer;
        std::string cleaned;
    };
    const Case cases[] = {
        {"<translation>", "</translation>", "\n<translation>hello</translation> more", "hello"},
        {"<translation>\n", "</translation>", "  <translation>\n Hi there \n</translation>",
         "Hi there"},
        {"<translation>\n", "</translation>", "no primer here</translation>tail", "no primer here"},
        {"<translation>\n", "</translation>", "x <translation>\nkeeps", "x <translation>\nkeeps"},
        {"", std::nullopt, "  plain answer \n", "plain answer"},
        {"   ", std::nullopt, "   ", ""},
        {"", "</translation>", "cut</translation>a</translation>b", "cut"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_answer(c.prefix, c.stop, c.answer), c.cleaned) << c.answer;
}

// A single number applies whatever the use case is called, while a table is searched by name. Zero
// counts as no number in both forms, so the caller falls back to its own default.
TEST(LlamaHelpers, MatchUseCase) {
    EXPECT_EQ(match_use_case("x", std::nullopt), std::nullopt);
    EXPECT_EQ(match_use_case("anything", MaxNewTokens{std::uint64_t{77}}), 77u);
    EXPECT_EQ(match_use_case("anything", MaxNewTokens{std::uint64_t{0}}), std::nullopt);
    const auto table = per_use_case({{"translate", 400}, {"Summary", 300}, {"zero", 0}});
    // The name asked for is trimmed and lower-cased before the search, so "  TransLate " finds
    // "translate". The table's own keys are compared as they stand.
    EXPECT_EQ(match_use_case("  TransLate ", table), 400u);
    EXPECT_EQ(match_use_case("summary", table), std::nullopt);  // keys are matched lower-case
    EXPECT_EQ(match_use_case("zero", table), std::nullopt);
    EXPECT_EQ(match_use_case("other", table), std::nullopt);
}

// Shows which input wins. A recognised use case beats the task type, so summary with " Translate "
// gives a translation plan, while an unknown one such as "classification" leaves the task type to
// decide. Use cases are trimmed but task types are not: " summary" with a leading blank gets no
// summary system text.
TEST(LlamaHelpers, PromptPlans) {
    struct Case {
        std::string task_type;
        std::string usecase;
        std::optional<MaxNewTokens> max;
        std::uint32_t context;
        bool translation;
        bool summary_system;
        std::uint64_t budget;
    };
    // The budget column also covers the limits. A configured 0 gives the same 128 as no
    // configuration, 4000 comes out as 1024 at a context of 2048, and a table without the use case
    // falls back to 128.
    const Case cases[] = {
        {"summary", " Translate ", std::nullopt, 2048, true, false, 512},
        {"translate", "", std::nullopt, 2048, true, false, 512},
        {" summary", "", std::nullopt, 2048, false, false, 128},
        {"summary", "classification", std::nullopt, 2048, false, true, 128},
        {"chat", " summary ", std::nullopt, 2048, false, true, 128},
        {"chat", "tool_decisions", std::nullopt, 2048, false, false, 512},
        {"chat", "x", MaxNewTokens{std::uint64_t{0}}, 2048, false, false, 128},
        {"chat", "x", MaxNewTokens{std::uint64_t{4000}}, 2048, false, false, 1024},
        {"chat", "translate", per_use_case({{"translate", 300}}), 2048, true, false, 300},
        {"summary", "summary", per_use_case({{"translate", 300}}), 2048, false, true, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task_type + " / " + c.usecase);
        const PromptPlan plan = plan_prompt(c.max, c.task_type, c.usecase, c.context);
        EXPECT_EQ(plan.max_new_tokens, c.budget);
        if (c.translation) {
            EXPECT_EQ(plan.system, std::string(k_translation_system));
            // Fatal, because the next check indexes the first example.
            ASSERT_EQ(plan.examples.size(), 2u);
            EXPECT_EQ(plan.examples[0].first, "<text>\n東京の天気はどうですか？\n</text>");
            EXPECT_EQ(plan.answer_prefix, "<translation>\n");
            EXPECT_EQ(plan.stop_marker, "</translation>");
        } else {
            EXPECT_EQ(plan.system.has_value(), c.summary_system);
            EXPECT_TRUE(plan.examples.empty());
            EXPECT_EQ(plan.answer_prefix, "");
            EXPECT_EQ(plan.stop_marker, std::nullopt);
        }
    }
    // These lengths pin the prompt texts, so an edit that changes the length of either one must
    // change its number here too.
    EXPECT_EQ(k_translation_system.size(), 495u);
    EXPECT_EQ(k_summary_system.size(), 173u);
}

// The first size is the wish held between 2048 and 32768, with 2048 when there is none. The next
// size is about half, rounded up and not below 2048: 10000 halves to 5000 and becomes 5120, while
// 2560 would halve to 1280 and stays at 2048.
TEST(LlamaHelpers, ContextSizes) {
    EXPECT_EQ(first_context_size(std::nullopt), 2048u);
    EXPECT_EQ(first_context_size(1000), 2048u);
    EXPECT_EQ(first_context_size(40000), 32768u);
    EXPECT_EQ(first_context_size(3000), 3000u);
    EXPECT_EQ(next_context_size(32768), 16384u);
    EXPECT_EQ(next_context_size(10000), 5120u);
    EXPECT_EQ(next_context_size(4097), 2048u);
    EXPECT_EQ(next_context_size(2560), 2048u);
    EXPECT_EQ(next_context_size(3000), 2048u);
}

TEST(LlamaHelpers, ContextParametersForSeveralTasks) {
    auto runtime = bind_llama_symbols(llama_test::runtime_dir());
    ASSERT_TRUE(runtime) << runtime.error().chain_text();
    // Four sequences of 4096 tokens need 4 * 4096 = 16384 cells, and the batch gets one extra
    // place per sequence, 512 + 4 = 516. The micro-batch stays at 512 here but follows the smaller
    // batch down to 33 in the second call.
    const auto p = llama_context_params_for(*runtime, 4, 4096, 512, 2);
    EXPECT_EQ(p.n_ctx, 16384u);
    EXPECT_EQ(p.n_batch, 516u);
    EXPECT_EQ(p.n_ubatch, 512u);
    EXPECT_EQ(p.n_seq_max, 4u);
    EXPECT_EQ(p.n_threads, 2);
    EXPECT_TRUE(p.no_perf);
    // Without a unified cache llama.cpp divides n_ctx among the sequences, which gives each of the
    // four its 4096 again.
    EXPECT_FALSE(p.kv_unified);
    const auto q = llama_context_params_for(*runtime, 1, 256, 32, 0);
    EXPECT_EQ(q.n_batch, 33u);
    EXPECT_EQ(q.n_ubatch, 33u);
    // A thread count of 0 is raised to 1.
    EXPECT_EQ(q.n_threads, 1);
    EXPECT_EQ(q.n_threads_batch, 1);
    // The product saturates. In 32 bits 2 * 0xFFFFFFFF would wrap to 0xFFFFFFFE.
    EXPECT_EQ(llama_context_params_for(*runtime, 2, 0xFFFFFFFFU, 0, 1).n_ctx, 0xFFFFFFFFU);
    close_llama_handles(*runtime);
}

TEST(LlamaHelpers, LoadProgressWritesEachTenthOnce) {
    llama_test::trace_file();
    const auto offset = llama_test::trace_size();
    // The last tenth written is remembered between calls, so progress from an earlier load in this
    // process could otherwise swallow lines expected here.
    reset_model_load_progress();
    // Six reports give three lines: values within a tenth already written add nothing, and 1.7 is
    // held to 100%. The result must be true throughout, since llama.cpp abandons a load when its
    // progress callback returns false.
    for (float p : {0.0F, 0.04F, 0.05F, 0.12F, 1.0F, 1.7F})
        EXPECT_TRUE(report_model_load_progress(p, nullptr));
    EXPECT_EQ(llama_test::trace_messages(offset, "model load"),
              (std::vector<std::string>{"llama.cpp: model load 0%", "llama.cpp: model load 10%",
                                        "llama.cpp: model load 100%"}));
}

}  // namespace
}  // namespace quil::engine
