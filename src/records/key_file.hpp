// `KeyFile`: the file form of the device seal key (device-seal.key in the protected folder),
// four required keys. The key's secret text lives only in locked memory: the reader copies it
// there straight from the input, and the writer builds the file's text there.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/locked_memory.hpp"
#include "records/json/record.hpp"

namespace quil::records {

struct KeyFile {
    std::uint32_t v = 1;
    std::string device_id;
    platform::LockedBuffer key;  // the secret part, as text
    bool is_protected = false;
};

const json::Record<KeyFile>& json_record(json::Tag<KeyFile>);

// The whole text of device-seal.key.
[[nodiscard]] Result<KeyFile> read_key_file(std::string_view text);
// The compact text of the file, in locked memory.
[[nodiscard]] platform::LockedBuffer write_key_file(const KeyFile& file);

}  // namespace quil::records
