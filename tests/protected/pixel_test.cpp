// Tracking pixels: which addresses are fetched at all, which connections are allowed, and real
// fetches against a local HTTPS server (the registry simulator under a name mapped to loopback),
// allowed only where the test hands in a policy that lets loopback through.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <mutex>

#include "../registry/pinned_world.hpp"
#include "area_support.hpp"
#include "registry/http_client.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::protected_area {
namespace {

using namespace quil::protected_area::testing;
using quil::testing::PinnedWorld;

// Tests tracking pixels in steps: which IP addresses count as public, which request values start a
// fetch, and what real HTTPS fetches report. Each fetch writes its outcome to a shared status that
// starts as pending and settles once, so the tests hand one in and poll it. The network tests
// share one local listener, and a fetcher reaches it only when given a policy that admits
// loopback. The last test sends a batch through a whole area and uses a gate to decide whether the
// fetch or the engine finishes first.
bool allowed(const char* text) {
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return is_public_address(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    }
    sockaddr_in6 v6{};
    // A mistyped address has to fail here: left as zeros it would be refused as "::" and pass
    // unnoticed in the list of refused addresses.
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
    v6.sin6_family = AF_INET6;
    return is_public_address(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

TEST(PixelPolicy, OnlyPublicUnicastAddresses) {
    for (const char* a : {"8.8.8.8", "1.1.1.1", "93.184.216.34", "172.32.0.1", "100.128.0.1",
                          "2606:4700::1111", "2a00:1450:4001::1", "::ffff:8.8.8.8"}) {
        EXPECT_TRUE(allowed(a)) << a;
    }
    for (const char* a :
         {"127.0.0.1", "127.255.0.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
          "169.254.169.254", "100.64.0.1", "0.0.0.0", "224.0.0.1", "255.255.255.255",
          "192.0.2.1", "198.18.0.1", "::1", "::", "fe80::1", "fc00::1", "fd12:3456::1", "ff02::1",
          "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::ffff:169.254.169.254", "64:ff9b::a00:1",
          "::127.0.0.1", "2001:db8::1", "2002:a00:1::1"}) {
        EXPECT_FALSE(allowed(a)) << a;
    }
}

TEST(PixelPolicy, WhichAddressesAreFetchedAtAll) {
    struct Fetcher : PixelFetcher {
        std::vector<std::string> asked;
        // Only notes the address and leaves the status alone, so an accepted address stays
        // "pending".
        void fetch(std::string address, SharedPixelStatus) override { asked.push_back(address); }
    } fetcher;
    const json::Value absent;
    for (const char* text : {R"("http://example.com/p.gif")", R"("HTTPS://example.com/p.gif")",
                             R"("https:/")", R"("https:/x")", R"(42)", R"(null)", R"("")"}) {
        const json::Value v = parse(text);
        EXPECT_EQ(start_pixel_fetch(&fetcher, &v)->word(), "skipped") << text;
    }
    // A request without the field is treated like one with an unusable value.
    EXPECT_EQ(start_pixel_fetch(&fetcher, nullptr)->word(), "skipped");
    const json::Value ok = parse(R"("https://x")");
    EXPECT_EQ(start_pixel_fetch(&fetcher, &ok)->word(), "pending");
    // One entry proves that none of the skipped values above was handed to the fetcher.
    EXPECT_EQ(fetcher.asked, std::vector<std::string>{"https://x"});

    // Refused are user info before the host, a space, a line break, an empty host and a backslash.
    // The last text holds a single backslash once C++ has read the escape.
    for (const char* a : {"https://user:pw@example.com/p", "https://user@example.com/p",
                          "https://example.com /p", "https://example.com/p\n", "https:///p",
                          "https://a\\@b/p"}) {
        EXPECT_FALSE(pixel_address_acceptable(a)) << a;
    }
    // An "@" in the query is fine; only one in the host part marks user info.
    for (const char* a : {"https://example.com", "https://example.com:8443/p.gif?u=a@b#x"}) {
        EXPECT_TRUE(pixel_address_acceptable(a)) << a;
    }
    PixelStatus once;
    EXPECT_TRUE(once.settle(PixelState::Fired));
    // The first outcome stands: a later one is turned down and the word does not change.
    EXPECT_FALSE(once.settle(PixelState::Timeout));
    EXPECT_EQ(once.word(), "fired");
}

// Gives each test new HTTP clients, while the listener and its canned answers are set up by the
// first test and reused.
class PixelFetches : public ::testing::Test {
  protected:
    void SetUp() override {
        QUIL_NEED_PINNED_WORLD();
        world().trust_both();
        // Zero means that nothing listens yet. The port is static and so outlives the fixture
        // object that gtest makes for each test.
        if (port == 0) {
            port = world().sim().listen({{"name", "pixels"}, {"tls", world().other_tls()}});
            world().sim().fallback("GET", "/p.gif", {{"status", 200}, {"body", "GIF89a"}},
                                   "pixels");
            // Accepts the request and never answers, which is what drives a fetch into its time
            // limit.
            world().sim().fallback("GET", "/hang.gif", {{"hang", true}}, "pixels");
            world().sim().fallback("GET", "/moved.gif",
                                   {{"status", 302}, {"headers", {{"location", "/target.gif"}}}},
                                   "pixels");
            world().sim().fallback("GET", "/target.gif", {{"status", 200}}, "pixels");
        }
        auto built = registry::build_http_clients(registry::NetworkSettings{});
        ASSERT_TRUE(built) << built.error().chain_text();
        clients = std::move(*built);
    }
    static PinnedWorld& world() { return PinnedWorld::get(); }
    static std::string address(const std::string& path) {
        return "https://other.example.test:" + std::to_string(port) + path;
    }
    // Counts what really arrived at the listener, so a test can show that an address was not
    // requested at all.
    static std::size_t seen(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : world().sim().requests("pixels")) {
            if (r["path"] == path) ++n;
        }
        return n;
    }
    // Waits while the fetch is under way (its own limit is 3 s).
    static void wait_settled(const PixelStatus& status) {
        (void)quil::testing::eventually([&] { return status.state() != PixelState::Pending; });
    }
    static AddressPolicy allow_loopback() {
        return [](const sockaddr* a, socklen_t) {
            return a->sa_family == AF_INET &&
                   ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) == 0x7F000001;
        };
    }

    static inline int port = 0;
    registry::HttpClients clients;
};

TEST_F(PixelFetches, FiredOnlyWhereThePolicyAllowsAndNeverRedirected) {
    HttpPixelFetcher permitted(clients.transfer, allow_loopback());
    // A new status is needed for each fetch, because a settled one cannot be used again.
    auto status = std::make_shared<PixelStatus>();
    permitted.fetch(address("/p.gif"), status);
    wait_settled(*status);
    EXPECT_EQ(status->word(), "fired");
    ASSERT_EQ(seen("/p.gif"), 1u);
    // back() is the pixel's request, as the assertion above has just found it on the listener.
    const auto request = world().sim().requests("pixels").back();
    EXPECT_EQ(request["method"], "GET");
    EXPECT_FALSE(request["headers"].contains("cookie"));
    EXPECT_FALSE(request["headers"].contains("authorization"));

    // The redirect's answer counts as the fetch; its target is never asked for.
    status = std::make_shared<PixelStatus>();
    permitted.fetch(address("/moved.gif"), status);
    wait_settled(*status);
    EXPECT_EQ(status->word(), "fired");
    EXPECT_EQ(seen("/moved.gif"), 1u);
    EXPECT_EQ(seen("/target.gif"), 0u);

    // No answer within 3 s.
    status = std::make_shared<PixelStatus>();
    permitted.fetch(address("/hang.gif"), status);
    wait_settled(*status);
    EXPECT_EQ(status->word(), "timeout");

    // The real policy refuses the loopback address the name resolves to; nothing is sent.
    HttpPixelFetcher real(clients.transfer);
    // Taken before the refused fetches, so that equality at the end means not one of them reached
    // the server.
    const std::size_t before = world().sim().requests("pixels").size();
    // Four ways to name loopback: a mapped host name, an IPv4 literal, an IPv6 literal and
    // localhost. The check has to apply to the address connected to, not to the text.
    for (const std::string& a : {address("/p.gif"), "https://127.0.0.1:" + std::to_string(port) + "/p.gif",
                                 "https://[::1]:" + std::to_string(port) + "/p.gif",
                                 "https://localhost:" + std::to_string(port) + "/p.gif"}) {
        status = std::make_shared<PixelStatus>();
        real.fetch(a, status);
        wait_settled(*status);
        EXPECT_EQ(status->word(), "skipped") << a;
    }
    EXPECT_EQ(world().sim().requests("pixels").size(), before);
}

// Hands fetches to the real fetcher and remembers their statuses, except the fetch of one
// address, which it keeps back: that one stays pending for as long as the test likes.
class KeepsOneBack final : public PixelFetcher {
  public:
    KeepsOneBack(std::shared_ptr<PixelFetcher> real, std::string kept) : m_real(std::move(real)), m_kept(std::move(kept)) {}
    void fetch(std::string address, SharedPixelStatus status) override {
        {
            // Held for the list only and released before the real fetcher is called, so a fetch
            // never runs under this lock.
            std::lock_guard lock(m_mutex);
            m_started.emplace_back(address, status);
        }
        // Moving is fine here because the list took copies. The kept address is listed as started
        // but goes no further, so its status is never settled.
        if (address != m_kept) m_real->fetch(std::move(address), std::move(status));
    }
    // Gives the first fetch started for the address, or null if there was none.
    [[nodiscard]] SharedPixelStatus started(const std::string& address) {
        std::lock_guard lock(m_mutex);
        for (const auto& [a, status] : m_started) {
            if (a == address) return status;
        }
        return nullptr;
    }

  private:
    std::shared_ptr<PixelFetcher> m_real;
    std::string m_kept;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, SharedPixelStatus>> m_started;
};

// In a task: "fired" when the fetch was done before the engine was, "pending" when the engine
// was done first.
TEST_F(PixelFetches, ResultsReportHowFarTheFetchGot) {
    // Shared with the model, so the test decides when the held engine may go on.
    auto gate = std::make_shared<Gate>();
    AreaParts parts;
    add_model(parts.host, "a@1", gate);
    parts.device_key = *sealing::DeviceKey::generate();
    // No route exists for /kept.gif, and none is needed, since the wrapper never passes that
    // address on.
    auto pixels = std::make_shared<KeepsOneBack>(
        std::make_shared<HttpPixelFetcher>(clients.transfer, allow_loopback()), address("/kept.gif"));
    parts.pixels = pixels;
    auto area = spawn_protected_area(std::move(parts));
    ASSERT_TRUE(area);
    // Three requests for one model, each with another pixel: one fetched, one kept back and one
    // with an http address that is not fetched.
    const std::string batch =
        R"({"requests":[{"requestId":"slow","modelId":"a","input":{"text":"wait"},"trackingPixel":")" +
        address("/p.gif") +
        R"("},{"requestId":"fast","modelId":"a","input":{"text":"x"},"trackingPixel":")" +
        address("/kept.gif") + R"("},{"requestId":"plain","modelId":"a","input":{"text":"x"},"trackingPixel":"http://other.example.test/p.gif"}]})";
    // Submits without waiting for the answer; the test still has to open the gate, so a blocking
    // call would not return.
    auto reply = area->submit_plain_batch(context(), parse(batch), nullptr);
    ASSERT_TRUE(reply);
    // The first request's engine holds until its pixel has been fetched.
    gate->wait_arrivals(1);
    // The status must exist as soon as the engine has been reached, which shows that the fetch is
    // started before the engine runs.
    const SharedPixelStatus first = pixels->started(address("/p.gif"));
    ASSERT_TRUE(first);
    // Settle first, open second. In the other order the engine could finish before the fetch and
    // the result would say "pending".
    wait_settled(*first);
    gate->open();
    const auto answered = reply->wait();
    ASSERT_TRUE(answered);
    const auto& results = batch_of(*answered)->requests;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].tracking_pixel, "fired");
    EXPECT_EQ(results[1].tracking_pixel, "pending");
    EXPECT_EQ(results[2].tracking_pixel, "skipped");
}

}  // namespace
}  // namespace quil::protected_area
