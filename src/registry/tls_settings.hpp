// Pinned TLS: the verifier every connection to the registry's domain passes, and the TLS client
// settings built around it.
//
// A TlsClientConfig is installed on an OpenSSL SSL_CTX with apply(). From then on every handshake
// made from that context first runs the standard check against the built-in root store (OpenSSL's
// default verify paths, which honour SSL_CERT_FILE and SSL_CERT_DIR; no revocation lists; the
// server name taken from the connection's SNI is checked too), then, when that SNI names the
// pinned domain, the pin check. A connection that sends no SNI (an IP address literal) is never
// pin-checked. Whoever connects must set SNI for DNS names, as libcurl does.
//
// Thread-safety: PinnedVerifier and TlsClientConfig are immutable after construction and shared
// by any number of threads and handshakes at once; the only mutation is the atomic violation
// counter. An SSL_CTX that a config was applied to keeps the verifier alive by itself.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "registry/diagnostics.hpp"
#include "registry/pin_set.hpp"

namespace quil::registry {

struct X509StoreDeleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

class PinnedVerifier {
  public:
    PinnedVerifier(PinSet pins, X509StorePtr inner, std::shared_ptr<PinStats> stats,
                   TlsPinMode mode, DiagnosticSink& diagnostics);

    // The pin check of a chain that already passed the standard check. `presented` holds the
    // certificates the server sent that the chain was verified through, the end-entity
    // certificate first; one sent but off that path is no evidence of a pinned CA. True when the
    // chain may be used: the name is outside the pinned domain, a certificate matches the pin set,
    // or the mode is report. A miss is counted and logged.
    [[nodiscard]] bool accept_chain(std::string_view server_name,
                                    const std::vector<X509*>& presented) const;

    // Whether any presented certificate has a pinned SubjectPublicKeyInfo digest or is issued by
    // a pinned anchor (its DER issuer name equal to an anchor's subject).
    [[nodiscard]] bool chain_matches_pins(const std::vector<X509*>& presented) const;

    [[nodiscard]] X509_STORE* inner_store() const { return m_inner.get(); }
    [[nodiscard]] const PinSet& pins() const { return m_pins; }
    [[nodiscard]] const std::shared_ptr<PinStats>& stats() const { return m_stats; }
    [[nodiscard]] TlsPinMode mode() const { return m_mode; }
    [[nodiscard]] std::string debug_text() const;

  private:
    PinSet m_pins;
    X509StorePtr m_inner;
    std::shared_ptr<PinStats> m_stats;
    TlsPinMode m_mode;
    DiagnosticSink& m_diagnostics;
};

// Whether apply() also sets the application protocols. libcurl negotiates ALPN itself from its
// HTTP version setting, so the HTTPS clients leave it to libcurl.
enum class AlpnSetting { Apply, LeaveToCaller };

// TLS client settings: TLS 1.2 and 1.3 only, three TLS 1.3 suites then six ECDHE suites with
// AES-GCM or ChaCha20-Poly1305, the groups X25519, P-256, P-384, no client certificate, the
// pinned verifier, the listed application protocols.
class TlsClientConfig {
  public:
    TlsClientConfig(std::shared_ptr<const PinnedVerifier> verifier, std::vector<std::string> alpn)
        : m_verifier(std::move(verifier)), m_alpn(std::move(alpn)) {}

    [[nodiscard]] VoidResult apply(SSL_CTX* ctx, AlpnSetting alpn = AlpnSetting::Apply) const;

    [[nodiscard]] const std::vector<std::string>& alpn() const { return m_alpn; }
    [[nodiscard]] const std::shared_ptr<const PinnedVerifier>& verifier() const {
        return m_verifier;
    }

  private:
    std::shared_ptr<const PinnedVerifier> m_verifier;
    std::vector<std::string> m_alpn;
};

struct PinnedTlsSettings {
    std::shared_ptr<const TlsClientConfig> https;      // "h2", "http/1.1"
    std::shared_ptr<const TlsClientConfig> websocket;  // "http/1.1"
    std::shared_ptr<PinStats> stats;
    std::size_t anchor_count = 0;
};

// Builds the pin set from the built-in root store and the configured extra pins (invalid ones
// ignored), the verifier and both TLS client settings. Fails with the empty-pin-set message when
// neither a pinned root nor a valid extra pin is found, whatever the mode.
[[nodiscard]] Result<PinnedTlsSettings> build_pin_set(
    TlsPinMode mode, const std::vector<std::string>& extra_spki_pins,
    DiagnosticSink& diagnostics = process_diagnostics());

[[nodiscard]] Result<std::shared_ptr<const TlsClientConfig>> build_tls_client_config(
    std::shared_ptr<const PinnedVerifier> verifier, std::vector<std::string> alpn);

// True once after a handshake on this thread was refused by the pin check; reading clears it.
// libcurl runs a blocking transfer's handshakes on the calling thread, which lets the HTTPS
// client tell a pin refusal from other certificate failures.
[[nodiscard]] bool take_pin_refusal_note();
void clear_pin_refusal_note();

}  // namespace quil::registry
