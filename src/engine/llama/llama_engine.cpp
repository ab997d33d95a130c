/*
 * Loads a GGUF chat model and generates answers with it, one token at a time.
 * load_llama_model_with opens the model, shrinks the context until llama.cpp accepts it and
 * gathers the handles in a Parts value, which the engine owns until it is destroyed or take_parts
 * moves it out. Both run methods end in generate_llama, which lays out and tokenizes the prompt,
 * clears the context, decodes the prompt and then alternates sampling and decoding. The context
 * and the sampler chain are reused between tasks, so the clearing and the rebuilding of a stateful
 * chain must come before the first decode. Buffers that hold the prompt's tokens or the answer
 * wipe themselves on every way out.
 */
#include "engine/llama/llama_engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/text.hpp"
#include "engine/core/model_files.hpp"
#include "engine/llama/llama_helpers.hpp"
#include "engine/llama/prompt_plan.hpp"
#include "platform/locked_memory.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::engine {

namespace {

constexpr std::string_view k_event_target = "quillon_dudo::engine";
constexpr std::size_t k_piece_bytes = 256;
constexpr std::uint32_t k_penalty_window = 64;
constexpr std::uint32_t k_random_seed = 0xFFFFFFFFU;
constexpr auto k_progress_every = std::chrono::seconds(10);

// Must agree with build_sampler_chain: the penalties remember recent tokens and the draw advances
// its random generator, and these tests repeat the conditions under which they are added. A new
// sampler with memory has to be added here too, or its state would leak into the next task.
bool chain_keeps_state(const std::optional<records::DudoSampling>& s) {
    if (!s) return false;
    const bool penalties =
        s->repeat_penalty && *s->repeat_penalty > 0.0F && *s->repeat_penalty != 1.0F;
    const bool random = s->temperature && *s->temperature > 0.0F;
    return penalties || random;
}

std::string ends_lower(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// The samplers run in the order they are added. The penalties change the scores before top-k and
// top-p narrow the candidates, and the last one, the draw or greedy, picks the token, so nothing
// may be added after it. The chain owns the samplers added to it and frees them with itself.
SamplerChain build_sampler_chain(const LlamaRuntime& rt, const llama_vocab* vocab,
                                 const std::optional<records::DudoSampling>& sampling) {
    SamplerChain chain(&rt, rt.llama_sampler_chain_init(rt.llama_sampler_chain_default_params()));
    const records::DudoSampling s = sampling.value_or(records::DudoSampling{});
    if (s.repeat_penalty && *s.repeat_penalty > 0.0F && *s.repeat_penalty != 1.0F) {
        rt.llama_sampler_chain_add(
            chain.get(),
            rt.llama_sampler_init_penalties(rt.llama_vocab_n_tokens(vocab), k_penalty_window,
                                            *s.repeat_penalty, 0.0F, 0.0F));
    }
    if (s.temperature && *s.temperature > 0.0F) {
        if (s.top_k && *s.top_k != 0) {
            // The setting is unsigned while llama.cpp takes a signed value; without the cap a huge
            // setting would turn negative.
            const auto k = static_cast<std::int32_t>(
                std::min<std::uint32_t>(*s.top_k, std::numeric_limits<std::int32_t>::max()));
            rt.llama_sampler_chain_add(chain.get(), rt.llama_sampler_init_top_k(k));
        }
        if (s.top_p && *s.top_p > 0.0F && *s.top_p < 1.0F)
            rt.llama_sampler_chain_add(chain.get(), rt.llama_sampler_init_top_p(*s.top_p, 1));
        rt.llama_sampler_chain_add(chain.get(), rt.llama_sampler_init_temp(*s.temperature));
        rt.llama_sampler_chain_add(chain.get(), rt.llama_sampler_init_dist(k_random_seed));
    } else {
        rt.llama_sampler_chain_add(chain.get(), rt.llama_sampler_init_greedy());
    }
    return chain;
}

std::uint32_t first_context_size(std::optional<std::uint32_t> context_tokens) {
    if (!context_tokens) return k_llama_min_context;
    return std::clamp(*context_tokens, k_llama_min_context, k_llama_max_context);
}

// From 5000 the half is 2500, rounded up to 2560; from there 1280 is raised to the minimum, 2048.
// Above the minimum the result is smaller than n, so the loading loop ends.
std::uint32_t next_context_size(std::uint32_t n) {
    const std::uint32_t half = n / 2;
    const std::uint32_t rounded = (half + 255) / 256 * 256;
    return std::max(rounded, k_llama_min_context);
}

LlamaEngine::LlamaEngine(Parts parts) : m(std::move(parts)) {}

LlamaEngine::~LlamaEngine() {
    release();
}

// The order matters: the context works on the model's data and has to go before it. The template
// is wiped over its whole capacity, before clear and shrink_to_fit could give the memory back with
// the text still in it. After take_parts the handles are already empty and this has nothing left
// to free.
void LlamaEngine::release() {
    m.sampler.reset();
    m.context.reset();
    platform::secure_zero(m.chat_template.data(), m.chat_template.capacity());
    m.chat_template.clear();
    m.chat_template.shrink_to_fit();
    m.max_new_tokens.reset();
    m.model.reset();
}

LlamaEngine::Parts LlamaEngine::take_parts() && {
    Parts out = std::move(m);
    // Moving a Parts only copies its raw pointers, so the vocabulary, which belongs to the model
    // that has just left, is cleared by hand. The engine must not run a task after this.
    m.vocab = nullptr;
    return out;
}

EngineResult<json::Value> LlamaEngine::run(const TextInput& input) {
    auto out = generate_llama(m, input, nullptr);
    if (!out) return tl::unexpected(std::move(out).error());
    return std::move(out->output);
}

EngineResult<EngineOutput> LlamaEngine::run_with_usage(const TextInput& input,
                                                       const CancelFlag& cancel) {
    return generate_llama(m, input, cancel);
}

std::unique_ptr<LlamaEngine> into_llama(EngineBox engine) {
    if (!engine || !engine->is_llama()) return nullptr;
    // The cast relies on is_llama being true for no other class. Ownership passes from the box to
    // the new pointer without a gap, as release cannot throw.
    return std::unique_ptr<LlamaEngine>(static_cast<LlamaEngine*>(engine.release()));
}

Result<std::unique_ptr<LlamaEngine>> load_llama_model(const records::ModelSpec& spec, bool use_gpu,
                                                      std::uint64_t threads) {
    const auto selected = llama_selection();
    if (!selected) return fail(error_from_static("no llama.cpp runtime installed (runtime/llama)"));
    QUIL_TRY(const LlamaRuntime* runtime, process_llama_runtime().get(selected->dir));
    return load_llama_model_with(*runtime, selected->dir, spec, use_gpu, threads);
}

Result<std::unique_ptr<LlamaEngine>> load_llama_model_with(const LlamaRuntime& rt,
                                                           const std::filesystem::path& folder,
                                                           const records::ModelSpec& spec,
                                                           bool use_gpu, std::uint64_t threads,
                                                           ComputeThreads* compute) {
    threads = std::max<std::uint64_t>(threads, 1);
    const auto file = std::find_if(spec.files.begin(), spec.files.end(), [](const std::string& f) {
        const std::string lower = ends_lower(f);
        return lower.size() > 4 && lower.ends_with(".gguf");
    });
    if (file == spec.files.end()) return fail(error_from_static("bundle has no .gguf file"));
    const std::string& name = *file;
    QUIL_TRY(const std::filesystem::path path, check_model_file_name(spec.dir, name));
    const std::string path_text = lossy_utf8(path.native());
    // llama.cpp receives the path as a C string, which an embedded NUL would cut short and so
    // point at another file.
    QUIL_TRY_VOID(check_no_nul(path_text));

    std::uint64_t file_bytes = 0;
    struct stat st {};
    // The size is only reported, so a failed stat leaves it at 0 and does not stop the load.
    if (::stat(path.c_str(), &st) == 0) file_bytes = static_cast<std::uint64_t>(st.st_size);
    trace_line("llama.cpp: " + name + " (" + std::to_string(file_bytes / 1048576) + " MB) on " +
               (use_gpu ? "the GPU (every layer)" : "the CPU") + ", " + std::to_string(threads) +
               " threads, backend directory " + lossy_utf8(folder.native()));

    llama_model_params model_params = rt.llama_model_default_params();
    model_params.n_gpu_layers = use_gpu ? -1 : 0;
    if (trace_started()) {
        // The progress step is shared by the whole process. Without the reset, a load that begins
        // on the step where the last one ended would not print it.
        reset_model_load_progress();
        model_params.progress_callback = &report_model_load_progress;
        model_params.progress_callback_user_data = nullptr;
    }
    llama_model* raw_model = timed_step("llama.cpp: read the model file and place its layers", [&] {
        return rt.llama_model_load_from_file(path_text.c_str(), model_params);
    });
    if (raw_model == nullptr) return fail(error_from_string("llama.cpp could not load " + name));
    // From here on the handle owns the model, so the early returns below free it.
    LlamaModel model(&rt, raw_model);

    std::uint32_t n = first_context_size(spec.context_tokens);
    const auto t = static_cast<std::int32_t>(
        std::min<std::uint64_t>(threads, std::numeric_limits<std::int32_t>::max()));
    // Declared after the model, so that a return once both exist, such as the one for a missing
    // chat template, destroys the context first.
    LlamaContext context;
    while (true) {
        llama_context_params params = rt.llama_context_default_params();
        params.n_ctx = n;
        // The prompt is decoded in a single call, and llama.cpp accepts no more tokens per call
        // than n_batch, so the batch has to be as large as the context.
        params.n_batch = n;
        params.n_threads = t;
        params.n_threads_batch = t;
        params.no_perf = true;
        llama_context* raw =
            timed_step("llama.cpp: create the inference context (" + std::to_string(n) + " tokens)",
                       [&] { return rt.llama_init_from_model(model.get(), params); });
        if (raw != nullptr) {
            context = LlamaContext(&rt, raw, compute);
            break;
        }
        // The smallest size has been tried as well, so there is nothing left to shrink to.
        if (n <= k_llama_min_context)
            return fail(error_from_string("llama.cpp could not create a context for " + name));
        const std::uint32_t next = next_context_size(n);
        trace_line("llama.cpp: no room for a " + std::to_string(n) + "-token context, trying " +
                   std::to_string(next));
        n = next;
    }
    diag::info(k_event_target, "llama.cpp context for " + name, {{"tokens", n}});

    const char* tmpl = rt.llama_model_chat_template(model.get(), nullptr);
    if (tmpl == nullptr) return fail(error_from_string(name + " carries no chat template"));

    LlamaEngine::Parts parts;
    parts.chat_template = tmpl;
    parts.vocab = rt.llama_model_get_vocab(model.get());
    parts.task_type = spec.task_type;
    if (spec.dudo) {
        parts.max_new_tokens = spec.dudo->max_new_tokens;
        parts.sampling = spec.dudo->sampling;
    }
    parts.sampler = build_sampler_chain(rt, parts.vocab, parts.sampling);
    const bool greedy =
        !parts.sampling || !parts.sampling->temperature || !(*parts.sampling->temperature > 0.0F);
    diag::info(k_event_target, "llama.cpp sampling for " + name, {{"greedy", greedy}});
    parts.context = std::move(context);
    parts.model = std::move(model);
    parts.threads = threads;
    parts.file_bytes = file_bytes;
    parts.context_size = n;
    parts.runtime = &rt;
    return std::make_unique<LlamaEngine>(std::move(parts));
}

EngineResult<EngineOutput> generate_llama(LlamaEngine::Parts& e, const TextInput& input,
                                          const CancelFlag& cancel) {
    // However the generation ends, no decode follows it until the next task.
    struct Rest {
        LlamaContext& context;
        ~Rest() { context.rest(); }
    } rest{e.context};
    const LlamaRuntime& rt = *e.runtime;
    const PromptPlan plan =
        plan_prompt(e.max_new_tokens, e.task_type, input.usecase, e.context_size);
    WipedTokens tokens;
    {
        // The block ends the life of the laid-out prompt as soon as it is tokenized; only the
        // tokens are kept for the decode.
        auto prompt =
            lay_out_chat(rt, e.task_type, e.chat_template.c_str(), plan, input.usecase, input.text);
        if (!prompt) return tl::unexpected(std::move(prompt).error());
        auto tokenized = tokenize_prompt(rt, e.vocab, prompt->bytes);
        if (!tokenized) return tl::unexpected(std::move(tokenized).error());
        tokens.tokens = std::move(tokenized->tokens);
    }
    const std::uint64_t prompt_tokens = tokens.tokens.size();
    // The whole budget is reserved up front, so the loop below cannot run out of context. With
    // 2048 tokens of context and a budget of 512, a prompt of 1536 tokens passes and one of 1537
    // is refused.
    if (prompt_tokens + plan.max_new_tokens > e.context_size)
        return tl::unexpected(
            EngineError{"prompt does not fit the context", EngineErrorKind::InputTooLarge});

    if (chain_keeps_state(e.sampling)) e.sampler = build_sampler_chain(rt, e.vocab, e.sampling);

    const Clock& clock = trace_clock();
    auto mark = clock.steady_now();
    // The batches below carry no positions of their own and continue after whatever the context
    // holds. Without the clear, the prompt would follow the previous task's tokens and the size
    // check above would no longer hold.
    rt.llama_memory_clear(rt.llama_get_memory(e.context.get()), true);
    const bool captured = runtime_capture_on();
    if (captured)
        trace_line("llama.cpp: read the prompt (" + std::to_string(prompt_tokens) +
                   " tokens): start");
    const auto t0 = clock.steady_now();
    std::int32_t code = e.context.decode(rt.llama_batch_get_one(
        tokens.tokens.data(), static_cast<std::int32_t>(tokens.tokens.size())));
    if (captured)
        trace_line("llama.cpp: read the prompt: done in " + std::to_string(millis_since(t0)) +
                   " ms (code " + std::to_string(code) + "); writing up to " +
                   std::to_string(plan.max_new_tokens) + " tokens");
    if (code != 0) return tl::unexpected(decode_failed(code));

    WipedBuffer generated;
    // Four bytes per token, 2048 for a budget of 512, is a starting size and not a limit; append
    // grows the buffer when pieces are longer.
    generated.bytes.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(plan.max_new_tokens, e.context_size) * 4));
    std::array<char, k_piece_bytes> piece{};
    struct PieceWipe {
        std::array<char, k_piece_bytes>& p;
        ~PieceWipe() { platform::secure_zero(p.data(), p.size()); }
    } piece_wipe{piece};

    std::uint64_t output_tokens = 0;
    // The conditional yields a temporary string that this reference keeps alive until the function
    // returns. Without a stop marker it is empty, which cut_at_stop_marker treats as no match.
    const std::string& marker = plan.stop_marker ? *plan.stop_marker : std::string();
    for (std::uint64_t i = 0; i < plan.max_new_tokens; ++i) {
        // Looked at once per token, so a cancel takes effect after the decode in progress, and the
        // text written so far is dropped.
        if (cancel && cancel->load())
            return tl::unexpected(EngineError{"cancelled", EngineErrorKind::Cancelled});
        if (captured && clock.steady_now() - mark >= k_progress_every) {
            trace_line("llama.cpp: " + std::to_string(i) + " tokens written so far");
            mark = clock.steady_now();
        }
        // Index -1 reads the scores of the last decoded token. The call also reports the chosen
        // token to the chain, which is how the penalties learn of it.
        llama_token token = rt.llama_sampler_sample(e.sampler.get(), e.context.get(), -1);
        if (rt.llama_vocab_is_eog(e.vocab, token)) break;
        // Set after the end-of-turn test, so the end token is not counted, while the token that
        // completes a stop marker is.
        output_tokens = i + 1;
        const std::int32_t n = rt.llama_token_to_piece(
            e.vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, false);
        // A piece can be empty, as for control tokens, which are not rendered here. Such a token
        // adds no text but is still counted and decoded.
        if (n > 0) {
            const std::size_t old_length = generated.bytes.size();
            generated.append(piece.data(), static_cast<std::size_t>(n));
            if (cut_at_stop_marker(generated.bytes, old_length, marker)) break;
        }
        // The new token has to enter the context before the next round, since its scores are what
        // the next sample reads.
        code = e.context.decode(rt.llama_batch_get_one(&token, 1));
        if (code != 0) return tl::unexpected(decode_failed(code));
    }

    // Converted only once all pieces are joined, because one character's bytes can be spread over
    // several tokens and would be damaged if converted piece by piece.
    WipedBytes text(lossy_utf8(std::string_view(generated.bytes.data(), generated.bytes.size())));
    json::Object object;
    object.insert("text",
                  json::Value(clean_answer(plan.answer_prefix, plan.stop_marker, text.bytes)));
    return EngineOutput{json::Value(std::move(object)), prompt_tokens, output_tokens};
}

}  // namespace quil::engine
