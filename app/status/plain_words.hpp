// What a person reads in place of a program's technical text: the errors of the transfer library
// ("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"), an HTTP status
// with its body ("register HTTP 503: {}") and the system's error numbers ("(os error 2)") become
// plain sentences. The technical text itself goes to app.log, where someone who needs it finds it.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quil::app {

struct PlainText {
    std::string text;
    // The technical text that was put into plain words; none when the text had none.
    std::optional<std::string> replaced;
};

// The text in plain words. A line that says the service cannot reach Quillon keeps its start and
// names the kind of failure; anywhere else a system error number is dropped. A text without
// anything technical comes back unchanged.
[[nodiscard]] PlainText plain_words(std::string_view text);

// Why a connection to Quillon's service failed, from the transfer library's or the HTTP
// exchange's own words, as a person can act on it.
[[nodiscard]] std::string connection_failure_reason(std::string_view technical);

}  // namespace quil::app
