/*
 * Builds the OpenSSL client settings for HTTPS and WebSocket connections, under which a chain must
 * pass the standard check and, for pinned server names, also match a pin set. build_pin_set loads
 * the default root store, derives pins from the roots it recognises by commonName, adds the extra
 * ones, and shares one PinnedVerifier between two TlsClientConfig objects that differ in ALPN.
 * TlsClientConfig::apply attaches the verifier to an SSL_CTX, where verify_certificate finds it
 * again during a handshake. A pin refusal is left in a thread-local note, to be taken on the
 * thread that ran the handshake.
 */
#include "registry/tls_settings.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include "base/text.hpp"

namespace quil::registry {
namespace {

// Set by the verify callback, which OpenSSL runs on the thread driving the handshake; it stays set
// until taken or cleared on that same thread.
thread_local bool t_pin_refused = false;

// Appends the oldest queued OpenSSL error to `what`, or nothing when the queue is empty. The
// remaining entries are dropped so that a later failure on this thread is not explained by a
// leftover.
std::string openssl_error_text(std::string_view what) {
    std::string text(what);
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return text;
}

// With `out` null, i2d allocates the buffer itself, hence the OPENSSL_free. A failed encoding
// gives an empty string, which callers must test before using it.
std::string der_of_name(const X509_NAME* name) {
    unsigned char* out = nullptr;
    const int len = i2d_X509_NAME(name, &out);
    if (len <= 0) return {};
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return der;
}

// Encodes the whole SubjectPublicKeyInfo, algorithm included, so a certificate renewed with the
// same key gives the same bytes.
std::string der_of_spki(X509* cert) {
    unsigned char* out = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
    if (len <= 0) return {};
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return der;
}

// The first commonName of the subject, when it is one of the plain string kinds and UTF-8.
std::optional<std::string> common_name(const X509_NAME* name) {
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return std::nullopt;
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    switch (ASN1_STRING_type(value)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_IA5STRING:
            break;
        default:
            return std::nullopt;
    }
    // The explicit length keeps embedded zero bytes, so such a name does not compare equal to its
    // shorter prefix.
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

// The SSL_CTX keeps its own reference to the verifier, released with the context.
int verifier_index() {
    // The static makes one index serve both storing and lookup, even when threads race to the
    // first call. The callback also runs for contexts that never got a verifier; the pointer is
    // then null and the delete does nothing.
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::shared_ptr<const PinnedVerifier>*>(ptr);
        });
    return index;
}

// Takes the place of OpenSSL's own chain verification, so it has to call X509_verify_cert itself.
// Returning 1 lets the handshake go on, 0 fails it.
int verify_certificate(X509_STORE_CTX* store_ctx, void*) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) return 0;
    const auto* holder = static_cast<const std::shared_ptr<const PinnedVerifier>*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), verifier_index()));
    if (holder == nullptr || !*holder) return 0;
    const PinnedVerifier& verifier = **holder;

    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::string server_name = sni != nullptr ? sni : "";
    if (!server_name.empty()) {
        // The standard check includes the server name, so a wrong name fails here, before the
        // pin check and without counting as a violation.
        std::string host = server_name;
        // "example.org." names the same host as "example.org", but certificates carry the form
        // without the dot. server_name keeps its dots for the pin check.
        while (!host.empty() && host.back() == '.')
            host.pop_back();
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
        // Refuses patterns such as "w*.example.org"; a whole-label "*.example.org" can still
        // match.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return 0;
    }
    // A negative result means the check could not be carried out, and counts as a failure too.
    if (X509_verify_cert(store_ctx) <= 0) return 0;
    if (server_name.empty()) return 1;

    // Only the certificates the server sent that the chain was verified through count: a server
    // can send any public certificate of a pinned CA alongside a chain from elsewhere.
    std::vector<X509*> presented;
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(store_ctx);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
    const auto was_sent = [&](X509* cert) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            if (X509_cmp(sk_X509_value(sent, i), cert) == 0) return true;
        }
        return false;
    };
    // If the path is leaf, intermediate, root and the server sent the first two, `presented` gets
    // those two and the store's root is left out. Index 0 is the server's own certificate, so it
    // needs no lookup.
    for (int i = 0; i < sk_X509_num(path); ++i) {
        X509* cert = sk_X509_value(path, i);
        if (i == 0 || was_sent(cert)) presented.push_back(cert);
    }
    if (!verifier.accept_chain(server_name, presented)) {
        // The standard check has passed by now, so without this the context would carry no error
        // for the refusal. The note lets the caller tell it from an ordinary chain failure.
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        t_pin_refused = true;
        return 0;
    }
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
}

struct X509Roots {
    std::vector<X509*> certs;  // owned by the store
};

// The pointers are borrowed and valid only while the store lives. Objects that are not
// certificates, such as CRLs, yield null and are skipped.
X509Roots roots_of(X509_STORE* store) {
    X509Roots roots;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert != nullptr) roots.certs.push_back(cert);
    }
    return roots;
}

}  // namespace

PinnedVerifier::PinnedVerifier(PinSet pins, X509StorePtr inner, std::shared_ptr<PinStats> stats,
                               TlsPinMode mode, DiagnosticSink& diagnostics)
    : m_pins(std::move(pins)),
      m_inner(std::move(inner)),
      m_stats(std::move(stats)),
      m_mode(mode),
      m_diagnostics(diagnostics) {}

// One match anywhere in `presented` is enough, and an empty list matches nothing. The key passes
// through as_der_sequence before hashing here and in build_pin_set alike; changing one side alone
// would stop the digests derived from the store from matching.
bool PinnedVerifier::chain_matches_pins(const std::vector<X509*>& presented) const {
    for (X509* cert : presented) {
        const std::string spki = der_of_spki(cert);
        if (!spki.empty()) {
            const Sha256Digest digest = sha256_of(as_der_sequence(spki));
            if (std::find(m_pins.spki_sha256.begin(), m_pins.spki_sha256.end(), digest) !=
                m_pins.spki_sha256.end()) {
                return true;
            }
        }
        const std::string issuer = der_of_name(X509_get_issuer_name(cert));
        if (!issuer.empty() &&
            std::find(m_pins.anchor_subjects.begin(), m_pins.anchor_subjects.end(), issuer) !=
                m_pins.anchor_subjects.end()) {
            return true;
        }
    }
    return false;
}

// Names that are not pinned pass before anything is counted. A mismatch is counted and reported in
// both modes; Report then accepts the chain, Enforce refuses it.
bool PinnedVerifier::accept_chain(std::string_view server_name,
                                  const std::vector<X509*>& presented) const {
    if (!is_pinned_server_name(server_name)) return true;
    if (chain_matches_pins(presented)) return true;
    m_stats->violations.fetch_add(1);
    report(m_diagnostics, LogLevel::Error, k_tls_target, k_pin_violation_event,
           {{"host", server_name}});
    return m_mode == TlsPinMode::Report;
}

std::string PinnedVerifier::debug_text() const {
    return "PinnedVerifier { inner: X509Store { roots: " +
           std::to_string(roots_of(m_inner.get()).certs.size()) +
           " }, pins: " + m_pins.debug_text() + ", stats: " + m_stats->debug_text() +
           ", mode: " + (m_mode == TlsPinMode::Enforce ? "Enforce" : "Report") + " }";
}

// Stops at the first failing step and leaves the context partly configured. Verification is
// attached last, so a context for which this failed must not be used to connect.
VoidResult TlsClientConfig::apply(SSL_CTX* ctx, AlpnSetting alpn) const {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return fail(error_from_string(openssl_error_text("cannot set the TLS versions")));
    }
    // OpenSSL keeps the TLS 1.3 suites apart from the TLS 1.2 ciphers, so both lists have to be
    // set.
    if (SSL_CTX_set_ciphersuites(
            ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") !=
            1 ||
        SSL_CTX_set_cipher_list(ctx,
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
        return fail(error_from_string(openssl_error_text("cannot set the cipher suites")));
    }
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
        return fail(error_from_string(openssl_error_text("cannot set the key-exchange groups")));
    }
    if (alpn == AlpnSetting::Apply && !m_alpn.empty()) {
        // ALPN's wire form puts a length byte before each name: "h2" and "http/1.1" become
        // 2,"h2",8,"http/1.1", 12 bytes in all. A name must therefore be 1 to 255 bytes long.
        std::string wire;
        for (const std::string& p : m_alpn) {
            wire.push_back(static_cast<char>(p.size()));
            wire += p;
        }
        // SSL_CTX_set_alpn_protos returns 0 on success.
        if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned>(wire.size())) != 0) {
            return fail(error_from_string(openssl_error_text("cannot set the ALPN list")));
        }
    }
    // The shared store goes in as the verify store only. An HTTP library is free to change the
    // context's own store (libcurl sets partial-chain and trusted-first flags on it for every
    // connection); done to the shared one, that would change the verifier of every client, from
    // whichever thread connects, while other handshakes read it.
    if (SSL_CTX_set1_verify_cert_store(ctx, m_verifier->inner_store()) != 1)
        return fail(error_from_static("cannot share the root store"));
    // Once stored, the holder belongs to the context and is deleted by the callback in
    // verifier_index. If storing fails, nothing has taken it over, so it is deleted here.
    auto* holder = new std::shared_ptr<const PinnedVerifier>(m_verifier);
    if (SSL_CTX_set_ex_data(ctx, verifier_index(), holder) != 1) {
        delete holder;
        return fail(error_from_string(openssl_error_text("cannot attach the verifier")));
    }
    // Without SSL_VERIFY_PEER a client handshake would carry on even when the callback returns 0.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, nullptr);
    return {};
}

Result<std::shared_ptr<const TlsClientConfig>> build_tls_client_config(
    std::shared_ptr<const PinnedVerifier> verifier, std::vector<std::string> alpn) {
    auto config = std::make_shared<const TlsClientConfig>(std::move(verifier), std::move(alpn));
    // Applying once to a scratch context proves that OpenSSL takes every setting.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(SSL_CTX_new(TLS_client_method()),
                                                            &SSL_CTX_free);
    if (!probe) return fail(error_from_string(openssl_error_text("cannot create a TLS context")));
    QUIL_TRY_VOID(config->apply(probe.get()));
    return config;
}

Result<PinnedTlsSettings> build_pin_set(TlsPinMode mode,
                                        const std::vector<std::string>& extra_spki_pins,
                                        DiagnosticSink& diagnostics) {
    auto stats = std::make_shared<PinStats>();
    X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
        return fail(error_from_string(openssl_error_text("cannot load the built-in root store")));
    }
    // Anything left queued by the loading would otherwise become the text of the next OpenSSL
    // failure.
    ERR_clear_error();

    PinSet pins;
    for (X509* root : roots_of(store.get()).certs) {
        const X509_NAME* subject = X509_get_subject_name(root);
        const auto name = common_name(subject);
        if (!name) continue;
        if (std::find(k_pinned_root_names.begin(), k_pinned_root_names.end(), *name) ==
            k_pinned_root_names.end()) {
            continue;
        }
        const std::string spki = der_of_spki(root);
        const std::string subject_der = der_of_name(subject);
        // Both encodings are required, so a root adds to both lists or to neither.
        if (spki.empty() || subject_der.empty()) continue;
        pins.spki_sha256.push_back(sha256_of(as_der_sequence(spki)));
        pins.anchor_subjects.push_back(as_der_sequence(subject_der));
    }
    // Taken before the extra pins are added and before `pins` is moved: 3 matching roots and 2
    // valid extras give 3 here, while spki_sha256 ends with 5.
    const std::size_t anchor_count = pins.anchor_subjects.size();
    for (const std::string& text : extra_spki_pins) {
        // An extra pin that does not parse is skipped without failing the build.
        if (auto digest = parse_extra_pin(text)) pins.spki_sha256.push_back(*digest);
    }
    // Valid extra pins are enough even when no root matched by name.
    if (pins.spki_sha256.empty())
        return fail(error_from_string(std::string(k_empty_pin_set_message)));

    // `stats` is copied here and moved only into the result, so the caller sees the same counters
    // the verifier raises.
    auto verifier = std::make_shared<const PinnedVerifier>(std::move(pins), std::move(store), stats,
                                                           mode, diagnostics);
    QUIL_TRY(auto https, build_tls_client_config(verifier, {"h2", "http/1.1"}));
    // The WebSocket upgrade used here is an HTTP/1.1 exchange, so "h2" must not be offered.
    QUIL_TRY(auto websocket, build_tls_client_config(verifier, {"http/1.1"}));
    return PinnedTlsSettings{std::move(https), std::move(websocket), std::move(stats),
                             anchor_count};
}

// Reads and resets in one step, so a refusal is handed out once.
bool take_pin_refusal_note() {
    return std::exchange(t_pin_refused, false);
}
void clear_pin_refusal_note() {
    t_pin_refused = false;
}

}  // namespace quil::registry
