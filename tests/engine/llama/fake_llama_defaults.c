/* A stand-in libllama for the binding tests: the entry points that initialisation calls, with
 * default parameter records of this interface's layout (or a wrong one, FAKE_BAD_LAYOUT). */
#include <llama.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts how often the library is loaded, so that a test can see whether it was opened again. */
__attribute__((constructor)) static void fake_llama_loaded(void) {
    const char* log = getenv("FAKE_LLAMA_OPEN_LOG");
    if (log == NULL) return;
    FILE* f = fopen(log, "a");
    if (f == NULL) return;
    fputs("open\n", f);
    fclose(f);
}

void llama_backend_init(void) {}
void llama_log_set(ggml_log_callback log_callback, void* user_data) {
    (void)log_callback;
    (void)user_data;
}

struct llama_model_params llama_model_default_params(void) {
    struct llama_model_params p;
    memset(&p, 0, sizeof p);
    p.split_mode = LLAMA_SPLIT_MODE_LAYER;
    p.load_mode = LLAMA_LOAD_MODE_AUTO;
    p.lazy_mode = LLAMA_LAZY_MODE_AUTO;
    p.n_gpu_layers = -1;
    p.use_extra_bufts = true;
    return p;
}

struct llama_context_params llama_context_default_params(void) {
    struct llama_context_params p;
    memset(&p, 0, sizeof p);
    p.n_ctx = 512;
#ifdef FAKE_BAD_LAYOUT
    p.n_batch = 1024;
#else
    p.n_batch = 2048;
#endif
    p.n_ubatch = 512;
    p.n_seq_max = 1;
    p.no_perf = true;
    return p;
}
