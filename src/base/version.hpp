// The program's version, as every text that names it writes it: QUIL_VERSION of the build (the
// project's version unless a build is configured with another). It is defined in one generated
// unit, so that a build of another version compiles that unit again and nothing else.
#pragma once

#include <string_view>

namespace quil {

extern const std::string_view k_version;

}  // namespace quil
