// An Ed25519 key pair made for the test, and signed envelopes built with it.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quil::testing {

inline std::string base64_of(std::string_view bytes) {
    // Every 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock writes a NUL after
    // them: 32 bytes need 4 * 11 + 1 = 45.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so this cuts it off.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        static constexpr char k_hex[] = "0123456789abcdef";
        // The high half of the byte comes first: 0xab gives "ab".
        out.push_back(k_hex[digest[i] >> 4]);
        out.push_back(k_hex[digest[i] & 15]);
    }
    return out;
}

// Each object makes its own random pair, so a second one serves as a stranger's key. The
// unique_ptr member means it can be moved but not copied.
class SigningKey {
  public:
    SigningKey() {
        EVP_PKEY* made = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1)
            throw std::runtime_error("cannot make an Ed25519 key");
        // From here `m_key` owns the key and frees it.
        m_key.reset(made);
    }

    // The public key as the program carries it: 32 bytes in standard base64.
    [[nodiscard]] std::string public_text() const {
        unsigned char raw[32];
        std::size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(m_key.get(), raw, &n);
        return base64_of(std::string_view(reinterpret_cast<const char*>(raw), n));
    }

    [[nodiscard]] std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        // An Ed25519 signature is always 64 bytes.
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        // The digest argument stays null because Ed25519 hashes the message itself; OpenSSL
        // refuses a digest here and signs in one call, without updates.
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1)
            throw std::runtime_error("cannot sign");
        return std::string(reinterpret_cast<const char*>(sig), n);
    }

    // {"v":1,"manifest":base64(manifest),"sig":base64(signature over the manifest bytes)}
    [[nodiscard]] std::string envelope(std::string_view manifest) const {
        // The signature covers the raw manifest bytes, not their base64 text. The pieces need no
        // JSON escaping, as base64 has neither quotes nor backslashes.
        return R"({"v":1,"manifest":")" + base64_of(manifest) + R"(","sig":")" +
               base64_of(sign(manifest)) + R"("})";
    }

  private:
    // A function pointer as deleter has to be given at construction, even while there is no key.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key{nullptr, EVP_PKEY_free};
};

}  // namespace quil::testing
