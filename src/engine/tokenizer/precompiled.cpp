// The "Precompiled" normalizer: SentencePiece's character map, a double-array trie from byte
// sequences to offsets in a block of NUL-terminated replacement strings.
//
// The map is applied per grapheme cluster: a cluster shorter than six bytes is looked up whole,
// and the first (shortest) entry that is a prefix of it replaces the whole cluster; otherwise,
// or when nothing matches, each character is looked up on its own. Models converted from
// SentencePiece were trained on text normalised exactly this way.
#include <cstring>

#include "base/text.hpp"
#include "engine/tokenizer/normalizers.hpp"

namespace quil::tokenizer {
namespace {

class Precompiled final : public Normalizer {
  public:
    Precompiled(std::vector<std::uint32_t> trie, std::string normalized)
        : m_trie(std::move(trie)), m_normalized(std::move(normalized)) {}

    VoidResult normalize(NormalizedText& text) const override {
        const std::string& s = text.text();
        std::vector<CharChange> changes;
        changes.reserve(s.size());
        bool modified = false;
        auto push_replacement = [&](std::string_view original, std::string_view norm) {
            const auto old_count = static_cast<int>(unicode::count_chars(original));
            const auto new_count = static_cast<int>(unicode::count_chars(norm));
            std::size_t i = 0;
            int index = 0;
            while (i < norm.size()) {
                const char32_t c = unicode::next_char(norm, i);
                changes.push_back({c, index == 0 ? new_count - old_count : index});
                ++index;
            }
        };
        unicode::for_each_grapheme(s, [&](std::size_t begin, std::size_t end) {
            const std::string_view grapheme(s.data() + begin, end - begin);
            if (grapheme.size() < 6) {
                if (const auto norm = transform(grapheme)) {
                    modified = true;
                    push_replacement(grapheme, *norm);
                    return;
                }
            }
            std::size_t i = 0;
            while (i < grapheme.size()) {
                const std::size_t char_begin = i;
                const char32_t c = unicode::next_char(grapheme, i);
                const std::string_view part = grapheme.substr(char_begin, i - char_begin);
                if (const auto norm = transform(part)) {
                    modified = true;
                    push_replacement(part, *norm);
                } else {
                    changes.push_back({c, 0});
                }
            }
        });
        if (modified) text.transform(changes);
        return {};
    }

  private:
    // The replacement of the shortest entry that is a prefix of `chunk`, if any.
    [[nodiscard]] std::optional<std::string_view> transform(std::string_view chunk) const {
        const auto value = first_prefix_value(chunk);
        if (!value) return std::nullopt;
        return normalized_at(*value);
    }

    [[nodiscard]] std::optional<std::uint32_t> unit(std::size_t pos) const {
        if (pos >= m_trie.size()) return std::nullopt;
        return m_trie[pos];
    }
    static std::size_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
    static bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1u) == 1u; }
    static std::uint32_t value(std::uint32_t u) { return u & ((1u << 31) - 1); }
    static std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFFu); }

    // A malformed map never reads outside its arrays: a lookup that would simply finds nothing.
    [[nodiscard]] std::optional<std::uint32_t> first_prefix_value(std::string_view key) const {
        auto root = unit(0);
        if (!root) return std::nullopt;
        std::size_t pos = offset(*root);
        for (const char ch : key) {
            const auto byte = static_cast<unsigned char>(ch);
            if (byte == 0) break;
            pos ^= byte;
            const auto u = unit(pos);
            if (!u || label(*u) != byte) return std::nullopt;
            pos ^= offset(*u);
            if (has_leaf(*u)) {
                const auto leaf = unit(pos);
                if (!leaf) return std::nullopt;
                return value(*leaf);
            }
        }
        return std::nullopt;
    }

    [[nodiscard]] std::optional<std::string_view> normalized_at(std::uint32_t index) const {
        if (index > m_normalized.size()) return std::nullopt;
        const std::size_t end = m_normalized.find('\0', index);
        const std::string_view out =
            std::string_view(m_normalized)
                .substr(index, (end == std::string::npos ? m_normalized.size() : end) - index);
        // An entry that does not start on a character boundary is unusable.
        if (!out.empty() && (static_cast<unsigned char>(out.front()) & 0xC0) == 0x80) {
            return std::nullopt;
        }
        return out;
    }

    std::vector<std::uint32_t> m_trie;
    std::string m_normalized;
};

std::uint32_t read_le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
    }
    return v;
}

}  // namespace

Result<NormalizerPtr> make_precompiled(std::string charsmap) {
    if (charsmap.size() < 4) {
        return fail(format_error("precompiled_charsmap holds {} bytes, too few for its header",
                                 charsmap.size()));
    }
    const std::uint32_t trie_bytes = read_le32(charsmap, 0);
    const std::size_t units = trie_bytes / 4;
    if (units > (charsmap.size() - 4) / 4) {
        return fail(format_error("precompiled_charsmap announces a {}-byte trie but holds {} bytes",
                                 trie_bytes, charsmap.size() - 4));
    }
    std::vector<std::uint32_t> trie(units);
    for (std::size_t i = 0; i < units; ++i)
        trie[i] = read_le32(charsmap, 4 + 4 * i);
    std::string normalized = charsmap.substr(4 + 4 * units);
    if (!is_valid_utf8(normalized)) {
        return fail(format_error("precompiled_charsmap replacement strings are not valid UTF-8"));
    }
    return std::make_unique<Precompiled>(std::move(trie), std::move(normalized));
}

}  // namespace quil::tokenizer
