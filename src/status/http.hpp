// The local API's own HTTP/1.1 pieces: one request per connection, read into a LocalRequest
// within fixed limits, and one LocalResponse written with a fixed set of headers. Only what the
// API needs is understood: no chunked bodies, no `expect`, no second request on a connection.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json/value.hpp"

namespace quil::status {

inline constexpr std::size_t k_read_chunk = 2048;
inline constexpr std::size_t k_longest_head = 16384;
inline constexpr std::uint64_t k_largest_body = 262144;
inline constexpr std::size_t k_body_chunk = 65536;

struct LocalRequest {
    std::string method;  // upper case
    std::string path;    // the target without its query
    std::optional<std::string> authorization;
    std::uint64_t content_length = 0;
    std::string body;
    // For the loopback checks: the last `host` header, how many came, and whether any `origin`
    // header came.
    std::optional<std::string> host;
    std::size_t host_headers = 0;
    std::optional<std::string> origin;
};

struct LocalResponse {
    std::uint16_t status = 200;
    json::Value body;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    // A chat answer asked for as a stream: these events are sent instead of `body`, as
    // server-sent events (each one `data:` line of compact JSON), closed by `data: [DONE]`.
    std::optional<std::vector<json::Value>> events;
};

// The length of the head (through the first "\r\n\r\n"), or none while it is incomplete.
[[nodiscard]] std::optional<std::size_t> head_length(std::string_view buffer);

// The request line and headers of a complete head; none when the head is malformed (no method
// or target, a bad `content-length`). The body is left empty.
[[nodiscard]] std::optional<LocalRequest> parse_head(std::string_view head);

// "OK", "Bad Request", ...; empty for a status outside the table.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

// The whole answer: status line, the four fixed headers, the extra ones, the compact body (or
// the event stream, whose length is known too: it is sent whole).
[[nodiscard]] std::string render_response(const LocalResponse& response);

// {"error":{"message","code"?,"fallback":"disabled" when the code is "model_not_local"}}.
[[nodiscard]] json::Value error_body(std::string_view message,
                                     std::optional<std::string_view> code = std::nullopt);
[[nodiscard]] LocalResponse error_response(std::uint16_t status, std::string_view message,
                                           std::optional<std::string_view> code = std::nullopt);

// Whether a Host header value names this machine's loopback interface ("127.x.x.x", "[::1]" or
// "localhost", with or without a port).
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace quil::status
