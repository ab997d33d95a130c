// Certificate authorities the tests make for themselves: roots, intermediates and server
// certificates on P-256 keys, written out as PEM for the simulator and the trust store.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace quil::testing {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

class TestCert {
  public:
    // A self-signed certificate authority.
    static TestCert root(const std::string& common_name);
    // A certificate authority signed by this one.
    [[nodiscard]] TestCert intermediate(const std::string& common_name) const;
    // A server certificate for the DNS names and IP addresses, signed by this one.
    [[nodiscard]] TestCert server(const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses = {}) const;

    [[nodiscard]] std::string cert_pem() const;
    [[nodiscard]] std::string key_pem() const;
    // The DER SubjectPublicKeyInfo and the "sha256/<base64>" pin of it.
    [[nodiscard]] std::string spki_der() const;
    [[nodiscard]] std::string spki_pin() const;
    [[nodiscard]] X509* cert() const { return m_cert.get(); }

  private:
    X509Ptr m_cert;
    PkeyPtr m_key;
};

// Writes text to a file, replacing it.
void write_text_file(const std::string& path, const std::string& text);

// Standard base64 with padding.
std::string base64_of(const std::string& bytes);

}  // namespace quil::testing
