// The machine's platform identifier, which tells one installation's machine from another (a disk
// image copied to a second machine keeps its files but not this identifier).
//
// Thread-safety: implementations are stateless.
#pragma once

#include <string>

#include "base/error.hpp"

namespace quil::platform {

class PlatformUuid {
  public:
    virtual ~PlatformUuid() = default;
    // The identifier, or an error when it cannot be read now. A failure may be transient (early
    // in boot, a busy file system); callers must not take it for a different machine.
    [[nodiscard]] virtual Result<std::string> read() const = 0;
};

// This platform's identifier: the 32 hexadecimal digits of the machine-id file (normally
// /etc/machine-id), lowercase. An unreadable file, or one that does not hold such an id (for
// example "uninitialized" early in boot), is an error.
[[nodiscard]] const PlatformUuid& system_platform_uuid();
[[nodiscard]] Result<std::string> read_machine_id_file(const std::string& path);

}  // namespace quil::platform
