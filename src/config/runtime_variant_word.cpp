/*
 * Compares the whole text byte for byte with four words in turn, so "CUDA" or "cpu " matches none
 * and reaches the error.
 */
#include "config/runtime_variant_word.hpp"

namespace quil {

Result<records::RuntimeVariant> parse_runtime_variant(std::string_view text) {
    if (text == "cuda") return records::RuntimeVariant::Cuda;
    if (text == "directml") return records::RuntimeVariant::Directml;
    if (text == "coreml") return records::RuntimeVariant::Coreml;
    if (text == "cpu") return records::RuntimeVariant::Cpu;
    return fail(format_error("unknown runtime variant {}", text));
}

}  // namespace quil
