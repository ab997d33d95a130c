// The local API over real sockets and a real protected area whose engines the task text steers:
// every answer of the route table from a real request, the reader's limits, the safe forms
// (loopback host, no web origins, constant-time token), admission under a burst, and pauses.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <future>
#include <utility>

#include "../protected/area_support.hpp"
#include "api_client.hpp"
#include "api_server.hpp"
#include "fakes/hang_deadline.hpp"
#include "fakes/counting_clock.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/thread_census.hpp"
#include "records/json/reader.hpp"

namespace quil::status {
namespace {

using protected_area::testing::Gate;
using testing::exchange;
using testing::get;
using testing::post;

constexpr std::string_view k_token = "s3cret-token";
const std::string k_auth = "Authorization: Bearer " + std::string(k_token) + "\r\n";

json::Value parse_body(const testing::RawAnswer& a) {
    auto v = json::parse_json_text(a.body);
    EXPECT_TRUE(v) << a.raw;
    return v ? std::move(*v) : json::Value();
}

std::string message_of(const testing::RawAnswer& a) {
    const auto body = parse_body(a);
    const json::Value* error = body.get("error");
    if (!error || !error->get("message")) return "<no error message>";
    return *error->get("message")->as_string();
}

// Moves the clock by the admission's 30 s until the answer comes: a request that reached
// admission only after a move starts its own 30 s then.
template <class T>
T advance_until_ready(std::future<T>& answer, quil::testing::FakeClock& clock) {
    for (int i = 0; i < 600 && answer.wait_for(std::chrono::milliseconds(100)) !=
                                   std::future_status::ready;
         ++i)
        clock.advance(std::chrono::seconds(30));
    return answer.get();
}

class LocalApi : public ::testing::Test {
  protected:
    // One request holds the only local slot (the gate keeps it running) and a second one waits.
    std::pair<std::future<testing::RawAnswer>, std::future<testing::RawAnswer>> second_request_waiting() {
        auto first = std::async(std::launch::async, [&] {
            return send(post("/infer", R"({"text":"wait","model":"sum"})", k_auth));
        });
        gate->wait_arrivals(1);
        const std::uint64_t reads = counted.reads();
        auto second = std::async(std::launch::async, [&] {
            return send(post("/infer", R"({"text":"x","model":"sum"})", k_auth));
        });
        // The second has been read and waits once its admission has read the clock twice: for
        // its deadline and at its first look at the slot.
        EXPECT_TRUE(counted.await_reads(reads + 2));
        EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        return {std::move(first), std::move(second)};
    }
    void SetUp() override {
        protected_area::AreaParts parts;
        protected_area::testing::add_model(parts.host, "sum@1", gate);
        protected_area::testing::add_model(parts.host, "cls@2", gate);
        parts.device_key = *sealing::DeviceKey::generate();
        parts.log = std::make_shared<quil::testing::RecordingLog>();
        auto spawned = protected_area::spawn_protected_area(std::move(parts));
        ASSERT_TRUE(spawned);
        area.emplace(std::move(*spawned));
        models->replace({{"sum", "1", "summarization", true},
                         {"cls", "2", "sequence_classification", true},
                         {"chat", "3", "chat", false}});
    }
    void TearDown() override {
        gate->open();
        server.reset();
        protected_area::testing::stop_area(area);
    }
    void start(std::optional<std::string> token = std::string(k_token),
               LocalApiLimits limits = {.max_connections = 512,
                                        .read_deadline = std::chrono::milliseconds(1500)}) {
        server.emplace(*area, std::move(token), state, models, limits, counted);
    }
    testing::RawAnswer send(std::string_view request, std::size_t piece = 0) {
        return exchange(server->port, request, piece);
    }

    quil::testing::FakeClock clock;
    // The server's view of the clock: its admission reads it at each look at the slots.
    quil::testing::CountingClock counted{clock};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::optional<protected_area::ProtectedArea> area;
    std::shared_ptr<lifecycle::RuntimeState> state = lifecycle::RuntimeState::create(clock);
    std::shared_ptr<LocalModelTable> models = std::make_shared<LocalModelTable>();
    std::optional<testing::ApiServer> server;
};

TEST_F(LocalApi, EveryRouteAndErrorAnswer) {
    start();
    const std::string big(300, 'x');
    const struct {
        const char* name;
        std::string request;
        int status;
        std::string message;  // empty: a success
        std::string code;
    } cases[] = {
        {"health without a token", get("/healthz"), 200, "", ""},
        {"models need the token", get("/v1/models"), 401, "missing or invalid bearer token", ""},
        {"a wrong token", get("/v1/models", "Authorization: Bearer nope\r\n"), 401,
         "missing or invalid bearer token", ""},
        {"the token without its scheme", get("/v1/models", "Authorization: s3cret-token\r\n"), 401,
         "missing or invalid bearer token", ""},
        {"no route is 401 before 404", get("/v1/nothing"), 401, "missing or invalid bearer token",
         ""},
        {"no route with the token", get("/v1/nothing", k_auth), 404, "no route GET /v1/nothing",
         ""},
        {"POST to the health path", post("/healthz", "{}", k_auth), 404, "no route POST /healthz",
         ""},
        {"path compared with its case", get("/V1/models", k_auth), 404, "no route GET /V1/models",
         ""},
        {"models with the token", get("/v1/models", k_auth), 200, "", ""},
        {"invalid JSON", post("/infer", "{\"text\":", k_auth), 400, "invalid JSON body", ""},
        {"an array is no object", post("/infer", "[1]", k_auth), 400, "invalid JSON body", ""},
        {"trailing text", post("/infer", "{} x", k_auth), 400, "invalid JSON body", ""},
        {"inference without text", post("/infer", R"({"text":""})", k_auth), 400,
         "field `text` is required", ""},
        {"chat without a user message",
         post("/v1/chat/completions", R"({"messages":[{"role":"system","content":"a"}]})", k_auth),
         400, "messages must contain a user message with string content", ""},
        {"chat with an empty last user message",
         post("/v1/chat/completions",
              R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":""}]})",
              k_auth),
         400, "messages must contain a user message with string content", ""},
        {"chat content as parts",
         post("/v1/chat/completions",
              R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]}]})", k_auth),
         400, "messages must contain a user message with string content", ""},
        {"a model that is not loaded", post("/infer", R"({"text":"a","model":"nope"})", k_auth),
         404, "model nope is not loaded on this machine", "model_not_local"},
        {"a model that is loading",
         post("/v1/chat/completions",
              R"({"model":"chat","messages":[{"role":"user","content":"a"}]})", k_auth),
         404, "model chat is not loaded on this machine", "model_not_local"},
        {"no model for the task type", post("/infer", R"({"text":"a","taskType":"ocr"})", k_auth),
         404, "no ready model for taskType ocr", "model_not_local"},
        {"engine failure", post("/infer", R"({"text":"fail:boom","model":"sum"})", k_auth), 500,
         "boom", "engine_error"},
        {"out of memory", post("/infer", R"({"text":"oom:gone","model":"sum"})", k_auth), 503,
         "gone", "out_of_memory"},
        {"categories required", post("/infer", R"({"text":"nocat","model":"cls"})", k_auth), 400,
         "categories", "classification_categories_required"},
        {"body over 256 KiB announced",
         "POST /infer HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k_auth + "content-length: 262145\r\n\r\n" +
             big,
         413, "request body is larger than 256 KiB", ""},
        {"request line without a target", "GET\r\n\r\n", 400, "malformed request", ""},
        {"a bad length", "POST /infer HTTP/1.1\r\ncontent-length: 1x\r\n\r\n", 400,
         "malformed request", ""},
        {"a host that is not loopback",
         "GET /healthz HTTP/1.1\r\nHost: rebound.example:8080\r\n\r\n", 403,
         "only requests to a loopback host name are answered", ""},
        {"a second host after a foreign one",
         "GET /healthz HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n", 403,
         "only requests to a loopback host name are answered", ""},
        {"two loopback hosts", get("/healthz", "host: localhost\r\n"), 403,
         "only requests to a loopback host name are answered", ""},
        {"a web page's origin", get("/healthz", "Origin: https://evil.example\r\n"), 403,
         "requests from web pages are not answered", ""},
    };
    for (const auto& c : cases) {
        const auto a = send(c.request);
        EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.raw;
        if (!c.message.empty()) {
            EXPECT_EQ(message_of(a), c.message) << c.name;
        }
        if (!c.code.empty()) {
            const auto body = parse_body(a);
            EXPECT_EQ(*body.get("error")->get("code")->as_string(), c.code) << c.name;
            const json::Value* fallback = body.get("error")->get("fallback");
            EXPECT_EQ(fallback != nullptr, c.code == "model_not_local") << c.name;
        }
        // Every answer: the four fixed headers in order and the processing time only on results.
        ASSERT_GE(a.headers.size(), 4u) << c.name;
        EXPECT_EQ(a.headers[0].first, "content-type") << c.name;
        EXPECT_EQ(a.headers[1], (std::pair<std::string, std::string>{
                                    "content-length", std::to_string(a.body.size())}))
            << c.name;
        EXPECT_EQ(a.headers[2].first, "x-ql-served-by") << c.name;
        EXPECT_EQ(a.headers[3].first, "connection") << c.name;
        EXPECT_EQ(a.headers.size(), 4u) << c.name;
    }
    // Look-up failures and error replies are counted as rejected, malformed requests nowhere.
    const auto health = parse_body(send(get("/healthz")));
    EXPECT_EQ(json::to_text(*health.get("served"), json::Layout::Compact),
              R"({"local":0,"rejected":6})");
}

TEST_F(LocalApi, ResultsOfBothPaths) {
    start();
    auto infer = send(
        post("/infer", R"({"text":"hello","modelId":"cls","top_k":2,"extra":1,"categories":["a"]})",
             k_auth));
    ASSERT_EQ(infer.status, 200) << infer.raw;
    EXPECT_EQ(
        infer.body,
        R"({"model":"cls","taskType":"sequence_classification","response":{"echo":"hello","by":"cls@2"}})");
    ASSERT_EQ(infer.headers.size(), 5u);
    EXPECT_EQ(infer.headers[4].first, "x-ql-processing-ms");

    // An empty `model` decides: the task type chooses, without regard to case.
    infer = send(post(
        "/infer", R"({"text":"t","model":"","modelId":"cls","taskType":"SUMMARIZATION"})", k_auth));
    EXPECT_EQ(*parse_body(infer).get("model")->as_string(), "sum");

    // A chat request that names no model takes the first ready one; the answer is the compact
    // result when it has no text member.
    auto chat = send(post(
        "/v1/chat/completions",
        R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}],"stream":false})",
        k_auth));
    ASSERT_EQ(chat.status, 200) << chat.raw;
    const auto body = parse_body(chat);
    EXPECT_TRUE(body.get("id")->as_string()->starts_with("chatcmpl-"));
    EXPECT_EQ(body.get("id")->as_string()->size(), 9u + 36u);
    EXPECT_EQ(*body.get("object")->as_string(), "chat.completion");
    EXPECT_EQ(body.get("created")->as_u64(), 1'700'000'000u);
    EXPECT_EQ(*body.get("model")->as_string(), "sum");
    EXPECT_EQ(
        json::to_text(*body.get("choices"), json::Layout::Compact),
        R"([{"index":0,"message":{"role":"assistant","content":"{\"echo\":\"a\",\"by\":\"sum@1\"}"},"finish_reason":"stop"}])");
    EXPECT_EQ(json::to_text(*body.get("usage"), json::Layout::Compact),
              R"({"prompt_tokens":null,"completion_tokens":null,"total_tokens":null})");

    const auto health = parse_body(send(get("/healthz")));
    EXPECT_EQ(
        json::to_text(health, json::Layout::Compact),
        R"({"status":"ready","ready":true,"models":[{"id":"sum","version":"1","taskType":"summarization","status":"idle"},{"id":"cls","version":"2","taskType":"sequence_classification","status":"idle"},{"id":"chat","version":"3","taskType":"chat","status":"error"}],"served":{"local":3,"rejected":0}})");
    const auto list = send(get("/v1/models", k_auth));
    EXPECT_EQ(
        list.body,
        R"({"object":"list","data":[{"id":"sum","object":"model","owned_by":"quillon","version":"1","task_type":"summarization"},{"id":"cls","object":"model","owned_by":"quillon","version":"2","task_type":"sequence_classification"}]})");

    models->replace({{"chat", "3", "chat", false}});
    const auto none = send(get("/healthz"));
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(*parse_body(none).get("status")->as_string(), "no_model");
}

// A chat client that asks for a stream reads server-sent events; the Parts' JSON body would
// leave it with no chunk and no error. Failures keep their JSON answers and statuses.
TEST_F(LocalApi, AChatAskedAsAStreamIsAnsweredAsServerSentEvents) {
    start();
    const auto chat = [&](std::string_view extra, std::string_view content = "a",
                          std::string_view model = "sum") {
        return send(post("/v1/chat/completions",
                         R"({"model":")" + std::string(model) +
                             R"(","messages":[{"role":"user","content":")" +
                             std::string(content) + R"("}])" + std::string(extra) + "}",
                         k_auth));
    };
    const auto plain = chat("");
    ASSERT_EQ(plain.status, 200) << plain.raw;
    const std::string answer =
        *(*parse_body(plain).get("choices")->as_array())[0].get("message")->get("content")->as_string();

    const auto streamed = chat(R"(,"stream":true)");
    ASSERT_EQ(streamed.status, 200) << streamed.raw;
    ASSERT_EQ(streamed.headers.size(), 5u) << streamed.raw;
    EXPECT_EQ(streamed.headers[0],
              (std::pair<std::string, std::string>{"content-type", "text/event-stream"}));
    EXPECT_EQ(streamed.headers[1], (std::pair<std::string, std::string>{
                                       "content-length", std::to_string(streamed.body.size())}));
    EXPECT_EQ(streamed.headers[4].first, "x-ql-processing-ms");
    // Two events and the end mark, each a `data:` line and a blank line.
    std::vector<std::string> events;
    for (std::size_t at = 0; at < streamed.body.size();) {
        const auto end = streamed.body.find("\n\n", at);
        ASSERT_NE(end, std::string::npos) << streamed.body;
        const std::string event = streamed.body.substr(at, end - at);
        ASSERT_TRUE(event.starts_with("data: ")) << streamed.body;
        events.push_back(event.substr(6));
        at = end + 2;
    }
    ASSERT_EQ(events.size(), 3u) << streamed.body;
    EXPECT_EQ(events[2], "[DONE]");
    const json::Value first = *json::parse_json_text(events[0]);
    const json::Value last = *json::parse_json_text(events[1]);
    for (const json::Value* chunk : {&first, &last}) {
        EXPECT_TRUE(chunk->get("id")->as_string()->starts_with("chatcmpl-"));
        EXPECT_EQ(*chunk->get("object")->as_string(), "chat.completion.chunk");
        EXPECT_EQ(chunk->get("created")->as_u64(), 1'700'000'000u);
        EXPECT_EQ(*chunk->get("model")->as_string(), "sum");
    }
    EXPECT_EQ(*first.get("id")->as_string(), *last.get("id")->as_string());
    EXPECT_EQ(json::to_text(*first.get("choices"), json::Layout::Compact),
              R"([{"index":0,"delta":{"role":"assistant","content":)" +
                  json::to_text(json::Value(answer), json::Layout::Compact) +
                  R"(},"finish_reason":null}])");
    EXPECT_EQ(json::to_text(*last.get("choices"), json::Layout::Compact),
              R"([{"index":0,"delta":{},"finish_reason":"stop"}])");

    // Failures, and a stream asked for by anything but true, are answered as without it.
    const struct {
        const char* name;
        std::string extra;
        std::string content;
        std::string model;
        int status;
    } cases[] = {
        {"a model that is not loaded", R"(,"stream":true)", "a", "nope", 404},
        {"no user text", R"(,"stream":true)", "", "sum", 400},
        {"engine failure", R"(,"stream":true)", "fail:boom", "sum", 500},
        {"stream as a text", R"(,"stream":"true")", "a", "sum", 200},
        {"stream as a number", R"(,"stream":1)", "a", "sum", 200},
        {"stream false", R"(,"stream":false)", "a", "sum", 200},
    };
    for (const auto& c : cases) {
        const auto a = chat(c.extra, c.content, c.model);
        EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.raw;
        ASSERT_FALSE(a.headers.empty()) << c.name;
        EXPECT_EQ(a.headers[0].second, "application/json") << c.name;
        EXPECT_TRUE(parse_body(a).is_object()) << c.name;
    }
}

TEST_F(LocalApi, ReaderLimitsAndOddClients) {
    start();
    // One byte per write, a lower-case method with an old version and a query.
    auto a = send("get /healthz?probe=1 HTTP/1.0\r\nHost: localhost\r\n\r\n", 1);
    EXPECT_EQ(a.status, 200) << a.raw;
    // A body longer than announced is cut; the rest of the bytes (a second request) is ignored.
    a = send(post("/infer", R"({"text":"x","model":"sum"})", k_auth) + "garbage" + get("/healthz"));
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.raw.find("HTTP/1.1", 5), std::string::npos);
    // A chunked body without a length is read as empty.
    a = send("POST /infer HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k_auth +
             "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(message_of(a), "invalid JSON body");
    // A head that never ends within 16 KiB.
    a = send("GET /healthz HTTP/1.1\r\nx-pad: " + std::string(17000, 'a') + "\r\n\r\n");
    EXPECT_EQ(message_of(a), "malformed request");
    // Bare line feeds never end a head: the client gets its answer when the time is up.
    a = send("GET /healthz HTTP/1.1\nHost: 127.0.0.1\n\n");
    EXPECT_EQ(message_of(a), "malformed request");
    // 262144 bytes are taken; the 413 for one more comes before the body is sent.
    const std::string largest(262144 - 2, ' ');
    a = send(post("/infer", "{" + largest + "}", k_auth));
    EXPECT_EQ(message_of(a), "field `text` is required");
    const int fd = testing::connect_loopback(server->port);
    testing::send_all(fd,
                      "POST /infer HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 262145\r\n\r\n");
    a = testing::read_answer(fd);
    EXPECT_EQ(a.status, 413);
    // A body cut short by the client's half-close is used as it came.
    const int half = testing::connect_loopback(server->port);
    testing::send_all(half,
                      "POST /infer HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k_auth +
                          "content-length: 100\r\n\r\n{\"text\":\"short\",\"model\":\"sum\"}");
    ::shutdown(half, SHUT_WR);
    a = testing::read_answer(half);
    EXPECT_EQ(a.status, 200) << a.raw;
}

// Silent connections never time out here: whatever frees room for a newcomer is the server's
// own choice, not a deadline.
constexpr LocalApiLimits silent_stays(std::optional<std::size_t> cap) {
    return {.max_connections = cap, .read_deadline = std::chrono::minutes(10)};
}

// A generous bound that only catches a server that no longer answers.
constexpr auto k_hang = quil::testing::k_hang_deadline;

// The answer to a health check, or none when the server has not answered within the bound (the
// client's end is closed then, so a test that fails never hangs on it).
std::optional<testing::RawAnswer> health_within_bound(unsigned short port) {
    const int fd = testing::connect_loopback(port);
    if (fd < 0) return std::nullopt;
    testing::send_all(fd, get("/healthz"));
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(k_hang).count())) != 1) {
        ::close(fd);
        return std::nullopt;
    }
    return testing::read_answer(fd);
}

// Client ends that close when the test ends, even when it fails half-way: the server's stop
// waits for every connection.
struct ClientEnds {
    std::vector<int> fds;
    ~ClientEnds() {
        for (int fd : fds)
            ::close(fd);
    }
};

bool closed_without_answer(int fd) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(k_hang).count())) != 1)
        return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

bool still_open(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Room for a few thousand connections at both ends in this process.
bool enough_descriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(LocalApi, HealthIsAnsweredWhileThousandsOfSilentConnectionsAreOpen) {
    constexpr int k_silent = 3000;
    if (!enough_descriptors(2 * k_silent + 1024)) GTEST_SKIP() << "too few descriptors allowed";
    const struct {
        const char* name;
        std::optional<std::size_t> cap;
    } cases[] = {
        {"room from the descriptor limit", std::nullopt},
        {"fewer places than silent connections", 500},
    };
    for (const auto& c : cases) {
        start(std::nullopt, silent_stays(c.cap));
        {
            ClientEnds silent;
            for (int i = 0; i < k_silent; ++i) {
                const int fd = testing::connect_loopback(server->port);
                ASSERT_GE(fd, 0) << c.name << ": connection " << i;
                silent.fds.push_back(fd);
            }
            testing::send_all(silent.fds.front(), "GET /heal");  // and then nothing
            const auto health = health_within_bound(server->port);
            ASSERT_TRUE(health) << c.name << ": no answer";
            EXPECT_EQ(health->status, 200) << c.name;
            if (c.cap) {
                // The newcomers took the places of the connections that had waited longest.
                EXPECT_TRUE(closed_without_answer(silent.fds.front())) << c.name;
                EXPECT_TRUE(still_open(silent.fds.back())) << c.name;
            }
        }
        server.reset();
    }
}

TEST_F(LocalApi, AFullServerDropsASilentConnectionButNotOneBeingServed) {
    start(std::nullopt, silent_stays(2));
    // The oldest connection has sent its request and waits for its task.
    auto served = std::async(std::launch::async, [&] {
        return send(post("/infer", R"({"text":"wait","model":"sum"})"));
    });
    gate->wait_arrivals(1);
    const ClientEnds silent{{testing::connect_loopback(server->port)}};
    const auto health = health_within_bound(server->port);
    EXPECT_TRUE(health && health->status == 200);
    EXPECT_TRUE(closed_without_answer(silent.fds[0]));
    gate->open();
    EXPECT_EQ(served.get().status, 200);
}

// The forked client's end: it tells the parent what came back, then holds every connection open
// until the parent ends it (system calls only, as a child of a threaded process may use).
[[noreturn]] void report_and_wait(int report, std::string_view text) {
    [[maybe_unused]] const ssize_t written = ::write(report, text.data(), text.size());
    ::close(report);
    for (;;)
        ::pause();
}

// The process runs out of descriptors while silent connections are open: the server makes room
// by dropping a silent connection instead of retrying the accept at once, forever. The clients
// live in a child process of their own, whose descriptors this process's limit does not count.
//
// The sanitizer runtimes open a pipe the first time they check an object of a new type (UBSan's
// vptr check reads the type's information only once a pipe has shown the memory readable). At
// the limit that pipe fails, and the check reports an error that is not there. So the server
// takes each of its paths once with descriptors to spare before the limit is lowered, and no
// connection of the child ends before the limit is back up.
TEST_F(LocalApi, OutOfDescriptorsASilentConnectionMakesRoom) {
    // A full server drops a silent connection for a newcomer, serves the newcomer and meets its
    // close; its stop waits until every connection has ended.
    start(std::nullopt, silent_stays(1));
    {
        const ClientEnds silent{{testing::connect_loopback(server->port)}};
        const auto health = health_within_bound(server->port);
        ASSERT_TRUE(health && health->status == 200) << "the rehearsal was not answered";
        ASSERT_TRUE(closed_without_answer(silent.fds[0]));
    }
    server.reset();

    start(std::nullopt, silent_stays(1000));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++open_now;
    rlimit tight = before;
    tight.rlim_cur = open_now + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    struct Restore {
        rlimit limit;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ~Restore() { now(); }
    } restore{before};
    const unsigned short port = server->port;
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the parent's other threads stopped mid-way.
        ::setrlimit(RLIMIT_NOFILE, &before);
        ::close(report[0]);
        for (int i = 0; i < 100; ++i)
            if (testing::connect_loopback(port) < 0) report_and_wait(report[1], "no connection");
        const int fd = testing::connect_loopback(port);
        static constexpr char k_request[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (fd < 0 || ::send(fd, k_request, sizeof k_request - 1, MSG_NOSIGNAL) < 0)
            report_and_wait(report[1], "no request");
        char status[12];
        std::size_t got = 0;
        while (got < sizeof status) {
            const ssize_t n = ::recv(fd, status + got, sizeof status - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        report_and_wait(report[1], std::string_view(status, got));
    }
    ASSERT_GT(child, 0);
    ::close(report[1]);
    pollfd wait{report[0], POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(k_hang).count()));
    std::string status(32, '\0');
    const ssize_t n = ready == 1 ? ::read(report[0], status.data(), status.size()) : -1;
    ::close(report[0]);
    restore.now();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(ready, 1) << "no answer while the process was out of descriptors";
    EXPECT_EQ(status.substr(0, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
              "HTTP/1.1 200");
}

TEST_F(LocalApi, TokenSettingsThatCannotBeMatchedLockEverythingButHealth) {
    for (std::string bad : {std::string(), std::string("\xff\xfe")}) {
        start(bad);
        EXPECT_EQ(send(get("/v1/models", "Authorization: Bearer \r\n")).status, 401);
        EXPECT_EQ(send(get("/v1/models", "Authorization: Bearer " + bad + "\r\n")).status, 401);
        EXPECT_EQ(send(get("/healthz")).status, 200);
        server.reset();
    }
    start(std::nullopt);
    EXPECT_EQ(send(get("/v1/models")).status, 200);
}

TEST_F(LocalApi, OneLocalRequestAtATimeWithoutMeasuredSlots) {
    start();
    auto [first, second] = second_request_waiting();
    const auto busy = advance_until_ready(second, clock);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(message_of(busy), "busy: another local request is still running");
    gate->open();
    EXPECT_EQ(first.get().status, 200);
}

// Requests waiting for their turn hold no thread: however many wait, the process has as many
// threads as before they came, also once they have been turned away.
TEST_F(LocalApi, RequestsWaitingForTheirTurnHoldNoThread) {
    start();
    auto first = std::async(std::launch::async, [&] {
        return send(post("/infer", R"({"text":"wait","model":"sum"})", k_auth));
    });
    gate->wait_arrivals(1);
    const std::size_t before = quil::testing::count_threads();
    ClientEnds waiting;
    for (int i = 0; i < 40; ++i) {
        const int fd = testing::connect_loopback(server->port);
        ASSERT_GE(fd, 0);
        waiting.fds.push_back(fd);
        testing::send_all(fd, post("/infer", R"({"text":"x","model":"sum"})", k_auth));
    }
    // Each answer comes after its 30 s on the injected clock: only then is it known to have
    // waited.
    for (int& fd : waiting.fds) {
        pollfd readable{fd, POLLIN, 0};
        for (int i = 0; i < 100 && ::poll(&readable, 1, 100) != 1; ++i)
            clock.advance(std::chrono::seconds(30));
        const auto busy = testing::read_answer(std::exchange(fd, -1));
        EXPECT_EQ(busy.status, 503);
        EXPECT_EQ(message_of(busy), "busy: another local request is still running");
    }
    EXPECT_EQ(quil::testing::count_threads(), before);
    gate->open();
    EXPECT_EQ(first.get().status, 200);
}

TEST_F(LocalApi, ARequestStillWaitingWhenTheServiceStopsIsToldSo) {
    start();
    auto [first, second] = second_request_waiting();
    const auto rejected_before = models->counters.rejected.load();
    server->request_stop();
    const auto stopping = second.get();
    EXPECT_EQ(stopping.status, 503);
    EXPECT_EQ(message_of(stopping), "the service is stopping");
    EXPECT_EQ(*parse_body(stopping).get("error")->get("code")->as_string(), "stopping");
    EXPECT_EQ(models->counters.rejected.load(), rejected_before);
    // The request already running ends with its answer.
    gate->open();
    EXPECT_EQ(first.get().status, 200);
}

TEST_F(LocalApi, BurstOfFiftyNeverTakesTheRegistrysLastSlot) {
    lifecycle::RegistrySettings settings;
    settings.concurrency.enabled = true;
    state->apply_registry_settings(settings);
    state->set_concurrency(lifecycle::ConcurrencyMeasure{std::nullopt, {}, 4});
    auto registry_task = state->begin_task();  // one task of the registry runs
    start();
    std::vector<std::future<testing::RawAnswer>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::async(std::launch::async, [&] {
            return send(post("/infer", R"({"text":"wait","model":"sum"})", k_auth));
        }));
    }
    gate->wait_arrivals(1);
    (void)quil::testing::eventually([&] { return state->read_running() >= 3; },
                                    std::chrono::milliseconds(50));
    // The others wait and look at the slots again and again (each look reads the clock; a
    // newcomer reads it once more for its deadline): let them look a good many times.
    ASSERT_TRUE(counted.await_reads(counted.reads() + 2 * 48));
    // 4 slots: the registry's task and two local ones; the fourth stays free for the registry.
    EXPECT_EQ(state->read_running(), 3u);
    gate->open();
    for (auto& c : clients)
        EXPECT_EQ(c.get().status, 200);
    EXPECT_EQ(state->read_running(), 1u);

    // With every local slot taken, a waiter gives up after 30 s with the slots' text.
    auto a = state->begin_task();
    auto b = state->begin_task();
    auto refused = std::async(std::launch::async, [&] {
        return send(post("/infer", R"({"text":"x","model":"sum"})", k_auth));
    });
    EXPECT_EQ(message_of(advance_until_ready(refused, clock)), "busy: every slot is taken");
}

TEST_F(LocalApi, APauseRefusesAtOnceWithItsReason) {
    start();
    const struct {
        const char* reason;
        const char* message;
    } cases[] = {
        {"heat", "busy: paused while this machine cools down"},
        {"fan", "busy: paused while this machine is under load (fan)"},
    };
    for (const auto& c : cases) {
        lifecycle::GuardDecision decision;
        decision.pause = registry::CapacityPause{c.reason, std::nullopt, std::nullopt, false};
        state->set_guard_decision(decision);
        // No clock movement: the refusal does not wait for the admission's 30 s.
        const auto a = send(post("/infer", R"({"text":"x","model":"sum"})", k_auth));
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(message_of(a), c.message);
        EXPECT_EQ(*parse_body(a).get("error")->get("code")->as_string(), "busy");
    }
}

TEST_F(LocalApi, DegradedServiceAnswersWithTheMemoryPressureText) {
    ASSERT_TRUE(area->set_serving(protected_area::ServingState::Degraded));
    start();
    const auto a = send(post("/infer", R"({"text":"x","model":"sum"})", k_auth));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(message_of(a), "the service is holding back under memory pressure");
}

}  // namespace
}  // namespace quil::status
