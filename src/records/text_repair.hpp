// Texts held in records may come from places that do not promise UTF-8 (system messages, file
// names). The JSON reader refuses such bytes, so a file written with them could never be read
// back; the writers of the files that others read pass their output through here first.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quil::records {

// `text` with every byte sequence that is not well-formed UTF-8 replaced by U+FFFD, one
// replacement per maximal ill-formed subpart; well-formed text comes back unchanged.
[[nodiscard]] std::string repair_utf8(std::string_view text);

}  // namespace quil::records
