// The engine host's way into the llama.cpp engine: the host knows only the Engine interface.
#include "engine/llama/llama_engine.hpp"

#if __has_include("engine/host/llama_loader.hpp")
#include "engine/host/llama_loader.hpp"
#else
namespace quil::engine {
[[nodiscard]] Result<EngineBox> load_llama_engine(const records::ModelSpec& spec, bool gpu,
                                                  std::uint64_t threads);
}  // namespace quil::engine
#endif

namespace quil::engine {

Result<EngineBox> load_llama_engine(const records::ModelSpec& spec, bool gpu,
                                    std::uint64_t threads) {
    QUIL_TRY(std::unique_ptr<LlamaEngine> engine, load_llama_model(spec, gpu, threads));
    return EngineBox(std::move(engine));
}

}  // namespace quil::engine
