// The ONNX model bundle: a model folder with config.json, tokenizer.json (and the optional
// tokenizer_config.json and generation_config.json) and onnx/*.onnx, opened as one of the three
// ONNX engines: sequence classification, zero-shot classification, sequence-to-sequence
// generation.
//
// Thread-safety: an engine runs one task at a time on the thread that calls it; its cancel flag
// may be set from any thread.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "records/accelerator.hpp"
#include "records/model_description.hpp"

namespace quil::onnx {

// Opens the bundle in `spec.dir` as an engine of `kind` (not llama_cpp), its sessions on the
// accelerator with `threads` intra-op threads. Every listed file name is checked before anything
// is opened ("path_traversal: ...").
[[nodiscard]] Result<engine::EngineBox> load_onnx_bundle(const records::ModelSpec& spec,
                                                         engine::EngineKind kind,
                                                         const records::Accelerator& accelerator,
                                                         std::uint64_t threads);

}  // namespace quil::onnx
