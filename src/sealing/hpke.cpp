/*
 * Implements the base mode of HPKE with DHKEM over P-256, HKDF-SHA256 and AES-256-GCM, using
 * OpenSSL for the key derivation and the cipher. The sender's encapsulation and the recipient's
 * decapsulation reach the same shared secret from opposite ends, and both pass it to one key
 * schedule that fills a context. Sealing and opening with a context take their nonce from its
 * sequence number and then advance it, so both sides must handle messages in the same order.
 * Expected failures on the receiving side come back as HpkeError, the others as general errors.
 */
#include "sealing/hpke.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
#include <memory>

namespace quil::sealing {
namespace {

// Goes into the input of each labeled extract and expand, so changing a byte here changes the
// derived keys and breaks agreement with other HPKE peers.
constexpr std::string_view k_label_prefix = "HPKE-v1";
// AES-GCM's limit on one message: 2^39 - 256 bits.
constexpr std::uint64_t k_gcm_max_plaintext = (std::uint64_t{1} << 36) - 32;
// EVP takes int lengths; feed large inputs in pieces well below that.
constexpr std::size_t k_evp_chunk = std::size_t{1} << 30;

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once for the life of the process; OpenSSL's fetched algorithms are safe to share.
EVP_KDF* hkdf_algorithm() {
    // A failed fetch is remembered too: the pointer then stays null for the life of the process,
    // which is why run_hkdf tests it on each call.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

EVP_CIPHER* gcm_algorithm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// The cause is produced by a function that holds only the pointer, so `what` must outlive the
// error. The callers here pass string literals.
Error crypto_error(const char* what) {
    return error_with_cause(error_from_static("the cryptographic library refused the operation"),
                            [what] { return what; });
}

// One HKDF call. The salt parameter is left out when empty: OpenSSL refuses a null pointer there,
// and an absent salt is HKDF's default salt of zeros.
VoidResult run_hkdf(int mode, std::span<const unsigned char> key,
                    std::span<const unsigned char> salt, std::span<const unsigned char> info,
                    std::span<unsigned char> out) {
    EVP_KDF* kdf = hkdf_algorithm();
    if (kdf == nullptr) return fail(crypto_error("HKDF is not available"));
    KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) return fail(crypto_error("HKDF"));
    char digest[] = "SHA256";
    // Room for exactly the five possible parameters, which are digest, mode, key, salt and info,
    // plus the end marker. Another parameter needs a larger array.
    OSSL_PARAM params[6];
    std::size_t n = 0;
    // The parameters hold pointers, not copies, so `digest`, `mode` and the spans' memory must
    // stay alive until the derive call returns. A size of 0 makes OpenSSL measure the string
    // itself.
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    // The const_cast is there because OSSL_PARAM has no const data pointer; the derivation only
    // reads these bytes.
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(key.data()), key.size());
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        return fail(crypto_error("HKDF"));
    }
    return {};
}

void append(SecretBytes& out, std::span<const unsigned char> b) {
    out.insert(out.end(), b.begin(), b.end());
}

// Borrowed views, so the buffers must outlive the call. Sender and recipient must supply the same
// three values: `enc` is the sender's ephemeral public key on both sides, never the local party's
// own key.
struct SharedSecretInputs {
    std::span<const unsigned char> dh;
    std::span<const unsigned char> enc;
    std::span<const unsigned char> recipient_public_key;
};

// eae_prk and shared_secret of DHKEM, with kem_context = enc || pkR.
Result<SecretBytes> extract_and_expand(const SharedSecretInputs& in) {
    QUIL_TRY(SecretBytes eae_prk, labeled_extract(k_kem_suite_id, {}, "eae_prk", in.dh));
    // The order, enc first and then the recipient's key, is part of the protocol. It ties the
    // secret to this exchange and this recipient, and swapping the two would give the sides
    // different secrets.
    SecretBytes kem_context;
    kem_context.reserve(in.enc.size() + in.recipient_public_key.size());
    append(kem_context, in.enc);
    append(kem_context, in.recipient_public_key);
    return labeled_expand(k_kem_suite_id, eae_prk, "shared_secret", kem_context, k_hash_size);
}

}  // namespace

// Each text is a string literal and so ends in a zero byte; encap_with_ephemeral relies on that
// when it passes on only data().
std::string_view hpke_error_text(HpkeError e) {
    switch (e) {
        case HpkeError::DecapsulationFailed:
            return "decapsulation failed";
        case HpkeError::AuthenticationFailed:
            return "authentication failed";
        case HpkeError::InvalidSecret:
            return "invalid secret scalar";
    }
    return "authentication failed";
}

// Copying the members leaves the secrets behind in the source, so they are wiped there at once
// instead of waiting for its destructor. The source keeps its sequence and base nonce but has a
// key of zeros, and must not seal or open again.
HpkeContext::HpkeContext(HpkeContext&& other) noexcept
    : key(other.key),
      exporter_secret(other.exporter_secret),
      sequence(other.sequence),
      base_nonce(other.base_nonce) {
    platform::secure_zero(other.key.data(), other.key.size());
    platform::secure_zero(other.exporter_secret.data(), other.exporter_secret.size());
}

HpkeContext& HpkeContext::operator=(HpkeContext&& other) noexcept {
    // Without this test a self-assignment would wipe the context's own key and exporter secret.
    if (this != &other) {
        key = other.key;
        exporter_secret = other.exporter_secret;
        sequence = other.sequence;
        base_nonce = other.base_nonce;
        platform::secure_zero(other.key.data(), other.key.size());
        platform::secure_zero(other.exporter_secret.data(), other.exporter_secret.size());
    }
    return *this;
}

HpkeContext::~HpkeContext() {
    platform::secure_zero(key.data(), key.size());
    platform::secure_zero(exporter_secret.data(), exporter_secret.size());
}

// XORs the sequence number, big-endian, into the last 8 of the 12 nonce bytes; the first 4 never
// change. With sequence 258 (0x0102), byte 11 is XORed with 0x02 and byte 10 with 0x01. Sequence 0
// gives the base nonce itself.
std::array<unsigned char, k_aead_nonce_size> HpkeContext::current_nonce() const {
    std::array<unsigned char, k_aead_nonce_size> nonce = base_nonce;
    for (std::size_t i = 0; i < 8; ++i) {
        nonce[k_aead_nonce_size - 1 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
    }
    return nonce;
}

Result<SecretBytes> hkdf_extract(std::span<const unsigned char> salt,
                                 std::span<const unsigned char> ikm) {
    // Extract-only mode yields exactly one SHA-256 digest, so the output has that fixed size.
    SecretBytes prk(k_hash_size);
    QUIL_TRY_VOID(run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk));
    return prk;
}

Result<SecretBytes> hkdf_expand(std::span<const unsigned char> prk,
                                std::span<const unsigned char> info, std::size_t length) {
    SecretBytes out(length);
    QUIL_TRY_VOID(run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out));
    return out;
}

// Runs HKDF-Extract over prefix, suite id, label and ikm joined in that order. The label keeps
// values derived from the same input for different purposes apart. Because of it, the key given to
// HKDF is not empty even when `ikm` is, as in key_schedule.
Result<SecretBytes> labeled_extract(std::span<const unsigned char> suite_id,
                                    std::span<const unsigned char> salt, std::string_view label,
                                    std::span<const unsigned char> ikm) {
    SecretBytes labeled_ikm;
    labeled_ikm.reserve(k_label_prefix.size() + suite_id.size() + label.size() + ikm.size());
    append(labeled_ikm, bytes_of(k_label_prefix));
    append(labeled_ikm, suite_id);
    append(labeled_ikm, bytes_of(label));
    append(labeled_ikm, ikm);
    SecretBytes prk(k_hash_size);
    QUIL_TRY_VOID(run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, labeled_ikm, salt, {}, prk));
    return prk;
}

Result<SecretBytes> labeled_expand(std::span<const unsigned char> suite_id,
                                   std::span<const unsigned char> prk, std::string_view label,
                                   std::span<const unsigned char> info, std::size_t length) {
    // The length has to fit the two-byte prefix below. HKDF-SHA256 itself stops at 255 blocks of
    // 32 bytes, so a length from 8161 to 65535 passes here and is refused by run_hkdf.
    if (length > 0xFFFF) return fail(error_from_static("HKDF output length too large"));
    SecretBytes labeled_info;
    labeled_info.reserve(2 + k_label_prefix.size() + suite_id.size() + label.size() + info.size());
    // High byte first: a 32-byte key is written as 0x00 0x20, a 12-byte nonce as 0x00 0x0C. With
    // the length in the input, a shorter output is not simply the beginning of a longer one.
    labeled_info.push_back(static_cast<unsigned char>(length >> 8));
    labeled_info.push_back(static_cast<unsigned char>(length & 0xFF));
    append(labeled_info, bytes_of(k_label_prefix));
    append(labeled_info, suite_id);
    append(labeled_info, bytes_of(label));
    append(labeled_info, info);
    SecretBytes out(length);
    QUIL_TRY_VOID(run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, labeled_info, out));
    return out;
}

// Turns the shared secret into the AEAD key, base nonce and exporter secret. `info` is hashed into
// the context that all three depend on, so two sides with different `info` get different keys and
// the first open fails.
Result<HpkeContext> key_schedule(std::span<const unsigned char> shared_secret,
                                 std::span<const unsigned char> info) {
    // Base mode has no pre-shared key, so its id is empty here, and so is the key itself in the
    // "secret" step below. The hash is still required as part of the context.
    QUIL_TRY(SecretBytes psk_id_hash, labeled_extract(k_hpke_suite_id, {}, "psk_id_hash", {}));
    QUIL_TRY(SecretBytes info_hash, labeled_extract(k_hpke_suite_id, {}, "info_hash", info));
    SecretBytes context;
    context.reserve(1 + psk_id_hash.size() + info_hash.size());
    context.push_back(0x00);  // base mode
    append(context, psk_id_hash);
    append(context, info_hash);
    // The shared secret goes in as the salt, not as the input keying material; that place belongs
    // to the pre-shared key, empty in this mode.
    QUIL_TRY(SecretBytes secret, labeled_extract(k_hpke_suite_id, shared_secret, "secret", {}));
    QUIL_TRY(SecretBytes key,
             labeled_expand(k_hpke_suite_id, secret, "key", context, k_aead_key_size));
    QUIL_TRY(SecretBytes nonce,
             labeled_expand(k_hpke_suite_id, secret, "base_nonce", context, k_aead_nonce_size));
    QUIL_TRY(SecretBytes exporter,
             labeled_expand(k_hpke_suite_id, secret, "exp", context, k_hash_size));
    HpkeContext out;
    // The copies take their size from the destination, so the lengths requested above must match
    // the sizes of the context's fields.
    std::memcpy(out.key.data(), key.data(), out.key.size());
    std::memcpy(out.base_nonce.data(), nonce.data(), out.base_nonce.size());
    std::memcpy(out.exporter_secret.data(), exporter.data(), out.exporter_secret.size());
    return out;
}

HpkeResult<HpkeContext> dhkem_decap(std::span<const unsigned char> enc,
                                    const RecipientKey& recipient,
                                    std::span<const unsigned char> info) {
    // Accepts only an uncompressed point, which starts with 0x04. The size is tested first, so
    // enc[0] is not read from an empty span.
    if (enc.size() != k_public_key_size || enc[0] != 0x04) {
        return tl::unexpected(HpkeError::DecapsulationFailed);
    }
    // The lambda limits the life of `dh` to the step that needs it. Every failure, whether in the
    // agreement or in a derivation, becomes the same DecapsulationFailed.
    auto shared = [&]() -> HpkeResult<SecretBytes> {
        auto dh = recipient.agree(enc);
        if (!dh) return tl::unexpected(HpkeError::DecapsulationFailed);
        auto secret = extract_and_expand({dh->bytes(), enc, recipient.public_key()});
        // dh goes here, zeroed and unlocked, before the key schedule runs.
        if (!secret) return tl::unexpected(HpkeError::DecapsulationFailed);
        return std::move(*secret);
    }();
    if (!shared) return tl::unexpected(shared.error());
    auto context = key_schedule(*shared, info);
    if (!context) return tl::unexpected(HpkeError::DecapsulationFailed);
    return std::move(*context);
}

HpkeResult<platform::LockedBuffer> aead_open_locked(HpkeContext& context,
                                                    std::span<const unsigned char> aad,
                                                    std::span<const unsigned char> ciphertext) {
    // Input shorter than a tag is turned away before the sequence moves. A ciphertext of exactly
    // the tag's size goes on as an empty message, for which only the tag is checked.
    if (ciphertext.size() < k_aead_tag_size) return tl::unexpected(HpkeError::AuthenticationFailed);
    const std::size_t length = ciphertext.size() - k_aead_tag_size;
    // The nonce must be read before the increment, as context_seal does, or the two sides would be
    // one message apart. From here on the number is used up, even if opening fails.
    const auto nonce = context.current_nonce();
    ++context.sequence;
    if (length > k_gcm_max_plaintext) return tl::unexpected(HpkeError::AuthenticationFailed);

    EVP_CIPHER* cipher = gcm_algorithm();
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !ctx ||
        EVP_DecryptInit_ex2(ctx.get(), cipher, context.key.data(), nonce.data(), nullptr) != 1) {
        return tl::unexpected(HpkeError::AuthenticationFailed);
    }
    // Decryption writes here before the tag has been checked, so these bytes must not reach the
    // caller until the final step succeeds.
    platform::LockedBuffer plain(length);
    auto opened = [&]() -> bool {
        int out_len = 0;
        for (std::size_t done = 0; done < aad.size();) {
            const std::size_t n = std::min(aad.size() - done, k_evp_chunk);
            // A null output pointer tells EVP that this is associated data: authenticated, not
            // decrypted. All of it has to go in before the first piece of ciphertext.
            if (EVP_DecryptUpdate(ctx.get(), nullptr, &out_len, aad.data() + done,
                                  static_cast<int>(n)) != 1) {
                return false;
            }
            done += n;
        }
        for (std::size_t done = 0; done < length;) {
            const std::size_t n = std::min(length - done, k_evp_chunk);
            // GCM gives out as many bytes as it takes in, so `done` serves as the offset into both
            // buffers. A 2.5 GiB message goes through in pieces of 1, 1 and 0.5 GiB.
            if (EVP_DecryptUpdate(ctx.get(), plain.data() + done, &out_len,
                                  ciphertext.data() + done, static_cast<int>(n)) != 1) {
                return false;
            }
            done += n;
        }
        // The tag is the end of the ciphertext and must be set before the final call, which
        // compares it with the computed one. It is copied because the control call takes a
        // non-const pointer.
        unsigned char tag[k_aead_tag_size];
        std::memcpy(tag, ciphertext.data() + length, sizeof tag);
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) != 1) {
            return false;
        }
        unsigned char last[16];
        return EVP_DecryptFinal_ex(ctx.get(), last, &out_len) == 1;
    }();
    if (!opened) {
        plain.release();
        return tl::unexpected(HpkeError::AuthenticationFailed);
    }
    return plain;
}

Result<std::vector<unsigned char>> aead_seal(std::span<const unsigned char> key,
                                             std::span<const unsigned char> nonce,
                                             std::span<const unsigned char> aad,
                                             std::span<const unsigned char> plaintext) {
    // EVP receives bare pointers and reads the sizes the cipher expects, so a shorter span would
    // be read past its end.
    if (key.size() != k_aead_key_size || nonce.size() != k_aead_nonce_size) {
        return fail(error_from_static("AES-256-GCM needs a 32-byte key and a 12-byte nonce"));
    }
    if (plaintext.size() > k_gcm_max_plaintext) {
        return fail(error_from_static("message too long for AES-256-GCM"));
    }
    EVP_CIPHER* cipher = gcm_algorithm();
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !ctx ||
        EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
        return fail(crypto_error("AES-256-GCM"));
    }
    // The result is the ciphertext followed by the tag, the layout aead_open_locked takes apart.
    std::vector<unsigned char> out(plaintext.size() + k_aead_tag_size);
    int out_len = 0;
    for (std::size_t done = 0; done < aad.size();) {
        const std::size_t n = std::min(aad.size() - done, k_evp_chunk);
        if (EVP_EncryptUpdate(ctx.get(), nullptr, &out_len, aad.data() + done,
                              static_cast<int>(n)) != 1) {
            return fail(crypto_error("AES-256-GCM"));
        }
        done += n;
    }
    for (std::size_t done = 0; done < plaintext.size();) {
        const std::size_t n = std::min(plaintext.size() - done, k_evp_chunk);
        if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &out_len, plaintext.data() + done,
                              static_cast<int>(n)) != 1) {
            return fail(crypto_error("AES-256-GCM"));
        }
        done += n;
    }
    unsigned char last[16];
    // The tag exists only after the final call, so the order of these two conditions matters. GCM
    // has no bytes left to write at this point; `last` merely gives the call a valid buffer.
    if (EVP_EncryptFinal_ex(ctx.get(), last, &out_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, k_aead_tag_size,
                            out.data() + plaintext.size()) != 1) {
        return fail(crypto_error("AES-256-GCM"));
    }
    return out;
}

// The sequence advances before sealing, so a nonce is not offered again even after a failure. Two
// messages under one key and nonce would break GCM's secrecy and its authentication.
Result<std::vector<unsigned char>> context_seal(HpkeContext& context,
                                                std::span<const unsigned char> aad,
                                                std::span<const unsigned char> plaintext) {
    const auto nonce = context.current_nonce();
    ++context.sequence;
    return aead_seal(context.key, nonce, aad, plaintext);
}

Result<SecretBytes> export_secret(const HpkeContext& context,
                                  std::span<const unsigned char> exporter_context,
                                  std::size_t length) {
    return labeled_expand(k_hpke_suite_id, context.exporter_secret, "sec", exporter_context,
                          length);
}

// Takes the ephemeral scalar from the caller, which makes the result repeatable. The same scalar,
// recipient and `info` give the same key and nonces, so a scalar must not be used for a second
// encapsulation; encap draws a fresh one each time.
Result<Encapsulation> encap_with_ephemeral(std::span<const unsigned char> recipient_public_key,
                                           std::span<const unsigned char> info,
                                           std::span<const unsigned char> ephemeral_scalar) {
    if (!is_valid_public_key(recipient_public_key)) {
        return fail(error_from_static("the recipient's public key is not a point of P-256"));
    }
    if (ephemeral_scalar.size() != k_scalar_size || !is_valid_scalar(ephemeral_scalar)) {
        return fail(error_from_static(hpke_error_text(HpkeError::InvalidSecret).data()));
    }
    const auto enc = public_key_of(ephemeral_scalar);
    auto dh = agree_x(ephemeral_scalar, recipient_public_key);
    if (!enc || !dh) return fail(crypto_error("P-256"));
    QUIL_TRY(SecretBytes shared, extract_and_expand({dh->bytes(), *enc, recipient_public_key}));
    // The raw agreement result is no longer needed once the shared secret is derived, so it is
    // released before the key schedule.
    dh->release();
    QUIL_TRY(HpkeContext context, key_schedule(shared, info));
    Encapsulation out;
    out.enc = *enc;
    out.context = std::move(context);
    return out;
}

Result<Encapsulation> encap(std::span<const unsigned char> recipient_public_key,
                            std::span<const unsigned char> info) {
    QUIL_TRY(platform::LockedBuffer ephemeral, random_scalar());
    return encap_with_ephemeral(recipient_public_key, info, ephemeral.bytes());
}

Result<platform::LockedBuffer> random_scalar() {
    platform::LockedBuffer scalar(k_scalar_size);
    // A draw that is not a valid scalar is wiped and replaced by a new one instead of being
    // adjusted into range, which would favour some values. A failure of the random source ends the
    // loop with its error.
    for (;;) {
        QUIL_TRY_VOID(fill_random(scalar.bytes()));
        if (is_valid_scalar(scalar.bytes())) return scalar;
        platform::secure_zero(scalar.data(), scalar.size());
    }
}

}  // namespace quil::sealing
