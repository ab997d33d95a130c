/*
 * Adapts the llama.cpp engine to the host's interface: the concrete loader's engine is boxed, and
 * its error is passed on unchanged.
 */
#include "engine/llama/llama_loader.hpp"

#include "engine/llama/llama_engine.hpp"

namespace quil::engine {

Result<EngineBox> load_llama_engine(const records::ModelSpec& spec, bool gpu,
                                    std::uint64_t threads) {
    QUIL_TRY(std::unique_ptr<LlamaEngine> engine, load_llama_model(spec, gpu, threads));
    return EngineBox(std::move(engine));
}

}  // namespace quil::engine
