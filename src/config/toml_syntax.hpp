// The first two stages of TOML reading: tokens and the syntax pass that turns them into events.
// Internal to the TOML reader (toml_document.hpp); not a public interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/toml_document.hpp"

namespace quil::toml::detail {

enum class TokenKind {
    Dot,
    Equals,
    Comma,
    LeftSquareBracket,
    RightSquareBracket,
    LeftCurlyBracket,
    RightCurlyBracket,
    Whitespace,
    Newline,
    Comment,
    Atom,
    LiteralString,
    BasicString,
    MlLiteralString,
    MlBasicString,
    Eof,
};

enum class Encoding { LiteralString, BasicString, MlLiteralString, MlBasicString };

struct Token {
    TokenKind kind;
    Span span;
};

enum class EventKind {
    StdTableOpen,
    StdTableClose,
    ArrayTableOpen,
    ArrayTableClose,
    InlineTableOpen,
    InlineTableClose,
    ArrayOpen,
    ArrayClose,
    SimpleKey,
    KeySep,
    KeyValSep,
    Scalar,
    ValueSep,
    Whitespace,
    Comment,
    Newline,
    Error,
};

struct Event {
    EventKind kind;
    std::optional<Encoding> encoding;
    Span span;
};

// What a reading expects at the failing spot: a literal (shown in backticks) or a description.
struct Expected {
    bool literal;
    std::string_view text;
};

struct ParseError {
    std::string description;
    std::optional<std::vector<Expected>> expected;
    std::optional<Span> unexpected;

    // The description, then ", expected " and the expectations when there are any to tell.
    [[nodiscard]] std::string message() const;
};

// Keeps the first error reported; later ones are dropped.
class ErrorSink {
  public:
    void report(ParseError error);
    [[nodiscard]] const std::optional<ParseError>& first() const { return m_first; }

  private:
    std::optional<ParseError> m_first;
};

[[nodiscard]] std::vector<Token> lex(std::string_view text);

// The syntax pass: events in document order; syntax faults go to `errors`.
[[nodiscard]] std::vector<Event> parse_events(std::string_view text,
                                              const std::vector<Token>& tokens, ErrorSink& errors);

}  // namespace quil::toml::detail
