/*
 * Refuses each request to load a llama.cpp model with one fixed error.
 */
#include "engine/host/llama_loader.hpp"

namespace quil::engine {

Result<EngineBox> load_llama_engine(const records::ModelSpec&, bool, std::uint64_t) {
    return fail(error_from_static("llama.cpp models are not available in this build"));
}

}  // namespace quil::engine
