// The llama.cpp libraries, opened at run time from a runtime folder and reached only through one
// table of entry points, `LlamaRuntime`; the once-per-process initialisation that binds them,
// routes their log and checks their parameter layout; and the owners that free what they make.
//
// llama.cpp is never linked: a folder holds libggml-base.so, libggml.so and libllama.so (the
// shipped, versioned files plus links with these plain names), opened with RTLD_NOW |
// RTLD_GLOBAL so that the compute backends that ggml_backend_load_all_from_path loads later find
// their symbols.
//
// Thread-safety: the table is read-only once bound and shared by every thread. The process cell
// initialises once under its guard; concurrent first users wait for it. The log callback may run
// on any thread, including llama.cpp's own workers. Each model, context and sampler chain is
// used by one thread at a time.
#pragma once

#include <ggml-cpu.h>
#include <llama.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/core/compute_threads.hpp"

namespace quil::engine {

// Library names inside a variant folder, in opening order.
inline constexpr std::string_view k_ggml_base_library = "libggml-base.so";
inline constexpr std::string_view k_ggml_library = "libggml.so";
inline constexpr std::string_view k_llama_library = "libllama.so";

// Device kinds in the order they are tried; this platform installs "cpu" only.
inline constexpr std::string_view k_llama_kinds[] = {"metal", "cpu"};

// CUDA runtime companions opened before the libraries when a folder carries them.
inline constexpr std::string_view k_cuda_base_names[] = {"libcudart.so", "libcublasLt.so",
                                                         "libcublas.so"};

// One bound entry point: its name in the libraries and whether binding fails without it.
struct LlamaSymbolInfo {
    std::string_view name;
    bool required;
};

struct LlamaRuntime {
    std::vector<void*> handles;  // in opening order; closed only when initialisation fails

    decltype(&::llama_backend_init) llama_backend_init = nullptr;
    decltype(&::ggml_backend_load_all_from_path) ggml_backend_load_all_from_path = nullptr;
    decltype(&::llama_log_set) llama_log_set = nullptr;
    decltype(&::llama_model_default_params) llama_model_default_params = nullptr;
    decltype(&::llama_context_default_params) llama_context_default_params = nullptr;
    decltype(&::llama_sampler_chain_default_params) llama_sampler_chain_default_params = nullptr;
    decltype(&::llama_model_load_from_file) llama_model_load_from_file = nullptr;
    decltype(&::llama_model_free) llama_model_free = nullptr;
    decltype(&::llama_init_from_model) llama_init_from_model = nullptr;
    decltype(&::llama_free) llama_free = nullptr;
    decltype(&::llama_model_get_vocab) llama_model_get_vocab = nullptr;
    decltype(&::llama_model_chat_template) llama_model_chat_template = nullptr;
    decltype(&::llama_chat_apply_template) llama_chat_apply_template = nullptr;
    decltype(&::llama_tokenize) llama_tokenize = nullptr;
    decltype(&::llama_token_to_piece) llama_token_to_piece = nullptr;
    decltype(&::llama_vocab_is_eog) llama_vocab_is_eog = nullptr;
    decltype(&::llama_batch_get_one) llama_batch_get_one = nullptr;
    decltype(&::llama_decode) llama_decode = nullptr;
    decltype(&::llama_get_memory) llama_get_memory = nullptr;
    decltype(&::llama_memory_clear) llama_memory_clear = nullptr;
    decltype(&::llama_sampler_chain_init) llama_sampler_chain_init = nullptr;
    decltype(&::llama_sampler_chain_add) llama_sampler_chain_add = nullptr;
    decltype(&::llama_sampler_init_greedy) llama_sampler_init_greedy = nullptr;
    decltype(&::llama_sampler_init_top_k) llama_sampler_init_top_k = nullptr;
    decltype(&::llama_sampler_init_top_p) llama_sampler_init_top_p = nullptr;
    decltype(&::llama_sampler_init_temp) llama_sampler_init_temp = nullptr;
    decltype(&::llama_sampler_init_penalties) llama_sampler_init_penalties = nullptr;
    decltype(&::llama_sampler_init_dist) llama_sampler_init_dist = nullptr;
    decltype(&::llama_sampler_sample) llama_sampler_sample = nullptr;
    decltype(&::llama_sampler_free) llama_sampler_free = nullptr;
    decltype(&::ggml_backend_dev_count) ggml_backend_dev_count = nullptr;
    decltype(&::ggml_backend_dev_get) ggml_backend_dev_get = nullptr;
    decltype(&::ggml_backend_dev_type) ggml_backend_dev_type = nullptr;
    decltype(&::ggml_backend_dev_description) ggml_backend_dev_description = nullptr;
    decltype(&::ggml_backend_dev_memory) ggml_backend_dev_memory = nullptr;
    decltype(&::ggml_backend_dev_backend_reg) ggml_backend_dev_backend_reg = nullptr;
    decltype(&::ggml_backend_reg_name) ggml_backend_reg_name = nullptr;
    // This interface's penalty sampler takes the vocabulary size.
    decltype(&::llama_vocab_n_tokens) llama_vocab_n_tokens = nullptr;
    // Optional: empty when the libraries lack them (only runner pools use them).
    decltype(&::llama_batch_init) llama_batch_init = nullptr;
    decltype(&::llama_batch_free) llama_batch_free = nullptr;
    decltype(&::llama_memory_seq_rm) llama_memory_seq_rm = nullptr;
    decltype(&::llama_n_ctx_seq) llama_n_ctx_seq = nullptr;
    decltype(&::llama_model_n_layer) llama_model_n_layer = nullptr;
    decltype(&::llama_model_n_embd) llama_model_n_embd = nullptr;
    decltype(&::llama_model_n_head) llama_model_n_head = nullptr;
    decltype(&::llama_model_n_head_kv) llama_model_n_head_kv = nullptr;
    decltype(&::ggml_threadpool_params_init) ggml_threadpool_params_init = nullptr;
    decltype(&::ggml_backend_reg_get_proc_address) ggml_backend_reg_get_proc_address = nullptr;
    decltype(&::llama_attach_threadpool) llama_attach_threadpool = nullptr;
    decltype(&::llama_n_threads) llama_n_threads = nullptr;
    decltype(&::llama_set_n_threads) llama_set_n_threads = nullptr;
    decltype(&::llama_detach_threadpool) llama_detach_threadpool = nullptr;
    // From the CPU backend, which is loaded after the libraries are bound; empty without it.
    decltype(&::ggml_threadpool_new) ggml_threadpool_new = nullptr;
    decltype(&::ggml_threadpool_free) ggml_threadpool_free = nullptr;
    // From the same library, found beside ggml_threadpool_new; empty when it lacks them.
    decltype(&::ggml_threadpool_pause) ggml_threadpool_pause = nullptr;

    // Every entry point in lookup order, with the slot that receives it.
    [[nodiscard]] std::vector<std::pair<LlamaSymbolInfo, void**>> slots();
};

// The entry points in lookup order (the required ones first).
[[nodiscard]] const std::vector<LlamaSymbolInfo>& llama_symbols();

// "llama.cpp symbol <name> missing".
[[nodiscard]] Error missing_llama_symbol(std::string_view name);

// The (kind, folder) pairs of the variants installed under `runtime_folder`/llama, "metal"
// before "cpu": a variant is installed when its folder holds the three libraries, each a regular
// file after links are followed.
[[nodiscard]] std::vector<std::pair<std::string, std::filesystem::path>> llama_device_kinds(
    const std::filesystem::path& runtime_folder);

// dlopen with RTLD_NOW | RTLD_GLOBAL; fails with "load <path>" over "dlopen failed" and the
// loader's message (or "dlopen failed, but system did not report the error").
[[nodiscard]] Result<void*> open_dylib(const std::filesystem::path& path);

// Opens the folder's CUDA companions (shortest matching name per base name), then the three
// libraries, and binds every entry point, asking the handles in opening order. Closes every
// handle it opened when it fails.
[[nodiscard]] Result<LlamaRuntime> bind_llama_symbols(const std::filesystem::path& folder);

// Closes the handles in opening order and empties the list.
void close_llama_handles(LlamaRuntime& runtime);

// Binds (timed step "llama.cpp: load the libraries in <folder>"), installs the log callback,
// initialises the backend, loads the compute backends of the folder and checks the parameter
// layout. Meant to run once per process, through a LlamaRuntimeCell.
[[nodiscard]] Result<LlamaRuntime> init_llama_runtime(const std::filesystem::path& folder);

// Whether the default parameter records of the bound library have the layout and defaults of the
// interface this program was built against.
[[nodiscard]] bool llama_layout_matches(const llama_model_params& model,
                                        const llama_context_params& context);

// Holds the outcome of the one initialisation: the runtime, or the text of its error, which every
// later caller gets again (there is no second attempt).
class LlamaRuntimeCell {
  public:
    LlamaRuntimeCell() = default;
    LlamaRuntimeCell(const LlamaRuntimeCell&) = delete;
    LlamaRuntimeCell& operator=(const LlamaRuntimeCell&) = delete;

    // Initialises with `folder` on first use; later calls ignore `folder`.
    [[nodiscard]] Result<const LlamaRuntime*> get(const std::filesystem::path& folder);

  private:
    std::once_flag m_once;
    std::optional<LlamaRuntime> m_runtime;
    std::string m_error;
};

// The process's cell.
[[nodiscard]] LlamaRuntimeCell& process_llama_runtime();

// The process-wide choice of llama.cpp runtime (kept by the runtime loader, set once by start-up
// or the GPU trial child): the compute kind ("none" when no GPU compute was found) and the
// runtime folder; none while nothing was chosen.
struct LlamaSelection {
    std::string compute;
    std::filesystem::path dir;
};
[[nodiscard]] std::optional<LlamaSelection> llama_selection();

// The log callback given to llama_log_set: levels above debug go, while the runtime capture is
// on, into the trace as "runtime: " lines; in a probe child, everything to standard error;
// otherwise errors become warning events of target "llama".
void forward_llama_log(ggml_log_level level, const char* text, void* user_data);
// On in the probe-llama child: llama.cpp's log is copied to standard error for the parent.
void set_llama_stderr_copy(bool on);

// Timed step "llama.cpp: free the model".
void free_llama_model(const LlamaRuntime& runtime, llama_model* model);
// Clears the KV memory with its data, then timed step "llama.cpp: free the inference context";
// a null context does nothing.
void free_llama_context(const LlamaRuntime& runtime, llama_context* context);

// Owners: each releases its object exactly once; moved, never copied.
class LlamaModel {
  public:
    LlamaModel() = default;
    LlamaModel(const LlamaRuntime* runtime, llama_model* model) : m_rt(runtime), m_ptr(model) {}
    LlamaModel(LlamaModel&& o) noexcept : m_rt(o.m_rt), m_ptr(std::exchange(o.m_ptr, nullptr)) {}
    LlamaModel& operator=(LlamaModel&& o) noexcept;
    ~LlamaModel() { reset(); }
    void reset();
    [[nodiscard]] llama_model* get() const { return m_ptr; }

  private:
    const LlamaRuntime* m_rt = nullptr;
    llama_model* m_ptr = nullptr;
};

// A context computing on more than one thread gets a thread pool of its own for its whole life,
// sized to the threads it was made with. Without one, llama.cpp starts and joins its worker
// threads for every decode, once per token. How many of the pool's threads a decode uses is the
// process's decision (compute_threads.hpp), asked before each decode; while it uses one the pool
// is detached, since llama.cpp wakes every worker of an attached pool for each decode, even those
// it has no work for. The workers poll for the next decode, as llama.cpp's own do, only while the
// decision lets them spin; otherwise, and whenever the context rests between tasks, the pool is
// paused and they sleep (the next decode wakes them).
class LlamaContext {
  public:
    LlamaContext() = default;
    // `threads`: where the thread decision is asked; the process's own when null.
    LlamaContext(const LlamaRuntime* runtime, llama_context* ctx,
                 ComputeThreads* threads = nullptr);
    LlamaContext(LlamaContext&& o) noexcept
        : m_rt(o.m_rt),
          m_ptr(std::exchange(o.m_ptr, nullptr)),
          m_pool(std::exchange(o.m_pool, nullptr)),
          m_compute(o.m_compute),
          m_user(o.m_user),
          m_limit(o.m_limit),
          m_in_use(o.m_in_use),
          m_polling(o.m_polling) {}
    LlamaContext& operator=(LlamaContext&& o) noexcept;
    ~LlamaContext() { reset(); }
    void reset();
    [[nodiscard]] llama_context* get() const { return m_ptr; }

    // llama_decode on the threads chosen for it; the context must be set.
    [[nodiscard]] std::int32_t decode(llama_batch batch);
    // The context has no further decode in sight (a generation ended, a runner's work ran out):
    // the pool's workers stop polling and sleep.
    void rest();
    // The threads the context was made with, and those the last decode used.
    [[nodiscard]] int thread_limit() const { return m_limit; }
    [[nodiscard]] int threads_in_use() const { return m_in_use; }

  private:
    const LlamaRuntime* m_rt = nullptr;
    llama_context* m_ptr = nullptr;
    ggml_threadpool* m_pool = nullptr;
    ComputeThreads* m_compute = nullptr;
    std::uint64_t m_user = 0;
    int m_limit = 1;
    int m_in_use = 1;
    bool m_polling = false;  // the pool's workers may be polling for the next decode
};

class SamplerChain {
  public:
    SamplerChain() = default;
    SamplerChain(const LlamaRuntime* runtime, llama_sampler* chain) : m_rt(runtime), m_ptr(chain) {}
    SamplerChain(SamplerChain&& o) noexcept
        : m_rt(o.m_rt), m_ptr(std::exchange(o.m_ptr, nullptr)) {}
    SamplerChain& operator=(SamplerChain&& o) noexcept;
    ~SamplerChain() { reset(); }
    void reset();
    [[nodiscard]] llama_sampler* get() const { return m_ptr; }

  private:
    const LlamaRuntime* m_rt = nullptr;
    llama_sampler* m_ptr = nullptr;
};

// "nul byte found in provided data at position: N" for the first NUL in `text`.
[[nodiscard]] VoidResult check_no_nul(std::string_view text);

}  // namespace quil::engine
