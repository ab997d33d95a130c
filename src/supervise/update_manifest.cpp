/*
 * Decides from a signed manifest whether this device has an update to take. Control runs one way:
 * the key is checked, the envelope is read, the signature is verified over the decoded manifest
 * bytes, and only then are those bytes parsed and put through the channel, version, pause, rollout
 * and artifact gates. fetch_verified_manifest adds the one request in front, while decide_update
 * starts from a body at hand; both end in decide_with_key. Broken or unverified input is an error,
 * whereas a sound manifest that does not apply is an ordinary UpdateCheck.
 */
#include "supervise/update_manifest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "records/json/json.hpp"
#include "records/map_codec.hpp"

namespace quil::supervise {

namespace {

// `manifest` is base64 text of the inner JSON, not a nested object: the signature covers exact
// bytes, and writing the JSON out again could change them.
struct Envelope {
    std::uint32_t v = 0;
    std::string manifest;
    std::string sig;
};

struct Manifest {
    std::uint32_t v = 0;
    std::string channel;
    std::string version;
    bool paused = false;
    // Buckets run from 0 to 99, so 100 lets every device in.
    std::uint8_t rollout_percent = 100;
    records::ArtifactMap artifacts;
};

// Larger than any real manifest; a bigger answer is not read to its end.
constexpr std::uint64_t k_manifest_byte_limit = 1u << 20;

const json::Record<Envelope>& json_record(json::Tag<Envelope>) {
    static const json::Record<Envelope> record("Envelope", {
                                                               json::field<&Envelope::v>("v"),
                                                               json::field<&Envelope::manifest>("manifest"),
                                                               json::field<&Envelope::sig>("sig"),
                                                           });
    return record;
}

const json::Record<Manifest>& json_record(json::Tag<Manifest>) {
    static const json::Record<Manifest> record(
        "Manifest", {
                        json::field<&Manifest::v>("v"),
                        json::field<&Manifest::channel>("channel"),
                        json::field<&Manifest::version>("version"),
                        json::defaulted<&Manifest::paused>("paused"),
                        json::defaulted<&Manifest::rollout_percent>("rollout_percent"),
                        json::defaulted<&Manifest::artifacts>("artifacts"),
                    });
    return record;
}

// Turns a version into numbers that is_newer_version can compare place by place: "v1.4-beta"
// becomes 1, 4, 0. The list has at least one piece, since even an empty text gives a single 0.
std::vector<std::uint64_t> version_pieces(std::string_view text) {
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    std::vector<std::uint64_t> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of(".-", start);
        std::string_view piece =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Dropped before the emptiness test below, so "+7" reads as 7 and a lone "+" as 0.
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        std::uint64_t n = 0;
        bool ok = !piece.empty();
        for (char c : piece) {
            // The division tests for overflow before the multiplication could wrap. With n at
            // 1844674407370955161 a next digit of 5 still fits in 64 bits and a 6 does not; a
            // number too large counts as 0, like any piece that is not a number.
            if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        // An unreadable piece still takes its place, so the pieces after it are compared with
        // their counterparts.
        pieces.push_back(ok ? n : 0);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

// Gives the 32 raw key bytes. Bad base64, a wrong length and a key that OpenSSL refuses end in the
// same no-key text, so callers see one case: no usable key.
Result<std::array<unsigned char, 32>> update_key(std::string_view key) {
    auto bytes = decode_base64(key, k_base64_trimmed);
    if (!bytes || bytes->size() != 32) return fail(error_from_string(std::string(k_no_update_key_text)));
    // Made just to learn whether OpenSSL accepts the bytes and freed on return; ed25519_verifies
    // builds its own from the array.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(bytes->data()), 32),
        EVP_PKEY_free);
    if (!pkey) return fail(error_from_string(std::string(k_no_update_key_text)));
    std::array<unsigned char, 32> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

bool ed25519_verifies(const std::array<unsigned char, 32>& key, std::string_view message,
                      std::string_view signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // digest here.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    // Ed25519 needs this one-shot call with the whole message. It gives 0 for a mismatch and may
    // give a negative number for other errors, so the result is compared with 1 and not taken as a
    // truth value.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Shared end of both entry points; `key` must already have come through update_key.
Result<UpdateCheck> decide_with_key(std::string_view body, const std::array<unsigned char, 32>& key,
                                    const UpdateSettings& settings, std::string_view device_id) {
    auto envelope = json::read_json<Envelope>(body);
    if (!envelope) {
        return fail(std::move(envelope).error().context("manifest file is not a signed envelope"));
    }
    if (envelope->v != 1) return fail(format_error("unsupported envelope version {}", envelope->v));
    auto manifest_bytes = decode_base64(envelope->manifest, k_base64_trimmed);
    if (!manifest_bytes) {
        return fail(std::move(manifest_bytes).error().context("manifest is not base64"));
    }
    auto signature = decode_base64(envelope->sig, k_base64_trimmed);
    if (!signature) return fail(std::move(signature).error().context("signature is not base64"));
    // An Ed25519 signature is 64 bytes; another length gets its own message instead of the
    // mismatch one.
    if (signature->size() != 64) return fail(error_from_static("malformed signature"));
    // The order matters: no field of the manifest is parsed or acted on until its bytes have
    // verified.
    if (!ed25519_verifies(key, *manifest_bytes, *signature)) {
        return fail(error_from_static("manifest signature does not verify"));
    }
    QUIL_TRY(Manifest manifest, json::read_json<Manifest>(*manifest_bytes));
    if (manifest.v != 1) return fail(format_error("unsupported manifest version {}", manifest.v));
    // The channel is part of the signed bytes, so a validly signed "beta" manifest served at the
    // "stable" address is refused.
    if (manifest.channel != settings.update_channel) {
        return fail(format_error("manifest is for channel '{}', this device follows '{}'",
                                 manifest.channel, settings.update_channel));
    }
    UpdateCheck up_to_date;
    // The plain text comparison comes first, so a device that already runs its pinned version ends
    // here.
    if (manifest.version == k_version) return up_to_date;
    // A pin replaces the newer-than test and so can also lead to an older version: running 1.5.0
    // with a pin on 1.4.2, a manifest for 1.4.2 goes on and one for 1.6.0 counts as up to date.
    if (settings.pinned_version) {
        if (manifest.version != *settings.pinned_version) return up_to_date;
    } else if (!is_newer_version(manifest.version, k_version)) {
        return up_to_date;
    }
    UpdateCheck result;
    result.version = manifest.version;
    // Set ahead of the gates, so that each early return below needs to add just its reason.
    result.kind = UpdateCheck::Kind::NotEligible;
    // Holds for pinned devices as well, unlike the rollout test after it.
    if (manifest.paused) {
        result.reason = "rollout paused";
        return result;
    }
    // At 25 percent the buckets 0 to 24 are in and 25 to 99 are out; at 0 nobody is in. A pinned
    // device skips the test.
    if (!settings.pinned_version && manifest.rollout_percent <= rollout_bucket(device_id, manifest.version)) {
        result.reason = fmt::format("outside the {}% rollout", manifest.rollout_percent);
        return result;
    }
    const auto artifact = manifest.artifacts.find(std::string(k_package_artifact));
    if (artifact == manifest.artifacts.end()) {
        result.reason = fmt::format("no {} artifact", k_package_artifact);
        return result;
    }
    result.kind = UpdateCheck::Kind::Available;
    result.artifact = artifact->second;
    return result;
}

}  // namespace

// The first differing place decides, by number and not by text: 1.10.0 is newer than 1.9.3 because
// 10 is greater than 9.
bool is_newer_version(std::string_view candidate, std::string_view running) {
    const auto a = version_pieces(candidate);
    const auto b = version_pieces(running);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return a.size() > b.size();
}

// A device keeps its bucket for a given version, so raising the percentage adds devices and drops
// none. The version is hashed too, so another version deals the buckets anew.
unsigned rollout_bucket(std::string_view device_id, std::string_view version) {
    const std::string text = fmt::format("{}/{}", device_id, version);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Digest bytes 0x12 0x34 make 4660, which is bucket 60.
    return ((static_cast<unsigned>(digest[0]) << 8) | digest[1]) % 100;
}

bool has_update_key(std::string_view key) {
    return update_key(key).has_value();
}

// A configured address is taken as the whole base, without the channel being added.
std::string manifest_address(const UpdateSettings& settings) {
    std::string base = settings.update_manifest_url
                           ? *settings.update_manifest_url
                           : fmt::format("{}/{}", k_default_update_base, settings.update_channel);
    // Takes off any run of trailing slashes or backslashes, so a base ending in "stable//" gives
    // "stable/manifest.json".
    while (!base.empty() && (base.back() == '/' || base.back() == '\\'))
        base.pop_back();
    return base + "/manifest.json";
}

Result<UpdateCheck> decide_update(std::string_view body, std::string_view key,
                                  const UpdateSettings& settings, std::string_view device_id) {
    QUIL_TRY(const auto key_bytes, update_key(key));
    return decide_with_key(body, key_bytes, settings, device_id);
}

Result<UpdateCheck> fetch_verified_manifest(const registry::HttpClient& client,
                                            const UpdateSettings& settings,
                                            std::string_view device_id, std::string_view key) {
    // Fails before the request is built; the decoded key is then passed on, so it is not decoded
    // twice.
    QUIL_TRY(const auto key_bytes, update_key(key));
    registry::HttpRequest request;
    request.url = manifest_address(settings);
    // One byte above the limit, so that an answer of exactly 1048576 bytes can be told from a
    // longer one.
    request.keep_body = [](long) { return k_manifest_byte_limit + 1; };
    QUIL_TRY(registry::HttpResponse response, client.send(request));
    if (response.status >= 400 && response.status <= 599) {
        return fail(format_error("HTTP status {} for {}", response.status, request.url));
    }
    if (response.body_cut || response.body.size() > k_manifest_byte_limit) {
        return fail(format_error("the answer is larger than {} bytes", k_manifest_byte_limit)
                        .context("fetching " + request.url));
    }
    return decide_with_key(response.body, key_bytes, settings, device_id);
}

}  // namespace quil::supervise
