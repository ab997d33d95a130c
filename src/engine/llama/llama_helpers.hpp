// The small pieces around llama.cpp contexts and answers that the direct engine and the runner
// pools share: a context for several tasks at once, the model-load progress lines, per-use-case
// numbers and the cleaning of a generated answer.
//
// Thread-safety: create_llama_context runs on the thread that owns the model; the progress
// callback's step is a process-wide atomic; the rest are pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/llama/llama_runtime.hpp"
#include "records/dudo_settings.hpp"

namespace quil::engine {

// The context parameters create_llama_context asks for: the library's defaults with n_ctx =
// tasks x tokens per task (saturating at 2^32-1), n_batch = tasks + batch extra, n_ubatch =
// min(n_batch, 512), n_seq_max = tasks, both thread counts = threads (at least 1), no_perf on and
// kv_unified off.
[[nodiscard]] llama_context_params llama_context_params_for(const LlamaRuntime& runtime,
                                                            std::uint32_t tasks,
                                                            std::uint32_t tokens_per_task,
                                                            std::uint32_t batch_extra,
                                                            std::uint64_t threads);

// A context for `tasks` sequences (timed step "llama.cpp: create a context for N tasks at once
// (T tokens each)"); null when llama.cpp gives none.
[[nodiscard]] llama_context* create_llama_context(const LlamaRuntime& runtime, llama_model* model,
                                                  std::uint32_t tasks,
                                                  std::uint32_t tokens_per_task,
                                                  std::uint32_t batch_extra, std::uint64_t threads);

// Sets the process-wide progress step to "none"; the next progress call writes its line.
void reset_model_load_progress();
// The load-progress callback: writes "llama.cpp: model load P%" each time the loaded fraction
// reaches a new tenth; always lets the load go on.
bool report_model_load_progress(float progress, void* user_data);

// The number for `usecase`: a single number whatever the use case, or the table's entry for the
// use case trimmed and lowered in ASCII; none for no setting, a missing key or 0.
[[nodiscard]] std::optional<std::uint64_t> match_use_case(
    std::string_view usecase, const std::optional<records::MaxNewTokens>& setting);

// The answer without the primer the model may repeat (the trimmed answer prefix, when the answer
// begins with it after leading white space), cut at the first stop marker, trimmed.
[[nodiscard]] std::string clean_answer(std::string_view answer_prefix,
                                       const std::optional<std::string>& stop_marker,
                                       std::string_view answer);

}  // namespace quil::engine
