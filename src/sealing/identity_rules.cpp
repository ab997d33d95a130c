/*
 * Turns an identity record and freshly read facts into small decisions, and leaves changing the
 * record to the callers. The hash of the empty text stands for an unread identifier both in a new
 * reading and in a recorded one, so the machine comparison can recognise either case. A missing
 * reset time or key record leads to acting, not to refusing.
 */
#include "sealing/identity_rules.hpp"

#include <chrono>

#include "sealing/device_key.hpp"
#include "sealing/p256.hpp"
#include "sealing/rfc3339.hpp"
#include "sealing/secret_bytes.hpp"

namespace quil::sealing {
namespace {

// Unknown names rank 0, level with a plain file.
int store_rank(std::string_view storage) {
    if (storage == "tpm") return 2;
    if (storage == "os_keystore") return 1;
    return 0;
}

}  // namespace

std::string key_account(const IdentityFile& identity) {
    if (identity.key_ref && !identity.key_ref->empty()) return *identity.key_ref;
    return identity.device_id;
}

std::string fingerprint_of_uuid(std::string_view uuid) {
    std::vector<unsigned char> input;
    input.reserve(5 + 1 + uuid.size() + 1);
    for (const char c : std::string_view("macos"))
        input.push_back(static_cast<unsigned char>(c));
    // The zero bytes mark where each part ends. They are hashed too, so dropping one would change
    // the fingerprint and no recorded identity would match.
    input.push_back(0);
    for (const char c : uuid)
        input.push_back(static_cast<unsigned char>(c));
    input.push_back(0);
    const auto digest = sha256(input);
    return hex_text(std::span(digest).first(16));
}

MachineFingerprint machine_fingerprint(const platform::PlatformUuid& uuid) {
    auto id = uuid.read();
    if (!id) return {fingerprint_of_uuid(""), false};
    return {fingerprint_of_uuid(*id), true};
}

bool machine_changed(const IdentityFile& identity, const MachineFingerprint& now) {
    if (!now.known) return false;
    if (identity.machine == fingerprint_of_uuid("")) return false;
    return identity.machine != now.text;
}

Result<std::string> new_key_ref() {
    std::array<unsigned char, 16> b{};
    QUIL_TRY_VOID(fill_random(b));
    // Version in the high nibble of byte 6, variant in the top two bits of byte 8: 0xAB becomes
    // 0x4B, 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return hex_text(b);
}

bool conflict_reset_allowed(const IdentityFile& identity, Clock::SystemTime now) {
    if (!identity.conflict_reset_at) return true;
    const auto at = parse_rfc3339(*identity.conflict_reset_at);
    if (!at) return true;
    // Two times far enough apart would overflow their nanosecond difference: compare their
    // whole seconds first, which cannot.
    using std::chrono::floor;
    using std::chrono::seconds;
    const auto coarse = floor<seconds>(now.time_since_epoch()).count() -
                        floor<seconds>(at->time_since_epoch()).count();
    // Flooring shifts the gap by less than a second, so past 3601 the exact gap surely exceeds
    // 3600.
    if (coarse > 3601 || coarse < -3601) return true;
    // Whole seconds, truncated toward zero, in either direction.
    const auto apart = std::chrono::duration_cast<seconds>(now - *at).count();
    return apart >= 3600 || apart <= -3600;
}

KeyRecordAction key_record_action(const IdentityFile& identity, std::string_view loaded_storage,
                                  std::string_view loaded_key_id) {
    if (!identity.key_id || !identity.key_storage) return KeyRecordAction::Record;
    if (*identity.key_id == loaded_key_id && *identity.key_storage == loaded_storage) {
        return KeyRecordAction::Keep;
    }
    // Equal rank records, so a new key id in the same store replaces the old one. A key from
    // "os_keystore" (1) does not displace a recorded "tpm" (2).
    return store_rank(loaded_storage) >= store_rank(*identity.key_storage) ? KeyRecordAction::Record
                                                                           : KeyRecordAction::Keep;
}

}  // namespace quil::sealing
