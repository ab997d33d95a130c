// The runtime-variant option of the child-process commands. It lives with the settings that read
// records, because the variant itself is a record type.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "records/accelerator.hpp"

namespace quil {

// Exactly "cuda", "directml", "coreml" or "cpu" (no trimming, no case folding); anything else
// fails with "unknown runtime variant " and the text.
[[nodiscard]] Result<records::RuntimeVariant> parse_runtime_variant(std::string_view text);

}  // namespace quil
