#include "engine/tokenizer/pattern.hpp"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace quil::tokenizer {

struct CompiledRegex {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// Oniguruma's \h is a hexadecimal digit (ICU reads it as horizontal space).
std::string translate_oniguruma(std::string_view expression) {
    std::string out;
    out.reserve(expression.size());
    for (std::size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (c == '\\' && i + 1 < expression.size()) {
            const char next = expression[i + 1];
            if (next == 'h') {
                out += "[0-9a-fA-F]";
            } else if (next == 'H') {
                out += "[^0-9a-fA-F]";
            } else {
                out += c;
                out += next;
            }
            ++i;
            continue;
        }
        out += c;
    }
    return out;
}

struct UTextCloser {
    void operator()(UText* t) const { utext_close(t); }
};

}  // namespace

Pattern Pattern::literal(std::string text) {
    Pattern p;
    p.m_source = std::move(text);
    return p;
}

Result<Pattern> Pattern::regex(std::string_view expression) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error{};
    const std::string translated = translate_oniguruma(expression);
    auto compiled = std::make_shared<CompiledRegex>();
    compiled->pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(translated),
                                                       UREGEX_MULTILINE | UREGEX_UNIX_LINES,
                                                       parse_error, status));
    if (U_FAILURE(status) || !compiled->pattern) {
        return fail(format_error("invalid regular expression {:?}: {} at offset {}",
                                 std::string(expression), u_errorName(status), parse_error.offset));
    }
    Pattern p;
    p.m_source = std::string(expression);
    p.m_regex = std::move(compiled);
    return p;
}

Result<std::vector<Match>> Pattern::find_matches(std::string_view text) const {
    std::vector<Match> out;
    if (text.empty()) {
        out.push_back({0, 0, false});
        return out;
    }
    std::size_t previous = 0;
    auto add = [&](std::size_t begin, std::size_t end) {
        if (previous != begin) out.push_back({previous, begin, false});
        out.push_back({begin, end, true});
        previous = end;
    };
    std::optional<std::size_t> last_match_end;
    if (!m_regex) {
        // The same walk as for a regular expression, with a literal needle.
        std::size_t from = 0;
        while (from <= text.size()) {
            const std::size_t at = text.find(m_source, from);
            if (at == std::string_view::npos) break;
            const std::size_t end = at + m_source.size();
            if (at == end && last_match_end == end) {
                if (from >= text.size()) break;
                from += unicode::char_length(static_cast<unsigned char>(text[from]));
                continue;
            }
            add(at, end);
            last_match_end = end;
            from = end;
        }
    } else {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UText, UTextCloser> ut(
            utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
        std::unique_ptr<icu::RegexMatcher> matcher(m_regex->pattern->matcher(status));
        if (U_FAILURE(status) || !matcher) {
            return fail(format_error("cannot run regular expression: {}", u_errorName(status)));
        }
        // Backtracking over a long run (say, of white space) needs room in proportion to the
        // text; past the bound the match fails with an error rather than growing without end.
        const auto room = std::clamp<std::uint64_t>(text.size() * 32, 8u << 20, 256u << 20);
        matcher->setStackLimit(static_cast<int32_t>(room), status);
        // A pattern from tokenizer.json can backtrack exponentially ("(a|aa)+$" on a long run of
        // a's). The matcher counts its steps (not the clock) in units of 10000 over the whole
        // text; ordinary patterns take about one unit per kilobyte, so the allowance is a fixed
        // amount plus 16 units per kilobyte, and going past it fails the match.
        const auto units = std::min<std::uint64_t>(2000 + text.size() / 64,
                                                   std::numeric_limits<std::int32_t>::max());
        matcher->setTimeLimit(static_cast<int32_t>(units), status);
        matcher->reset(ut.get());
        while (matcher->find(status)) {
            const auto begin = static_cast<std::size_t>(matcher->start64(status));
            const auto end = static_cast<std::size_t>(matcher->end64(status));
            if (begin == end && last_match_end == end) continue;
            add(begin, end);
            last_match_end = end;
        }
        if (U_FAILURE(status)) {
            return fail(
                format_error("regular expression {:?} failed: {}", m_source, u_errorName(status)));
        }
    }
    if (previous != text.size()) out.push_back({previous, text.size(), false});
    return out;
}

}  // namespace quil::tokenizer
