// Unigram: the segmentation of highest total score (Viterbi over every vocabulary entry that
// starts at each character); characters no entry covers become the unknown token, consecutive
// unknown characters fuse into one, and with byte fallback an unknown stretch is spelled as
// byte tokens when all of them exist.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/tokenizer/models.hpp"
#include "engine/tokenizer/unicode.hpp"

namespace quil::tokenizer {
namespace {

constexpr double k_unknown_penalty = 10.0;

// The text being encoded is task input: it stays out of the message, which ends up in logs and
// error answers.
Error missing_unk_id() {
    return format_error("Encountered an unknown token but `unk_id` is missing");
}

// A byte trie in first-child / next-sibling form, compact enough for large vocabularies.
class ByteTrie {
  public:
    ByteTrie() { m_nodes.push_back({}); }

    void insert(std::string_view key, std::uint32_t id) {
        std::uint32_t node = 0;
        for (const char ch : key) {
            const auto label = static_cast<unsigned char>(ch);
            std::uint32_t child = m_nodes[node].first_child;
            while (child != k_none && m_nodes[child].label != label)
                child = m_nodes[child].next_sibling;
            if (child == k_none) {
                child = static_cast<std::uint32_t>(m_nodes.size());
                Node fresh;
                fresh.label = label;
                fresh.next_sibling = m_nodes[node].first_child;
                m_nodes.push_back(fresh);
                m_nodes[node].first_child = child;
            }
            node = child;
        }
        m_nodes[node].id = id;
    }

    // Calls found(length, id) for each key that is a prefix of `text`, shortest first.
    template <class F>
    void common_prefixes(std::string_view text, F&& found) const {
        std::uint32_t node = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto label = static_cast<unsigned char>(text[i]);
            std::uint32_t child = m_nodes[node].first_child;
            while (child != k_none && m_nodes[child].label != label)
                child = m_nodes[child].next_sibling;
            if (child == k_none) return;
            node = child;
            if (m_nodes[node].id != k_none) found(i + 1, m_nodes[node].id);
        }
    }

  private:
    static constexpr std::uint32_t k_none = std::numeric_limits<std::uint32_t>::max();
    struct Node {
        std::uint32_t first_child = k_none;
        std::uint32_t next_sibling = k_none;
        std::uint32_t id = k_none;
        unsigned char label = 0;
    };
    std::vector<Node> m_nodes;
};

class Unigram final : public Model {
  public:
    Unigram(std::vector<UnigramPiece> vocab, std::optional<std::size_t> unk_id, bool byte_fallback)
        : m_vocab(std::move(vocab)), m_unk_id(unk_id), m_byte_fallback(byte_fallback) {
        m_min_score = std::numeric_limits<double>::infinity();
        for (std::size_t id = 0; id < m_vocab.size(); ++id) {
            m_ids[m_vocab[id].token] = static_cast<std::uint32_t>(id);
            if (m_vocab[id].score < m_min_score) m_min_score = m_vocab[id].score;
        }
        for (const auto& piece : m_vocab) {
            if (!piece.token.empty()) m_trie.insert(piece.token, m_ids.find(piece.token)->second);
        }
    }

    VoidResult tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
        if (piece.empty()) return {};
        QUIL_TRY(auto pieces, segment(piece));
        for (const std::string_view p : pieces) {
            const auto it = m_ids.find(p);
            if (it != m_ids.end()) {
                ids.push_back(it->second);
                continue;
            }
            if (m_byte_fallback && push_bytes(p, ids)) continue;
            if (!m_unk_id) return fail(missing_unk_id());
            ids.push_back(static_cast<std::uint32_t>(*m_unk_id));
        }
        return {};
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
        const auto it = m_ids.find(token);
        if (it == m_ids.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string_view> id_to_token(std::uint32_t id) const override {
        if (id >= m_vocab.size()) return std::nullopt;
        return m_vocab[id].token;
    }
    std::size_t vocab_size() const override { return m_vocab.size(); }

  private:
    bool push_bytes(std::string_view p, std::vector<std::uint32_t>& ids) const {
        static const char* digits = "0123456789ABCDEF";
        std::vector<std::uint32_t> bytes;
        bytes.reserve(p.size());
        for (const char ch : p) {
            const auto b = static_cast<unsigned char>(ch);
            const std::string token{'<', '0', 'x', digits[b >> 4], digits[b & 0xF], '>'};
            const auto it = m_ids.find(token);
            if (it == m_ids.end()) return false;
            bytes.push_back(it->second);
        }
        ids.insert(ids.end(), bytes.begin(), bytes.end());
        return true;
    }

    struct Best {
        double score = 0.0;
        std::size_t starts_at = 0;
        std::uint32_t id = 0;
        bool set = false;
    };

    [[nodiscard]] Result<std::vector<std::string_view>> segment(std::string_view s) const {
        const double unk_score = m_min_score - k_unknown_penalty;
        std::vector<Best> best(s.size() + 1);
        std::size_t starts_at = 0;
        while (starts_at < s.size()) {
            const double score_here = best[starts_at].score;
            const std::size_t char_len =
                unicode::char_length(static_cast<unsigned char>(s[starts_at]));
            bool has_single = false;
            auto offer = [&](std::size_t end, double score, std::uint32_t id) {
                Best& target = best[end];
                const double candidate = score + score_here;
                if (!target.set || candidate > target.score) {
                    target = {candidate, starts_at, id, true};
                }
            };
            m_trie.common_prefixes(s.substr(starts_at), [&](std::size_t length, std::uint32_t id) {
                offer(starts_at + length, m_vocab[id].score, id);
                if (length == char_len) has_single = true;
            });
            if (!has_single) {
                Best& target = best[starts_at + char_len];
                const double candidate = unk_score + score_here;
                if (!target.set || candidate > target.score) {
                    if (!m_unk_id) return fail(missing_unk_id());
                    target = {candidate, starts_at, static_cast<std::uint32_t>(*m_unk_id), true};
                }
            }
            starts_at += char_len;
        }
        // Walk back from the end; runs of unknown pieces fuse into one.
        std::vector<std::string_view> pieces;
        std::size_t end = s.size();
        std::size_t unk_end = 0;
        bool in_unk = false;
        while (end > 0) {
            const Best& node = best[end];
            const bool is_unk = m_unk_id && node.id == *m_unk_id;
            if (is_unk) {
                if (!in_unk) unk_end = end;
                in_unk = true;
            } else {
                if (in_unk) pieces.push_back(s.substr(end, unk_end - end));
                in_unk = false;
                pieces.push_back(s.substr(node.starts_at, end - node.starts_at));
            }
            end = node.starts_at;
        }
        if (in_unk) pieces.push_back(s.substr(0, unk_end));
        std::reverse(pieces.begin(), pieces.end());
        return pieces;
    }

    std::vector<UnigramPiece> m_vocab;
    Vocabulary m_ids;
    ByteTrie m_trie;
    double m_min_score;
    std::optional<std::size_t> m_unk_id;
    bool m_byte_fallback;
};

}  // namespace

Result<ModelPtr> make_unigram(std::vector<UnigramPiece> vocab, std::optional<std::size_t> unk_id,
                              bool byte_fallback) {
    if (unk_id) {
        if (vocab.empty())
            return fail(format_error("the Unigram vocabulary is empty but needs its unk_id"));
        if (*unk_id >= vocab.size()) {
            return fail(format_error("Unigram unk_id {} lies outside the vocabulary of {} pieces",
                                     *unk_id, vocab.size()));
        }
    }
    for (const auto& piece : vocab) {
        if (!std::isfinite(piece.score)) {
            return fail(format_error("Unigram piece {:?} has a score that is not a finite number",
                                     piece.token));
        }
    }
    return std::make_unique<Unigram>(std::move(vocab), unk_id, byte_fallback);
}

}  // namespace quil::tokenizer
