/*
 * Cuts the text into tokens, then walks them by recursive descent and turns them into a flat list
 * of events, each a kind, a byte span and, for quoted text, an encoding. Tokens must come from
 * lex() over the same text that parse_events() gets, because they carry offsets and no characters.
 * A syntax fault does not end the walk: the parser reports it, emits Error events or empty
 * placeholders, and picks up again at a line break or closing bracket. The sink keeps the first
 * report, so the order in which checks run decides what the user sees. Receiver stands between
 * parser and event list, where it checks comments and line breaks and counts nesting.
 */
#include "config/toml_syntax.hpp"

#include <algorithm>

namespace quil::toml::detail {
namespace {

// ---- tokens ----

bool is_wschar(char c) {
    return c == ' ' || c == '\t';
}

// Every token starts where the one before it ended, so no byte after a leading byte order mark is
// lost. The lexer reports nothing: an unclosed string still becomes a string token, and judging it
// is left to whoever decodes it.
class Lexer {
  public:
    explicit Lexer(std::string_view text) : m_text(text) {
        // The mark is three bytes long. Starting past it, rather than cutting it from the text,
        // keeps all spans valid as offsets into the text as given.
        if (m_text.substr(0, 3) == "\xEF\xBB\xBF") m_pos = 3;
    }

    std::vector<Token> run() {
        std::vector<Token> tokens;
        while (m_pos < m_text.size())
            tokens.push_back(next());
        // The end gets a token of its own with an empty span, so the parser has a place to point
        // at when something is missing there. 'a=1' gives Atom 0-1, Equals 1-2, Atom 2-3 and Eof
        // 3-3.
        tokens.push_back({TokenKind::Eof, {m_pos, m_pos}});
        return tokens;
    }

  private:
    Token make(TokenKind kind, std::size_t start) const { return {kind, {start, m_pos}}; }

    bool starts_with(std::string_view s) const { return m_text.substr(m_pos, s.size()) == s; }

    // Needs at least one character left, and moves forward by at least one, which is what ends the
    // loop in run().
    Token next() {
        const std::size_t start = m_pos;
        switch (m_text[m_pos]) {
            case '.':
                return single(TokenKind::Dot);
            case '=':
                return single(TokenKind::Equals);
            case ',':
                return single(TokenKind::Comma);
            case '[':
                return single(TokenKind::LeftSquareBracket);
            case ']':
                return single(TokenKind::RightSquareBracket);
            case '{':
                return single(TokenKind::LeftCurlyBracket);
            case '}':
                return single(TokenKind::RightCurlyBracket);
            case ' ':
            case '\t':
                // A whole run of blanks becomes one token. The parser relies on this:
                // opt_whitespace() takes a single token, and on_scalar() looks just one token past
                // a blank.
                while (m_pos < m_text.size() && is_wschar(m_text[m_pos]))
                    ++m_pos;
                return make(TokenKind::Whitespace, start);
            case '#': {
                // Stops before the line break, which becomes a Newline token of its own, so a
                // comment is followed by either Newline or Eof.
                const std::size_t end = m_text.find_first_of("\r\n", m_pos);
                m_pos = end == std::string_view::npos ? m_text.size() : end;
                return make(TokenKind::Comment, start);
            }
            case '\r':
                ++m_pos;
                // CR LF is one line break. A lone CR becomes a Newline token as well, and
                // Receiver::newline() reports it later.
                if (m_pos < m_text.size() && m_text[m_pos] == '\n') ++m_pos;
                return make(TokenKind::Newline, start);
            case '\n':
                return single(TokenKind::Newline);
            case '\'':
                // The three-quote test has to come first, or the opening ''' would be read as an
                // empty string followed by a stray quote.
                return starts_with("'''") ? ml_literal_string() : literal_string();
            case '"':
                return starts_with("\"\"\"") ? ml_basic_string() : basic_string();
            default:
                break;
        }
        // A dot ends a bare word, so 1.5 comes out as Atom, Dot, Atom and on_scalar() joins it
        // again. Quotes are not in this set: one in the middle of a word, as in a"b, stays part of
        // the Atom. The switch has handled every character of the set, so the Atom is never empty.
        const std::size_t end = m_text.find_first_of(std::string_view(".=,[]{} \t#\r\n"), m_pos);
        m_pos = end == std::string_view::npos ? m_text.size() : end;
        return make(TokenKind::Atom, start);
    }

    Token single(TokenKind kind) {
        ++m_pos;
        return make(kind, m_pos - 1);
    }

    Token literal_string() {
        const std::size_t start = m_pos++;
        // There are no escapes here, so the next quote closes the string. If a line feed comes
        // first the token ends in front of it, which confines an unclosed string to its line.
        const std::size_t found = m_text.find_first_of("'\n", m_pos);
        if (found == std::string_view::npos) {
            m_pos = m_text.size();
        } else {
            m_pos = m_text[found] == '\'' ? found + 1 : found;
        }
        return make(TokenKind::LiteralString, start);
    }

    Token ml_literal_string() {
        const std::size_t start = m_pos;
        m_pos += 3;
        const std::size_t found = m_text.find("'''", m_pos);
        m_pos = found == std::string_view::npos ? m_text.size() : found + 3;
        // Up to two more quotes right after the closing three belong to the content. In '''a'''''
        // the closing run is found at offset 4, the position moves to 7, and this loop carries it
        // to 9, leaving a'' as the content.
        for (int i = 0; i < 2 && m_pos < m_text.size() && m_text[m_pos] == '\''; ++i)
            ++m_pos;
        return make(TokenKind::MlLiteralString, start);
    }

    // After a backslash, a second backslash or a quote belongs to the escape.
    void skip_escape() {
        // Other characters after the backslash are left for the scan to pass. A line feed in
        // particular must stay visible, so that basic_string() still ends an unclosed string
        // there.
        ++m_pos;
        if (m_pos < m_text.size() && (m_text[m_pos] == '\\' || m_text[m_pos] == '"')) ++m_pos;
    }

    Token basic_string() {
        const std::size_t start = m_pos++;
        for (;;) {
            // Jumps between the three characters that matter. In "a\"b" the backslash is found at
            // 2, skip_escape() moves to 4 past the escaped quote, and the real closing quote is
            // found at 5, so the token ends at 6.
            const std::size_t found = m_text.find_first_of("\"\\\n", m_pos);
            if (found == std::string_view::npos) {
                m_pos = m_text.size();
                break;
            }
            m_pos = found;
            if (m_text[found] == '"') {
                ++m_pos;
                break;
            }
            if (m_text[found] == '\n') break;
            skip_escape();
        }
        return make(TokenKind::BasicString, start);
    }

    Token ml_basic_string() {
        const std::size_t start = m_pos;
        m_pos += 3;
        for (;;) {
            std::size_t found = m_pos;
            // One or two quotes alone are content, so the scan stops just at a backslash or at
            // three quotes in a row. Near the end of the text substr() gives fewer than three
            // characters, and the comparison simply fails.
            while (found < m_text.size() && m_text[found] != '\\' &&
                   m_text.substr(found, 3) != "\"\"\"") {
                ++found;
            }
            if (found >= m_text.size()) {
                m_pos = m_text.size();
                break;
            }
            m_pos = found;
            if (m_text[found] == '"') {
                m_pos += 3;
                break;
            }
            skip_escape();
        }
        // As with the literal form, one or two extra quotes after the closing three are content:
        // """a""""" holds a"".
        for (int i = 0; i < 2 && m_pos < m_text.size() && m_text[m_pos] == '"'; ++i)
            ++m_pos;
        return make(TokenKind::MlBasicString, start);
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// ---- events ----

constexpr std::uint32_t k_max_nesting = 80;

// An empty span marks a place instead of a piece of text. It is used where something is missing,
// both for the position of a report and for placeholder events.
Span before(Span s) {
    return {s.start, s.start};
}
Span after(Span s) {
    return {s.end, s.end};
}
// The result also covers whatever lies between the two spans. The first must come earlier in the
// text.
Span append(Span a, Span b) {
    return {a.start, b.end};
}

// Bare words and punctuation have no encoding. That empty result is how an event tells the bare
// word true from the quoted string "true".
std::optional<Encoding> encoding_of(TokenKind kind) {
    switch (kind) {
        case TokenKind::LiteralString:
            return Encoding::LiteralString;
        case TokenKind::BasicString:
            return Encoding::BasicString;
        case TokenKind::MlLiteralString:
            return Encoding::MlLiteralString;
        case TokenKind::MlBasicString:
            return Encoding::MlBasicString;
        default:
            return std::nullopt;
    }
}

// The list of expectations is always set here, even if empty, and an empty list is printed as
// "expected nothing". A report with no such ending must be built with nullopt, as open() does.
ParseError error_of(std::string description, std::vector<Expected> expected, Span unexpected) {
    return {std::move(description), std::move(expected), unexpected};
}

// Collects events, checks comments and line breaks as they pass, and refuses nesting deeper than
// the limit.
class Receiver {
  public:
    // Keeps a view of the text and a reference to the sink, so both must outlive this object.
    Receiver(std::string_view text, ErrorSink& errors) : m_text(text), m_errors(errors) {}

    // Moves the list out, so it is called once, after the parser has run.
    std::vector<Event> take() { return std::move(m_events); }

    void push(EventKind kind, Span span, std::optional<Encoding> enc = std::nullopt) {
        m_events.push_back({kind, enc, span});
    }

    void comment(Span span) {
        const std::string_view raw = m_text.substr(span.start, span.end - span.start);
        // Comment tokens cut by the Lexer begin with '#', so this only matters for tokens made
        // some other way.
        if (raw.empty() || raw.front() != '#') {
            m_errors.report(
                error_of("missing comment start", {{true, "#"}}, {span.start, span.start}));
        }
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // The cast matters where char is signed: bytes from 0x80 up would be negative and fail
            // the range test below.
            const auto b = static_cast<unsigned char>(raw[i]);
            // Tab, printable ASCII and all bytes from 0x80 up pass; other control characters and
            // 0x7F do not. Bytes of UTF-8 sequences are let through here without checking that
            // they form valid characters.
            if (!(b == 0x09 || (b >= 0x20 && b <= 0x7E) || b >= 0x80)) {
                const std::size_t at = span.start + i;
                m_errors.report(error_of("invalid comment character",
                                         {{false, "printable characters"}}, {at, at}));
            }
        }
        push(EventKind::Comment, span);
    }

    void newline(Span span) {
        // LF and CR LF pass. A lone CR is reported just behind it, where the line feed was
        // expected, and the event is still pushed so the line structure stays intact.
        if (m_text.substr(span.start, span.end - span.start) == "\r") {
            m_errors.report(error_of("carriage return must be followed by newline", {{true, "\n"}},
                                     {span.end, span.end}));
        }
        push(EventKind::Newline, span);
    }

    // The event is pushed and the level counted even when the answer is false. A caller that gets
    // false must therefore skip the content and still close the level, which walk_bracketed() does
    // through ignore_to_value_close().
    bool open(EventKind kind, Span span) {
        push(kind, span);
        ++m_depth;
        // The level is counted before the test, so 80 arrays inside each other are accepted and
        // the opening bracket of the 81st is reported.
        if (m_depth > k_max_nesting) {
            m_errors.report(
                {"cannot recurse further; max recursion depth met", std::nullopt, span});
            return false;
        }
        return true;
    }

    void close(EventKind kind, Span span) {
        --m_depth;
        push(kind, span);
    }

  private:
    std::string_view m_text;
    ErrorSink& m_errors;
    std::vector<Event> m_events;
    std::int64_t m_depth = 0;
};

// Works with a single position in the token list. The on_ methods are called after their first
// token has been taken, and receive it as an argument; a method that meets a token it must leave
// to its caller calls step_back(). The tokens are held by reference and must not change during the
// walk, since pointers into them are passed around.
class Parser {
  public:
    Parser(const std::vector<Token>& tokens, Receiver& receiver, ErrorSink& errors)
        : m_tokens(tokens), m_r(receiver), m_errors(errors) {}

    void run() {
        // Returns once it has taken the Eof token or the list has run out, so with tokens from
        // lex() there is nothing left for eof() to complain about.
        document();
        eof();
    }

  private:
    enum class ArrayState { NeedsValue, NeedsComma };
    enum class TableState { NeedsKey, NeedsEquals, NeedsValue, NeedsComma };

    // Eof is handed out like any other token, once. After that the answer is null, so loops over
    // this method have to cope with both endings.
    const Token* next_token() { return m_pos < m_tokens.size() ? &m_tokens[m_pos++] : nullptr; }
    const Token* first() const { return m_pos < m_tokens.size() ? &m_tokens[m_pos] : nullptr; }
    const Token* get(std::size_t ahead) const {
        return m_pos + ahead < m_tokens.size() ? &m_tokens[m_pos + ahead] : nullptr;
    }
    const Token* next_token_if(TokenKind kind) {
        const Token* t = first();
        if (t && t->kind == kind) return next_token();
        return nullptr;
    }
    // Gives back the token just taken. Meant for one step after next_token(), so that the caller
    // sees the token that ended a key or a missing value.
    void step_back() {
        if (m_pos > 0) --m_pos;
    }

    // The span of the last token before the current position that is not blank, a comment, a
    // line break or the end; an empty span at 0 when there is none.
    Span previous_span() const {
        // The search starts at the token just taken, so that one counts too.
        for (std::size_t i = m_pos; i > 0; --i) {
            const Token& t = m_tokens[i - 1];
            if (t.kind != TokenKind::Whitespace && t.kind != TokenKind::Comment &&
                t.kind != TokenKind::Newline && t.kind != TokenKind::Eof) {
                return t.span;
            }
        }
        return {};
    }

    void report(ParseError e) { m_errors.report(std::move(e)); }

    void document() {
        // Each round starts at the beginning of a line or after leading blanks, and the handlers
        // use up the rest of their line themselves.
        while (const Token* t = next_token()) {
            switch (t->kind) {
                case TokenKind::LeftSquareBracket:
                    on_table(*t);
                    break;
                case TokenKind::RightSquareBracket:
                    on_missing_std_table(*t);
                    break;
                case TokenKind::LiteralString:
                case TokenKind::BasicString:
                case TokenKind::MlLiteralString:
                case TokenKind::MlBasicString:
                case TokenKind::Atom:
                    on_expression_key(*t);
                    break;
                case TokenKind::Equals:
                    // A line that starts with '=' has no key. An empty SimpleKey at that place
                    // stands for it, so that the separator still follows a key event.
                    m_r.push(EventKind::SimpleKey, before(t->span));
                    on_expression_key_val_sep(*t);
                    break;
                case TokenKind::Dot:
                    on_expression_dot(*t);
                    break;
                case TokenKind::Comma:
                case TokenKind::RightCurlyBracket:
                case TokenKind::LeftCurlyBracket:
                    on_missing_expression_key(*t);
                    break;
                case TokenKind::Whitespace:
                    m_r.push(EventKind::Whitespace, t->span);
                    break;
                case TokenKind::Newline:
                    m_r.newline(t->span);
                    break;
                case TokenKind::Comment:
                    on_comment(*t);
                    break;
                case TokenKind::Eof:
                    return;
            }
        }
    }

    void on_table(const Token& open) {
        bool is_array = false;
        // The two brackets must touch. In '[ [' a blank token lies between them, so the line is
        // read as a plain table header.
        if (const Token* second = next_token_if(TokenKind::LeftSquareBracket)) {
            m_r.push(EventKind::ArrayTableOpen, append(open.span, second->span));
            is_array = true;
        } else {
            m_r.push(EventKind::StdTableOpen, open.span);
        }
        opt_whitespace();
        const bool valid_key = key("invalid table");
        opt_whitespace();

        bool success = false;
        if (const Token* close = next_token_if(TokenKind::RightSquareBracket)) {
            // The closing pair must touch as well: '[[a] ]' is reported as an unclosed array table
            // right behind the first ']'.
            if (is_array) {
                if (const Token* second = next_token_if(TokenKind::RightSquareBracket)) {
                    m_r.push(EventKind::ArrayTableClose, append(close->span, second->span));
                    success = true;
                } else {
                    report(error_of("unclosed array table", {{true, "]"}}, after(close->span)));
                }
            } else {
                m_r.push(EventKind::StdTableClose, close->span);
                success = true;
            }
        } else if (valid_key) {
            Span last = open.span;
            // Goes back over blanks so that the marker sits right behind the last real token. For
            // '[a' followed by two spaces and a line break it points at offset 2, behind the a,
            // not at offset 4.
            for (std::size_t i = m_pos; i > 0; --i) {
                if (m_tokens[i - 1].kind != TokenKind::Whitespace) {
                    last = m_tokens[i - 1].span;
                    break;
                }
            }
            if (is_array) {
                report(error_of("unclosed array table", {{true, "]]"}}, after(last)));
            } else {
                report(error_of("unclosed table", {{true, "]"}}, after(last)));
            }
        }
        // After a good header the line may hold just blanks and a comment, which is checked. After
        // a bad one the rest is dropped without checking for stray content, as it would only
        // follow from the first fault.
        if (success) {
            ws_comment_newline();
        } else {
            ignore_to_newline();
        }
    }

    // Reads a possibly dotted key in a table header. The result is false when a part of it is
    // missing at the end. In that case an empty SimpleKey usually takes its place and the ending
    // token is given back, so for '[]' the caller still finds its ']' and can close the header.
    bool key(const char* invalid_description) {
        while (const Token* t = next_token()) {
            switch (t->kind) {
                case TokenKind::RightSquareBracket:
                case TokenKind::Comment:
                case TokenKind::Equals:
                case TokenKind::Comma:
                case TokenKind::LeftSquareBracket:
                case TokenKind::LeftCurlyBracket:
                case TokenKind::RightCurlyBracket:
                case TokenKind::Newline:
                case TokenKind::Eof:
                    m_r.push(EventKind::SimpleKey, before(t->span));
                    step_back();
                    return false;
                case TokenKind::Whitespace:
                    m_r.push(EventKind::Whitespace, t->span);
                    continue;
                case TokenKind::Dot:
                    // A leading dot means that the part before it is empty: '[.a]' gives an empty
                    // SimpleKey, a KeySep and then the key a.
                    m_r.push(EventKind::SimpleKey, before(t->span));
                    m_r.push(EventKind::KeySep, t->span);
                    continue;
                default:
                    m_r.push(EventKind::SimpleKey, t->span, encoding_of(t->kind));
                    return opt_dot_keys();
            }
        }
        // Reached only if the list runs out without an Eof token.
        report(error_of(invalid_description, {{false, "key"}}, after(previous_span())));
        return false;
    }

    // Reads any number of further parts after a key, along with the blanks around the dots, so 'a
    // . b' is one key of two parts. A missing part becomes an empty SimpleKey: after the a of
    // 'a..b' come KeySep, an empty key, KeySep and b. Nothing is reported here.
    bool opt_dot_keys() {
        opt_whitespace();
        bool success = true;
        while (const Token* dot = next_token_if(TokenKind::Dot)) {
            m_r.push(EventKind::KeySep, dot->span);
            bool continued = false;
            while (const Token* t = next_token()) {
                switch (t->kind) {
                    case TokenKind::Equals:
                    case TokenKind::Comma:
                    case TokenKind::LeftSquareBracket:
                    case TokenKind::RightSquareBracket:
                    case TokenKind::LeftCurlyBracket:
                    case TokenKind::RightCurlyBracket:
                    case TokenKind::Comment:
                    case TokenKind::Newline:
                    case TokenKind::Eof:
                        // The token that cut the key short is given back, because the caller
                        // decides what it means, such as '=' or a closing bracket.
                        m_r.push(EventKind::SimpleKey, before(t->span));
                        step_back();
                        return false;
                    case TokenKind::Whitespace:
                        m_r.push(EventKind::Whitespace, t->span);
                        continue;
                    case TokenKind::Dot:
                        m_r.push(EventKind::SimpleKey, before(t->span));
                        m_r.push(EventKind::KeySep, t->span);
                        continue;
                    default:
                        m_r.push(EventKind::SimpleKey, t->span, encoding_of(t->kind));
                        opt_whitespace();
                        continued = true;
                        break;
                }
                // Only the default case gets here, with a part found; the other cases continue or
                // return. The outer loop then looks for the next dot.
                break;
            }
            // The list ran out right after a dot, so the missing part is placed behind that dot.
            if (!continued) m_r.push(EventKind::SimpleKey, after(dot->span));
        }
        return success;
    }

    void on_expression_key(const Token& key_token) {
        m_r.push(EventKind::SimpleKey, key_token.span, encoding_of(key_token.kind));
        (void)opt_dot_keys();
        opt_whitespace();
        const Token* eq = next_token_if(TokenKind::Equals);
        if (!eq) {
            // The marker goes where '=' should have stood, at the next token that is not blank:
            // offset 4 for 'abc "x"', offset 3 for 'abc' at the end of a line.
            if (const Token* peek = first()) {
                report(error_of("key with no value", {{true, "="}}, before(peek->span)));
            }
            ignore_to_newline();
            return;
        }
        on_expression_key_val_sep(*eq);
    }

    void on_expression_dot(const Token& dot) {
        m_r.push(EventKind::SimpleKey, before(dot.span));
        // Giving the dot back lets opt_dot_keys() read it as a separator. '.a = 1' therefore
        // becomes an empty key, KeySep and a.
        step_back();
        (void)opt_dot_keys();
        opt_whitespace();
        const Token* eq = next_token_if(TokenKind::Equals);
        if (!eq) {
            if (const Token* peek = first()) {
                report(error_of("missing value for key", {{true, "="}}, before(peek->span)));
            }
            ignore_to_newline();
            return;
        }
        on_expression_key_val_sep(*eq);
    }

    // Handles the second half of a line for all ways it can begin. The '=' has been taken, and its
    // key events must already be in the list.
    void on_expression_key_val_sep(const Token& eq) {
        m_r.push(EventKind::KeyValSep, eq.span);
        opt_whitespace();
        value();
        // A value has to be the last thing on its line, apart from blanks and a comment. 'a = "x"
        // b' is reported here at the b.
        ws_comment_newline();
    }

    void value() {
        const Token* t = next_token();
        // Each extra '=' is reported and passed over; a loop, so a long run of them costs no
        // stack.
        while (t && t->kind == TokenKind::Equals) {
            // In 'a == 1' the second '=' is the one reported.
            report(error_of("extra `=`", {}, t->span));
            m_r.push(EventKind::Error, t->span);
            t = next_token();
        }
        if (!t) {
            report(error_of("missing value", {{false, "value"}}, after(previous_span())));
            return;
        }
        switch (t->kind) {
            case TokenKind::Comment:
            case TokenKind::Comma:
            case TokenKind::Newline:
            case TokenKind::Eof:
            case TokenKind::Whitespace:
                // A missing value becomes an empty Scalar without a report at this point. The
                // token is given back because the line break or comma still has a meaning for the
                // caller.
                m_r.push(EventKind::Scalar, before(t->span));
                step_back();
                return;
            case TokenKind::LeftCurlyBracket:
                on_inline_table_open(*t);
                return;
            case TokenKind::RightCurlyBracket:
                // A closing bracket with nothing open is treated as an empty table whose opening
                // was forgotten. The opening event gets an empty span, so opening and closing
                // events still form a pair.
                report(error_of("missing inline table opening", {{true, "{"}}, before(t->span)));
                (void)m_r.open(EventKind::InlineTableOpen, before(t->span));
                m_r.close(EventKind::InlineTableClose, t->span);
                return;
            case TokenKind::LeftSquareBracket:
                on_array_open(*t);
                return;
            case TokenKind::RightSquareBracket:
                // The same treatment as for a stray '}', here as an empty array.
                report(error_of("missing array opening", {{true, "["}}, before(t->span)));
                (void)m_r.open(EventKind::ArrayOpen, before(t->span));
                m_r.close(EventKind::ArrayClose, t->span);
                return;
            default:
                on_scalar(*t);
                return;
        }
    }

    void on_scalar(const Token& scalar) {
        Span span = scalar.span;
        // Just bare values are joined, since the lexer cuts them at dots and blanks. 1.5 arrives
        // as three tokens and becomes one Scalar; a quoted string is complete as it is.
        if (scalar.kind == TokenKind::Dot || scalar.kind == TokenKind::Atom) {
            while (const Token* n = first()) {
                if (n->kind == TokenKind::Whitespace) {
                    // A blank is joined only if a bare word follows, which keeps a date and a time
                    // such as '1979-05-27 07:32:00' together. It also makes '1 2' a single Scalar,
                    // to be judged when it is decoded. A blank before a comment or bracket is left
                    // for the caller.
                    const Token* second = get(1);
                    if (second && second->kind == TokenKind::Atom) {
                        span = append(span, second->span);
                        m_pos += 2;
                        continue;
                    }
                    break;
                }
                if (n->kind == TokenKind::Dot || n->kind == TokenKind::Atom) {
                    span = append(span, n->span);
                    ++m_pos;
                    continue;
                }
                break;
            }
        }
        // The encoding comes from the first token. Joined values begin with a Dot or Atom and so
        // have none.
        m_r.push(EventKind::Scalar, span, encoding_of(scalar.kind));
    }

    void missing_comma_in_array(const Token& t, ArrayState state) {
        // For '[1 "a"]' the report points at offset 3, in front of the string, and an empty
        // ValueSep is put there, so the events look as if the comma had been written. In the
        // NeedsValue state nothing is missing.
        if (state != ArrayState::NeedsValue) {
            report(error_of("missing comma between array elements", {{true, ","}}, before(t.span)));
            m_r.push(EventKind::ValueSep, before(t.span));
        }
    }

    // What sets an array apart from an inline table in the walk they share.
    struct Bracketed {
        EventKind open;
        EventKind close;
        TokenKind closer;
        const char* unclosed;
        const char* closer_text;
    };
    static constexpr Bracketed k_array{EventKind::ArrayOpen, EventKind::ArrayClose,
                                       TokenKind::RightSquareBracket, "unclosed array", "]"};
    static constexpr Bracketed k_inline_table{
        EventKind::InlineTableOpen, EventKind::InlineTableClose, TokenKind::RightCurlyBracket,
        "unclosed inline table", "}"};

    // The walk an array and an inline table share: the opening (past the nesting limit the value
    // is skipped to its close), comments, whitespace and line breaks, the closing, and the report
    // of a value left open at the end of the text. Every other token goes to `element`.
    template <typename Element>
    void walk_bracketed(const Token& open, const Bracketed& kind, Element&& element) {
        // Past the limit the content is passed over token by token without going deeper.
        if (!m_r.open(kind.open, open.span)) {
            ignore_to_value_close(kind.closer);
            return;
        }
        while (const Token* t = next_token()) {
            // Tested before the switch and whatever state the element handler is in, so '[1,]'
            // closes without a report. The handler never receives its own closing bracket, but it
            // can receive that of the other kind.
            if (t->kind == kind.closer) {
                m_r.close(kind.close, t->span);
                return;
            }
            switch (t->kind) {
                case TokenKind::Comment:
                    on_comment(*t);
                    break;
                case TokenKind::Whitespace:
                    m_r.push(EventKind::Whitespace, t->span);
                    break;
                case TokenKind::Newline:
                    m_r.newline(t->span);
                    break;
                case TokenKind::Eof:
                    // This takes the Eof token, so levels further out will find the list empty and
                    // end below the loop instead.
                    report(error_of(kind.unclosed, {{true, kind.closer_text}}, t->span));
                    m_r.close(kind.close, before(t->span));
                    return;
                default:
                    // The handler may take many more tokens, up to the end of a nested value,
                    // before the loop goes on.
                    element(*t);
                    break;
            }
        }
        // Reached when the Eof token was already taken, by a nested value left open or by
        // on_comment(). For 'a = [ # c' the comment takes Eof with it, and the report points
        // behind the '[', at offset 5, because previous_span() passes over blanks, comments and
        // Eof.
        const Span prev = previous_span();
        report(error_of(kind.unclosed, {{true, kind.closer_text}}, after(prev)));
        m_r.close(kind.close, after(prev));
    }

    void on_array_open(const Token& open) {
        // Held per call and captured by reference: a nested array has its own state, while this
        // one survives from one element to the next.
        ArrayState state = ArrayState::NeedsValue;
        walk_bracketed(open, k_array, [&](const Token& t) {
            switch (t.kind) {
                case TokenKind::Comma:
                    // Covers both '[,' and the second comma of '[1,,2]'. The state stays as it is,
                    // so a value may still follow.
                    if (state == ArrayState::NeedsValue) {
                        report(error_of("extra comma in array", {{false, "value"}}, t.span));
                        m_r.push(EventKind::Error, t.span);
                    } else {
                        m_r.push(EventKind::ValueSep, t.span);
                        state = ArrayState::NeedsValue;
                    }
                    break;
                case TokenKind::Equals:
                    report(error_of("unexpected `=` in array", {{false, "value"}, {true, "]"}},
                                    t.span));
                    // The state does not change, so what follows is judged as if the '=' were not
                    // there.
                    m_r.push(EventKind::Error, t.span);
                    break;
                case TokenKind::LeftCurlyBracket:
                    missing_comma_in_array(t, state);
                    on_inline_table_open(t);
                    state = ArrayState::NeedsComma;
                    break;
                case TokenKind::RightCurlyBracket:
                    missing_comma_in_array(t, state);
                    // Counts as an element of its own, an empty table, so a comma is needed after
                    // it.
                    report(error_of("missing inline table opening", {{true, "{"}}, before(t.span)));
                    (void)m_r.open(EventKind::InlineTableOpen, before(t.span));
                    m_r.close(EventKind::InlineTableClose, t.span);
                    state = ArrayState::NeedsComma;
                    break;
                case TokenKind::LeftSquareBracket:
                    missing_comma_in_array(t, state);
                    on_array_open(t);
                    state = ArrayState::NeedsComma;
                    break;
                default:
                    missing_comma_in_array(t, state);
                    on_scalar(t);
                    state = ArrayState::NeedsComma;
                    break;
            }
        });
    }

    static std::vector<Expected> expected_of(TableState s) {
        switch (s) {
            case TableState::NeedsKey:
                return {{false, "key"}};
            case TableState::NeedsEquals:
                return {{true, "="}};
            case TableState::NeedsValue:
                return {{false, "value"}};
            case TableState::NeedsComma:
                break;
        }
        return {{true, ","}};
    }

    void inline_key(const Token& t) {
        if (t.kind == TokenKind::Dot) {
            // The key begins with a dot, so its first part is empty. The dot is given back for
            // opt_dot_keys(), as in on_expression_dot().
            m_r.push(EventKind::SimpleKey, before(t.span), encoding_of(t.kind));
            step_back();
        } else {
            m_r.push(EventKind::SimpleKey, t.span, encoding_of(t.kind));
        }
        (void)opt_dot_keys();
    }

    void on_inline_table_open(const Token& open) {
        // A pair moves through NeedsKey, NeedsEquals, NeedsValue and NeedsComma, and a comma leads
        // back to NeedsKey. After a fault the handler either keeps its state or goes on as if the
        // missing sign had been there. The closing bracket never reaches it, so '{a = 1,}' passes
        // this stage.
        TableState state = TableState::NeedsKey;
        walk_bracketed(open, k_inline_table, [&](const Token& t) {
            switch (t.kind) {
                case TokenKind::Comma:
                    if (state == TableState::NeedsComma) {
                        m_r.push(EventKind::ValueSep, t.span);
                        state = TableState::NeedsKey;
                    } else {
                        // The expectation follows the state: '{,' gives "expected key", while
                        // '{a,' gives "expected `=`".
                        report(error_of("extra comma in inline table", expected_of(state),
                                        before(t.span)));
                        m_r.push(EventKind::Error, t.span);
                    }
                    break;
                case TokenKind::Equals:
                    if (state == TableState::NeedsKey) {
                        // '{= 1}' gets an empty key in front of the separator, like a line that
                        // starts with '='.
                        m_r.push(EventKind::SimpleKey, before(t.span));
                        m_r.push(EventKind::KeyValSep, t.span);
                        state = TableState::NeedsValue;
                    } else if (state == TableState::NeedsEquals) {
                        m_r.push(EventKind::KeyValSep, t.span);
                        state = TableState::NeedsValue;
                    } else {
                        // Met with NeedsValue, as in '{a = = 1}', or with NeedsComma, as in '{a =
                        // "x" = 1}'. The sign is passed over and the state kept.
                        report(error_of("extra assignment between key-value pairs",
                                        expected_of(state), before(t.span)));
                        m_r.push(EventKind::Error, t.span);
                    }
                    break;
                case TokenKind::LeftCurlyBracket:
                case TokenKind::LeftSquareBracket: {
                    const bool curly = t.kind == TokenKind::LeftCurlyBracket;
                    if (state == TableState::NeedsKey || state == TableState::NeedsComma) {
                        // A bracket where a key belongs cannot be tied to any key. The whole
                        // nested value is skipped up to its closing bracket, so its content is not
                        // taken for pairs of this table.
                        report(error_of("missing key for inline table element", expected_of(state),
                                        before(t.span)));
                        m_r.push(EventKind::Error, t.span);
                        ignore_to_value_close(curly ? TokenKind::RightCurlyBracket
                                                    : TokenKind::RightSquareBracket);
                    } else {
                        // In '{a [1]}' just the '=' is missing. It is reported, and the array is
                        // then read as the value of a.
                        if (state == TableState::NeedsEquals) {
                            report(error_of("missing assignment between key-value pairs",
                                            expected_of(state), before(t.span)));
                        }
                        if (curly) {
                            on_inline_table_open(t);
                        } else {
                            on_array_open(t);
                        }
                        state = TableState::NeedsComma;
                    }
                    break;
                }
                case TokenKind::RightSquareBracket:
                    // Where a value is due, ']' stands for an empty array with a forgotten
                    // opening; in any other state it is an error and is passed over.
                    if (state == TableState::NeedsValue) {
                        report(error_of("missing array opening", {{true, "["}}, before(t.span)));
                        (void)m_r.open(EventKind::ArrayOpen, before(t.span));
                        m_r.close(EventKind::ArrayClose, t.span);
                        state = TableState::NeedsComma;
                    } else {
                        report(error_of("invalid inline table element", expected_of(state),
                                        before(t.span)));
                        m_r.push(EventKind::Error, t.span);
                    }
                    break;
                default:
                    switch (state) {
                        case TableState::NeedsKey:
                            inline_key(t);
                            state = TableState::NeedsEquals;
                            break;
                        case TableState::NeedsEquals:
                            // '{a "x"}' is reported at the string, which is then used as the value
                            // so that reading can go on with a comma.
                            report(error_of("missing assignment between key-value pairs",
                                            expected_of(state), before(t.span)));
                            on_scalar(t);
                            state = TableState::NeedsComma;
                            break;
                        case TableState::NeedsValue:
                            on_scalar(t);
                            state = TableState::NeedsComma;
                            break;
                        case TableState::NeedsComma:
                            // '{a = "x" b = 2}' gets here at the b, which then starts the next
                            // pair. In '{a = 1 b = 2}' on_scalar() has already joined '1 b', so
                            // that text is reported at its second '=' instead.
                            report(error_of("missing comma between key-value pairs",
                                            expected_of(state), before(t.span)));
                            inline_key(t);
                            state = TableState::NeedsEquals;
                            break;
                    }
                    break;
            }
        });
    }

    void opt_whitespace() {
        if (const Token* ws = next_token_if(TokenKind::Whitespace)) {
            m_r.push(EventKind::Whitespace, ws->span);
        }
    }

    // Finishes a line, taking at most one line break. Following empty lines are left to
    // document().
    void ws_comment_newline() {
        while (const Token* t = next_token()) {
            switch (t->kind) {
                case TokenKind::Comment:
                    on_comment(*t);
                    return;
                case TokenKind::Whitespace:
                    m_r.push(EventKind::Whitespace, t->span);
                    continue;
                case TokenKind::Newline:
                    m_r.newline(t->span);
                    return;
                case TokenKind::Eof:
                    return;
                default:
                    report(error_of("unexpected key or value", {{true, "\n"}, {true, "#"}},
                                    before(t->span)));
                    m_r.push(EventKind::Error, t->span);
                    // Just the first stray token is reported; the others on the line become Error
                    // events.
                    ignore_to_newline();
                    return;
            }
        }
    }

    // Takes the line break after the comment too, so callers must not look for one afterwards. At
    // the end of the text it takes Eof, and callers then find the list empty.
    void on_comment(const Token& comment) {
        m_r.comment(comment.span);
        const Token* t = next_token();
        if (!t) return;
        if (t->kind == TokenKind::Newline) {
            m_r.newline(t->span);
        } else if (t->kind != TokenKind::Eof) {
            // Comment tokens from the Lexer run up to a line break or the end, so this branch
            // needs tokens cut in another way.
            report(error_of("unexpected content between comment and newline", {{true, "\n"}},
                            before(t->span)));
            m_r.push(EventKind::Error, t->span);
            ignore_to_newline();
        }
    }

    void eof() {
        const Token* t = next_token();
        if (!t || t->kind == TokenKind::Eof) return;
        report(error_of("unexpected content", {}, before(t->span)));
        m_r.push(EventKind::Error, t->span);
        // The remaining tokens are recorded as errors, so they still show up in the event list.
        while (const Token* rest = next_token()) {
            if (rest->kind != TokenKind::Eof) m_r.push(EventKind::Error, rest->span);
        }
    }

    // Gives up on the rest of a line after a fault has been reported. Skipped tokens become Error
    // events with no further report, but a comment and the line break still go through their own
    // checks.
    void ignore_to_newline() {
        while (const Token* t = next_token()) {
            switch (t->kind) {
                case TokenKind::Comment:
                    on_comment(*t);
                    return;
                case TokenKind::Whitespace:
                    m_r.push(EventKind::Whitespace, t->span);
                    break;
                case TokenKind::Newline:
                    m_r.newline(t->span);
                    return;
                case TokenKind::Eof:
                    return;
                default:
                    m_r.push(EventKind::Error, t->span);
                    break;
            }
        }
    }

    // Skips a value whose opening bracket was already taken, across lines if need be, up to the
    // bracket that closes it. Depth is counted apart for each kind. Skipping the rest of '[[]]'
    // after its first bracket, the second raises arrays to 1, the first ']' lowers it to 0, and
    // the last one closes the value.
    void ignore_to_value_close(TokenKind closing) {
        std::size_t arrays = 0;
        std::size_t tables = 0;
        while (const Token* t = next_token()) {
            switch (t->kind) {
                case TokenKind::Comment:
                    on_comment(*t);
                    break;
                case TokenKind::Whitespace:
                    m_r.push(EventKind::Whitespace, t->span);
                    break;
                case TokenKind::Newline:
                    m_r.newline(t->span);
                    break;
                case TokenKind::LeftSquareBracket:
                    m_r.push(EventKind::Error, t->span);
                    ++arrays;
                    break;
                case TokenKind::RightSquareBracket:
                    if (arrays == 0 && closing == TokenKind::RightSquareBracket) {
                        m_r.close(EventKind::ArrayClose, t->span);
                        return;
                    }
                    m_r.push(EventKind::Error, t->span);
                    // The counter is unsigned. A stray ']' while a table is being skipped must
                    // leave it at 0, or it would wrap around to a huge number.
                    if (arrays > 0) --arrays;
                    break;
                case TokenKind::LeftCurlyBracket:
                    m_r.push(EventKind::Error, t->span);
                    ++tables;
                    break;
                case TokenKind::RightCurlyBracket:
                    if (tables == 0 && closing == TokenKind::RightCurlyBracket) {
                        m_r.close(EventKind::InlineTableClose, t->span);
                        return;
                    }
                    m_r.push(EventKind::Error, t->span);
                    if (tables > 0) --tables;
                    break;
                case TokenKind::Eof:
                    return;
                default:
                    m_r.push(EventKind::Error, t->span);
                    break;
            }
        }
    }

    void on_missing_expression_key(const Token& t) {
        report(error_of("invalid key-value pair", {{false, "key"}}, before(t.span)));
        // The token is recorded as an error, and with it the rest of the line, so the next line
        // starts afresh.
        m_r.push(EventKind::Error, t.span);
        ignore_to_newline();
    }

    void on_missing_std_table(const Token& t) {
        report(error_of("missing table open", {{true, "["}}, before(t.span)));
        m_r.push(EventKind::Error, t.span);
        ignore_to_newline();
    }

    const std::vector<Token>& m_tokens;
    std::size_t m_pos = 0;
    Receiver& m_r;
    ErrorSink& m_errors;
};

// Exact text is put between backquotes, while a description such as key or value stays bare. A
// line feed is named, since printing it would break the message in two, and a backquote gets
// single quotes around it to remain readable.
std::string render_expected(const Expected& e) {
    if (!e.literal) return std::string(e.text);
    if (e.text == "\n") return "newline";
    if (e.text == "`") return "'`'";
    return "`" + std::string(e.text) + "`";
}

}  // namespace

std::string ParseError::message() const {
    std::string out = description;
    // Without a list the description stands alone; an empty list reads "expected nothing". A full
    // one gives, for example, "unexpected key or value, expected newline, `#`".
    if (expected) {
        out += ", expected ";
        if (expected->empty()) {
            out += "nothing";
        } else {
            for (std::size_t i = 0; i < expected->size(); ++i) {
                if (i != 0) out += ", ";
                out += render_expected((*expected)[i]);
            }
        }
    }
    return out;
}

void ErrorSink::report(ParseError error) {
    // Later reports are dropped, since they are often consequences of the first. First means first
    // reported, which is not the same as lowest offset.
    if (!m_first) m_first = std::move(error);
}

std::vector<Token> lex(std::string_view text) {
    return Lexer(text).run();
}

std::vector<Event> parse_events(std::string_view text, const std::vector<Token>& tokens,
                                ErrorSink& errors) {
    // The parser writes to the receiver by reference, so the events can be taken only after run()
    // has returned. They are returned even when a fault was reported; the caller has to look at
    // the sink.
    Receiver receiver(text, errors);
    Parser(tokens, receiver, errors).run();
    return receiver.take();
}

}  // namespace quil::toml::detail
