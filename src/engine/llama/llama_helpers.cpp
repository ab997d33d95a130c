/*
 * Supplies the steps around a llama.cpp decode that need no engine object: context parameters for
 * several tasks at once, load progress, token limits per use case, and the handling of the answer
 * text. During generation WipedBuffer collects the pieces and cut_at_stop_marker looks for the
 * marker after each one; clean_answer then trims the finished text. The progress step is the one
 * piece of state shared across calls.
 */
#include "engine/llama/llama_helpers.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "platform/locked_memory.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::engine {

namespace {

constexpr int k_no_step = -1;
std::atomic<int> g_load_step{k_no_step};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

llama_context_params llama_context_params_for(const LlamaRuntime& runtime, std::uint32_t tasks,
                                              std::uint32_t tokens_per_task,
                                              std::uint32_t batch_extra, std::uint64_t threads) {
    llama_context_params params = runtime.llama_context_default_params();
    // Multiplied in 64 bits and capped, so a large request cannot wrap round to a tiny context.
    // Four tasks of 2048 tokens ask for 8192.
    const std::uint64_t product = std::uint64_t{tasks} * tokens_per_task;
    params.n_ctx = product > std::numeric_limits<std::uint32_t>::max()
                       ? std::numeric_limits<std::uint32_t>::max()
                       : static_cast<std::uint32_t>(product);
    params.n_batch = tasks + batch_extra;
    params.n_ubatch = std::min<std::uint32_t>(params.n_batch, 512);
    params.n_seq_max = tasks;
    const auto t = static_cast<std::int32_t>(
        std::clamp<std::uint64_t>(threads, 1, std::numeric_limits<std::int32_t>::max()));
    params.n_threads = t;
    params.n_threads_batch = t;
    params.no_perf = true;
    // Each task's sequence gets its own share of the context, so a long one cannot use up the room
    // of the others.
    params.kv_unified = false;
    return params;
}

// The result is null when llama.cpp cannot create the context; otherwise the caller has to free
// it.
llama_context* create_llama_context(const LlamaRuntime& runtime, llama_model* model,
                                    std::uint32_t tasks, std::uint32_t tokens_per_task,
                                    std::uint32_t batch_extra, std::uint64_t threads) {
    const llama_context_params params =
        llama_context_params_for(runtime, tasks, tokens_per_task, batch_extra, threads);
    return timed_step("llama.cpp: create a context for " + std::to_string(tasks) +
                          " tasks at once (" + std::to_string(tokens_per_task) + " tokens each)",
                      [&] { return runtime.llama_init_from_model(model, params); });
}

void reset_model_load_progress() {
    g_load_step.store(k_no_step);
}

// Called repeatedly during a load, but prints only when the tenth changes: 0.37 gives step 3 and
// "30%", and 0.39 prints nothing more. Returning true matters, as false would make llama.cpp abort
// the load.
bool report_model_load_progress(float progress, void* /*user_data*/) {
    float p = std::isnan(progress) ? 0.0F : std::clamp(progress, 0.0F, 1.0F);
    const int step = static_cast<int>(p * 10.0F);
    if (g_load_step.exchange(step) != step)
        trace_line("llama.cpp: model load " + std::to_string(step * 10) + "%");
    return true;
}

std::optional<std::uint64_t> match_use_case(std::string_view usecase,
                                            const std::optional<records::MaxNewTokens>& setting) {
    if (!setting) return std::nullopt;
    if (const auto* one = std::get_if<std::uint64_t>(&setting->limit)) {
        if (*one == 0) return std::nullopt;
        return *one;
    }
    const auto& table = std::get<records::MaxNewTokens::PerUseCase>(setting->limit);
    // Only the use case is trimmed and lowered, so a table key with capitals or outer spaces is
    // not found.
    const auto it = table.find(ascii_lower(trim_text(usecase)));
    if (it == table.end() || it->second == 0) return std::nullopt;
    return it->second;
}

// With the prefix "Answer: " and the marker "##", the text " Answer: yes ## more" loses "Answer:",
// is cut to " yes " and comes back as "yes". The prefix goes first, so a marker inside it does not
// empty the answer.
std::string clean_answer(std::string_view answer_prefix,
                         const std::optional<std::string>& stop_marker, std::string_view answer) {
    std::string_view text = answer;
    const std::string_view prefix = trim_text(answer_prefix);
    if (!prefix.empty()) {
        const std::string_view lead_trimmed = trim_start(text);
        if (starts_with(lead_trimmed, prefix)) text = lead_trimmed.substr(prefix.size());
    }
    if (stop_marker && !stop_marker->empty()) {
        const auto at = text.find(*stop_marker);
        if (at != std::string_view::npos) text = text.substr(0, at);
    }
    return std::string(trim_text(text));
}

EngineError decode_failed(std::int32_t code) {
    return EngineError{"llama_decode failed (" + std::to_string(code) + ")",
                       code == 1 ? EngineErrorKind::OutOfMemory : EngineErrorKind::InferenceFailed};
}

WipedBuffer::~WipedBuffer() {
    // Wiped up to the capacity, because cutting at a marker shortens the vector but leaves the cut
    // bytes in its memory.
    platform::secure_zero(bytes.data(), bytes.capacity());
}

void WipedBuffer::append(const char* data, std::size_t n) {
    // Grown by hand, since a vector that reallocates by itself would free the old block with the
    // text still in it. The insert below then fits without another move.
    if (bytes.size() + n > bytes.capacity()) {
        std::vector<char> larger;
        larger.reserve(std::max(bytes.capacity() * 2, bytes.size() + n));
        larger.assign(bytes.begin(), bytes.end());
        platform::secure_zero(bytes.data(), bytes.capacity());
        bytes.swap(larger);
    }
    bytes.insert(bytes.end(), data, data + n);
}

bool cut_at_stop_marker(std::vector<char>& bytes, std::size_t old_length,
                        std::string_view marker) {
    const std::size_t m = marker.size();
    if (m == 0 || bytes.size() < m) return false;
    // Starts early enough to find a marker split between the old bytes and the new piece. With 10
    // old bytes and a marker of 5 the search begins at 6; a match any earlier would have been
    // found by the previous call.
    const std::size_t from = old_length > m - 1 ? old_length - (m - 1) : 0;
    const std::string_view all(bytes.data(), bytes.size());
    const auto at = all.find(marker, from);
    if (at == std::string_view::npos) return false;
    bytes.resize(at);
    return true;
}

}  // namespace quil::engine
