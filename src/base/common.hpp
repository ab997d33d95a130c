// Small operations several subsystems share: the local API's bearer check and the texts of
// sealing failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quil {

// Whether an HTTP Authorization header value carries `token`: "Bearer " (exact case, one blank),
// then the token, Unicode white space trimmed. The comparison's time depends on the lengths only.
[[nodiscard]] bool check_bearer_token(std::optional<std::string_view> header,
                                      std::string_view token);

// Byte strings equal, in time that depends only on their lengths.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

// The ways opening or sealing with the device key fails.
enum class SealFailureKind {
    MalformedPublicKey,
    MalformedEncapsulatedKey,
    KeyAgreementFailed,
    AuthenticationFailed,
    MalformedPadding,
};

struct SealFailure {
    SealFailureKind kind;
    std::string underlying;  // only for KeyAgreementFailed

    [[nodiscard]] std::string text() const;
};

}  // namespace quil
