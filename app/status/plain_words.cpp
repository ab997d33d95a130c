/*
 * Puts technical failure text into sentences by looking for known pieces of it in a fixed order.
 * plain_words uses the first of three treatments that fits: one for a line with the fixed "Cannot
 * reach" start, one for a sentence that carries the registry client's words, and last the mere
 * removal of error numbers. The first two hand the technical part to connection_failure_reason,
 * which looks for an HTTP status before it looks for words. It returns a clause without a full
 * stop, so plain_words adds the stop.
 */
#include "status/plain_words.hpp"

#include <array>
#include <cctype>

#include "base/text.hpp"

namespace quil::app {

namespace {

constexpr std::string_view k_cannot_reach = "Cannot reach Quillon: ";
// Where the registry client's own words begin, when a sentence carries them.
constexpr std::array<std::string_view, 2> k_client_words = {"register request failed: ",
                                                             "register HTTP "};

bool contains(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

// The three-digit status after "HTTP ", when the text has one.
std::optional<int> http_status(std::string_view text) {
    // A match without a proper status is passed over and the search goes on: "HTTP 503: {}" gives
    // 503, while "HTTP 5031" has a fourth digit and is not taken for 503.
    for (auto at = text.find("HTTP "); at != std::string_view::npos;
         at = text.find("HTTP ", at + 1)) {
        const std::string_view rest = text.substr(at + 5);
        if (rest.size() >= 3 && std::isdigit(static_cast<unsigned char>(rest[0])) &&
            std::isdigit(static_cast<unsigned char>(rest[1])) &&
            std::isdigit(static_cast<unsigned char>(rest[2])) &&
            (rest.size() == 3 || !std::isdigit(static_cast<unsigned char>(rest[3])))) {
            return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
        }
    }
    return std::nullopt;
}

// " (os error N)" dropped wherever it stands.
std::string without_error_numbers(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto at = text.find(" (os error ");
        if (at == std::string_view::npos) break;
        const auto close = text.find(')', at);
        // Without a closing bracket the end of the number is unknown, so the rest stays as it is.
        if (close == std::string_view::npos) break;
        out.append(text.substr(0, at));
        text.remove_prefix(close + 1);
    }
    out.append(text);
    return out;
}

}  // namespace

std::string connection_failure_reason(std::string_view t) {
    if (const auto status = http_status(t)) {
        // 429 has to come before the test for 400 and above, which would take it too.
        if (*status == 429) return "Quillon asked this computer to wait before it tries again";
        if (*status >= 500) return "Quillon's service is not answering properly right now";
        if (*status >= 400) return "Quillon's service did not accept the request";
        return "Quillon's service gave an answer this version does not understand";
    }
    if (contains(t, "resolve host") || contains(t, "resolve proxy") || contains(t, "Could not resolve")) {
        return "the address of Quillon's service could not be looked up; check the network "
               "connection";
    }
    // Tested before the "connect" pieces below, since a timeout message may also speak of
    // connecting.
    if (contains(t, "timed out") || contains(t, "Timeout was reached") || contains(t, "time limit")) {
        return "Quillon's service took too long to answer";
    }
    if (contains(t, "SSL") || contains(t, "TLS") || contains(t, "certificate") || contains(t, "pin")) {
        return "a secure connection to Quillon's service could not be made";
    }
    // Matching heeds case, so "Connection refused" needs its own entry beside "connect".
    if (contains(t, "connect") || contains(t, "Connection refused") || contains(t, "unreachable")) {
        return "no connection to Quillon's service could be made";
    }
    return "the connection to Quillon's service failed";
}

PlainText plain_words(std::string_view text) {
    PlainText out;
    if (starts_with(text, k_cannot_reach)) {
        std::string_view detail = trim_text(text.substr(k_cannot_reach.size()));
        while (!detail.empty() && detail.back() == '.') detail.remove_suffix(1);
        if (detail.empty()) {
            out.text = "Cannot reach Quillon.";
        } else {
            out.text = std::string(k_cannot_reach) + connection_failure_reason(detail) + ".";
            out.replaced = std::string(text);
        }
        return out;
    }
    for (const std::string_view words : k_client_words) {
        const auto at = text.find(words);
        if (at == std::string_view::npos) continue;
        // Everything from the client's words to the end gives way to the reason: "register HTTP
        // 503: {}" becomes "Quillon's service is not answering properly right now."
        std::string reason = connection_failure_reason(text.substr(at));
        if (at == 0) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
        out.text = std::string(text.substr(0, at)) + reason + ".";
        out.replaced = std::string(text);
        return out;
    }
    out.text = without_error_numbers(text);
    // The step above only removes text, so an equal length means nothing was changed.
    if (out.text.size() != text.size()) out.replaced = std::string(text);
    return out;
}

}  // namespace quil::app
