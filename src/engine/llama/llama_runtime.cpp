/*
 * Opens the llama.cpp libraries of one folder, fills a table of function pointers from them and
 * runs every later library call through that table. The process cell drives this once: bind the
 * symbols, route the log, start the backend, load the compute backends, pick up the CPU backend's
 * thread pool functions, then compare the default parameters. The bound table is shared by the
 * owners of models, contexts and sampler chains, which keep a pointer to it and must not outlive
 * it. A context also asks the shared compute-thread decision before each decode and wakes,
 * detaches or pauses its own pool to suit the answer.
 */
#include "engine/llama/llama_runtime.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/folder_walk.hpp"
#include "base/text.hpp"
#include "engine/core/runtime_selection.hpp"
#include "trace/diagnostic_log.hpp"
#include "trace/steps.hpp"
#include "trace/trace.hpp"

namespace quil::engine {

namespace {

// Atomic because the log callback that reads it may run on llama.cpp's worker threads while
// another thread sets it.
std::atomic<bool> g_stderr_copy{false};

std::string path_text(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

// A status error, such as a missing file or an unreadable folder, counts as "not a regular file"
// instead of throwing.
bool is_regular_file_followed(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && !ec;
}

}  // namespace

// Names and fields are paired by index alone: entry i of llama_symbols() is stored through
// fields[i], so a new entry point must be put at the same position in both lists. The returned
// pointers lead into this very object and do not follow it when it is moved or copied, so they are
// for immediate use only.
std::vector<std::pair<LlamaSymbolInfo, void**>> LlamaRuntime::slots() {
    const auto& names = llama_symbols();
    void** fields[] = {
        reinterpret_cast<void**>(&llama_backend_init),
        reinterpret_cast<void**>(&ggml_backend_load_all_from_path),
        reinterpret_cast<void**>(&llama_log_set),
        reinterpret_cast<void**>(&llama_model_default_params),
        reinterpret_cast<void**>(&llama_context_default_params),
        reinterpret_cast<void**>(&llama_sampler_chain_default_params),
        reinterpret_cast<void**>(&llama_model_load_from_file),
        reinterpret_cast<void**>(&llama_model_free),
        reinterpret_cast<void**>(&llama_init_from_model),
        reinterpret_cast<void**>(&llama_free),
        reinterpret_cast<void**>(&llama_model_get_vocab),
        reinterpret_cast<void**>(&llama_model_chat_template),
        reinterpret_cast<void**>(&llama_chat_apply_template),
        reinterpret_cast<void**>(&llama_tokenize),
        reinterpret_cast<void**>(&llama_token_to_piece),
        reinterpret_cast<void**>(&llama_vocab_is_eog),
        reinterpret_cast<void**>(&llama_batch_get_one),
        reinterpret_cast<void**>(&llama_decode),
        reinterpret_cast<void**>(&llama_get_memory),
        reinterpret_cast<void**>(&llama_memory_clear),
        reinterpret_cast<void**>(&llama_sampler_chain_init),
        reinterpret_cast<void**>(&llama_sampler_chain_add),
        reinterpret_cast<void**>(&llama_sampler_init_greedy),
        reinterpret_cast<void**>(&llama_sampler_init_top_k),
        reinterpret_cast<void**>(&llama_sampler_init_top_p),
        reinterpret_cast<void**>(&llama_sampler_init_temp),
        reinterpret_cast<void**>(&llama_sampler_init_penalties),
        reinterpret_cast<void**>(&llama_sampler_init_dist),
        reinterpret_cast<void**>(&llama_sampler_sample),
        reinterpret_cast<void**>(&llama_sampler_free),
        reinterpret_cast<void**>(&ggml_backend_dev_count),
        reinterpret_cast<void**>(&ggml_backend_dev_get),
        reinterpret_cast<void**>(&ggml_backend_dev_type),
        reinterpret_cast<void**>(&ggml_backend_dev_description),
        reinterpret_cast<void**>(&ggml_backend_dev_memory),
        reinterpret_cast<void**>(&ggml_backend_dev_backend_reg),
        reinterpret_cast<void**>(&ggml_backend_reg_name),
        reinterpret_cast<void**>(&llama_vocab_n_tokens),
        reinterpret_cast<void**>(&llama_batch_init),
        reinterpret_cast<void**>(&llama_batch_free),
        reinterpret_cast<void**>(&llama_memory_seq_rm),
        reinterpret_cast<void**>(&llama_n_ctx_seq),
        reinterpret_cast<void**>(&llama_model_n_layer),
        reinterpret_cast<void**>(&llama_model_n_embd),
        reinterpret_cast<void**>(&llama_model_n_head),
        reinterpret_cast<void**>(&llama_model_n_head_kv),
        reinterpret_cast<void**>(&ggml_threadpool_params_init),
        reinterpret_cast<void**>(&ggml_backend_reg_get_proc_address),
        reinterpret_cast<void**>(&llama_attach_threadpool),
        reinterpret_cast<void**>(&llama_n_threads),
        reinterpret_cast<void**>(&llama_set_n_threads),
        reinterpret_cast<void**>(&llama_detach_threadpool),
    };
    // Counts the slots at compile time: 38 required entry points and then 14 optional ones. The
    // thread pool functions that the CPU backend supplies are bound separately and have no slot
    // here.
    static_assert(sizeof(fields) / sizeof(fields[0]) == 52);
    std::vector<std::pair<LlamaSymbolInfo, void**>> out;
    out.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        out.emplace_back(names[i], fields[i]);
    return out;
}

// The views point at string literals, so the names stay valid for the whole process. A false flag
// lets binding go on with a null field, which callers must test before calling through it.
const std::vector<LlamaSymbolInfo>& llama_symbols() {
    static const std::vector<LlamaSymbolInfo> symbols = {
        {"llama_backend_init", true},
        {"ggml_backend_load_all_from_path", true},
        {"llama_log_set", true},
        {"llama_model_default_params", true},
        {"llama_context_default_params", true},
        {"llama_sampler_chain_default_params", true},
        {"llama_model_load_from_file", true},
        {"llama_model_free", true},
        {"llama_init_from_model", true},
        {"llama_free", true},
        {"llama_model_get_vocab", true},
        {"llama_model_chat_template", true},
        {"llama_chat_apply_template", true},
        {"llama_tokenize", true},
        {"llama_token_to_piece", true},
        {"llama_vocab_is_eog", true},
        {"llama_batch_get_one", true},
        {"llama_decode", true},
        {"llama_get_memory", true},
        {"llama_memory_clear", true},
        {"llama_sampler_chain_init", true},
        {"llama_sampler_chain_add", true},
        {"llama_sampler_init_greedy", true},
        {"llama_sampler_init_top_k", true},
        {"llama_sampler_init_top_p", true},
        {"llama_sampler_init_temp", true},
        {"llama_sampler_init_penalties", true},
        {"llama_sampler_init_dist", true},
        {"llama_sampler_sample", true},
        {"llama_sampler_free", true},
        {"ggml_backend_dev_count", true},
        {"ggml_backend_dev_get", true},
        {"ggml_backend_dev_type", true},
        {"ggml_backend_dev_description", true},
        {"ggml_backend_dev_memory", true},
        {"ggml_backend_dev_backend_reg", true},
        {"ggml_backend_reg_name", true},
        {"llama_vocab_n_tokens", true},
        {"llama_batch_init", false},
        {"llama_batch_free", false},
        {"llama_memory_seq_rm", false},
        {"llama_n_ctx_seq", false},
        {"llama_model_n_layer", false},
        {"llama_model_n_embd", false},
        {"llama_model_n_head", false},
        {"llama_model_n_head_kv", false},
        {"ggml_threadpool_params_init", false},
        {"ggml_backend_reg_get_proc_address", false},
        {"llama_attach_threadpool", false},
        {"llama_n_threads", false},
        {"llama_set_n_threads", false},
        {"llama_detach_threadpool", false},
    };
    return symbols;
}

Error missing_llama_symbol(std::string_view name) {
    return error_from_string("llama.cpp symbol " + std::string(name) + " missing");
}

// Tests only that the files are there and opens nothing, so a listed variant can still fail to
// bind. A folder with two of the three libraries is left out, and an absent one is no error.
std::vector<std::pair<std::string, std::filesystem::path>> llama_device_kinds(
    const std::filesystem::path& runtime_folder) {
    std::vector<std::pair<std::string, std::filesystem::path>> out;
    for (std::string_view kind : k_llama_kinds) {
        const auto folder = runtime_folder / "llama" / std::string(kind);
        if (is_regular_file_followed(folder / std::string(k_ggml_base_library)) &&
            is_regular_file_followed(folder / std::string(k_ggml_library)) &&
            is_regular_file_followed(folder / std::string(k_llama_library)))
            out.emplace_back(std::string(kind), folder);
    }
    return out;
}

Result<void*> open_dylib(const std::filesystem::path& path) {
    (void)dlerror();
    // RTLD_NOW makes an unresolved symbol fail here, not at a first call in the middle of a
    // generation.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle != nullptr) return handle;
    // dlerror hands out the pending message once and clears it, so it is read a single time and
    // turned into an Error before any other loader call.
    const char* message = dlerror();
    Error cause = message != nullptr
                      ? error_from_string(message).context("dlopen failed")
                      : error_from_static("dlopen failed, but system did not report the error");
    return fail(std::move(cause).context("load " + path_text(path)));
}

// The function pointers bound from these handles are left as they are and may point into unmapped
// code afterwards, so the runtime must be thrown away after this call.
void close_llama_handles(LlamaRuntime& runtime) {
    for (void* handle : runtime.handles)
        (void)dlclose(handle);
    runtime.handles.clear();
}

Result<LlamaRuntime> bind_llama_symbols(const std::filesystem::path& folder) {
    std::vector<std::string> entries;
    // A folder that cannot be listed simply yields no companions; the real error then comes from
    // opening the libraries below.
    if (auto names = list_folder_path(folder.native())) {
        for (const auto& name : *names)
            entries.push_back(lossy_utf8(name));
    }
    std::vector<std::filesystem::path> libraries;
    // The shortest name wins, so a plain "libcudart.so" is preferred to the same name with a
    // version suffix, and on equal length the first one listed stays. The dot in "libcublas.so"
    // keeps it from matching "libcublasLt.so".
    for (std::string_view base : k_cuda_base_names) {
        const std::string* best = nullptr;
        for (const auto& name : entries) {
            if (starts_with(name, base) && (best == nullptr || name.size() < best->size()))
                best = &name;
        }
        if (best != nullptr) libraries.push_back(folder / *best);
    }
    // Dependencies come first: libggml.so needs libggml-base.so, and libllama.so needs both.
    // Opened globally in this order, each finds the symbols of those before it.
    for (std::string_view name : {k_ggml_base_library, k_ggml_library, k_llama_library})
        libraries.push_back(folder / std::string(name));

    LlamaRuntime runtime;
    for (const auto& path : libraries) {
        auto handle = open_dylib(path);
        if (!handle) {
            close_llama_handles(runtime);
            return fail(std::move(handle).error());
        }
        runtime.handles.push_back(*handle);
    }
    // The slots point into the local runtime, so they are filled before it is returned; the table
    // can then be moved freely, because it holds plain addresses.
    for (auto& [info, slot] : runtime.slots()) {
        const std::string name(info.name);
        bool answered = false;
        void* address = nullptr;
        for (void* handle : runtime.handles) {
            (void)dlerror();
            address = dlsym(handle, name.c_str());
            // A handle that does not know the name sets an error; a symbol whose value is null
            // is found without one.
            if (address != nullptr || dlerror() == nullptr) {
                answered = true;
                break;
            }
        }
        // An optional entry is left null when no handle knows it, and binding goes on.
        if (!info.required) {
            *slot = answered ? address : nullptr;
            continue;
        }
        // For a required entry, a name that no handle knows and a name whose value is null are
        // both fatal, but are reported with different texts.
        if (!answered || address == nullptr) {
            close_llama_handles(runtime);
            if (!answered) return fail(missing_llama_symbol(name));
            return fail(error_from_string("llama.cpp symbol " + name + " is null"));
        }
        *slot = address;
    }
    return runtime;
}

namespace {

// The pause is not among the entries the CPU backend's registry hands out, so it is looked up in
// the library that holds ggml_threadpool_new, without loading anything new.
decltype(&::ggml_threadpool_pause) pool_pause_beside(void* known) {
    // dladdr maps a function address back to the file it was loaded from. That names the right
    // library without knowing which CPU backend variant was picked.
    Dl_info info{};
    if (::dladdr(known, &info) == 0 || info.dli_fname == nullptr) return nullptr;
    void* handle = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    auto* pause = reinterpret_cast<decltype(&::ggml_threadpool_pause)>(
        ::dlsym(handle, "ggml_threadpool_pause"));
    // The library stays loaded (the backend holds it); this only drops the count just taken.
    ::dlclose(handle);
    return pause;
}

// The thread pool's own entry points are the CPU backend's, asked of its registry entry.
void bind_thread_pool_entries(LlamaRuntime& runtime) {
    // This lookup function is itself an optional entry; without it the pool fields stay null and
    // contexts run without a pool.
    if (runtime.ggml_backend_reg_get_proc_address == nullptr) return;
    for (std::size_t i = 0; i < runtime.ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t device = runtime.ggml_backend_dev_get(i);
        if (runtime.ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_CPU) continue;
        ggml_backend_reg_t reg = runtime.ggml_backend_dev_backend_reg(device);
        if (reg == nullptr) continue;
        auto* make = reinterpret_cast<decltype(&::ggml_threadpool_new)>(
            runtime.ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
        auto* drop = reinterpret_cast<decltype(&::ggml_threadpool_free)>(
            runtime.ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
        // Taken only as a pair, so that a pool that could not be freed is never made. The pause
        // may still be null, and the context has its own handling for that.
        if (make != nullptr && drop != nullptr) {
            runtime.ggml_threadpool_new = make;
            runtime.ggml_threadpool_free = drop;
            runtime.ggml_threadpool_pause = pool_pause_beside(reinterpret_cast<void*>(make));
        }
        // The first CPU device with a registry entry settles the matter, even when it lacks the
        // functions; later devices are not asked.
        return;
    }
}

}  // namespace

// The records are filled by the loaded library but read here with the header's field offsets. If
// the two disagree, values land in the wrong fields, so a known default such as 2048 followed by
// 512 is unlikely to be read back. Enum fields are checked by range and pointers for null. A
// library update that changes one of these defaults is refused as well, so the expected values
// must move together with the headers.
bool llama_layout_matches(const llama_model_params& m, const llama_context_params& c) {
    const bool context_ok =
        c.n_batch == 2048 && c.n_ubatch == 512 && c.n_seq_max == 1 && c.n_rs_seq == 0 &&
        c.cb_eval == nullptr && c.cb_eval_user_data == nullptr && c.abort_callback == nullptr &&
        c.abort_callback_data == nullptr && !c.embeddings && c.samplers == nullptr &&
        c.n_samplers == 0 && c.ctx_other == nullptr && static_cast<int>(c.pooling_type) >= -1 &&
        static_cast<int>(c.pooling_type) <= 1 && static_cast<int>(c.attention_type) >= -1 &&
        static_cast<int>(c.attention_type) <= 1 && static_cast<int>(c.flash_attn_type) >= -1 &&
        static_cast<int>(c.flash_attn_type) <= 1 && c.rope_freq_base == 0.0F &&
        c.rope_freq_scale == 0.0F && c.yarn_orig_ctx == 0;
    const bool model_ok =
        m.devices == nullptr && m.tensor_buft_overrides == nullptr &&
        static_cast<int>(m.split_mode) >= 0 && static_cast<int>(m.split_mode) < 4 &&
        static_cast<int>(m.load_mode) >= -1 && static_cast<int>(m.load_mode) <= 1 &&
        m.tensor_split == nullptr && m.progress_callback == nullptr &&
        m.progress_callback_user_data == nullptr && m.kv_overrides == nullptr && !m.vocab_only &&
        !m.check_tensors && !m.no_host && !m.no_alloc && !m.load_mtp;
    return context_ok && model_ok;
}

Result<LlamaRuntime> init_llama_runtime(const std::filesystem::path& folder) {
    QUIL_TRY(LlamaRuntime runtime,
             timed_step("llama.cpp: load the libraries in " + path_text(folder),
                        [&] { return bind_llama_symbols(folder); }));
    // Installed before the backend starts, so that messages from the start and from loading the
    // backends already reach forward_llama_log.
    runtime.llama_log_set(&forward_llama_log, nullptr);
    timed_step("llama.cpp: backend init", [&] { runtime.llama_backend_init(); });
    const std::string folder_text = path_text(folder);
    // The folder goes to the library as a C string, which would end at an embedded NUL and name a
    // different folder.
    if (auto ok = check_no_nul(folder_text); !ok) {
        close_llama_handles(runtime);
        return fail(std::move(ok).error());
    }
    timed_step("llama.cpp: load the compute backends",
               [&] { runtime.ggml_backend_load_all_from_path(folder_text.c_str()); });
    // Has to follow the loading of the backends, since the CPU device and its registry entry come
    // from there.
    bind_thread_pool_entries(runtime);
    if (!llama_layout_matches(runtime.llama_model_default_params(),
                              runtime.llama_context_default_params())) {
        close_llama_handles(runtime);
        return fail(error_from_static(
            "llama.cpp parameter layout does not match this build (wrong runtime version?)"));
    }
    return runtime;
}

// The table lives inside the cell, so the pointer handed out stays valid as long as the cell does.
// A failure is kept as flattened text, from which each caller gets a fresh Error.
Result<const LlamaRuntime*> LlamaRuntimeCell::get(const std::filesystem::path& folder) {
    std::call_once(m_once, [&] {
        auto runtime = init_llama_runtime(folder);
        if (runtime) {
            m_runtime.emplace(std::move(*runtime));
        } else {
            m_error = runtime.error().chain_text();
        }
    });
    if (m_runtime) return &*m_runtime;
    return fail(error_from_string(m_error));
}

LlamaRuntimeCell& process_llama_runtime() {
    // A heap object behind a static pointer is not destroyed at exit, so owners released late in
    // the shutdown can still call through the table.
    static LlamaRuntimeCell* cell = new LlamaRuntimeCell();  // kept until the process ends
    return *cell;
}

// Keeps two cases apart: an empty answer means nothing was chosen yet, while "none" means a
// runtime was chosen without a GPU compute.
std::optional<LlamaSelection> llama_selection() {
    auto selected = runtime_selection();
    if (!selected) return std::nullopt;
    return LlamaSelection{selected->compute.backend.empty() ? "none" : selected->compute.backend,
                          selected->dir};
}

void set_llama_stderr_copy(bool on) {
    g_stderr_copy.store(on);
}

// The trace capture and the outlet after it are independent, so one message can go to both.
// Continuation pieces have a level of their own: they pass the filter and reach the trace and
// standard error, but never become warnings.
void forward_llama_log(ggml_log_level level, const char* text, void* /*user_data*/) {
    if (text == nullptr) return;
    if (level == GGML_LOG_LEVEL_NONE || level == GGML_LOG_LEVEL_DEBUG) return;
    const std::string converted = lossy_utf8(text);
    if (runtime_capture_on() && trace_started()) capture_runtime_text(converted);
    if (g_stderr_copy.load()) {
        std::string_view rest = converted;
        while (!rest.empty()) {
            // write may take only part of the text, so the loop goes on with the remainder; zero
            // or an error ends it, which keeps a closed descriptor from looping forever.
            const ssize_t n = ::write(2, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    } else if (level == GGML_LOG_LEVEL_ERROR && diag::enabled(diag::Level::Warn, "llama")) {
        const std::string_view trimmed = trim_text(converted);
        std::string message;
        std::size_t chars = 0;
        // The limit of 200 counts characters, not bytes, so no sequence is cut in half: 300
        // two-byte characters give 200 characters in 400 bytes. Where no valid sequence starts,
        // the length is 0 and one byte is taken, so the loop still advances.
        for (std::size_t i = 0; i < trimmed.size() && chars < 200;) {
            std::size_t bad = 0;
            const std::size_t len = utf8_sequence_at(trimmed, i, bad);
            message.append(trimmed.substr(i, len == 0 ? 1 : len));
            i += len == 0 ? 1 : len;
            ++chars;
        }
        diag::warn("llama", message);
    }
}

// Does not test for null; LlamaModel::reset does that first. Contexts made from the model must be
// freed before it.
void free_llama_model(const LlamaRuntime& runtime, llama_model* model) {
    timed_step("llama.cpp: free the model", [&] { runtime.llama_model_free(model); });
}

void free_llama_context(const LlamaRuntime& runtime, llama_context* context) {
    if (context == nullptr) return;
    // The memory belongs to the context, so it has to be cleared before the context is freed.
    runtime.llama_memory_clear(runtime.llama_get_memory(context), true);
    timed_step("llama.cpp: free the inference context", [&] { runtime.llama_free(context); });
}

LlamaModel& LlamaModel::operator=(LlamaModel&& o) noexcept {
    // Without this test a self-move would free the model and then keep nothing.
    if (this != &o) {
        reset();
        m_rt = o.m_rt;
        m_ptr = std::exchange(o.m_ptr, nullptr);
    }
    return *this;
}

void LlamaModel::reset() {
    // The pointer is emptied before the call, so a second reset, or the destructor after it, does
    // nothing.
    if (m_ptr != nullptr) free_llama_model(*m_rt, std::exchange(m_ptr, nullptr));
}

// Sets the context up in stages, each needing more of the library. Without a readable thread
// count, or with a count of 1, the limit stays 1 and decode never changes the count. With a setter
// the limit becomes the original count, and with the pool functions too a pool of that size is
// made. A context made with 8 threads thus ends with limit 8, 8 in use and a pool for 8.
LlamaContext::LlamaContext(const LlamaRuntime* runtime, llama_context* ctx,
                           ComputeThreads* threads)
    : m_rt(runtime),
      m_ptr(ctx),
      m_compute(threads != nullptr ? threads : &process_compute_threads()) {
    m_user = m_compute->new_user();
    const LlamaRuntime& rt = *m_rt;
    if (m_ptr == nullptr || rt.llama_n_threads == nullptr) return;
    const std::int32_t made_with = rt.llama_n_threads(m_ptr);
    m_in_use = std::max(made_with, 1);
    // Without a way to change the count, every decode keeps the threads the context was made with.
    if (made_with <= 1 || rt.llama_set_n_threads == nullptr) return;
    m_limit = made_with;
    // The limit is already set here, so decode still varies the thread count even when there is no
    // pool.
    if (rt.ggml_threadpool_new == nullptr || rt.ggml_threadpool_free == nullptr ||
        rt.ggml_threadpool_params_init == nullptr || rt.llama_attach_threadpool == nullptr) {
        return;
    }
    ggml_threadpool_params params;
    rt.ggml_threadpool_params_init(&params, made_with);
    // llama.cpp's own polling between decodes, which pausing the pool ends; a library without
    // the pause gets the shortest poll there is, and its workers soon sleep on their own.
    if (rt.ggml_threadpool_pause == nullptr) params.poll = 1;
    m_pool = rt.ggml_threadpool_new(&params);
    // Without a pool of its own the context still works, as before, starting threads per decode.
    if (m_pool != nullptr) {
        // The same pool serves both single-token and batch decodes.
        rt.llama_attach_threadpool(m_ptr, m_pool, m_pool);
        // New workers poll for a first decode: they sleep until one comes.
        m_polling = true;
        // The polling flag must be set first, because rest() returns at once when it is false.
        rest();
    }
}

LlamaContext& LlamaContext::operator=(LlamaContext&& o) noexcept {
    if (this != &o) {
        // Runs before any field is replaced, since the old context and pool must be released
        // through the old runtime, and the rest reported to the old decision object under the old
        // user number.
        reset();
        m_rt = o.m_rt;
        m_ptr = std::exchange(o.m_ptr, nullptr);
        m_pool = std::exchange(o.m_pool, nullptr);
        m_compute = o.m_compute;
        // The user number moves along with the pool. The source keeps a copy, but its pool is
        // null, so it reports no rest for a user that now belongs here.
        m_user = o.m_user;
        m_limit = o.m_limit;
        m_in_use = o.m_in_use;
        m_polling = o.m_polling;
    }
    return *this;
}

void LlamaContext::reset() {
    if (m_ptr != nullptr) free_llama_context(*m_rt, std::exchange(m_ptr, nullptr));
    // Only after the context that computes on it is gone.
    if (m_pool != nullptr) {
        // A pool exists only when its free function was bound, so no test is needed here.
        m_rt->ggml_threadpool_free(std::exchange(m_pool, nullptr));
        m_compute->rested(m_user);
    }
}

// Does nothing without a pool, without the pause function or when the workers already sleep, so
// repeated calls report the rest only once. Without the pause the polling flag stays set, and the
// time limit given in decode covers that case.
void LlamaContext::rest() {
    if (m_pool == nullptr || m_rt->ggml_threadpool_pause == nullptr || !m_polling) return;
    m_rt->ggml_threadpool_pause(m_pool);
    m_polling = false;
    m_compute->rested(m_user);
}

// Asks for threads, adjusts the context only when the answer differs from the last decode, then
// computes. With a limit of 8, a grant of 1 after 8 detaches and pauses the pool; a grant of 4
// next attaches it again; a grant of 2 after that only changes the count. The lease is held until
// the function returns, so the cores count as taken during the whole computation. The library's
// code is returned as it is.
std::int32_t LlamaContext::decode(llama_batch batch) {
    // A decode on one thread still holds a core that the node's other computations must not
    // count as free.
    ComputeLease lease = m_compute->acquire(m_user, m_limit);
    if (m_limit <= 1) return m_rt->llama_decode(m_ptr, batch);
    const int threads = lease.threads();
    if (threads != m_in_use) {
        // When the library cannot detach, the pool attached by the constructor stays attached, so
        // there is nothing to attach again either.
        if (m_pool != nullptr && m_rt->llama_detach_threadpool != nullptr) {
            if (threads == 1) {
                m_rt->llama_detach_threadpool(m_ptr);
                // Detaching alone does not put the workers to sleep; they may still be polling
                // from the last decode.
                rest();
            } else if (m_in_use == 1) {
                m_rt->llama_attach_threadpool(m_ptr, m_pool, m_pool);
            }
        }
        // Sets the single-token and the batch count alike, and must come before the decode it is
        // meant for.
        m_rt->llama_set_n_threads(m_ptr, threads, threads);
        m_in_use = threads;
    }
    const std::int32_t code = m_rt->llama_decode(m_ptr, batch);
    if (threads > 1 && m_pool != nullptr) {
        // The decode woke the pool; it keeps polling for the next one only when it may spin.
        m_polling = true;
        if (!lease.spin()) {
            rest();
        } else {
            // A library that cannot pause the pool polls for a short while (see the
            // constructor), then its workers sleep.
            lease.keep_spinning(m_rt->ggml_threadpool_pause != nullptr
                                    ? std::nullopt
                                    : std::optional<Clock::Duration>(std::chrono::milliseconds(10)));
        }
    }
    return code;
}

SamplerChain& SamplerChain::operator=(SamplerChain&& o) noexcept {
    if (this != &o) {
        reset();
        m_rt = o.m_rt;
        m_ptr = std::exchange(o.m_ptr, nullptr);
    }
    return *this;
}

void SamplerChain::reset() {
    // Freeing a chain also frees the samplers added to it, so those must not be freed on their
    // own.
    if (m_ptr != nullptr) m_rt->llama_sampler_free(std::exchange(m_ptr, nullptr));
}

// The view carries its own length, so bytes behind a NUL are seen: for 'a', 'b', NUL, 'c' the
// reported position is 2, counted from 0. Empty text passes.
VoidResult check_no_nul(std::string_view text) {
    const auto pos = text.find('\0');
    if (pos == std::string_view::npos) return {};
    return fail(
        error_from_string("nul byte found in provided data at position: " + std::to_string(pos)));
}

}  // namespace quil::engine
