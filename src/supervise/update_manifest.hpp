// The signed update manifest: the envelope and its Ed25519 signature, the version gate, the pause
// and the staged rollout, and the one request that fetches it.
//
// Thread-safety: stateless; any number of checks may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "records/update_record.hpp"
#include "registry/http_client.hpp"
#include "supervise/update_key.hpp"

namespace quil::supervise {

// The update host's base address; the channel follows it as the last path segment.
inline constexpr std::string_view k_default_update_base = "https://updates.quillon.ai/dudo";
// The artifact key of this platform's package: the Debian package for amd64. A manifest may
// carry the other platforms' packages beside it (the Mac's "macos-universal-pkg"); they are read
// and left alone.
inline constexpr std::string_view k_package_artifact = "linux-amd64-deb";

inline constexpr std::string_view k_no_update_key_text =
    "this build has no update signing key \xe2\x80\x94 updates are managed by your package "
    "manager / IT";

// What the check reads of the settings.
struct UpdateSettings {
    std::string update_channel = "stable";
    std::optional<bool> auto_update;
    std::optional<std::string> pinned_version;
    std::optional<std::string> update_manifest_url;
};

struct UpdateCheck {
    enum class Kind { UpToDate, Available, NotEligible };
    Kind kind = Kind::UpToDate;
    std::string version;       // Available, NotEligible
    records::Artifact artifact;  // Available
    std::string reason;        // NotEligible
};

// True when `candidate` is newer than `running`: leading lower-case "v"s dropped, pieces split at
// "." and "-", each an unsigned decimal (a leading "+" allowed, anything else 0), compared in
// order, a longer list newer than its prefix.
[[nodiscard]] bool is_newer_version(std::string_view candidate, std::string_view running);

// The first two bytes of SHA-256("{device id}/{version}"), big-endian, modulo 100.
[[nodiscard]] unsigned rollout_bucket(std::string_view device_id, std::string_view version);

// The configured base or the default base with the channel, trailing "/" removed, then
// "/manifest.json".
[[nodiscard]] std::string manifest_address(const UpdateSettings& settings);

// Everything after the fetch: the envelope, the signature over the decoded bytes with `key`
// (base64), the manifest, the channel, the version gate, the pause, the rollout and the artifact.
[[nodiscard]] Result<UpdateCheck> decide_update(std::string_view body, std::string_view key,
                                                const UpdateSettings& settings,
                                                std::string_view device_id);

// Whether `key` is a usable update key (32 bytes of base64 that form an Ed25519 public key).
[[nodiscard]] bool has_update_key(std::string_view key = k_update_public_key);

// One GET of the manifest address through `client`, then decide_update. With no usable key no
// request is made.
[[nodiscard]] Result<UpdateCheck> fetch_verified_manifest(
    const registry::HttpClient& client, const UpdateSettings& settings,
    std::string_view device_id, std::string_view key = k_update_public_key);

}  // namespace quil::supervise
