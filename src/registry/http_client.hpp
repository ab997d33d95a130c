// The node's HTTPS clients on libcurl: HTTP/1.1 and HTTP/2 over the pinned TLS settings, with
// time limits read from the injectable clock.
//
// send() blocks the calling thread until the answer is in, the time limit passes or the stop
// token fires; the TLS handshake (and so the pin check) runs on that thread. Each client keeps one
// connection pool, shared by every thread that sends through it.
//
// Thread-safety: an HttpClient may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <sys/socket.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/settings_resolution.hpp"
#include "registry/diagnostics.hpp"
#include "registry/tls_settings.hpp"

namespace quil::registry {

// "quillon-dudo/0.7.5 (macos; x86_64)": the operating-system word the registry expects and the
// build's processor architecture.
[[nodiscard]] std::string user_agent_text();
// The build's processor architecture name as the registry knows it ("x86_64", "aarch64").
[[nodiscard]] std::string_view build_arch_name();

struct HttpHeader {
    std::string name;
    std::string value;
};

// A header whose value is a secret. The client builds the header line in locked memory and
// overwrites every copy it made once the request is over; the value is never logged. A request
// that carries one is never redirected, even by a client that follows redirects: the 3xx answer
// comes back as it is; over plain HTTP it never goes through a proxy.
struct SecretHeader {
    std::string name;
    std::string_view value;  // owned by the caller for the duration of send()
};

struct HttpResponse;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::vector<SecretHeader> secret_headers;
    std::string body;
    // This request's own limit for the whole exchange; replaces the client's request limit.
    std::optional<Clock::Duration> time_limit;
    // How many bytes of the final answer's body to keep, given its status. Once that many are
    // in, the rest is not read and the connection is dropped; 0 reads none of it. Unset keeps up
    // to k_default_body_cap.
    std::function<std::uint64_t(long status)> keep_body;
    // The answer's body may hold a secret: it is received into one buffer sized to the kept
    // amount before the first byte, so it never moves and leaves no copy behind, and a body
    // dropped on a failure is overwritten. The caller overwrites the returned body's whole
    // capacity. Give a keep_body that keeps no more than a real answer needs.
    bool secret_body = false;
    // Takes the final answer's body chunk by chunk as it arrives, in place of keeping it (then
    // keep_body is not asked and the answer's body stays empty). `head` holds the status and the
    // headers. Answering false ends the transfer at once and send() fails.
    std::function<bool(const HttpResponse& head, std::string_view chunk)> body_sink;
    // Follow no redirect, whatever the client's own setting: a 3xx answer comes back as it is.
    bool no_redirects = false;
    // Asked with the address of every connection before it is opened; false refuses it and the
    // request fails with kind AddressRefused. A request that sets it goes through no proxy,
    // opens fresh connections and leaves none behind for reuse, so that every byte it sends
    // goes to an address that was asked about.
    std::function<bool(const sockaddr* address, socklen_t length)> allow_address;
};

inline constexpr std::uint64_t k_default_body_cap = 64ull << 20;

struct HttpResponse {
    long status = 0;
    std::string http_version;         // "1.1" or "2"
    std::vector<HttpHeader> headers;  // the final answer's headers, names in lower case
    std::string body;
    bool body_cut = false;  // more body arrived than was kept; it was not read to its end
    int redirects = 0;      // redirects followed on the way

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpFailureKind {
    Connect,
    Timeout,
    Tls,
    PinRefused,
    TooManyRedirects,
    Cancelled,
    AddressRefused,
    Other,
};

// A request that got no complete answer.
class HttpTransportError final : public SourceError {
  public:
    HttpTransportError(HttpFailureKind kind, std::string text)
        : m_kind(kind), m_text(std::move(text)) {}
    [[nodiscard]] std::string text() const override { return m_text; }
    [[nodiscard]] HttpFailureKind kind() const { return m_kind; }

  private:
    HttpFailureKind m_kind;
    std::string m_text;
};

struct HttpClientOptions {
    Clock::Duration connect_limit = std::chrono::seconds(15);
    std::optional<Clock::Duration> request_limit;  // unset: none
    int max_redirects = 0;                         // 0: a 3xx answer is returned as it is
    // Plain HTTP only, never through a proxy (neither a configured one nor one from the
    // environment): for services on the machine's own link, which a proxy cannot reach. Such a
    // client needs no TLS settings and refuses https addresses.
    bool plain_http_direct = false;
};

class HttpClient {
  public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // An empty user agent sends no User-Agent header.
    [[nodiscard]] static Result<std::unique_ptr<HttpClient>> create(
        HttpClientOptions options, std::shared_ptr<const TlsClientConfig> tls,
        std::string user_agent, const Clock& clock = system_clock());

    // Sends the request and returns the answer, whatever its status. Fails with an
    // HttpTransportError when no complete answer header arrived.
    [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request,
                                            std::stop_token stop = {}) const;

    [[nodiscard]] const HttpClientOptions& options() const { return m_options; }

  private:
    struct Pool;
    HttpClient(HttpClientOptions options, std::shared_ptr<const TlsClientConfig> tls,
               std::string user_agent, const Clock& clock, std::unique_ptr<Pool> pool);

    HttpClientOptions m_options;
    std::shared_ptr<const TlsClientConfig> m_tls;
    std::string m_user_agent;
    const Clock& m_clock;
    std::unique_ptr<Pool> m_pool;  // after m_tls: connections close before the verifier goes
};

// What the clients are built from: the settings' TLS fields.
struct NetworkSettings {
    TlsPinMode tls_pin_mode = TlsPinMode::Enforce;
    std::vector<std::string> extra_spki_pins;
};

[[nodiscard]] NetworkSettings network_settings_of(const ResolvedSettings& settings);

// Every network client of the node, made together and shared read-only afterwards.
struct HttpClients {
    std::string user_agent;
    std::shared_ptr<const HttpClient> api;       // 15 s connect, 30 s request, no redirects
    std::shared_ptr<const HttpClient> transfer;  // 10 s connect, no request limit, 5 redirects,
                                                 // each to an https address only
    std::shared_ptr<const TlsClientConfig> websocket_tls;
    std::shared_ptr<PinStats> pin_stats;
    std::size_t anchor_count = 0;
};

[[nodiscard]] Result<HttpClients> build_http_clients(
    const NetworkSettings& settings, const Clock& clock = system_clock(),
    DiagnosticSink& diagnostics = process_diagnostics());
[[nodiscard]] Result<HttpClients> build_http_clients(
    const ResolvedSettings& settings, const Clock& clock = system_clock(),
    DiagnosticSink& diagnostics = process_diagnostics());

}  // namespace quil::registry
