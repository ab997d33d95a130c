/*
 * Converts a KeyFile to and from JSON, using a record that ties its members to their names in the
 * text. The key member goes through SecretText, which translates between a JSON string and a
 * LockedBuffer. Writing passes through an ordinary string that is sized beforehand and wiped after
 * copying.
 */
#include "records/key_file.hpp"

#include "records/json/format.hpp"

namespace quil::records {

namespace {

struct SecretText {
    static bool read(json::Reader& r, platform::LockedBuffer& out) {
        std::string_view text;
        if (!r.read_str(text)) return false;
        // Assigned only once a string was read, so a failed read leaves out untouched.
        out = platform::LockedBuffer::copy_of(text);
        return true;
    }
    static void write(json::Writer& w, const platform::LockedBuffer& secret) {
        w.string(secret.view());
    }
};

}  // namespace

const json::Record<KeyFile>& json_record(json::Tag<KeyFile>) {
    // Built once, on first call. "protected" is a C++ keyword, so that member cannot share its
    // JSON name.
    static const json::Record<KeyFile> record("KeyFile",
                                              {
                                                  json::field<&KeyFile::v>("v"),
                                                  json::field<&KeyFile::device_id>("device_id"),
                                                  json::field<&KeyFile::key, SecretText>("key"),
                                                  json::field<&KeyFile::is_protected>("protected"),
                                              });
    return record;
}

Result<KeyFile> read_key_file(std::string_view text) {
    return json::read_json<KeyFile>(text);
}

platform::LockedBuffer write_key_file(const KeyFile& file) {
    // Room for the worst case up front, so the text is never moved and left behind by a
    // reallocation; the scratch text is wiped once copied.
    std::string scratch;
    scratch.reserve(64 + 6 * (file.device_id.size() + file.key.size()));
    json::Writer w(scratch, json::Layout::Compact);
    json::write_json(w, file);
    platform::LockedBuffer out = platform::LockedBuffer::copy_of(std::string_view(scratch));
    // Must follow the copy and precede the return, since the string's destructor frees memory
    // without clearing it.
    platform::secure_zero(scratch.data(), scratch.size());
    return out;
}

}  // namespace quil::records
