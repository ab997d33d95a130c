#include "cli/cloud_user_data.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace quil::cli {
namespace {

// How the search goes on after each answer:
//   Azure: no answer, a status outside 2xx, an unreadable body, a body that is not base64 or
//          decodes to nothing -> Google Cloud; decoded bytes that are not UTF-8 -> that error.
//   Google Cloud: no answer or a status outside 2xx -> AWS; an unreadable body -> that error;
//          otherwise the body, even an empty one.
//   AWS: the token request without a 2xx answer -> "no metadata service answered"; the user
//          data request failing before a status -> the client's error; outside 2xx -> "no
//          metadata service answered"; otherwise the body.

constexpr const char* k_none_answered = "no metadata service answered";

bool is_2xx(long status) { return status >= 200 && status <= 299; }

registry::HttpRequest request(std::string method, std::string url, std::string header,
                              std::string value) {
    registry::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers.push_back({std::move(header), std::move(value)});
    // One byte past the cap tells a body that was cut from one that just fits.
    r.keep_body = [](long) { return k_user_data_cap + 1; };
    return r;
}

// Why bytes are not UTF-8, worded as Rust's standard library words it ("invalid utf-8 sequence
// of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 5"), as the operator may
// search for it. Only called on bytes that are known to be invalid.
std::string utf8_error_text(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char b = at(i);
        std::size_t width = 0;
        if (b < 0x80) {
            width = 1;
        } else if (in(b, 0xC2, 0xDF)) {
            width = 2;
        } else if (in(b, 0xE0, 0xEF)) {
            width = 3;
        } else if (in(b, 0xF0, 0xF4)) {
            width = 4;
        }
        const auto invalid = [&](std::size_t length) {
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, i);
        };
        if (width == 0) return invalid(1);
        // The allowed range of the second byte depends on the first.
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= bytes.size()) {
                return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            }
            if (!in(at(i + k), k == 1 ? lo : 0x80, k == 1 ? hi : 0xBF)) return invalid(k);
        }
        i += width;
    }
    return "invalid utf-8";
}

// The answer's body as text; invalid UTF-8 sequences become U+FFFD.
Result<std::string> body_text(const registry::HttpResponse& response) {
    if (response.body_cut || response.body.size() > k_user_data_cap) {
        return fail(format_error("the answer is larger than {} bytes", k_user_data_cap));
    }
    return lossy_utf8(response.body);
}

}  // namespace

Result<std::unique_ptr<registry::HttpClient>> make_metadata_client(const Clock& clock) {
    registry::HttpClientOptions options;
    options.connect_limit = std::chrono::seconds(3);
    options.request_limit = std::chrono::seconds(3);
    options.max_redirects = 0;
    options.plain_http_direct = true;
    return registry::HttpClient::create(options, nullptr, std::string(), clock);
}

Result<std::string> read_cloud_user_data(const registry::HttpClient& client,
                                         const MetadataAddresses& addresses) {
    // 1. Azure: the user data in base64.
    {
        const auto answer = client.send(request(
            "GET",
            addresses.link_local +
                "/metadata/instance/compute/userData?api-version=2021-01-01&format=text",
            "Metadata", "true"));
        if (answer && is_2xx(answer->status)) {
            if (auto text = body_text(*answer)) {
                auto decoded = decode_base64(*text, k_base64_trimmed);
                if (decoded && !decoded->empty()) {
                    if (!is_valid_utf8(*decoded)) {
                        return fail(error_from_string(utf8_error_text(*decoded)));
                    }
                    return std::move(*decoded);
                }
            }
        }
    }
    // 2. Google Cloud: the instance attribute named after the program.
    {
        const auto answer = client.send(
            request("GET", addresses.google + "/computeMetadata/v1/instance/attributes/quillon-dudo",
                    "Metadata-Flavor", "Google"));
        if (answer && is_2xx(answer->status)) return body_text(*answer);
    }
    // 3. AWS: a session token first, then the user data with it.
    const auto token_answer = client.send(request("PUT", addresses.link_local + "/latest/api/token",
                                                  "X-aws-ec2-metadata-token-ttl-seconds", "60"));
    if (!token_answer || !is_2xx(token_answer->status)) {
        return fail(error_from_static(k_none_answered));
    }
    QUIL_TRY(std::string token, body_text(*token_answer));
    QUIL_TRY(registry::HttpResponse answer,
             client.send(request("GET", addresses.link_local + "/latest/user-data",
                                 "X-aws-ec2-metadata-token", std::move(token))));
    if (!is_2xx(answer.status)) return fail(error_from_static(k_none_answered));
    return body_text(answer);
}

}  // namespace quil::cli
