/*
 * Turns a list of token texts back into one string. decode hands the list to the virtual
 * decode_chain and joins what comes back with nothing between the parts, so spacing has to be
 * settled inside the chain. Some decoders rewrite token by token and keep the list's length, while
 * the byte-level, byte-fallback and fuse ones can merge entries. DecoderSequence feeds each step's
 * list to the next, which makes the order of steps part of the result. The decoders hold only
 * settings fixed at construction, and decode_chain changes nothing but its own copy of the list.
 */
#include "engine/tokenizer/decoders.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quil::tokenizer {

// An error from the chain ends the call before anything is joined.
Result<std::string> Decoder::decode(std::vector<std::string> tokens) const {
    QUIL_TRY(auto parts, decode_chain(std::move(tokens)));
    std::string out;
    for (const auto& p : parts)
        out += p;
    return out;
}

namespace {

class ByteLevelDecoder final : public Decoder {
  public:
    // The bytes of all tokens are collected first and read as UTF-8 once at the end, because one
    // character's bytes may be spread over two tokens; reading each token alone would turn both
    // halves into U+FFFD. The result is a single entry, even for an empty list.
    Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
        std::string bytes;
        for (const std::string& token : tokens) {
            std::string mapped;
            bool all = true;
            std::size_t i = 0;
            while (i < token.size()) {
                const auto b = byte_level_byte(unicode::next_char(token, i));
                // One character without a byte-level value is enough to take the whole token
                // literally: the bytes mapped so far are dropped and the token's own text is added
                // instead.
                if (!b) {
                    all = false;
                    break;
                }
                mapped.push_back(static_cast<char>(*b));
            }
            bytes += all ? mapped : token;
        }
        return std::vector<std::string>{lossy_utf8(bytes)};
    }
};

class MetaspaceDecoder final : public Decoder {
  public:
    MetaspaceDecoder(char32_t replacement, PrependScheme scheme)
        : m_replacement(replacement), m_scheme(scheme) {}
    // With "_" as the replacement and a scheme other than Never, "_Hello", "_big_world" become
    // "Hello", " big world"; under Never the first one becomes " Hello". First means first in the
    // list, so an earlier step that merges tokens changes which spaces are lost.
    Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
        for (std::size_t t = 0; t < tokens.size(); ++t) {
            std::string out;
            const std::string& token = tokens[t];
            std::size_t i = 0;
            while (i < token.size()) {
                const char32_t c = unicode::next_char(token, i);
                if (c == m_replacement) {
                    // The first token loses every replacement character (the prepended space).
                    if (t == 0 && m_scheme != PrependScheme::Never) continue;
                    out.push_back(' ');
                } else {
                    unicode::append_utf8(out, c);
                }
            }
            tokens[t] = std::move(out);
        }
        return tokens;
    }

  private:
    char32_t m_replacement;
    PrependScheme m_scheme;
};

// Works in one pass from left to right: matches do not overlap and inserted text is not searched
// again, so the loop ends even when `to` contains `from`. "aaa" with "aa" replaced by "b" gives
// "ba".
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty()) {
        // As Rust's str::replace: the replacement goes between all characters and at both ends.
        out.append(to);
        // With "-" as `to`, "ab" becomes "-a-b-". Stepping by whole characters keeps multi-byte
        // sequences unbroken.
        std::size_t i = 0;
        while (i < s.size()) {
            const std::size_t begin = i;
            (void)unicode::next_char(s, i);
            out.append(s, begin, i - begin);
            out.append(to);
        }
        return out;
    }
    std::size_t last = 0;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, last)) {
        out.append(s, last, at - last);
        out.append(to);
        last = at + from.size();
    }
    out.append(s, last, std::string::npos);
    return out;
}

class WordPieceDecoder final : public Decoder {
  public:
    WordPieceDecoder(std::string prefix, bool cleanup)
        : m_prefix(std::move(prefix)), m_cleanup(cleanup) {}
    // A token with the prefix continues the word before it; one without it starts a new word and
    // gets a space. With "##", the tokens "un", "##able", "to" become "un", "able", " to". The
    // first token keeps even a prefix. An empty prefix counts as present in each token, so then no
    // spaces are added.
    Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::string& token = tokens[i];
            if (i != 0) {
                if (token.rfind(m_prefix, 0) == 0) {
                    token.erase(0, m_prefix.size());
                } else {
                    token = " " + token;
                }
            }
            // Runs after the space is added because the rules look for it: "." has become " ." by
            // now and goes back to ".". Each token is cleaned alone, so a rule matches only text
            // within one token.
            if (m_cleanup) token = cleanup(std::move(token));
        }
        return tokens;
    }

    static std::string cleanup(std::string s) {
        static const std::pair<std::string_view, std::string_view> rules[] = {
            {" .", "."},   {" ?", "?"},     {" !", "!"},    {" ,", ","},
            {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},  {" do not", " don't"},
            {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
        // Rules run in table order, each on the result of the one before.
        for (const auto& [from, to] : rules)
            s = replace_all(std::move(s), from, to);
        return s;
    }

  private:
    std::string m_prefix;
    bool m_cleanup;
};

class BpeDecoder final : public Decoder {
  public:
    explicit BpeDecoder(std::string suffix) : m_suffix(std::move(suffix)) {}
    // The suffix becomes a space, except in the last token, where it vanishes so that the text
    // gets no trailing space. With "_" as the suffix, "hel", "lo_", "you_" become "hel", "lo ",
    // "you". It is replaced wherever it occurs in a token, not just at the end.
    Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            tokens[i] =
                replace_all(std::move(tokens[i]), m_suffix, i + 1 == tokens.size() ? "" : " ");
        }
        return tokens;
    }

  private:
    std::string m_suffix;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "<0xAB>": six bytes, two hexadecimal digits (a "+" sign may stand for the first digit).
std::optional<unsigned char> byte_of(const std::string& token) {
    // The length is tested first so that positions 3 to 5 exist. "<0xE4>" gives 14 * 16 + 4 = 228,
    // while the seven-byte "<0x0E4>" counts as ordinary text.
    if (token.size() != 6 || token.rfind("<0x", 0) != 0 || token[5] != '>') return std::nullopt;
    const int low = hex_value(token[4]);
    if (low < 0) return std::nullopt;
    if (token[3] == '+') return static_cast<unsigned char>(low);
    const int high = hex_value(token[3]);
    if (high < 0) return std::nullopt;
    return static_cast<unsigned char>(high * 16 + low);
}

class ByteFallbackDecoder final : public Decoder {
  public:
    // Byte tokens are held back in `pending` until an ordinary token or the end of the list, since
    // one character may need several of them. "<0xE4>", "<0xBD>", "<0xA0>" leave as one entry
    // holding U+4F60.
    Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
        std::vector<std::string> out;
        out.reserve(tokens.size());
        std::string pending;
        auto flush = [&] {
            if (pending.empty()) return;
            // The run is judged as a whole: one bad sequence turns each of its bytes into U+FFFD,
            // even those of valid characters beside it. "<0xE4>", "<0xBD>" alone give two such
            // entries.
            if (is_valid_utf8(pending)) {
                out.push_back(pending);
            } else {
                for (std::size_t k = 0; k < pending.size(); ++k)
                    out.emplace_back("\xEF\xBF\xBD");
            }
            pending.clear();
        };
        for (std::string& token : tokens) {
            if (const auto b = byte_of(token)) {
                pending.push_back(static_cast<char>(*b));
                continue;
            }
            // Emits the held bytes ahead of this token, which keeps the text in order.
            flush();
            out.push_back(std::move(token));
        }
        // A run that reaches the end of the list has no later token to trigger its flush.
        flush();
        return out;
    }
};

class FuseDecoder final : public Decoder {
  public:
    // Later steps see the whole text as one token, so a strip placed after this works on the ends
    // of the text, not of each token. An empty list gives one empty entry.
    Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
        std::string all;
        for (const auto& t : tokens)
            all += t;
        return std::vector<std::string>{std::move(all)};
    }
};

class StripDecoder final : public Decoder {
  public:
    StripDecoder(char32_t content, std::size_t start, std::size_t stop)
        : m_content(content), m_start(start), m_stop(stop) {}
    // The limits count characters, not bytes, so each token is unpacked into code points first.
    // With "x" as the content, start 1 and stop 0, "xxa" becomes "xa": stripping ends at the limit
    // or at the first other character.
    Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
        for (std::string& token : tokens) {
            std::vector<char32_t> chars;
            std::size_t i = 0;
            while (i < token.size())
                chars.push_back(unicode::next_char(token, i));
            std::size_t begin = 0;
            while (begin < std::min(m_start, chars.size()) && chars[begin] == m_content)
                ++begin;
            std::size_t end = chars.size();
            // Never past what the front already took: a token of only stripped characters
            // becomes empty.
            for (std::size_t k = 0; k < m_stop && end > begin && chars[end - 1] == m_content; ++k)
                --end;
            std::string out;
            for (std::size_t k = begin; k < end; ++k)
                unicode::append_utf8(out, chars[k]);
            token = std::move(out);
        }
        return tokens;
    }

  private:
    char32_t m_content;
    std::size_t m_start;
    std::size_t m_stop;
};

class ReplaceDecoder final : public Decoder {
  public:
    ReplaceDecoder(Pattern pattern, std::string content)
        : m_pattern(std::move(pattern)), m_content(std::move(content)) {}
    // NormalizedText serves only for its replacement routine here; the origins it tracks are
    // discarded when the text is copied back. A failing pattern ends the call without a list.
    Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
        for (std::string& token : tokens) {
            NormalizedText text(std::move(token));
            QUIL_TRY(auto matches, m_pattern.find_matches(text.text()));
            text.replace_matches(matches, m_content);
            token = text.text();
        }
        return tokens;
    }

  private:
    Pattern m_pattern;
    std::string m_content;
};

class DecoderSequence final : public Decoder {
  public:
    explicit DecoderSequence(std::vector<DecoderPtr> steps) : m_steps(std::move(steps)) {}
    // The first failing step ends the run, and a sequence without steps returns the list
    // unchanged. Byte fallback, for example, has to come before fuse, because it recognises only
    // tokens of exactly six bytes.
    Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
        for (const auto& s : m_steps) {
            QUIL_TRY(auto next, s->decode_chain(std::move(tokens)));
            tokens = std::move(next);
        }
        return tokens;
    }

  private:
    std::vector<DecoderPtr> m_steps;
};

}  // namespace

// The factories return sole ownership through the const base type; the concrete classes are
// visible only in this translation unit.
DecoderPtr make_byte_level_decoder() {
    return std::make_unique<ByteLevelDecoder>();
}
DecoderPtr make_metaspace_decoder(char32_t replacement, PrependScheme scheme) {
    return std::make_unique<MetaspaceDecoder>(replacement, scheme);
}
DecoderPtr make_word_piece_decoder(std::string prefix, bool cleanup) {
    return std::make_unique<WordPieceDecoder>(std::move(prefix), cleanup);
}
DecoderPtr make_bpe_decoder(std::string suffix) {
    return std::make_unique<BpeDecoder>(std::move(suffix));
}
DecoderPtr make_byte_fallback_decoder() {
    return std::make_unique<ByteFallbackDecoder>();
}
DecoderPtr make_fuse_decoder() {
    return std::make_unique<FuseDecoder>();
}
DecoderPtr make_strip_decoder(char32_t content, std::size_t start, std::size_t stop) {
    return std::make_unique<StripDecoder>(content, start, stop);
}
DecoderPtr make_replace_decoder(Pattern pattern, std::string content) {
    return std::make_unique<ReplaceDecoder>(std::move(pattern), std::move(content));
}
DecoderPtr make_decoder_sequence(std::vector<DecoderPtr> steps) {
    return std::make_unique<DecoderSequence>(std::move(steps));
}

}  // namespace quil::tokenizer
