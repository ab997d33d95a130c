/*
 * Checks a bearer header against the expected token and puts sealing failures into words. The
 * token check strips the scheme and surrounding white space, then leaves the comparison to
 * constant_time_equal.
 */
#include "base/common.hpp"

#include "base/text.hpp"

namespace quil {

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differences are gathered with OR, so a mismatch in the first byte costs as many rounds
        // as one in the last.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    // The volatile read keeps the compiler from turning the loop into an early exit.
    volatile unsigned char result = diff;
    return result == 0;
}

bool check_bearer_token(std::optional<std::string_view> header, std::string_view token) {
    if (!header || header->size() <= 6) return false;
    constexpr std::string_view k_scheme = "Bearer ";
    // A match proves the header has at least seven characters, so the substr below cannot throw.
    if (header->substr(0, k_scheme.size()) != k_scheme) return false;
    const std::string_view presented = trim_text(header->substr(k_scheme.size()));
    return constant_time_equal(presented, token);
}

std::string SealFailure::text() const {
    switch (kind) {
        case SealFailureKind::MalformedPublicKey:
            return "malformed public key";
        case SealFailureKind::MalformedEncapsulatedKey:
            return "malformed encapsulated key";
        case SealFailureKind::KeyAgreementFailed:
            return "key agreement failed: " + underlying;
        case SealFailureKind::AuthenticationFailed:
            return "authentication failed";
        case SealFailureKind::MalformedPadding:
            return "malformed padding";
    }
    // Reached only if `kind` holds a value outside the enumerators.
    return "authentication failed";
}

}  // namespace quil
