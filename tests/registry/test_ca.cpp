/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text, DER key bytes
 * or a public-key pin. A root signs itself; its intermediate and server methods sign further
 * certificates with the key it holds, so a chain grows from the root downwards. Every certificate
 * gets a fresh P-256 key and passes through one builder, which fills in the fields, adds the
 * extensions and signs last. The text and pin methods read the finished certificate and key
 * without changing them.
 */
#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace quil::testing {
namespace {

PkeyPtr new_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
}

// Turns OpenSSL's textual extension syntax into an extension and appends it to the certificate.
// The context carries both certificates because "hash" reads the subject's public key and "keyid"
// reads the issuer's key identifier, so the key must be set before this is called. No
// configuration database is attached, so a value has to be complete in itself.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// A null issuer and issuer_key produce a self-signed certificate. The san text is used only when
// is_ca is false.
X509Ptr make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                  bool is_ca, const std::string& san) {
    X509Ptr cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial fits in 16 DER bytes; otherwise a leading zero byte would
    // be needed to keep it positive.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past tolerates a verifier whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Quillon Dudo tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // A root is its own signer, so its subject must be complete before being copied as the issuer
    // name below.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, san);
    }
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // The identifier is copied from the issuer's subject key identifier, which certificates built
    // here carry from the step above.
    if (issuer != nullptr) {
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // The signature covers all the fields and extensions, so any later change to them would
    // invalidate it.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        throw std::runtime_error("signing failed");
    }
    return cert;
}

}  // namespace

TestCert TestCert::root(const std::string& common_name) {
    TestCert c;
    c.m_key = new_key();
    c.m_cert = make_cert(common_name, c.m_key.get(), nullptr, nullptr, true, "");
    return c;
}

TestCert TestCert::intermediate(const std::string& common_name) const {
    TestCert c;
    c.m_key = new_key();
    c.m_cert = make_cert(common_name, c.m_key.get(), m_cert.get(), m_key.get(), true, "");
    return c;
}

TestCert TestCert::server(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const {
    std::string san;
    for (const auto& n : dns_names)
        san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
    for (const auto& n : ip_addresses)
        san += (san.empty() ? "" : ",") + std::string("IP:") + n;
    TestCert c;
    c.m_key = new_key();
    const std::string cn = dns_names.empty() ? ip_addresses.front() : dns_names.front();
    c.m_cert = make_cert(cn, c.m_key.get(), m_cert.get(), m_key.get(), false, san);
    return c;
}

std::string TestCert::cert_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, m_cert.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the BIO's own buffer, so the bytes are copied before the BIO is
    // freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string TestCert::key_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher or passphrase is passed, so the private key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, m_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string TestCert::spki_der() const {
    unsigned char* out = nullptr;
    // Given a null output pointer, OpenSSL allocates the buffer itself, and OPENSSL_free must
    // release it.
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(m_cert.get()), &out);
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return der;
}

// Hashes the public key structure rather than the whole certificate, so the pin depends on the key
// and not on names or dates. The 32-byte digest becomes 44 base64 characters after the prefix.
std::string TestCert::spki_pin() const {
    const std::string der = spki_der();
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    return "sha256/" + base64_of(std::string(reinterpret_cast<const char*>(digest), 32));
}

void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open also leaves the stream in a failed state, so this one check covers opening as
    // well as writing.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string base64_of(const std::string& bytes) {
    // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte. For 32 input
    // bytes the buffer is 4 * 11 + 1 = 45, and the resize trims it to 44; empty input yields an
    // empty string.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace quil::testing
