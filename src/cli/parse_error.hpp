// What the parser hands back instead of matches (help, version, a usage error) and how a usage
// error is laid out: "error: " and the message, tips, the usage line and the pointer to help.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::cli {

struct ParseExit {
    enum class Kind {
        help,             // help asked for: standard output, status 0
        version,          // version asked for: standard output, status 0
        help_on_missing,  // nothing given where something is required: help on standard error, 2
        error,            // a usage error: standard error, status 2
    };
    Kind kind = Kind::error;
    std::string text;

    [[nodiscard]] bool to_stderr() const {
        return kind == Kind::help_on_missing || kind == Kind::error;
    }
    [[nodiscard]] int status() const { return to_stderr() ? 2 : 0; }
};

struct ErrorReport {
    std::string message;
    // "a similar subcommand exists" (several names allowed).
    std::optional<std::vector<std::string>> similar_subcommands;
    // "a similar argument exists", "a similar value exists".
    std::optional<std::string> similar_argument;
    std::optional<std::string> similar_value;
    // Further "tip:" lines; present (even when empty) for the errors that carry them.
    std::optional<std::vector<std::string>> tips;
    // The whole usage line, "Usage: " included.
    std::optional<std::string> usage;
    // The flag named in "For more information, try '…'."; none leaves that line out.
    std::optional<std::string> help_flag;

    [[nodiscard]] std::string render() const;
    [[nodiscard]] ParseExit exit() const { return ParseExit{ParseExit::Kind::error, render()}; }
};

// Jaro similarity of two code-point strings, 0 to 1.
[[nodiscard]] double jaro_similarity(std::u32string_view a, std::u32string_view b);

// The candidates at least 0.7 similar to `value`, least similar first (ties keep their order),
// so the best match is the last.
[[nodiscard]] std::vector<std::string> similar_names(std::string_view value,
                                                     const std::vector<std::string>& candidates);

}  // namespace quil::cli
