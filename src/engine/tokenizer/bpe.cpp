// BPE: the piece starts as one symbol per character (with the continuing-subword prefix on all
// but the first and the end-of-word suffix on the last); adjacent pairs are then merged, always
// the pair of best (lowest) rank first and, among equal ranks, the leftmost.
#include <bit>
#include <queue>

#include "engine/tokenizer/models.hpp"
#include "engine/tokenizer/unicode.hpp"
#include "engine/tokenizer/vocab_index.hpp"

namespace quil::tokenizer {
namespace {

// The result of merging one pair: `rank` is the merge's place in the list, where lower is applied
// first, and `new_id` is the token that replaces both halves.
struct MergeTarget {
    std::uint32_t rank;
    std::uint32_t new_id;
};

// Puts the left id in the high half, so (1, 2) gives 0x100000002 and differs from (2, 1). The cast
// must come before the shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
}

// The merges by pair, in one flat open-addressed table: a file holds hundreds of thousands of
// merges, and a node per entry made loading slow and every lookup a pointer chase.
class MergeTable {
  public:
    // The table never grows, so `expected` must cover every insertion. Capacity is a power of two
    // and at least twice that number, which leaves empty slots to end each probe. For 20 merges it
    // is 64, with a shift of 58.
    explicit MergeTable(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2)
            capacity *= 2;
        m_slots.resize(capacity);
        m_shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    }

    // A pair merged twice keeps the later entry, as a map assignment would.
    void insert_or_assign(std::uint64_t key, MergeTarget target) {
        Slot& slot = m_slots[find_slot(key)];
        slot.key = key;
        slot.used = true;
        slot.target = target;
    }

    [[nodiscard]] const MergeTarget* find(std::uint64_t key) const {
        const Slot& slot = m_slots[find_slot(key)];
        return slot.used ? &slot.target : nullptr;
    }

  private:
    // `used` marks occupancy separately because key 0 is a real pair: token 0 followed by token 0.
    struct Slot {
        std::uint64_t key = 0;
        MergeTarget target{};
        bool used = false;
    };

    // The slot holding `key`, or the empty one where it would go.
    std::size_t find_slot(std::uint64_t key) const {
        const std::size_t mask = m_slots.size() - 1;
        // Multiplying carries the low bits of the key upwards, and the shift keeps just enough top
        // bits to index the table: 6 bits for 64 slots.
        std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> m_shift);
        // Linear probing, wrapping at the end through the mask. It stops only at the key or at an
        // empty slot, so a full table would loop forever on an absent key.
        while (m_slots[i].used && m_slots[i].key != key)
            i = (i + 1) & mask;
        return i;
    }

    std::vector<Slot> m_slots;
    unsigned m_shift = 0;
};

// Pieces are far below 4 GiB (the tokenizer refuses longer texts), so 32-bit links suffice.
struct Symbol {
    // One node of a doubly linked list kept inside a vector: `prev` and `next` are indexes, with
    // -1 at either end.
    std::uint32_t id;
    std::int32_t prev;
    std::int32_t next;
    std::uint32_t len;  // bytes of the piece it covers; 0 once merged into its left neighbour
};

// A merge waiting to be tried. `pos` is the index of the left symbol, which stays valid because
// merging never removes elements from the vector.
struct QueuedMerge {
    std::uint32_t pos;
    std::uint32_t rank;
    std::uint32_t new_id;
};
// A priority queue puts its greatest element on top, so the comparison is reversed to bring out
// the lowest rank, then the lowest position.
struct LaterMerge {
    bool operator()(const QueuedMerge& a, const QueuedMerge& b) const {
        if (a.rank != b.rank) return a.rank > b.rank;
        return a.pos > b.pos;
    }
};

// Spells the vocabulary token for a single byte in upper-case hexadecimal: a line feed gives
// "<0x0A>".
std::string byte_token(unsigned char b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s = "<0x";
    s += digits[b >> 4];
    s += digits[b & 0xF];
    s += '>';
    return s;
}

class Bpe final : public VocabularyModel {
  public:
    Bpe(Vocabulary vocab, MergeTable merges, BpeOptions options,
        std::optional<std::uint32_t> unk_id)
        : VocabularyModel(std::move(vocab)),
          m_merges(std::move(merges)),
          m_options(std::move(options)),
          m_unk_id(unk_id) {}

    // Appends to `ids` and leaves what is already there, so a caller can collect several pieces in
    // one vector.
    VoidResult tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
        if (piece.empty()) return {};
        // The whole piece is looked up as it stands, without prefix or suffix. If it is absent,
        // the merges still run.
        if (m_options.ignore_merges) {
            if (const auto id = lookup(piece)) {
                ids.push_back(*id);
                return {};
            }
        }
        std::vector<Symbol> word = initial_symbols(piece);
        merge_all(word);
        for (const Symbol& s : word) {
            if (s.len != 0) ids.push_back(s.id);
        }
        return {};
    }

  private:
    // Appends a symbol and links it to the one before. The first gets `prev` -1, since `n` is then
    // 0.
    static void add(std::vector<Symbol>& word, std::uint32_t id, std::size_t len) {
        const auto n = static_cast<std::int32_t>(word.size());
        if (!word.empty()) word.back().next = n;
        word.push_back({id, n - 1, -1, static_cast<std::uint32_t>(len)});
    }

    [[nodiscard]] std::vector<Symbol> initial_symbols(std::string_view piece) const {
        std::vector<Symbol> word;
        word.reserve(piece.size());
        // An unknown stretch waiting to be added (fused unknown characters grow it).
        bool unk_pending = false;
        std::uint32_t unk_id = 0;
        std::size_t unk_len = 0;
        std::string s;
        std::size_t i = 0;
        while (i < piece.size()) {
            const std::size_t begin = i;
            (void)unicode::next_char(piece, i);
            const std::size_t byte_len = i - begin;
            s.clear();
            // With prefix "##" and suffix "</w>", "abc" is looked up as "a", "##b" and "##c</w>".
            // A piece of one character is both first and last, so it takes the suffix but no
            // prefix.
            if (begin > 0 && m_options.continuing_subword_prefix) {
                s += *m_options.continuing_subword_prefix;
            }
            s.append(piece.substr(begin, byte_len));
            if (i == piece.size() && m_options.end_of_word_suffix)
                s += *m_options.end_of_word_suffix;

            if (const auto id = lookup(s)) {
                // The waiting unknown stretch precedes this character in the piece, so it must be
                // added first to keep the order.
                if (unk_pending) {
                    add(word, unk_id, unk_len);
                    unk_pending = false;
                }
                add(word, *id, byte_len);
                continue;
            }
            // Byte fallback is all or nothing: if one byte of `s` has no token, the list stays
            // shorter than `s` and the character is treated as unknown. The bytes include any
            // prefix or suffix added above.
            if (m_options.byte_fallback) {
                std::vector<std::uint32_t> bytes;
                for (const char ch : s) {
                    const auto id = lookup(byte_token(static_cast<unsigned char>(ch)));
                    if (!id) break;
                    bytes.push_back(*id);
                }
                if (bytes.size() == s.size()) {
                    for (const std::uint32_t b : bytes)
                        add(word, b, 1);
                    continue;
                }
            }
            if (m_unk_id) {
                // When fusing, adjacent unknown characters of 2 and 3 bytes become one symbol of
                // length 5. Otherwise each gets its own unknown symbol.
                if (unk_pending && m_options.fuse_unk) {
                    unk_len += byte_len;
                } else {
                    if (unk_pending) add(word, unk_id, unk_len);
                    unk_pending = true;
                    unk_id = *m_unk_id;
                    unk_len = byte_len;
                }
            }
            // Without an unknown token the character is dropped.
        }
        if (unk_pending) add(word, unk_id, unk_len);
        return word;
    }

    // Seeds the queue with each adjacent pair that has a merge, then applies the best one and
    // queues the pairs it creates with its neighbours. Superseded entries are not searched out but
    // dropped when they surface. Each merge uses up one symbol, so the loop ends.
    void merge_all(std::vector<Symbol>& word) const {
        std::priority_queue<QueuedMerge, std::vector<QueuedMerge>, LaterMerge> queue;
        auto find_merge = [&](std::uint32_t a, std::uint32_t b) -> const MergeTarget* {
            return m_merges.find(pair_key(a, b));
        };
        // Written as `i + 1 < size` because `size - 1` would wrap round for an empty word.
        for (std::size_t i = 0; i + 1 < word.size(); ++i) {
            if (const auto* m = find_merge(word[i].id, word[i + 1].id)) {
                queue.push({static_cast<std::uint32_t>(i), m->rank, m->new_id});
            }
        }
        while (!queue.empty()) {
            const QueuedMerge top = queue.top();
            queue.pop();
            Symbol& left = word[top.pos];
            // The left symbol has itself been absorbed, or has become the last one and has nothing
            // to merge with.
            if (left.len == 0 || left.next == -1) continue;
            const auto next_pos = static_cast<std::size_t>(left.next);
            const Symbol right = word[next_pos];
            // Entries made stale by an earlier merge no longer describe this pair.
            const auto* current = find_merge(left.id, right.id);
            // With symbols a, b, c and (b, c) ranked before (a, b), the queued (a, b) surfaces
            // when a's neighbour is already bc. The lookup then finds no merge, or one with
            // another result, and the entry is skipped.
            if (current == nullptr || current->new_id != top.new_id) continue;

            left.id = top.new_id;
            left.len += right.len;
            left.next = right.next;
            // Zero length marks the right symbol as gone while it keeps its place, so other queued
            // positions still point at the right elements.
            word[next_pos].len = 0;
            if (right.next > -1 && static_cast<std::size_t>(right.next) < word.size()) {
                word[static_cast<std::size_t>(right.next)].prev =
                    static_cast<std::int32_t>(top.pos);
            }
            const Symbol merged = word[top.pos];
            // The merged symbol has a new id, so the pairs on both sides are new and may have
            // merges of their own.
            if (merged.prev >= 0) {
                const auto prev = static_cast<std::size_t>(merged.prev);
                if (const auto* m = find_merge(word[prev].id, merged.id)) {
                    queue.push({static_cast<std::uint32_t>(prev), m->rank, m->new_id});
                }
            }
            if (merged.next >= 0 && static_cast<std::size_t>(merged.next) < word.size()) {
                if (const auto* m =
                        find_merge(merged.id, word[static_cast<std::size_t>(merged.next)].id)) {
                    queue.push({top.pos, m->rank, m->new_id});
                }
            }
        }
    }

    MergeTable m_merges;
    BpeOptions m_options;
    std::optional<std::uint32_t> m_unk_id;
};

}  // namespace

Result<ModelPtr> make_bpe(Vocabulary vocab, std::vector<std::pair<std::string, std::string>> merges,
                          BpeOptions options) {
    // Captures `vocab` by reference, so every lookup has to happen before `vocab` is moved into
    // the model at the end.
    auto id_of = [&](const std::string& token) -> std::optional<std::uint32_t> {
        const auto it = vocab.find(token);
        if (it == vocab.end()) return std::nullopt;
        return it->second;
    };
    const std::size_t prefix_len =
        options.continuing_subword_prefix ? options.continuing_subword_prefix->size() : 0;
    MergeTable merge_map(merges.size());
    std::string joined;
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const auto& [a, b] = merges[rank];
        const auto a_id = id_of(a);
        if (!a_id)
            return fail(format_error("BPE merge {} names {:?}, which is not in the vocabulary",
                                     rank + 1, a));
        const auto b_id = id_of(b);
        if (!b_id)
            return fail(format_error("BPE merge {} names {:?}, which is not in the vocabulary",
                                     rank + 1, b));
        // `b` must be long enough to lose the prefix, and the cut must not land on a UTF-8
        // continuation byte, which would split a character. A `b` exactly as long as the prefix
        // passes and adds nothing.
        if (b.size() < prefix_len ||
            (prefix_len < b.size() && (static_cast<unsigned char>(b[prefix_len]) & 0xC0) == 0x80)) {
            return fail(
                format_error("BPE merge {} cannot drop the subword prefix from {:?}", rank + 1, b));
        }
        // With prefix "##", merging "un" and "##able" gives "unable": the right half loses its
        // prefix, while the left half keeps any it has.
        joined.assign(a).append(b, prefix_len);
        const auto new_id = id_of(joined);
        if (!new_id) {
            return fail(format_error("BPE merge {} makes {:?}, which is not in the vocabulary",
                                     rank + 1, joined));
        }
        merge_map.insert_or_assign(pair_key(*a_id, *b_id), {static_cast<std::uint32_t>(rank), *new_id});
    }
    std::optional<std::uint32_t> unk_id;
    if (options.unk_token) {
        unk_id = id_of(*options.unk_token);
        if (!unk_id) {
            return fail(format_error("BPE unknown token {:?} is not in the vocabulary",
                                     *options.unk_token));
        }
    }
    return std::make_unique<Bpe>(std::move(vocab), std::move(merge_map), std::move(options),
                                 unk_id);
}

}  // namespace quil::tokenizer
