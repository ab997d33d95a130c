/*
 * Decodes UTF-8, classifies and lower-cases single code points, and splits longer text into
 * normalised chunks or grapheme clusters, with ICU supplying the Unicode data. The decoding
 * helpers trust their input to be valid UTF-8, and the other functions build on them.
 * Normalisation walks the text once, cuts it at boundaries and sends each piece through a shared
 * ICU normaliser or, for long pieces, through a slower path that orders the marks itself. The
 * shared state is character sets and normalisers built on first use and only read afterwards, so
 * callers need no set-up call. Results go to callbacks as byte ranges of the original text, which
 * lets a caller map output back to its source.
 */
#include "engine/tokenizer/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/text.hpp"

namespace quil::tokenizer::unicode {
namespace {

// Sets built once from ICU's data; frozen sets are safe to share between threads.
const icu::UnicodeSet& frozen_set(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    // The set is never deleted. The references handed out stay valid until the process ends, even
    // during static destruction, and each caller keeps its own in a function-local static so the
    // pattern is parsed once.
    auto* set = new icu::UnicodeSet(icu::UnicodeString(pattern), status);
    if (U_FAILURE(status)) throw std::logic_error("bad character set pattern");
    set->freeze();
    return *set;
}

// "Age=V" in a set pattern means "assigned in version V or earlier".
const icu::UnicodeSet& punctuation_v8() {
    static const icu::UnicodeSet& set = frozen_set(u"[[:P:]&[:Age=8.0:]]");
    return set;
}
const icu::UnicodeSet& other_v8() {
    static const icu::UnicodeSet& set = frozen_set(u"[[[:Cc:][:Cf:][:Co:][:Cs:]]&[:Age=8.0:]]");
    return set;
}
const icu::UnicodeSet& nonspacing_mark_v8() {
    static const icu::UnicodeSet& set = frozen_set(u"[[:Mn:]&[:Age=8.0:]]");
    return set;
}
const icu::UnicodeSet& mark_v9() {
    static const icu::UnicodeSet& set = frozen_set(u"[[:M:]&[:Age=9.0:]]");
    return set;
}
const icu::UnicodeSet& word_set() {
    static const icu::UnicodeSet& set =
        frozen_set(u"[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
    return set;
}

struct Normalizers {
    // Must stay declared before the normalisers: members are initialised in order, and each
    // filtered normaliser keeps a reference to this set instead of a copy.
    const icu::UnicodeSet& assigned_v9 = frozen_set(u"[:Age=9.0:]");
    std::array<std::unique_ptr<icu::FilteredNormalizer2>, 4> forms;
    Normalizers() {
        UErrorCode status = U_ZERO_ERROR;
        // The order must match NormalForm, because normalizer() uses the enum value as the index:
        // Nfc is 0, Nfkd is 3. ICU owns these instances, so they are only borrowed here.
        const icu::Normalizer2* base[] = {
            icu::Normalizer2::getNFCInstance(status), icu::Normalizer2::getNFDInstance(status),
            icu::Normalizer2::getNFKCInstance(status), icu::Normalizer2::getNFKDInstance(status)};
        if (U_FAILURE(status)) throw std::logic_error("ICU normalisation data missing");
        for (std::size_t i = 0; i < forms.size(); ++i) {
            forms[i] = std::make_unique<icu::FilteredNormalizer2>(*base[i], assigned_v9);
        }
    }
};

const Normalizers& normalizers() {
    static const Normalizers normalizers;
    return normalizers;
}

const icu::Normalizer2& normalizer(NormalForm form) {
    return *normalizers().forms[static_cast<std::size_t>(form)];
}

// Longer stretches without a normalisation boundary go through normalize_long.
constexpr std::size_t k_long_chunk_bytes = 128;

// Canonical ordering sorts each run of combining characters by combining class. ICU's buffer
// does it by insertion, which is quadratic on a long run whose classes keep descending (text
// can hold megabytes of combining marks). Such a stretch is decomposed one character at a
// time, its runs put in order here with a stable sort, and only then handed to ICU, which
// finds nothing left to reorder. Characters outside the filter (not assigned in Unicode 9.0)
// count as class 0: the filtered normaliser does not reorder across them either.
icu::UnicodeString normalize_long(const icu::UnicodeString& chunk, NormalForm form,
                                  UErrorCode& status) {
    const Normalizers& n = normalizers();
    const bool compat = form == NormalForm::Nfkc || form == NormalForm::Nfkd;
    // Compatibility forms must start from the compatibility decomposition, otherwise characters
    // such as ligatures would survive in the result for Nfkd, which returns without another ICU
    // pass.
    const icu::Normalizer2& decompose = normalizer(compat ? NormalForm::Nfkd : NormalForm::Nfd);
    struct Unit {
        std::uint8_t ccc;
        UChar32 c;
    };
    std::vector<Unit> units;
    units.reserve(static_cast<std::size_t>(chunk.length()));
    for (int32_t i = 0; i < chunk.length();) {
        const UChar32 c = chunk.char32At(i);
        i += U16_LENGTH(c);
        // One character may yield several units: U+1EA5 becomes "a", U+0302 and U+0301. The marks
        // it releases then take part in the sorting below together with the marks that follow it
        // in the text.
        const icu::UnicodeString parts = decompose.normalize(icu::UnicodeString(c), status);
        // The empty result is not meant to be used; the caller tests status and falls back to the
        // original bytes.
        if (U_FAILURE(status)) return {};
        for (int32_t k = 0; k < parts.length();) {
            const UChar32 d = parts.char32At(k);
            k += U16_LENGTH(d);
            const std::uint8_t ccc = n.assigned_v9.contains(d) ? u_getCombiningClass(d) : 0;
            units.push_back({ccc, d});
        }
    }
    // Class 0 units are fixed points that marks may not cross, so only the stretches between them
    // are sorted. For "a", U+0301 (class 230), U+0323 (class 220), the run is the last two units
    // and the order becomes "a", U+0323, U+0301.
    for (std::size_t i = 0; i < units.size();) {
        if (units[i].ccc == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < units.size() && units[j].ccc != 0)
            ++j;
        // Stability matters: marks of equal class keep their text order, since swapping them would
        // change the meaning.
        std::stable_sort(units.begin() + static_cast<std::ptrdiff_t>(i),
                         units.begin() + static_cast<std::ptrdiff_t>(j),
                         [](const Unit& a, const Unit& b) { return a.ccc < b.ccc; });
        i = j;
    }
    icu::UnicodeString ordered;
    for (const Unit& u : units)
        ordered.append(u.c);
    // The decomposed forms are complete once ordered. The composed forms still need ICU to join
    // base characters with their marks.
    if (form == NormalForm::Nfd || form == NormalForm::Nfkd) return ordered;
    return normalizer(form).normalize(ordered, status);
}

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

// Expects a lead byte. A continuation byte (0x80 to 0xBF) is not recognised and would count as 2.
std::size_t char_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// There is no bounds check, so `i` must be below the size and the whole character must be present.
// For E2 82 AC the lead gives 2, the next byte makes 0x82 and the last makes 0x20AC, and `i` moves
// by 3.
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t n = char_length(lead);
    char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1Fu) : n == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
    for (std::size_t k = 1; k < n; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    }
    i += n;
    return c;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (const char ch : s) {
        // Bytes of the form 10xxxxxx continue a character; counting the others counts characters
        // without decoding.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Steps back over continuation bytes. For 61 C3 A9 it skips A9 at 2 and returns 1, where C3 starts
// the last character.
std::size_t last_char_start(std::string_view s) {
    std::size_t i = s.size();
    while (i > 0) {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
    }
    return 0;
}

bool is_whitespace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Wider than the P category within ASCII: "$", "+", "<" and "~" are symbols in Unicode, so
// is_punctuation_v8 rejects them while this accepts them.
bool is_ascii_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

bool is_punctuation_v8(char32_t c) {
    return punctuation_v8().contains(static_cast<UChar32>(c)) != 0;
}

bool is_other_v8(char32_t c) {
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    return other_v8().contains(static_cast<UChar32>(c)) != 0;
}

bool is_nonspacing_mark_v8(char32_t c) {
    if (c < 0x80) return false;
    return nonspacing_mark_v8().contains(static_cast<UChar32>(c)) != 0;
}

bool is_mark_v9(char32_t c) {
    if (c < 0x80) return false;
    return mark_v9().contains(static_cast<UChar32>(c)) != 0;
}

bool is_word(char32_t c) {
    if (c < 0x80) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '_';
    }
    return word_set().contains(static_cast<UChar32>(c)) != 0;
}

void append_lowercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    // One code point takes at most two UTF-16 units, and the eight units of output leave room for
    // the longest mapping. As the character is mapped alone, a capital sigma gives the ordinary
    // small sigma, not the word-final one.
    UChar src[2] = {};
    int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
    UChar dest[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dest, 8, src, src_len, "", &status);
    // A character that cannot be mapped is kept as it was, so no input character is dropped.
    if (U_FAILURE(status) || error) {
        append_utf8(out, c);
        return;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 lower;
        U16_NEXT(dest, i, n, lower);
        append_utf8(out, static_cast<char32_t>(lower));
    }
}

// The ranges are contiguous, in order and cover the text. For "e", U+0301, "x" in Nfc, the calls
// are (0, 3) with the composed letter and (3, 4) with "x". The view passed to `emit` may point to
// a temporary, so a callback must copy what it wants to keep.
void normalize_chunks(std::string_view text, NormalForm form,
                      const std::function<void(std::size_t, std::size_t, std::string_view)>& emit) {
    const icu::Normalizer2& norm = normalizer(form);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t begin = i;
        std::size_t end = i;
        char32_t first = next_char(text, end);
        // A chunk runs up to the next character that starts a new normalisation segment.
        bool single = true;
        while (end < text.size()) {
            std::size_t probe = end;
            const char32_t c = next_char(text, probe);
            // An ASCII character always starts a new segment, so the ICU lookup is skipped for it.
            if (c < 0x80 || norm.hasBoundaryBefore(static_cast<UChar32>(c))) break;
            end = probe;
            single = false;
        }
        // A lone ASCII character is the same in every form. A lone non-ASCII character still has
        // to be normalised, as it may decompose or be replaced.
        if (single && first < 0x80) {
            emit(begin, end, text.substr(begin, end - begin));
        } else {
            UErrorCode status = U_ZERO_ERROR;
            const auto chunk = icu::UnicodeString::fromUTF8(
                icu::StringPiece(text.data() + begin, static_cast<int32_t>(end - begin)));
            // The length is in UTF-8 bytes of the source: 128 still goes straight to ICU, 129
            // takes the long path.
            const icu::UnicodeString out = end - begin > k_long_chunk_bytes
                                               ? normalize_long(chunk, form, status)
                                               : norm.normalize(chunk, status);
            if (U_FAILURE(status)) {
                emit(begin, end, text.substr(begin, end - begin));
            } else {
                emit(begin, end, to_utf8(out));
            }
        }
        i = end;
    }
}

std::string normalize(std::string_view text, NormalForm form) {
    std::string out;
    out.reserve(text.size());
    normalize_chunks(text, form,
                     [&](std::size_t, std::size_t, std::string_view piece) { out.append(piece); });
    return out;
}

void for_each_grapheme(std::string_view text,
                       const std::function<void(std::size_t, std::size_t)>& emit) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Opening the text as UTF-8 makes the iterator report byte offsets, which are what `emit`
    // expects. The text is not copied and must outlive the iteration.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status) || !it) {
        if (ut != nullptr) utext_close(ut);
        // Without break data every character stands alone.
        std::size_t i = 0;
        while (i < text.size()) {
            const std::size_t begin = i;
            (void)next_char(text, i);
            emit(begin, i);
        }
        return;
    }
    it->setText(ut, status);
    int32_t start = it->first();
    // Each boundary closes one cluster and opens the next. For "e", U+0301, "x" the boundaries 0,
    // 3 and 4 give (0, 3) and (3, 4).
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        emit(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
        start = end;
    }
    utext_close(ut);
}

}  // namespace quil::tokenizer::unicode
