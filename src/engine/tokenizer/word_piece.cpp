// WordPiece: greedy longest-match-first over the piece; a piece that cannot be covered
// completely, or that is longer than the word limit, becomes the unknown token as a whole.
#include "engine/tokenizer/models.hpp"
#include "engine/tokenizer/unicode.hpp"
#include "engine/tokenizer/vocab_index.hpp"

namespace quil::tokenizer {
namespace {

class WordPiece final : public VocabularyModel {
  public:
    WordPiece(Vocabulary vocab, WordPieceOptions options, std::uint32_t unk_id)
        : VocabularyModel(std::move(vocab)), m_options(std::move(options)), m_unk_id(unk_id) {}

    VoidResult tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
        // The limit counts characters, not bytes. An empty piece passes it, skips the loop below
        // and adds no id.
        if (unicode::count_chars(piece) > m_options.max_input_chars_per_word) {
            ids.push_back(m_unk_id);
            return {};
        }
        // Marks where this piece's ids begin, so that a failure further on removes them and leaves
        // the caller's earlier ids in place.
        const std::size_t first = ids.size();
        std::string candidate;
        std::size_t start = 0;
        while (start < piece.size()) {
            std::size_t end = piece.size();
            std::optional<std::uint32_t> found;
            // Shrinks the candidate from the right until an entry fits. With the prefix ## and the
            // entries un and ##able, the piece unable first matches un, then, from start 2,
            // ##able.
            while (start < end) {
                const std::string_view sub = piece.substr(start, end - start);
                std::optional<std::uint32_t> id;
                if (start > 0) {
                    candidate.assign(m_options.continuing_subword_prefix);
                    candidate.append(sub);
                    id = lookup(candidate);
                } else {
                    id = lookup(sub);
                }
                if (id) {
                    found = id;
                    break;
                }
                // The offset counts from the beginning of sub, hence the addition. The last
                // character goes as a whole, however many bytes it has.
                end = start + unicode::last_char_start(sub);
            }
            if (!found) {
                ids.resize(first);
                ids.push_back(m_unk_id);
                return {};
            }
            ids.push_back(*found);
            start = end;
        }
        return {};
    }

  private:
    WordPieceOptions m_options;
    std::uint32_t m_unk_id;
};

}  // namespace

Result<ModelPtr> make_word_piece(Vocabulary vocab, WordPieceOptions options) {
    const auto it = vocab.find(options.unk_token);
    if (it == vocab.end()) {
        return fail(format_error("WordPiece unknown token {:?} is not in the vocabulary",
                                 options.unk_token));
    }
    // Read before vocab is moved into the model, while the iterator still belongs to it.
    const std::uint32_t unk_id = it->second;
    return std::make_unique<WordPiece>(std::move(vocab), std::move(options), unk_id);
}

}  // namespace quil::tokenizer
