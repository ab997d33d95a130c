// The update public key built into the program (Ed25519, 32 bytes in standard base64), from the
// QUIL_UPDATE_PUBLIC_KEY setting of the build. The shipping build carries none: every check then
// fails with the no-key message and makes no request, and updates come from the package manager.
// Defined in one generated unit, as the version is.
#pragma once

#include <string_view>

namespace quil::supervise {

extern const std::string_view k_update_public_key;

}  // namespace quil::supervise
