/*
 * Reads and writes records through a table of type-erased field slots, and turns enumeration words
 * into indexes. A typed record hands its object over as a void pointer and the slot's function
 * pointers cast it back, so one loop serves different record types. Reading picks the array or
 * object form from the opening bracket, and a failure among a record's elements or members goes
 * through abandon() before false is returned. Word matching yields an index that the typed caller
 * casts to its enumerator.
 */
#include "records/json/record.hpp"

#include <bitset>

namespace quil::json::detail {

// length_text takes slots.size() before slots is moved into fields. Members are initialised in
// declaration order, so length_text must stay declared ahead of fields.
RecordCore::RecordCore(std::string_view record_name, std::vector<FieldSlot> slots,
                       Unknown unknown_keys)
    : name(record_name),
      expected("struct " + std::string(record_name)),
      length_text(record_length_text(record_name, slots.size())),
      fields(std::move(slots)),
      unknown(unknown_keys) {
    keys.reserve(fields.size());
    for (const FieldSlot& f : fields)
        keys.push_back(f.key);
}

std::size_t RecordCore::find(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) return i;
    }
    return fields.size();
}

// Fields are stored into object as they are read, so a failure can leave it partly filled;
// Record::read therefore passes a fresh T and moves it out only on success.
bool RecordCore::read(Reader& r, void* object) const {
    Form form = Form::Object;
    if (!r.begin_record(form, expected)) return false;
    if (form == Form::Array) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            bool has = false;
            if (!r.next_element(has)) return r.abandon(form);
            if (!has) {
                // Once the array has ended every later field is missing too.
                if (fields[i].presence == Presence::Defaulted) continue;
                // The length reported is the index of the first missing field that is not
                // defaulted: one element, a defaulted second field and a required third give 2,
                // not 1.
                r.fail(invalid_length_message(i, length_text));
                return r.abandon(form);
            }
            if (!fields[i].read(r, object)) return r.abandon(form);
        }
        if (r.origin() == Origin::ParsedValue) {
            std::size_t extra = 0;
            if (!r.count_remaining_elements(extra)) return r.abandon(form);
            if (extra > 0) {
                // With 3 fields and 5 elements, extra is 2 and the message says 5.
                r.fail(invalid_length_message(fields.size() + extra, "fewer elements in array"));
                return r.abandon(form);
            }
        }
        return r.end_array();
    }

    std::vector<bool> seen(fields.size(), false);
    for (;;) {
        bool has = false;
        std::string_view key;
        if (!r.next_key(key, has)) return r.abandon(form);
        if (!has) break;
        const std::size_t i = find(key);
        if (i == fields.size()) {
            if (unknown == Unknown::Refuse) {
                r.fail(unknown_field_message(key, keys));
                return r.abandon(form);
            }
            if (!r.colon() || !r.skip_value()) return r.abandon(form);
            continue;
        }
        // Only known keys are tracked, so a repeated unknown key is simply skipped again.
        if (seen[i]) {
            r.fail(duplicate_field_message(fields[i].key));
            return r.abandon(form);
        }
        seen[i] = true;
        if (!r.colon() || !fields[i].read(r, object)) return r.abandon(form);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i] || fields[i].presence == Presence::Defaulted || fields[i].absent_is_unset) {
            continue;
        }
        r.fail(missing_field_message(fields[i].key));
        return r.abandon(form);
    }
    return r.end_object();
}

void RecordCore::write(Writer& w, const void* object) const {
    w.begin_object();
    for (const FieldSlot& f : fields) {
        // A codec without is_unset gives false here, so its field is written even under WhenUnset.
        if (f.omit == Omit::WhenUnset && f.is_unset(object)) continue;
        w.key(f.key);
        f.write(w, object);
    }
    w.end_object();
}

namespace {

bool match_word(Reader& r, std::string_view word, std::span<const std::string_view> words,
                std::size_t& index) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) {
            index = i;
            return true;
        }
    }
    return r.fail_here(unknown_variant_message(word, words));
}

}  // namespace

bool read_word_string_index(Reader& r, std::span<const std::string_view> words, std::size_t& index,
                            std::string_view expected) {
    std::string_view word;
    if (!r.read_str(word, expected)) return false;
    return match_word(r, word, words, index);
}

bool read_word_index(Reader& r, std::span<const std::string_view> words, std::size_t& index) {
    const int c = r.peek_token();
    if (c == '"') return read_word_string_index(r, words, index, "variant identifier");
    if (c != '{') return r.fail_at_peek(c < 0 ? text::eof_value : text::expected_value);
    if (!r.begin_object()) return false;
    const int k = r.peek_token();
    if (k == '}') return r.fail_at_peek(text::expected_value);
    if (k < 0) return r.fail_at_peek(text::eof_value);
    if (k != '"') return r.fail_at_peek(text::key_must_be_string);
    std::string_view word;
    if (!r.read_str(word, "variant identifier") || !match_word(r, word, words, index)) {
        return false;
    }
    // index is already set if one of these steps fails, so callers may use it only after true.
    return r.colon() && r.read_unit() && r.end_word_object();
}

}  // namespace quil::json::detail
