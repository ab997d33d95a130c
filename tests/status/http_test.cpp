// The local API's request head reader, the answer writer and the loopback host check.
#include "status/http.hpp"

#include <gtest/gtest.h>

namespace quil::status {
namespace {

// Every row must have a complete head, including those that parse_head has to refuse. In the
// refused rows the expected fields are only fillers, as the loop moves on before comparing them.
// The number 99999999999999999999 is refused because it exceeds the largest 64-bit value, about
// 1.8e19, while +262144 shows that a leading plus is accepted.
TEST(RequestHead, ReadsMethodPathAndTheHeadersItUses) {
    const struct {
        const char* name;
        std::string head;
        bool ok;
        std::string method;
        std::string path;
        std::uint64_t length;
        // A missing header is nullopt, which does not compare equal to an empty string.
        std::optional<std::string> authorization;
    } cases[] = {
        {"plain", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, "GET", "/healthz", 0,
         std::nullopt},
        {"lower-case method, old version, query dropped", "get /healthz?x=1 HTTP/1.0\r\n\r\n", true,
         "GET", "/healthz", 0, std::nullopt},
        {"no version at all", "POST /infer\r\ncontent-length: 12\r\n\r\n", true, "POST", "/infer",
         12, std::nullopt},
        {"plus sign and last header wins",
         "POST /infer HTTP/1.1\r\nContent-Length: 5\r\nCONTENT-LENGTH: +262144\r\n\r\n", true,
         "POST", "/infer", 262144, std::nullopt},
        {"authorization trimmed, last wins",
         "GET /v1/models HTTP/1.1\r\nAuthorization: Bearer a\r\nauthorization:   Bearer b  "
         "\r\n\r\n",
         true, "GET", "/v1/models", 0, "Bearer b"},
        {"lines without a colon are skipped", "GET / HTTP/1.1\r\nnonsense\r\n\r\n", true, "GET",
         "/", 0, std::nullopt},
        {"minus sign", "POST /infer HTTP/1.1\r\ncontent-length: -1\r\n\r\n", false, "", "", 0, {}},
        {"letter after digits",
         "POST /infer HTTP/1.1\r\ncontent-length: 12a\r\n\r\n",
         false,
         "",
         "",
         0,
         {}},
        {"empty length", "POST /infer HTTP/1.1\r\ncontent-length:\r\n\r\n", false, "", "", 0, {}},
        {"lone sign", "POST /infer HTTP/1.1\r\ncontent-length: +\r\n\r\n", false, "", "", 0, {}},
        {"too large a number",
         "POST /infer HTTP/1.1\r\ncontent-length: 99999999999999999999\r\n\r\n",
         false,
         "",
         "",
         0,
         {}},
        {"no target", "GET\r\n\r\n", false, "", "", 0, {}},
    };
    for (const auto& c : cases) {
        const auto len = head_length(c.head);
        // Checked before *len is read; a failure ends the whole test, so later rows do not run.
        ASSERT_TRUE(len) << c.name;
        // The length counts the closing blank line, so parse_head gets the head with its end
        // included.
        const auto req = parse_head(std::string_view(c.head).substr(0, *len));
        ASSERT_EQ(req.has_value(), c.ok) << c.name;
        if (!req) continue;
        EXPECT_EQ(req->method, c.method) << c.name;
        EXPECT_EQ(req->path, c.path) << c.name;
        EXPECT_EQ(req->content_length, c.length) << c.name;
        EXPECT_EQ(req->authorization, c.authorization) << c.name;
    }
    // Bare line feeds never end a head.
    EXPECT_FALSE(head_length("GET / HTTP/1.1\n\n"));
}

// The whole text is compared, so a changed header order or a space added to the JSON fails. The
// content-length of 72 is the byte count of the body shown, and must change with it.
TEST(Answer, FixedHeadersInOrderThenExtrasThenCompactBody) {
    LocalResponse r{200, error_body("x", "model_not_local"), {{"x-ql-processing-ms", "1999"}}, {}};
    EXPECT_EQ(
        render_response(r),
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
        "72\r\nx-ql-served-by: local\r\nconnection: close\r\nx-ql-processing-ms: 1999\r\n\r\n"
        "{\"error\":{\"message\":\"x\",\"code\":\"model_not_local\",\"fallback\":\"disabled\"}}");
    // A code without a known reason phrase still keeps the space after the number, so the line
    // ends in "418 " and then the break.
    EXPECT_TRUE(render_response(error_response(418, "teapot")).starts_with("HTTP/1.1 418 \r\n"));
    EXPECT_TRUE(render_response(error_response(413, "big"))
                    .starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
}

TEST(LoopbackHost, OnlyNamesOfThisMachinesLoopback) {
    // Names match in any letter case, a port is optional, and any 127.x.x.x address counts, not
    // just 127.0.0.1. The IPv6 form is written in brackets.
    for (const char* yes : {"127.0.0.1", "127.0.0.1:8080", "localhost", "LocalHost:1", "[::1]",
                            "[::1]:8080", "127.1.2.3"}) {
        EXPECT_TRUE(is_loopback_host(yes)) << yes;
    }
    // The whole host must match: a loopback name or address at the start is not enough when more
    // labels follow. A port with a letter, an empty host, a hexadecimal octet and an octet above
    // 255 are refused too.
    for (const char* no :
         {"evil.example", "localhost.evil.example", "127.0.0.1.nip.io", "10.0.0.1:8080", "[::2]",
          "127.0.0.1:80x", "", "0x7f.0.0.1", "128.0.0.1", "127.0.0.256"}) {
        EXPECT_FALSE(is_loopback_host(no)) << no;
    }
}

}  // namespace
}  // namespace quil::status
