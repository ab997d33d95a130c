// The engine host's way into the llama.cpp engine: the host knows only the Engine interface, calls
// this for a model of the llama_cpp kind and owns what it answers.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "records/model_description.hpp"

namespace quil::engine {

// Opens the model's GGUF file with llama.cpp, on the GPU when `gpu` is true, with `threads`
// threads, and answers the boxed engine.
[[nodiscard]] Result<EngineBox> load_llama_engine(const records::ModelSpec& spec, bool gpu,
                                                  std::uint64_t threads);

}  // namespace quil::engine
