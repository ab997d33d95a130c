// The pieces of certificate pinning that need no TLS connection: the pinned names and domain,
// the pin set with its counter, DER helpers and the reading of configured extra pins.
//
// Thread-safety: PinSet is immutable once built and may be read from any thread; PinStats is a
// single atomic counter.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::registry {

// The registry's own DNS domain. Only server names equal to it or below it are pin-checked.
inline constexpr std::string_view k_pinned_domain = "quillon.ai";

// Common names of the roots in the built-in store that become pinned anchors; compared exactly.
inline constexpr std::array<std::string_view, 11> k_pinned_root_names = {
    "GTS Root R1",
    "GTS Root R2",
    "GTS Root R3",
    "GTS Root R4",
    "ISRG Root X1",
    "ISRG Root X2",
    "GlobalSign Root CA",
    "SSL.com TLS RSA Root CA 2022",
    "SSL.com TLS ECC Root CA 2022",
    "SSL.com Root Certification Authority RSA",
    "SSL.com Root Certification Authority ECC",
};

inline constexpr std::string_view k_empty_pin_set_message =
    "no pinned CA found in the bundled root store — refusing to start with an empty pin set";
inline constexpr std::string_view k_pin_mismatch_message =
    "certificate chain does not match the Quillon pin set";
inline constexpr std::string_view k_pin_violation_event =
    "TLS pin violation: certificate chain is not from a pinned CA";

enum class TlsPinMode { Enforce, Report };

using Sha256Digest = std::array<unsigned char, 32>;

struct PinSet {
    // SHA-256 of DER SubjectPublicKeyInfo structures: one per pinned anchor, then one per valid
    // extra pin.
    std::vector<Sha256Digest> spki_sha256;
    // Complete DER subject names (with their SEQUENCE header) of the pinned anchors.
    std::vector<std::string> anchor_subjects;

    [[nodiscard]] std::string debug_text() const;
};

struct PinStats {
    std::atomic<std::uint64_t> violations{0};

    [[nodiscard]] std::string debug_text() const;
};

// The input when it already is exactly one complete DER SEQUENCE (short-form length, or long
// form with 1 to 4 length octets, covering exactly the rest); otherwise the input wrapped in a
// SEQUENCE header with a minimal length.
[[nodiscard]] std::string as_der_sequence(std::string_view bytes);

// One configured extra pin: white space trimmed at both ends, every leading "sha256/" removed,
// the rest standard base64 with canonical padding that must decode to exactly 32 bytes.
// Anything else gives none.
[[nodiscard]] std::optional<Sha256Digest> parse_extra_pin(std::string_view text);

// Whether a TLS server name falls under the pinned domain: trailing dots removed, ASCII letters
// lower-cased, then equal to the domain or ending in "." and the domain. An IP address literal
// never does.
[[nodiscard]] bool is_pinned_server_name(std::string_view server_name);

[[nodiscard]] Sha256Digest sha256_of(std::string_view bytes);

}  // namespace quil::registry
