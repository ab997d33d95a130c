// A small world for network tests: a trust store made of two test roots (one named like a
// pinned root, one not), server chains from each, names of the pinned domain mapped to
// 127.0.0.1 in a private mount namespace, and a running registry simulator.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../fakes/temp_dir.hpp"
#include "registry_sim.hpp"
#include "test_ca.hpp"

namespace quil::testing {

// Names that resolve to 127.0.0.1 inside the tests' namespace.
inline const std::vector<std::string> k_loopback_names = {
    "registry.quillon.ai", "quillon.ai", "other.example.test", "notquillon.ai",
    "wrongname.quillon.ai", "localhost.example", "huggingface.co",
    // glibc compares host names literally, so the written form with a trailing dot gets its own
    // line.
    "registry.quillon.ai."};
// Names the server certificates carry (not wrongname.quillon.ai).
inline const std::vector<std::string> k_certificate_names = {
    "registry.quillon.ai", "quillon.ai",        "other.example.test",
    "notquillon.ai",       "localhost.example", "huggingface.co"};

class PinnedWorld {
  public:
    // Returns an empty text when the world is ready, else the reason to skip.
    static std::string ready();
    static PinnedWorld& get();

    RegistrySim& sim() { return *m_sim; }
    const TestCert& pinned_root() const { return m_pinned_root; }
    const TestCert& other_root() const { return m_other_root; }
    const TestCert& other_leaf() const { return m_other_leaf; }
    const TestCert& pinned_leaf() const { return m_pinned_leaf; }
    const TestCert& pinned_intermediate() const { return m_pinned_intermediate; }

    // TLS options for the simulator's "listen": the chain from the pinned root (through an
    // intermediate, the root not sent), the chain from the other root, or one from a root that
    // nobody trusts.
    nlohmann::json pinned_tls() const;
    nlohmann::json other_tls() const;
    nlohmann::json untrusted_tls() const;
    // The chain from the other root with the pinned intermediate sent after it: a certificate
    // from a pinned CA that is not on the path the chain is verified along.
    nlohmann::json smuggled_tls() const;
    // Points SSL_CERT_FILE at a store holding only the given roots' certificates.
    void trust_only(const std::vector<const TestCert*>& roots) const;
    void trust_both() const { trust_only({&m_pinned_root, &m_other_root}); }

    const TempDir& dir() const { return m_dir; }

  private:
    PinnedWorld();

    TempDir m_dir;
    TestCert m_pinned_root;
    TestCert m_pinned_intermediate;
    TestCert m_pinned_leaf;
    TestCert m_other_root;
    TestCert m_other_leaf;
    TestCert m_stranger_root;
    TestCert m_stranger_leaf;
    std::unique_ptr<RegistrySim> m_sim;
};

// Skips the current test when the world cannot be made here (no root for the namespace).
#define QUIL_NEED_PINNED_WORLD()                                       \
    do {                                                               \
        const std::string why = ::quil::testing::PinnedWorld::ready(); \
        if (!why.empty()) GTEST_SKIP() << why;                         \
    } while (0)

}  // namespace quil::testing
