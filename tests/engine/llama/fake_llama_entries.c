/* The rest of the stand-in libllama's entry points: only their names matter to the binding. */
#define ENTRY(name) \
    void name(void) {}

/* These empty functions can be looked up by name but not usefully called, as their signatures are
   not the real ones. Including llama.h here would make them conflict with its declarations.
   FAKE_NO_DECODE and FAKE_NO_N_CTX_SEQ each leave one name out, while FAKE_NULL_FREE keeps
   llama_free as a name but gives it no code. */
ENTRY(llama_sampler_chain_default_params)
ENTRY(llama_model_load_from_file)
ENTRY(llama_model_free)
ENTRY(llama_init_from_model)
#ifndef FAKE_NULL_FREE
ENTRY(llama_free)
#endif
ENTRY(llama_model_get_vocab)
ENTRY(llama_model_chat_template)
ENTRY(llama_chat_apply_template)
ENTRY(llama_tokenize)
ENTRY(llama_token_to_piece)
ENTRY(llama_vocab_is_eog)
ENTRY(llama_batch_get_one)
#ifndef FAKE_NO_DECODE
ENTRY(llama_decode)
#endif
ENTRY(llama_get_memory)
ENTRY(llama_memory_clear)
ENTRY(llama_sampler_chain_init)
ENTRY(llama_sampler_chain_add)
ENTRY(llama_sampler_init_greedy)
ENTRY(llama_sampler_init_top_k)
ENTRY(llama_sampler_init_top_p)
ENTRY(llama_sampler_init_temp)
ENTRY(llama_sampler_init_penalties)
ENTRY(llama_sampler_init_dist)
ENTRY(llama_sampler_sample)
ENTRY(llama_sampler_free)
ENTRY(llama_vocab_n_tokens)
ENTRY(llama_batch_init)
ENTRY(llama_batch_free)
ENTRY(llama_memory_seq_rm)
#ifndef FAKE_NO_N_CTX_SEQ
ENTRY(llama_n_ctx_seq)
#endif
ENTRY(llama_model_n_layer)
ENTRY(llama_model_n_embd)
ENTRY(llama_model_n_head)
ENTRY(llama_model_n_head_kv)

#ifdef FAKE_NULL_FREE
/* Exported with the address 0. */
__asm__(".globl llama_free\n.set llama_free, 0\n");
#endif
