// identity.json and identity-reset.json, the identity's records: their JSON forms.
//
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/locked_memory.hpp"
#include "sealing/identity_rules.hpp"

namespace quil::sealing {

// A text whose buffer is overwritten with zeros, whole capacity, when it goes.
struct WipedText {
    std::string text;
    WipedText() = default;
    explicit WipedText(std::string t) : text(std::move(t)) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { platform::secure_zero(text.data(), text.capacity()); }
};

// identity.json: "v", "device_id", "created_at" and "machine" required (a "device_id" of "" is no
// identity), the four others optional; unknown keys skipped.
[[nodiscard]] Result<IdentityFile> read_identity_json(std::string_view text);
// Indented by two blanks; unset optional members are left out.
[[nodiscard]] std::string write_identity_json(const IdentityFile& identity);

// identity-reset.json: "reason", "device_id", "at", all required texts.
struct ResetRequest {
    std::string reason;
    std::string device_id;
    std::string at;
};
[[nodiscard]] Result<ResetRequest> read_reset_request(std::string_view text);
// Compact, in the order reason, device_id, at.
[[nodiscard]] std::string write_reset_request(const ResetRequest& request);

}  // namespace quil::sealing
