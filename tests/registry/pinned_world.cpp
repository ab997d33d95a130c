/*
 * Sets up the process-wide surroundings of the network tests once and hands out the TLS options
 * they listen with. The first ready() maps the names to loopback and, if that worked, builds the
 * single world through get(), whose constructor issues the certificates, writes them to files,
 * sets the environment and starts the simulator. Tests call ready() before get(), because get()
 * does not map the names. The trust store is shared state: each trust_only() call replaces it for
 * the whole process.
 */
#include "pinned_world.hpp"

#include <cstdlib>
#include <filesystem>

namespace quil::testing {
namespace {

std::string& failure_reason() {
    static std::string reason;
    return reason;
}

}  // namespace

std::string PinnedWorld::ready() {
    // The static initializer runs once, even with concurrent callers. A failed mapping is
    // therefore not tried again, and later calls return the same stored reason.
    static const bool tried = [] {
        failure_reason() = map_names_to_loopback(k_loopback_names);
        if (failure_reason().empty()) get();
        return true;
    }();
    (void)tried;
    return failure_reason();
}

PinnedWorld& PinnedWorld::get() {
    // Destroyed at exit: the simulator ends and the temporary folder goes.
    static PinnedWorld world;
    return world;
}

// Members are initialised in the order the class declares them, so each issuer exists before the
// certificates it signs.
PinnedWorld::PinnedWorld()
    : m_pinned_root(TestCert::root("ISRG Root X1")),
      m_pinned_intermediate(m_pinned_root.intermediate("Quillon Test Issuing CA")),
      m_pinned_leaf(m_pinned_intermediate.server(k_certificate_names, {"127.0.0.1"})),
      m_other_root(TestCert::root("Unpinned Test Root")),
      m_other_leaf(m_other_root.server(k_certificate_names, {"127.0.0.1"})),
      m_stranger_root(TestCert::root("Nobody Trusts This Root")),
      m_stranger_leaf(m_stranger_root.server(k_certificate_names, {"127.0.0.1"})) {
    write_text_file(m_dir / "pinned-chain.pem",
                    m_pinned_leaf.cert_pem() + m_pinned_intermediate.cert_pem());
    write_text_file(m_dir / "pinned-key.pem", m_pinned_leaf.key_pem());
    write_text_file(m_dir / "other-chain.pem", m_other_leaf.cert_pem());
    write_text_file(m_dir / "other-key.pem", m_other_leaf.key_pem());
    write_text_file(m_dir / "smuggled-chain.pem",
                    m_other_leaf.cert_pem() + m_pinned_intermediate.cert_pem());
    write_text_file(m_dir / "stranger-chain.pem", m_stranger_leaf.cert_pem());
    write_text_file(m_dir / "stranger-key.pem", m_stranger_leaf.key_pem());
    std::filesystem::create_directory(m_dir / "no-cert-dir");
    // The system's certificate folder must not widen the trust store of these tests.
    setenv("SSL_CERT_DIR", (m_dir / "no-cert-dir").c_str(), 1);
    trust_both();
    // A proxy configured on the machine must not carry loopback test traffic.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        unsetenv(v);
    }
    m_sim = std::make_unique<RegistrySim>();
}

nlohmann::json PinnedWorld::pinned_tls() const {
    return {{"cert", m_dir / "pinned-chain.pem"}, {"key", m_dir / "pinned-key.pem"}};
}
nlohmann::json PinnedWorld::other_tls() const {
    return {{"cert", m_dir / "other-chain.pem"}, {"key", m_dir / "other-key.pem"}};
}
nlohmann::json PinnedWorld::smuggled_tls() const {
    return {{"cert", m_dir / "smuggled-chain.pem"}, {"key", m_dir / "other-key.pem"}};
}
nlohmann::json PinnedWorld::untrusted_tls() const {
    return {{"cert", m_dir / "stranger-chain.pem"}, {"key", m_dir / "stranger-key.pem"}};
}

// Rewrites the same file on each call, so the last call decides. setenv copies its arguments,
// which lets the local path go out of scope.
void PinnedWorld::trust_only(const std::vector<const TestCert*>& roots) const {
    std::string pem;
    for (const TestCert* r : roots)
        pem += r->cert_pem();
    const std::string path = m_dir / "trust.pem";
    write_text_file(path, pem);
    setenv("SSL_CERT_FILE", path.c_str(), 1);
}

}  // namespace quil::testing
