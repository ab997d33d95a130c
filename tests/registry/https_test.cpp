// The HTTPS clients and the pinned verifier against the registry simulator on loopback, reached
// under names of the pinned domain.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "../fakes/fake_clock.hpp"
#include "pinned_world.hpp"
#include "recording_sink.hpp"
#include "registry/http_client.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::registry {
namespace {

using quil::testing::PinnedWorld;
using quil::testing::RecordingSink;

// The port is always written out because each simulator listener gets its own. The host is a free
// choice, which lets one listener be met under pinned and unpinned names.
std::string url(const std::string& host, int port, const std::string& path = "/register") {
    return "https://" + host + ":" + std::to_string(port) + path;
}

// Builds the clients or throws with the whole error chain, so a failed build ends the test with
// its cause instead of a bad access later. Sink and clock are passed by reference: tests that
// supply their own declare them before the clients, so they are destroyed after them.
HttpClients clients_for(TlsPinMode mode, std::vector<std::string> extra = {},
                        DiagnosticSink& sink = process_diagnostics(),
                        const Clock& clock = system_clock()) {
    auto clients = build_http_clients({mode, std::move(extra)}, clock, sink);
    if (!clients) throw std::runtime_error(clients.error().chain_text());
    return std::move(*clients);
}

// A small JSON request for tests that care about the connection rather than the content. No time
// limit is set, so the client's own limits apply.
HttpRequest post(std::string to) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(to);
    r.headers = {{"content-type", "application/json"}};
    r.body = "{}";
    return r;
}

// Gives null when the error has no HttpTransportError as its source, which is why tests assert on
// the pointer before they read its kind.
const HttpTransportError* transport_error(const Error& e) {
    return e.source_as<HttpTransportError>();
}

class PinnedHttps : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        // The world is shared by all tests, and some of them narrow its trust store with
        // trust_only. Restoring both roots here keeps a test from depending on the one that ran
        // before it.
        world().trust_both();
    }
    static PinnedWorld& world() { return PinnedWorld::get(); }
    // Starts a listener the first time a name is used and returns the same port afterwards. The
    // options count only on that first call; a later call with other options still gets the first
    // server. Since listeners outlive a test, so do their request logs and fallbacks, and tests
    // compare request counts before and after instead of expecting zero.
    static int port(const std::string& name, nlohmann::json options) {
        static std::map<std::string, int> ports;
        if (!ports.count(name)) {
            options["name"] = name;
            ports[name] = world().sim().listen(std::move(options));
            // A catch-all answer, so tests need to set up only the paths that should behave
            // differently.
            world().sim().fallback("*", "*", {{"status", 200}, {"json", {{"status", "ok"}}}}, name);
        }
        return ports[name];
    }
    static int pinned_port() { return port("pinned", {{"tls", world().pinned_tls()}}); }
    static int other_port() { return port("other", {{"tls", world().other_tls()}}); }
};

TEST_F(PinnedHttps, PinnedChainPassesOverHttp2AndHttp1WithTheUserAgent) {
    const HttpClients clients = clients_for(TlsPinMode::Enforce);
    EXPECT_EQ(clients.anchor_count, 1u);
    // Refuses HTTP/2 on the server side, so the same client has to settle for HTTP/1.1. It needs
    // its own name because the pinned listener offers both.
    const int h1 = port("h1-only", {{"tls", world().pinned_tls()}, {"http2", false}});
    struct Case {
        int port;
        const char* version;
    } cases[] = {{pinned_port(), "2"}, {h1, "1.1"}};
    for (const auto& c : cases) {
        auto r = clients.api->send(post(url("registry.quillon.ai", c.port)));
        ASSERT_TRUE(r) << r.error().chain_text();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->http_version, c.version);
        EXPECT_EQ(r->body, R"({"status":"ok"})");
    }
    // Only the first row went to this listener, so the last request in its log is the HTTP/2 one.
    const auto seen = world().sim().requests("pinned");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["headers"]["user-agent"], "quillon-dudo/0.7.5 (macos; x86_64)");
    // The server sees the requested name through SNI even though the connection goes to loopback.
    EXPECT_EQ(seen.back()["tls"]["servername"], "registry.quillon.ai");
    EXPECT_EQ(seen.back()["tls"]["alpn"], "h2");
    // Without this header the server has no invitation to compress, so the body arrives as it was
    // written.
    EXPECT_FALSE(seen.back()["headers"].contains("accept-encoding"));
    EXPECT_EQ(clients.pin_stats->violations.load(), 0u);
}

// A chain from the unpinned root, met under different names, modes and extra pins.
TEST_F(PinnedHttps, UnpinnedChainByNameModeAndExtraPins) {
    // Two pins from the same chain: the leaf is sent by the server and can match, the root is not
    // sent and cannot.
    const std::string leaf_pin = world().other_leaf().spki_pin();
    const std::string root_pin = world().other_root().spki_pin();
    struct Case {
        const char* label;
        std::string host;
        TlsPinMode mode;
        std::vector<std::string> extra;
        bool passes;
        // Separate from passes because report mode counts a violation and still lets the request
        // through.
        std::uint64_t violations;
    } cases[] = {
        {"pinned host, enforce", "registry.quillon.ai", TlsPinMode::Enforce, {}, false, 1},
        {"the domain itself", "quillon.ai", TlsPinMode::Enforce, {}, false, 1},
        {"capitals and trailing dot", "REGISTRY.Quillon.AI.", TlsPinMode::Enforce, {}, false, 1},
        {"pinned host, report", "registry.quillon.ai", TlsPinMode::Report, {}, true, 1},
        {"host outside the domain", "other.example.test", TlsPinMode::Enforce, {}, true, 0},
        {"domain glued to a label", "notquillon.ai", TlsPinMode::Enforce, {}, true, 0},
        {"IP address", "127.0.0.1", TlsPinMode::Enforce, {}, true, 0},
        {"extra pin of the leaf", "registry.quillon.ai", TlsPinMode::Enforce, {leaf_pin}, true, 0},
        {"extra pin, prefixes and blanks",
         "registry.quillon.ai",
         TlsPinMode::Enforce,
         {"  sha256/" + leaf_pin + " \t"},
         true,
         0},
        // Only certificates the server sends count; the root of this chain is never sent.
        {"extra pin of an unsent root",
         "registry.quillon.ai",
         TlsPinMode::Enforce,
         {root_pin},
         false,
         1},
        {"extra pin without padding",
         "registry.quillon.ai",
         TlsPinMode::Enforce,
         {leaf_pin.substr(0, leaf_pin.size() - 1)},
         false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingSink sink;
        // Built anew for each row, so the violation counter and the connections start fresh and no
        // row profits from an earlier handshake.
        const HttpClients clients = clients_for(c.mode, c.extra, sink);
        auto r = clients.api->send(post(url(c.host, other_port())));
        // Checked before the outcome, since the count must be right for requests that pass as well
        // as for those refused.
        EXPECT_EQ(clients.pin_stats->violations.load(), c.violations);
        if (c.passes) {
            ASSERT_TRUE(r) << r.error().chain_text();
            EXPECT_EQ(r->status, 200);
        } else {
            ASSERT_FALSE(r);
            // The text names the pin set and not a general TLS failure, so a pin refusal can be
            // told from a bad certificate.
            EXPECT_EQ(r.error().chain_text(),
                      "certificate chain does not match the Quillon pin set");
            ASSERT_NE(transport_error(r.error()), nullptr);
            EXPECT_EQ(transport_error(r.error())->kind(), HttpFailureKind::PinRefused);
        }
        const auto events = sink.events();
        // Each violation makes exactly one event, so this also proves that passing rows without a
        // violation log nothing.
        ASSERT_EQ(events.size(), c.violations);
        if (!events.empty()) {
            EXPECT_EQ(events[0].level, LogLevel::Error);
            EXPECT_EQ(events[0].target, "quillon_dudo::net::tls");
            EXPECT_EQ(events[0].message,
                      "TLS pin violation: certificate chain is not from a pinned CA");
            ASSERT_EQ(events[0].fields.size(), 1u);
            EXPECT_EQ(events[0].fields[0].first, "host");
        }
    }
}

// A server may send any certificate along with its chain; one from a pinned CA that the chain is
// not verified through proves nothing (anyone can fetch a pinned CA's public intermediate).
TEST_F(PinnedHttps, PinnedCertificateOffTheVerifiedPathDoesNotCount) {
    // The listener's chain leads to the unpinned root but has a pinned CA's intermediate added to
    // it. A check that looked through everything the server sent would accept it.
    const int smuggled = port("smuggled", {{"tls", world().smuggled_tls()}});
    struct Case {
        const char* label;
        std::vector<std::string> extra;
    } cases[] = {
        {"issued by a pinned root", {}},
        {"its key given as an extra pin", {world().pinned_intermediate().spki_pin()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingSink sink;
        const HttpClients clients = clients_for(TlsPinMode::Enforce, c.extra, sink);
        auto r = clients.api->send(post(url("registry.quillon.ai", smuggled)));
        ASSERT_FALSE(r);
        ASSERT_NE(transport_error(r.error()), nullptr);
        EXPECT_EQ(transport_error(r.error())->kind(), HttpFailureKind::PinRefused);
        // One violation, although the server sent two kinds of certificate: the chain is judged as
        // a whole.
        EXPECT_EQ(clients.pin_stats->violations.load(), 1u);
        EXPECT_EQ(sink.events().size(), 1u);
    }
}

// The resolved settings carry the mode and the extra pins to the clients.
TEST_F(PinnedHttps, ClientsFromTheResolvedSettings) {
    struct Case {
        // The settings have a mode type of their own, so this test covers its translation into
        // TlsPinMode as well as the effect. If the two modes were swapped, the first two rows
        // would fail.
        PinMode mode;
        std::vector<std::string> extra;
        bool passes;
        std::uint64_t violations;
    } cases[] = {
        {PinMode::Enforce, {}, false, 1},
        {PinMode::Report, {}, true, 1},
        {PinMode::Enforce, {world().other_leaf().spki_pin()}, true, 0},
    };
    for (const auto& c : cases) {
        ResolvedSettings settings;
        settings.tls_pin_mode = c.mode;
        settings.extra_spki_pins = c.extra;
        // This overload takes neither clock nor sink, so outcome and counter are what can be
        // checked here.
        auto clients = build_http_clients(settings);
        ASSERT_TRUE(clients) << clients.error().chain_text();
        auto r = clients->api->send(post(url("registry.quillon.ai", other_port())));
        EXPECT_EQ(r.has_value(), c.passes);
        EXPECT_EQ(clients->pin_stats->violations.load(), c.violations);
    }
}

// Failures of the standard check come first and are not pin violations.
TEST_F(PinnedHttps, StandardFailuresAreNotCounted) {
    const int stranger = port("stranger", {{"tls", world().untrusted_tls()}});
    // Uses the pinned certificate, so the protocol version is the one thing wrong. Security level
    // 0 is needed because OpenSSL at its higher levels would not offer TLS 1.1 at all, and the
    // server would then fail before the client could refuse it.
    const int old_tls = port("tls11", {{"tls",
                                        {{"cert", world().pinned_tls()["cert"]},
                                         {"key", world().pinned_tls()["key"]},
                                         {"minVersion", "TLSv1.1"},
                                         {"maxVersion", "TLSv1.1"},
                                         {"ciphers", "DEFAULT@SECLEVEL=0"}}},
                                       {"http2", false}});
    struct Case {
        const char* label;
        std::string url;
    } cases[] = {
        {"unknown authority", url("registry.quillon.ai", stranger)},
        {"name not in the certificate", url("wrongname.quillon.ai", other_port())},
        {"server offering only TLS 1.1", url("registry.quillon.ai", old_tls)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingSink sink;
        const HttpClients clients = clients_for(TlsPinMode::Enforce, {}, sink);
        auto r = clients.api->send(post(c.url));
        ASSERT_FALSE(r);
        ASSERT_NE(transport_error(r.error()), nullptr);
        // Tls and PinRefused are separate kinds, and a caller can tell from the kind which check
        // refused the server.
        EXPECT_EQ(transport_error(r.error())->kind(), HttpFailureKind::Tls)
            << r.error().chain_text();
        EXPECT_EQ(clients.pin_stats->violations.load(), 0u);
        EXPECT_TRUE(sink.events().empty());
    }
}

TEST_F(PinnedHttps, EmptyPinSetRefusesToBuildInEveryMode) {
    // Leaves a store without any pinned root, so that pins can come from the extra list alone.
    world().trust_only({&world().other_root()});
    for (const TlsPinMode mode : {TlsPinMode::Enforce, TlsPinMode::Report}) {
        // Neither text is a usable pin: the first is valid base64 but decodes to 3 bytes, where a
        // SHA-256 digest has 32, and the second is not base64. Both are dropped, which leaves the
        // set empty.
        auto clients = build_http_clients({mode, {"sha256/AAAA", "not base64!"}});
        // Report mode refuses as well. With nothing to compare against, it would report a
        // violation for every chain.
        ASSERT_FALSE(clients);
        EXPECT_EQ(clients.error().chain_text(),
                  "no pinned CA found in the bundled root store — refusing to start with an "
                  "empty pin set");
    }
    // One valid extra pin is enough, with no anchor from the store.
    auto clients = build_http_clients({TlsPinMode::Enforce, {world().other_leaf().spki_pin()}});
    ASSERT_TRUE(clients) << clients.error().chain_text();
    // Counts roots found in the store, not extra pins, so it stays 0 although the build succeeds.
    EXPECT_EQ(clients->anchor_count, 0u);
}

TEST_F(PinnedHttps, ApiReturnsRedirectsTransferFollowsFive) {
    const int p = pinned_port();
    // Makes a chain of six redirects, /hop0 to /hop1 and on to /hop5, which points to /hop6. The
    // start path then decides how many redirects a request needs.
    for (int i = 0; i < 6; ++i) {
        world().sim().fallback("GET", "/hop" + std::to_string(i),
                               {{"status", 302},
                                {"headers", {{"location", "/hop" + std::to_string(i + 1)}}},
                                {"body", "moved"}},
                               "pinned");
    }
    const HttpClients clients = clients_for(TlsPinMode::Enforce);
    HttpRequest get;
    get.url = url("registry.quillon.ai", p, "/hop0");
    // The api client hands the redirect back as an ordinary answer, with its status, location and
    // body, and reports 0 redirects followed.
    auto direct = clients.api->send(get);
    ASSERT_TRUE(direct) << direct.error().chain_text();
    EXPECT_EQ(direct->status, 302);
    EXPECT_EQ(direct->header("Location").value_or(""), "/hop1");
    EXPECT_EQ(direct->body, "moved");
    EXPECT_EQ(direct->redirects, 0);

    // Five hops end on /hop5, whose fallback is the server-wide 200.
    get.url = url("registry.quillon.ai", p, "/hop1");
    // Starting at /hop1 takes the redirects to /hop2, /hop3, /hop4, /hop5 and /hop6, which is
    // exactly five, so this answer is the one received.
    world().sim().fallback("GET", "/hop6", {{"status", 200}, {"body", "arrived"}}, "pinned");
    auto five = clients.transfer->send(get);
    ASSERT_TRUE(five) << five.error().chain_text();
    EXPECT_EQ(five->status, 200);
    EXPECT_EQ(five->redirects, 5);
    EXPECT_EQ(five->body, "arrived");

    // One step earlier makes six redirects. The sixth is over the limit, and the result is an
    // error, not the last redirect's answer.
    get.url = url("registry.quillon.ai", p, "/hop0");
    auto six = clients.transfer->send(get);
    ASSERT_FALSE(six);
    ASSERT_NE(transport_error(six.error()), nullptr);
    EXPECT_EQ(transport_error(six.error())->kind(), HttpFailureKind::TooManyRedirects);
}

// A secret header is meant for the host the request names: a redirect elsewhere, least of all to
// plain HTTP, must not carry it along.
TEST_F(PinnedHttps, SecretHeaderDoesNotFollowARedirect) {
    // A listener without TLS, started first because the redirect below needs its port number.
    const int plain = port("plain", nlohmann::json::object());
    const int p = pinned_port();
    world().sim().fallback(
        "GET", "/elsewhere",
        {{"status", 302},
         {"headers",
          {{"location", "http://other.example.test:" + std::to_string(plain) + "/landed"}}}},
        "pinned");
    const HttpClients clients = clients_for(TlsPinMode::Enforce);
    const std::string secret = "quil-key-5d1e9a";
    HttpRequest get;
    get.url = url("registry.quillon.ai", p, "/elsewhere");
    // Secret headers have a list of their own, apart from the plain headers, and this is what
    // makes the client treat the request differently.
    get.secret_headers.push_back({"x-edge-operator-key", secret});
    auto r = clients.transfer->send(get);
    ASSERT_TRUE(r) << r.error().chain_text();
    // The transfer client follows redirects in other cases, but with a secret header it stops and
    // returns the redirect itself.
    EXPECT_EQ(r->status, 302);
    // Covers whatever this listener has logged. If nothing arrived, the loop has no work, which is
    // the expected result.
    for (const auto& seen : world().sim().requests("plain")) {
        EXPECT_FALSE(seen["headers"].contains("x-edge-operator-key")) << seen.dump();
        // Searches the whole logged request, so the secret would be found under another header
        // name, in the path or in the body too.
        EXPECT_EQ(seen.dump().find(secret), std::string::npos);
    }
}

// Time limits run on the injected clock: a silent server holds the request until the fake time
// passes the limit.
TEST_F(PinnedHttps, TimeLimitsFollowTheClock) {
    // Requests to this listener end at the connect limit, so they never get as far as the longer
    // request limit.
    const int silent = port("silent", {{"stall", true}});
    const int slow = pinned_port();
    // Here the connection succeeds and the request is received but not answered, which leaves the
    // request limit as the one that ends it.
    world().sim().fallback("POST", "/slow", {{"hang", true}}, "pinned");
    world().sim().fallback(
        "POST", "/to-silent",
        {{"status", 302}, {"headers", {{"location", url("registry.quillon.ai", silent, "/")}}}},
        "pinned");

    struct Case {
        const char* label;
        bool use_transfer;
        const char* server;
        std::string url;
        // Empty keeps the client's own limit. A value replaces it, even when it is far longer, as
        // 1800 s against 30 s.
        std::optional<Clock::Duration> own_limit;
        std::chrono::seconds not_yet;  // advancing this far leaves the request running
        // Added on top of not_yet, so the two steps stand on either side of the limit: 14 s is
        // below 15 s and 14 + 2 = 16 s is above it; 1790 s is below 1800 s and 1790 + 20 = 1810 s
        // is above.
        std::chrono::seconds enough;   // advancing this far ends it
        const char* text;
    } cases[] = {
        {"api connect limit", false, "silent", url("registry.quillon.ai", silent), std::nullopt,
         std::chrono::seconds(14), std::chrono::seconds(2), "connection timed out after 15000 ms"},
        {"transfer connect limit", true, "silent", url("registry.quillon.ai", silent), std::nullopt,
         std::chrono::seconds(9), std::chrono::seconds(2), "connection timed out after 10000 ms"},
        // The connection the redirect needs has the same connect limit as the first one.
        {"transfer connect limit after a redirect", true, "silent",
         url("registry.quillon.ai", slow, "/to-silent"), std::nullopt, std::chrono::seconds(9),
         std::chrono::seconds(2), "connection timed out after 10000 ms"},
        {"api request limit", false, "pinned", url("registry.quillon.ai", slow, "/slow"),
         std::nullopt, std::chrono::seconds(29), std::chrono::seconds(2),
         "operation timed out after 30000 ms"},
        {"own limit replaces the client's", false, "pinned",
         url("registry.quillon.ai", slow, "/slow"), std::chrono::seconds(1800),
         std::chrono::seconds(1790), std::chrono::seconds(20),
         "operation timed out after 1800000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new clock for each row, so time advanced for one limit does not count against the
        // next. It is declared before the clients that use it.
        quil::testing::FakeClock clock;
        const HttpClients clients =
            clients_for(TlsPinMode::Enforce, {}, process_diagnostics(), clock);
        HttpRequest req = post(c.url);
        req.time_limit = c.own_limit;
        // Taken before sending, so that a changed count means this row's request. In the redirect
        // row the watched server is the redirect's target, so the clock stands still until the
        // second connection has begun.
        const std::size_t seen = world().sim().requests(c.server).size();
        // The call blocks until the limit passes, so it runs on its own thread while this one
        // moves the clock.
        auto pending = std::async(std::launch::async, [&] {
            return (c.use_transfer ? clients.transfer : clients.api)->send(req);
        });
        // The limit counts from the start of the request: move the clock only once the server
        // has it.
        (void)quil::testing::eventually(
            [&] { return world().sim().requests(c.server).size() != seen; });
        clock.advance(c.not_yet);
        // One second of real time in which the request must not end. It would catch a limit that
        // fires too early.
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(1000)), std::future_status::timeout);
        clock.advance(c.enough);
        // Real time again, but as an upper bound: a limit that fails to fire becomes a test
        // failure here.
        ASSERT_EQ(pending.wait_for(quil::testing::k_hang_deadline), std::future_status::ready);
        auto r = pending.get();
        ASSERT_FALSE(r);
        ASSERT_NE(transport_error(r.error()), nullptr);
        EXPECT_EQ(transport_error(r.error())->kind(), HttpFailureKind::Timeout);
        // The text names the limit in milliseconds, which shows which one fired: 15000 and 10000
        // are connect limits, 30000 and 1800000 limits of the whole request.
        EXPECT_EQ(r.error().chain_text(), c.text);
    }
}

TEST_F(PinnedHttps, StopRequestEndsAWaitingRequest) {
    (void)pinned_port();
    // The server takes the request and holds it, so no answer can arrive before the stop does.
    world().sim().fallback("POST", "/never", {{"hang", true}}, "pinned");
    const HttpClients clients = clients_for(TlsPinMode::Enforce);
    std::stop_source stop;
    // Together with the wait below, this makes sure the request has reached the server, so the
    // stop meets a waiting request and not one still to be sent.
    const std::size_t seen = world().sim().requests("pinned").size();
    auto pending = std::async(std::launch::async, [&] {
        return clients.api->send(post(url("registry.quillon.ai", pinned_port(), "/never")),
                                 stop.get_token());
    });
    (void)quil::testing::eventually(
        [&] { return world().sim().requests("pinned").size() != seen; });
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(quil::testing::k_hang_deadline), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    ASSERT_NE(transport_error(r.error()), nullptr);
    // The kind matters as much as the early end: a request that ran into its time limit would
    // report Timeout instead.
    EXPECT_EQ(transport_error(r.error())->kind(), HttpFailureKind::Cancelled);
}

// A line break in a header would let outside text add headers of its own.
TEST_F(PinnedHttps, HeadersWithLineBreaksAreRefusedUnsent) {
    const HttpClients clients = clients_for(TlsPinMode::Enforce);
    (void)pinned_port();
    // The listener keeps its log between tests, so the count now is the baseline for proving that
    // nothing was sent.
    const std::size_t seen = world().sim().requests("pinned").size();
    // The part after the line break has the form of a header, which a server would read as one if
    // the value were sent unchanged.
    const std::string secret = "k\r\nx-injected: 1";
    HttpRequest with_header = post(url("registry.quillon.ai", pinned_port()));
    // A single line feed without a carriage return must be refused too.
    with_header.headers.push_back({"x-note", "a\nb"});
    HttpRequest with_secret = post(url("registry.quillon.ai", pinned_port()));
    with_secret.secret_headers.push_back({"x-edge-operator-key", secret});
    for (const HttpRequest* req : {&with_header, &with_secret}) {
        auto r = clients.api->send(*req);
        ASSERT_FALSE(r);
        // The error must not repeat the header's value, since errors end up in logs and the value
        // may be a secret.
        EXPECT_EQ(r.error().chain_text().find("x-injected"), std::string::npos);
    }
    EXPECT_EQ(world().sim().requests("pinned").size(), seen);
}

TEST_F(PinnedHttps, BodyBeyondItsLimitIsCutAndNotRead) {
    const int p = pinned_port();
    // 256 MiB offered; only the first MiB is taken.
    world().sim().fallback(
        "GET", "/huge",
        {{"status", 200}, {"repeat", {{"chunk", std::string(65536, 'x')}, {"count", 4096}}}},
        "pinned");
    const HttpClients clients = clients_for(TlsPinMode::Enforce);
    HttpRequest get;
    get.url = url("registry.quillon.ai", p, "/huge");
    // Decides how many bytes of the body are kept. The argument is ignored here, so the limit is 1
    // MiB whatever it holds.
    get.keep_body = [](long) { return std::uint64_t{1} << 20; };
    auto r = clients.api->send(get);
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->status, 200);
    // A cut body is a success with a flag, not an error, so a caller that needs the whole body has
    // to check body_cut.
    EXPECT_TRUE(r->body_cut);
    // Exactly 1048576 bytes: the chunk that crosses the limit is cut to fit and not kept whole.
    EXPECT_EQ(r->body.size(), 1u << 20);
}

// A secret body is received into one buffer sized to the kept amount before the first byte: a
// buffer grown chunk by chunk would leave its earlier copies on the heap. (Grown, 640 KiB would
// sit in about 1 MiB.)
TEST_F(PinnedHttps, SecretBodyLandsInABufferSizedBeforehand) {
    const int p = pinned_port();
    // 40 chunks of 16384 bytes make 655360 bytes, well below the 4 MiB kept, so the body arrives
    // complete but in many pieces.
    world().sim().fallback(
        "GET", "/secret",
        {{"status", 200}, {"repeat", {{"chunk", std::string(16384, 's')}, {"count", 40}}}},
        "pinned");
    const HttpClients clients = clients_for(TlsPinMode::Enforce);
    HttpRequest get;
    get.url = url("registry.quillon.ai", p, "/secret");
    get.keep_body = [](long) { return std::uint64_t{4} << 20; };
    get.secret_body = true;
    auto r = clients.api->send(get);
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_FALSE(r->body_cut);
    EXPECT_EQ(r->body, std::string(16384 * 40, 's'));
    // Capacity tells how the buffer was made. Growing to 640 KiB would not reach 4 MiB, so this
    // holds only if the full amount was reserved at the start.
    EXPECT_GE(r->body.capacity(), std::size_t{4} << 20);
}

// Without a sink of its own, a violation lands in the process's diagnostic log.
TEST_F(PinnedHttps, ViolationReachesTheDiagnosticLog) {
    const std::string log_path = world().dir() / "diagnostic.txt";
    const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Installs the log for the whole process, which must happen before the clients run, as their
    // default sink is the process's diagnostics.
    ASSERT_TRUE(diag::install(std::make_unique<diag::DiagnosticLog>(
        diag::Filter::everything_at(diag::Level::Info), std::nullopt, fd)));
    // Report mode lets the request succeed, so the logged line comes from the violation alone and
    // not from a failed request.
    const HttpClients clients = clients_for(TlsPinMode::Report);
    auto r = clients.api->send(post(url("registry.quillon.ai", other_port())));
    ASSERT_TRUE(r) << r.error().chain_text();
    const std::string text = quil::testing::read_file(log_path);
    EXPECT_NE(text.find("ERROR quillon_dudo::net::tls: TLS pin violation: certificate chain is not "
                        "from a pinned CA host=\"registry.quillon.ai\""),
              std::string::npos)
        << text;
}

// The defaults describe a handshake that did not happen. An empty alpn means that no protocol was
// agreed.
struct Handshake {
    bool ok = false;
    std::string alpn;
};

// A TLS handshake from a context that only got the settings applied, as a WebSocket client
// would make it: SNI set, no HTTP library involved.
Handshake handshake_with(const TlsClientConfig& config, const std::string& host, int port) {
    // Freed on each return path, the early ones included. The SSL object made from it holds its
    // own reference.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          &SSL_CTX_free);
    if (!config.apply(ctx.get())) return {};
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connection goes to loopback whatever the host is, so the host name takes part in the TLS
    // handshake only.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return {};
    }
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    // The settings are not told the host in any other way, so the pin decision for this connection
    // depends on the name set here.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    Handshake result;
    // Any result other than 1 is a failure, and a refused certificate shows up here as well.
    result.ok = SSL_connect(ssl) == 1;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    // The protocol name is not null-terminated and belongs to the SSL object, so it is copied by
    // length before SSL_free.
    if (proto != nullptr) result.alpn.assign(reinterpret_cast<const char*>(proto), len);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    // Closed by hand and last, because SSL_set_fd does not hand over ownership and SSL_shutdown
    // still writes to the socket.
    close(fd);
    return result;
}

// Every client built from one pin set shares its verifier: whether a chain is trusted must not
// depend on which client happened to connect first. A store holding only an intermediate
// authority (not self-signed) makes a chain whose answer differs between the two ways of
// building a path.
TEST_F(PinnedHttps, OneVerifierGivesOneAnswerWhoeverConnectsFirst) {
    world().trust_only({&world().pinned_intermediate()});
    // The leaf's pin fits whichever way the path is built, because the leaf is part of every path.
    // The pins therefore cannot cause a difference, and what is compared is the trust decision.
    const HttpClients clients =
        clients_for(TlsPinMode::Enforce, {world().pinned_leaf().spki_pin()});
    // The bare TLS context goes first, while the shared verifier is still unused.
    const bool session_first =
        handshake_with(*clients.websocket_tls, "registry.quillon.ai", pinned_port()).ok;
    const bool https =
        clients.api->send(post(url("registry.quillon.ai", pinned_port()))).has_value();
    // Repeated after the HTTPS request, to show that the HTTP library has not changed the shared
    // verifier's answer.
    const bool session_after =
        handshake_with(*clients.websocket_tls, "registry.quillon.ai", pinned_port()).ok;
    // Compares the answers with each other and does not fix which one is right, since agreement is
    // the rule under test.
    EXPECT_EQ(https, session_first);
    EXPECT_EQ(session_after, session_first);
}

TEST_F(PinnedHttps, WebSocketSettingsPinOnTheirOwnAndOfferOnlyHttp1) {
    RecordingSink sink;
    const HttpClients clients = clients_for(TlsPinMode::Enforce, {}, sink);
    const Handshake pinned =
        handshake_with(*clients.websocket_tls, "registry.quillon.ai", pinned_port());
    EXPECT_TRUE(pinned.ok);
    // The same listener agrees on h2 with the HTTPS client, so HTTP/1.1 here must come from what
    // these settings offer.
    EXPECT_EQ(pinned.alpn, "http/1.1");
    EXPECT_EQ(clients.pin_stats->violations.load(), 0u);

    const Handshake other =
        handshake_with(*clients.websocket_tls, "registry.quillon.ai", other_port());
    EXPECT_FALSE(other.ok);
    // Both handshakes share one counter: the pinned one left it at 0 and the refused one raised it
    // to 1. The settings thus count and log violations without an HTTP client taking part.
    EXPECT_EQ(clients.pin_stats->violations.load(), 1u);
    EXPECT_EQ(sink.events().size(), 1u);
}

}  // namespace
}  // namespace quil::registry
