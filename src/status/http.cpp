/*
 * Turns raw bytes into a LocalRequest and a LocalResponse back into bytes, with no socket access
 * or shared state. A caller collects bytes until head_length reports a complete head, hands
 * exactly that prefix to parse_head, and reads the body itself using the parsed content_length. On
 * the way out, render_response serializes either the JSON body or the event list, and
 * error_response builds the JSON failures it can render. is_loopback_host judges a Host value by
 * its text alone, without resolving names.
 */
#include "status/http.hpp"

#include <charconv>

#include "base/text.hpp"
#include "records/json/writer.hpp"

namespace quil::status {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Returns a view into the caller's bytes, so it is valid only as long as they are. Input that is
// all whitespace gives an empty view.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Runs of whitespace count as one separator, so the result holds no empty words. The views point
// into `line`.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        // Trailing whitespace leaves `i` equal to `start` at the end of the line, and nothing is
        // added.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
    // from_chars does not accept a plus sign, so one is removed first: "+12" gives 12, while "+"
    // alone and "++12" give none.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be digits that fit 64 bits: "12x" stops early and fails the `end`
    // check, and an overflow sets `ec`.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

std::optional<std::size_t> head_length(std::string_view buffer) {
    const auto at = buffer.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    // The 4 counts the blank line's own bytes, so the result is also the offset where the body
    // starts: "GET / HTTP/1.1\r\n\r\n" gives 14 + 4 = 18.
    return at + 4;
}

std::optional<LocalRequest> parse_head(std::string_view head_bytes) {
    // The lines and words below are views into this local copy, so whatever outlives the call is
    // copied into the request's strings.
    const std::string head = lossy_utf8(head_bytes);
    LocalRequest req;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string_view line(head.data() + pos, end - pos);
        // Skips the line's CRLF. On a last line without one, `pos` lands past the end and stops
        // the loop.
        pos = end + 2;
        if (first) {
            first = false;
            const auto w = words(line);
            if (w.size() < 2) return std::nullopt;
            req.method = upper_ascii(w[0]);
            const auto target = w[1];
            // Without a '?', find returns npos and substr keeps the whole target; "/a?b=1" becomes
            // "/a".
            req.path = std::string(target.substr(0, target.find('?')));
            continue;
        }
        const auto colon = line.find(':');
        // Lines without a colon are skipped rather than refused, which also covers the empty lines
        // that end the head.
        if (colon == std::string_view::npos) continue;
        const std::string name = lowered(trim_ascii(line.substr(0, colon)));
        const std::string_view value = trim_ascii(line.substr(colon + 1));
        if (name == "authorization") {
            req.authorization = std::string(value);
        } else if (name == "content-length") {
            const auto n = parse_length(value);
            if (!n) return std::nullopt;
            req.content_length = *n;
        } else if (name == "host") {
            req.host = std::string(value);
            // `host` keeps only the last value, so the count is what tells a caller that the
            // header was repeated.
            ++req.host_headers;
        } else if (name == "origin") {
            req.origin = std::string(value);
        }
    }
    return req;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

std::string render_response(const LocalResponse& response) {
    // The body is built first because its size in bytes goes into content-length.
    std::string body;
    // An event list that is present but empty still selects the stream form, which then holds only
    // the closing line.
    if (response.events) {
        for (const json::Value& event : *response.events) {
            body += "data: ";
            body += json::to_text(event, json::Layout::Compact);
            body += "\n\n";
        }
        body += "data: [DONE]\n\n";
    } else {
        body = json::to_text(response.body, json::Layout::Compact);
    }
    std::string out;
    out.reserve(160 + body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reason_phrase(response.status);
    out += response.events ? "\r\ncontent-type: text/event-stream\r\ncontent-length: "
                           : "\r\ncontent-type: application/json\r\ncontent-length: ";
    out += std::to_string(body.size());
    out += "\r\nx-ql-served-by: local\r\nconnection: close\r\n";
    for (const auto& [name, value] : response.extra_headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

json::Value error_body(std::string_view message, std::optional<std::string_view> code) {
    json::Object error;
    error.insert("message", json::Value(message));
    if (code) {
        error.insert("code", json::Value(*code));
        if (*code == "model_not_local") error.insert("fallback", json::Value("disabled"));
    }
    json::Object out;
    out.insert("error", json::Value(std::move(error)));
    return json::Value(std::move(out));
}

LocalResponse error_response(std::uint16_t status, std::string_view message,
                             std::optional<std::string_view> code) {
    // `events` stays unset, so render_response sends the JSON body.
    return LocalResponse{status, error_body(message, code), {}, std::nullopt};
}

bool is_loopback_host(std::string_view host) {
    host = trim_ascii(host);
    std::string_view name = host;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:80", `close` is 4, so the three characters after the bracket, "::1", are the
        // name.
        name = host.substr(1, close - 1);
        const auto rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        return name == "::1";
    }
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        const auto port = host.substr(colon + 1);
        // An empty port passes, so "localhost:" is treated like "localhost".
        for (char c : port)
            if (c < '0' || c > '9') return false;
    }
    if (equals_lowered(name, "localhost")) return true;
    // 127.0.0.0/8 in dotted-quad form only.
    int parts = 0;
    std::size_t i = 0;
    std::uint32_t first = 0;
    // Using `<=` makes an empty name or a trailing dot produce an empty part, which is refused
    // below.
    while (i <= name.size()) {
        std::size_t end = name.find('.', i);
        if (end == std::string_view::npos) end = name.size();
        const auto part = name.substr(i, end - i);
        std::uint32_t n = 0;
        const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (part.empty() || part.size() > 3 || ec != std::errc() ||
            p != part.data() + part.size() || n > 255)
            return false;
        if (parts == 0) first = n;
        ++parts;
        i = end + 1;
    }
    return parts == 4 && first == 127;
}

}  // namespace quil::status
