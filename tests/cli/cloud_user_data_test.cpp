// The cloud user data reader against fake metadata services on loopback: each provider's road,
// the fall-through rules, the AWS token step, and the limits on what an answer may be.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "cli/cloud_user_data.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/loopback_http_server.hpp"
#include "fakes/hang_deadline.hpp"

namespace quil::testing {
namespace {

using cli::MetadataAddresses;

// The fake compares the whole request target, query string included, so a request with another
// api-version or format gets the 404 of an unlisted path.
constexpr std::string_view k_azure_target =
    "/metadata/instance/compute/userData?api-version=2021-01-01&format=text";
constexpr std::string_view k_google_target =
    "/computeMetadata/v1/instance/attributes/quillon-dudo";

// What each path answers; a path not listed answers 404.
struct Script {
    // Each service declines by default, so a test sets only the answers it is about.
    CannedAnswer azure{404, ""};
    CannedAnswer google{404, ""};
    CannedAnswer token{404, ""};
    CannedAnswer user_data{404, ""};
    // When false, the reader gets a closed address in place of the Google server's: a failed
    // connection instead of a 404.
    bool google_listens = true;
};

// Azure and AWS share one server and so one request list; only the targets in `link_local` tell
// them apart.
struct Outcome {
    Result<std::string> text;
    std::vector<SeenRequest> link_local;
    std::vector<SeenRequest> google;
};

// Runs one whole search: starts both fakes, points a real client at them, and returns the result
// with the requests each fake saw. The handlers hold `script` by reference, which works because
// both servers are destroyed before this returns.
Outcome read_with(const Script& script) {
    LoopbackHttpServer link_local([&](const SeenRequest& r) {
        if (r.target == k_azure_target) return script.azure;
        if (r.target == "/latest/api/token") return script.token;
        if (r.target == "/latest/user-data") return script.user_data;
        return CannedAnswer{404, ""};
    });
    LoopbackHttpServer google([&](const SeenRequest& r) {
        return r.target == k_google_target ? script.google : CannedAnswer{404, ""};
    });
    auto client = cli::make_metadata_client();
    EXPECT_TRUE(client) << client.error().chain_text();
    MetadataAddresses addresses{link_local.base(),
                                script.google_listens ? google.base() : closed_loopback_base()};
    // The request lists start empty and are filled below, once the reader has returned, so they
    // cover the full search.
    Outcome o{cli::read_cloud_user_data(**client, addresses), {}, {}};
    o.link_local = link_local.requests();
    o.google = google.requests();
    return o;
}

std::vector<std::string> targets(const std::vector<SeenRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.target);
    return out;
}

// The decoded text must come back without the white space around the base64, after a single
// request to the link-local server.
TEST(CloudUserData, AzureAnswersWithBase64AndNobodyElseIsAsked) {
    Script s;
    // "environment = \"staging\"\n" in base64, with white space around it.
    s.azure = {200, "\n ZW52aXJvbm1lbnQgPSAic3RhZ2luZyIK \r\n"};
    const Outcome o = read_with(s);
    ASSERT_TRUE(o.text) << o.text.error().chain_text();
    EXPECT_EQ(*o.text, "environment = \"staging\"\n");
    ASSERT_EQ(targets(o.link_local), (std::vector<std::string>{"GET " + std::string(k_azure_target)}));
    EXPECT_EQ(o.link_local[0].header("metadata"), "true");
    EXPECT_EQ(o.link_local[0].header("user-agent"), std::nullopt);
    EXPECT_TRUE(o.google.empty());
}

// Each row is an Azure answer that counts as no user data, so the search must go on to Google. The
// bad padding row, for example, has 15 characters, which is not a multiple of four.
TEST(CloudUserData, AzureAnswersThatFallThroughToGoogle) {
    const struct {
        const char* name;
        CannedAnswer azure;
    } cases[] = {
        {"not found", {404, "ZW52"}},
        {"server error", {500, ""}},
        {"empty body", {200, ""}},
        {"not base64", {200, "!!not base64!!"}},
        {"bad padding", {200, "ZW52aXJvbm1lbnQ"}},
        {"decodes to nothing", {200, "  \n"}},
        {"no answer", {200, "", true}},
        {"larger than the cap", {200, std::string(cli::k_user_data_cap + 8, 'A')}},
    };
    for (const auto& c : cases) {
        Script s;
        s.azure = c.azure;
        s.google = {200, "project_id = \"p1\"\n"};
        const Outcome o = read_with(s);
        ASSERT_TRUE(o.text) << c.name << ": " << o.text.error().chain_text();
        EXPECT_EQ(*o.text, "project_id = \"p1\"\n") << c.name;
        ASSERT_EQ(o.google.size(), 1u) << c.name;
        EXPECT_EQ(o.google[0].header("metadata-flavor"), "Google") << c.name;
        // The single link-local request is the one to Azure; a second would mean that the AWS
        // token step ran although Google had answered.
        EXPECT_EQ(o.link_local.size(), 1u) << c.name << ": AWS must not be asked";
    }
}

// Sound base64 that decodes to bad text is an error and not a fall-through, unlike the undecodable
// bodies above: Google has an answer ready and must not be asked for it.
TEST(CloudUserData, AzureBytesThatAreNotUtf8EndTheSearch) {
    Script s;
    s.azure = {200, "/w=="};  // the single byte 0xFF
    s.google = {200, "never read"};
    Outcome o = read_with(s);
    ASSERT_FALSE(o.text);
    EXPECT_EQ(o.text.error().chain_text(), "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_TRUE(o.google.empty());
    // The three letters fill indexes 0 to 2, so the unfinished sequence is reported from index 3.
    s.azure = {200, "YWJj4oI="};  // "abc" and two bytes of a three-byte sequence
    o = read_with(s);
    ASSERT_FALSE(o.text);
    EXPECT_EQ(o.text.error().chain_text(), "incomplete utf-8 byte sequence from index 3");
}

// An empty body from Google with status 200 ends the search with an empty text, while the same
// answer from Azure falls through. The one link-local request shows that AWS was not tried.
TEST(CloudUserData, GoogleEmptyAttributeIsAnAnswer) {
    Script s;
    s.google = {200, ""};
    const Outcome o = read_with(s);
    ASSERT_TRUE(o.text) << o.text.error().chain_text();
    EXPECT_EQ(*o.text, "");
    EXPECT_EQ(o.link_local.size(), 1u);
}

// A bad byte is no error here, as it is for Azure: 0xFF becomes U+FFFD, the three bytes EF BF BD.
TEST(CloudUserData, GoogleBodyIsTakenAsLossyText) {
    Script s;
    s.google = {200, "a = \"\xff\"\n"};
    const Outcome o = read_with(s);
    ASSERT_TRUE(o.text);
    EXPECT_EQ(*o.text, "a = \"\xEF\xBF\xBD\"\n");
}

TEST(CloudUserData, AwsTokenThenUserDataWithTheTokenUnchanged) {
    for (const bool google_listens : {true, false}) {
        Script s;
        s.google_listens = google_listens;  // a missing attribute and a missing service alike
        // The space and the equals sign show that the token goes into the next request's header
        // without trimming, cutting or encoding.
        s.token = {200, "AQAEA tok=en"};
        s.user_data = {200, "accelerator = \"cpu\"\n"};
        const Outcome o = read_with(s);
        ASSERT_TRUE(o.text) << o.text.error().chain_text();
        EXPECT_EQ(*o.text, "accelerator = \"cpu\"\n");
        // The order matters as much as the set: Azure is asked first, and the token must be
        // fetched before the user data that needs it.
        ASSERT_EQ(targets(o.link_local),
                  (std::vector<std::string>{"GET " + std::string(k_azure_target),
                                            "PUT /latest/api/token", "GET /latest/user-data"}));
        EXPECT_EQ(o.link_local[1].header("x-aws-ec2-metadata-token-ttl-seconds"), "60");
        EXPECT_EQ(o.link_local[1].header("content-length"), "0");
        EXPECT_EQ(o.link_local[2].header("x-aws-ec2-metadata-token"), "AQAEA tok=en");
    }
}

// Without a token, or with a 404 for the user data, the search ends as if no service were there.
// Once a token is held, a failure to get any answer, or a token that cannot be sent, must show as
// an error of its own.
TEST(CloudUserData, AwsFailures) {
    const struct {
        const char* name;
        CannedAnswer token;
        CannedAnswer user_data;
        std::string message;  // empty: some error other than "no metadata service answered"
    } cases[] = {
        {"token refused", {401, ""}, {200, "x"}, "no metadata service answered"},
        {"token not answered", {200, "", true}, {200, "x"}, "no metadata service answered"},
        {"user data missing", {200, "t"}, {404, ""}, "no metadata service answered"},
        {"user data not answered", {200, "t"}, {200, "", true}, ""},
        {"token that cannot be a header", {200, "t\r\nX-Evil: 1"}, {200, "x"}, ""},
    };
    for (const auto& c : cases) {
        Script s;
        s.token = c.token;
        s.user_data = c.user_data;
        const Outcome o = read_with(s);
        ASSERT_FALSE(o.text) << c.name;
        if (c.message.empty()) {
            EXPECT_NE(o.text.error().chain_text(), "no metadata service answered") << c.name;
        } else {
            EXPECT_EQ(o.text.error().chain_text(), c.message) << c.name;
        }
    }
}

TEST(CloudUserData, NoServiceAnywhere) {
    auto client = cli::make_metadata_client();
    ASSERT_TRUE(client);
    const auto text =
        cli::read_cloud_user_data(**client, {closed_loopback_base(), closed_loopback_base()});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().chain_text(), "no metadata service answered");
}

// Holds a server's answer until the test lets it go, and tells when the request has come.
class HeldAnswer {
  public:
    // Runs on the server's thread. The flag is set under the lock before waiting, and the
    // predicate lets it pass at once if the release came first.
    void wait_for_release() {
        std::unique_lock lock(m_mutex);
        m_asked = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_released; });
    }
    // False when the deadline passes without a request, so a reader that never asks fails the test
    // instead of blocking it.
    bool await_asked() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, quil::testing::k_hang_deadline, [&] { return m_asked; });
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_cv.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_asked = false;
    bool m_released = false;
};

TEST(CloudUserData, AServiceThatHangsIsLeftAfterThreeSeconds) {
    HeldAnswer held;
    LoopbackHttpServer slow([&](const SeenRequest&) {
        held.wait_for_release();
        return CannedAnswer{200, "ZW52"};
    });
    LoopbackHttpServer google([](const SeenRequest&) { return CannedAnswer{200, "late = 1\n"}; });
    // Declared before the client that is built on it, so that it is destroyed after it.
    FakeClock clock;
    auto client = cli::make_metadata_client(clock);
    ASSERT_TRUE(client);
    auto pending = std::async(std::launch::async, [&] {
        return cli::read_cloud_user_data(**client, {slow.base(), google.base()});
    });
    // Let go before the reader is waited for and the server goes, whatever happens below.
    const struct Release {
        HeldAnswer& held;
        // Locals go in reverse order, so this runs before the destructor of `pending`, which
        // blocks until the async task ends, and before the servers' destructors.
        ~Release() { held.release(); }
    } release_at_end{held};
    // The limit counts from the request: the clock moves once the service has it.
    ASSERT_TRUE(held.await_asked());
    clock.advance(std::chrono::seconds(2));
    // Two of the three seconds have passed on the fake clock, so the reader must still be waiting.
    // The 500 milliseconds are real time, giving a reader that stops too early the chance to show
    // it.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    // Now four seconds in all, past the limit; the hung service is left and Google's answer is the
    // result.
    clock.advance(std::chrono::seconds(2));
    ASSERT_EQ(pending.wait_for(quil::testing::k_hang_deadline), std::future_status::ready)
        << "the reader still waits for the service that hangs";
    const auto text = pending.get();
    ASSERT_TRUE(text) << text.error().chain_text();
    EXPECT_EQ(*text, "late = 1\n");
}

TEST(CloudUserData, AProxyFromTheEnvironmentIsNeverUsed) {
    // A proxy that would answer everything: the reader must go past it to the services.
    LoopbackHttpServer proxy([](const SeenRequest&) { return CannedAnswer{200, "ZW52"}; });
    ::setenv("http_proxy", proxy.base().c_str(), 1);
    ::setenv("HTTP_PROXY", proxy.base().c_str(), 1);
    Script s;
    s.google = {200, "direct = true\n"};
    // The client is made inside this call, so the variables must be set before it. They are
    // cleared before the first ASSERT, since a failing one returns at once and would leave them
    // set for later tests.
    const Outcome o = read_with(s);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ASSERT_TRUE(o.text);
    EXPECT_EQ(*o.text, "direct = true\n");
    EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace quil::testing
