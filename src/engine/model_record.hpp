// What is kept of a loaded model to serve it later: the engine host keeps one per model, and a
// runner pool is sized from a copy of it.
#pragma once

#include <string_view>

#include "engine/engine.hpp"
#include "records/accelerator.hpp"
#include "records/model_description.hpp"

namespace quil::engine {

struct ModelRecord {
    records::ModelSpec spec;
    records::Accelerator accelerator;
    bool gpu = false;  // the engine runs on a GPU
    EngineKind kind = EngineKind::SequenceClassification;
};

// "cuda", "directml", "coreml", "cpu".
[[nodiscard]] std::string_view accelerator_name(const records::Accelerator& accelerator);

}  // namespace quil::engine
