// Unigram: the segmentation of highest total score (Viterbi over every vocabulary entry that
// starts at each character); characters no entry covers become the unknown token, consecutive
// unknown characters fuse into one, and with byte fallback an unknown stretch is spelled as
// byte tokens when all of them exist.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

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

// A byte trie whose children sit side by side, found in constant time: a node with few
// children scans their labels (a handful of adjacent bytes), a node with many has a table
// of all 256 bytes. Built once from the sorted keys, breadth first, so that each node's
// children are allocated together.
class ByteTrie {
  public:
    ByteTrie() = default;

    // `keys` pairs each text with its id; a text that appears twice keeps the larger id.
    explicit ByteTrie(std::vector<std::pair<std::string_view, std::uint32_t>> keys) {
        std::sort(keys.begin(), keys.end());
        // Node n covers the sorted keys [lo[n], hi[n]) that share its first depth[n] bytes;
        // nodes are numbered in the order they are made, which is the order they are visited.
        std::vector<std::uint32_t> lo{0};
        std::vector<std::uint32_t> hi{static_cast<std::uint32_t>(keys.size())};
        std::vector<std::uint32_t> depth{0};
        for (auto* v : {&lo, &hi, &depth})
            v->reserve(keys.size() * 2);
        m_nodes.reserve(keys.size() * 2);
        m_labels.reserve(keys.size() * 2);
        m_nodes.push_back({});
        m_labels.push_back(0);
        for (std::uint32_t node = 0; node < m_nodes.size(); ++node) {
            std::uint32_t from = lo[node];
            const std::uint32_t to = hi[node];
            const std::uint32_t d = depth[node];
            // Keys that end here come first in sorted order; the last of equal ones wins.
            while (from < to && keys[from].first.size() == d)
                m_nodes[node].id = keys[from++].second;
            if (from == to) continue;
            const auto first = static_cast<std::uint32_t>(m_nodes.size());
            std::uint32_t count = 0;
            for (std::uint32_t i = from; i < to; ++count) {
                const auto label = static_cast<unsigned char>(keys[i].first[d]);
                std::uint32_t j = i + 1;
                while (j < to && static_cast<unsigned char>(keys[j].first[d]) == label)
                    ++j;
                m_nodes.push_back({});
                m_labels.push_back(label);
                lo.push_back(i);
                hi.push_back(j);
                depth.push_back(d + 1);
                i = j;
            }
            m_nodes[node].first_child = first;
            m_nodes[node].count = count;
            if (count > k_scan_limit) {
                m_nodes[node].table = static_cast<std::uint32_t>(m_tables.size() / 256);
                m_tables.resize(m_tables.size() + 256, k_none);
                for (std::uint32_t c = 0; c < count; ++c)
                    m_tables[m_nodes[node].table * 256 + m_labels[first + c]] = first + c;
            }
        }
    }

    // Calls found(length, id) for each key that is a prefix of `text`, shortest first.
    template <class F>
    void common_prefixes(std::string_view text, F&& found) const {
        if (m_nodes.empty()) return;
        std::uint32_t node = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            node = child(node, static_cast<unsigned char>(text[i]));
            if (node == k_none) return;
            if (m_nodes[node].id != k_none) found(i + 1, m_nodes[node].id);
        }
    }

  private:
    static constexpr std::uint32_t k_none = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t k_scan_limit = 12;
    struct Node {
        std::uint32_t first_child = 0;
        std::uint32_t count = 0;
        std::uint32_t id = k_none;
        std::uint32_t table = k_none;
    };

    std::uint32_t child(std::uint32_t node, unsigned char label) const {
        const Node& n = m_nodes[node];
        if (n.count > k_scan_limit) return m_tables[n.table * 256 + label];
        const unsigned char* labels = m_labels.data() + n.first_child;
        for (std::uint32_t c = 0; c < n.count; ++c) {
            if (labels[c] == label) return n.first_child + c;
        }
        return k_none;
    }

    std::vector<Node> m_nodes;
    std::vector<unsigned char> m_labels;  // the byte that leads to each node
    std::vector<std::uint32_t> m_tables;  // 256 children per node with many
};

class Unigram final : public Model {
  public:
    Unigram(std::vector<UnigramPiece> vocab, std::optional<std::size_t> unk_id, bool byte_fallback)
        : m_vocab(std::move(vocab)), m_unk_id(unk_id), m_byte_fallback(byte_fallback) {
        m_min_score = std::numeric_limits<double>::infinity();
        m_scores.reserve(m_vocab.size());
        m_ids.reserve(m_vocab.size());
        std::vector<std::pair<std::string_view, std::uint32_t>> keys;
        keys.reserve(m_vocab.size());
        for (std::size_t id = 0; id < m_vocab.size(); ++id) {
            const auto& piece = m_vocab[id];
            m_ids.insert_or_assign(piece.token, static_cast<std::uint32_t>(id));
            m_scores.push_back(piece.score);
            if (piece.score < m_min_score) m_min_score = piece.score;
            if (!piece.token.empty()) keys.emplace_back(piece.token, static_cast<std::uint32_t>(id));
        }
        m_trie = ByteTrie(std::move(keys));
    }

    VoidResult tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
        if (piece.empty()) return {};
        // Most pieces are words: their lattice reuses this thread's buffers. A long piece gets
        // its own, so that no thread keeps megabytes after one huge text.
        thread_local std::vector<Best> shared_best;
        thread_local std::vector<Segment> shared_segments;
        std::vector<Best> own_best;
        std::vector<Segment> own_segments;
        const bool small = piece.size() <= k_reused_bytes;
        std::vector<Best>& best = small ? shared_best : own_best;
        std::vector<Segment>& segments = small ? shared_segments : own_segments;
        QUIL_TRY_VOID(segment(piece, best, segments));
        for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
            if (!it->unknown) {
                ids.push_back(it->id);
                continue;
            }
            // A run of unknown characters, fused: spelt in bytes when it may, else unknown.
            const std::string_view p = piece.substr(it->start, it->end - it->start);
            if (const auto found = m_ids.find(p); found != m_ids.end()) {
                ids.push_back(found->second);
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
    static constexpr std::size_t k_reused_bytes = 4096;
    static constexpr std::uint32_t k_unset = std::numeric_limits<std::uint32_t>::max();

    // The best segmentation of the text up to a position: its score, and its last piece.
    struct Best {
        double score = 0.0;
        std::uint32_t starts_at = 0;
        std::uint32_t id = k_unset;
    };
    // One piece of the result; `unknown` marks a run of unknown characters fused into one.
    struct Segment {
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        std::uint32_t id = 0;
        bool unknown = false;
    };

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

    // Fills `segments` with the pieces of the best segmentation of `s`, last piece first.
    [[nodiscard]] VoidResult segment(std::string_view s, std::vector<Best>& best,
                                     std::vector<Segment>& segments) const {
        const double unk_score = m_min_score - k_unknown_penalty;
        best.assign(s.size() + 1, Best{});
        best[0].score = 0.0;
        std::size_t starts_at = 0;
        while (starts_at < s.size()) {
            const double score_here = best[starts_at].score;
            const std::size_t char_len =
                unicode::char_length(static_cast<unsigned char>(s[starts_at]));
            const auto from = static_cast<std::uint32_t>(starts_at);
            bool has_single = false;
            m_trie.common_prefixes(s.substr(starts_at), [&](std::size_t length, std::uint32_t id) {
                Best& target = best[starts_at + length];
                const double candidate = m_scores[id] + score_here;
                if (target.id == k_unset || candidate > target.score)
                    target = {candidate, from, id};
                if (length == char_len) has_single = true;
            });
            if (!has_single) {
                Best& target = best[starts_at + char_len];
                const double candidate = unk_score + score_here;
                if (target.id == k_unset || candidate > target.score) {
                    if (!m_unk_id) return fail(missing_unk_id());
                    target = {candidate, from, static_cast<std::uint32_t>(*m_unk_id)};
                }
            }
            starts_at += char_len;
        }
        // Walk back from the end; runs of unknown pieces fuse into one.
        segments.clear();
        std::size_t end = s.size();
        std::size_t unk_end = 0;
        bool in_unk = false;
        auto close_run = [&](std::size_t run_start) {
            segments.push_back({static_cast<std::uint32_t>(run_start),
                                static_cast<std::uint32_t>(unk_end), 0, true});
        };
        while (end > 0) {
            const Best& node = best[end];
            const bool is_unk = m_unk_id && node.id == *m_unk_id;
            if (is_unk) {
                if (!in_unk) unk_end = end;
                in_unk = true;
            } else {
                if (in_unk) close_run(end);
                in_unk = false;
                segments.push_back({node.starts_at, static_cast<std::uint32_t>(end), node.id, false});
            }
            end = node.starts_at;
        }
        if (in_unk) close_run(0);
        return {};
    }

    std::vector<UnigramPiece> m_vocab;
    std::vector<double> m_scores;  // by id, apart from the texts for a compact lattice loop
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
