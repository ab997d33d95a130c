/*
 * Reads a machine id file and returns its 32 hex digits in lower case, or an error that names the
 * path. The PlatformUuid object only supplies the system's path to read_machine_id_file, which
 * does the checking.
 */
#include "platform/platform_uuid.hpp"

#include <cctype>

#include "base/file_io.hpp"
#include "base/text.hpp"

namespace quil::platform {
namespace {

class MachineIdFile final : public PlatformUuid {
  public:
    Result<std::string> read() const override { return read_machine_id_file("/etc/machine-id"); }
};

}  // namespace

Result<std::string> read_machine_id_file(const std::string& path) {
    auto bytes = read_file_bytes(path, 4096);
    if (!bytes) {
        return fail(error_with_cause(std::move(bytes).error(),
                                     [&] { return "cannot read the machine id from " + path; }));
    }
    std::string id(trim_text(*bytes));
    bool hex = id.size() == 32;
    // Lower-casing as it checks makes "AB..." and "ab..." the same id.
    for (char& c : id) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isxdigit(u)) hex = false;
        c = static_cast<char>(std::tolower(u));
    }
    if (!hex) return fail(format_error("{} does not hold a machine id", path));
    return id;
}

const PlatformUuid& system_platform_uuid() {
    // Never deleted, so it stays usable while other static objects are destroyed.
    static const MachineIdFile* uuid = new MachineIdFile;
    return *uuid;
}

}  // namespace quil::platform
