// Secrets in the resolved configuration: the operator key and the local API token.
//
// Thread-safety: a LockedSecret is an ordinary value; share it only read-only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locked_memory.hpp"

namespace quil {

// A secret's bytes in a buffer of exactly their length, locked against paging when the system
// allows it. Move-only: a copy is always spelled out with clone(). On release every byte is
// overwritten with zero, the buffer is unlocked if it was locked, then freed.
class LockedSecret {
  public:
    LockedSecret() = default;
    explicit LockedSecret(platform::LockedBuffer bytes) : m_bytes(std::move(bytes)) {}
    LockedSecret(LockedSecret&&) noexcept = default;
    LockedSecret& operator=(LockedSecret&&) noexcept = default;
    LockedSecret(const LockedSecret&) = delete;
    LockedSecret& operator=(const LockedSecret&) = delete;
    ~LockedSecret() = default;

    [[nodiscard]] std::string_view view() const { return m_bytes.view(); }
    [[nodiscard]] std::size_t size() const { return m_bytes.size(); }
    [[nodiscard]] bool empty() const { return m_bytes.empty(); }
    [[nodiscard]] bool locked() const { return m_bytes.locked(); }

    [[nodiscard]] LockedSecret clone() const {
        return LockedSecret(platform::LockedBuffer::copy_of(view()));
    }
    // Zeroes, unlocks and frees now; the secret is empty afterwards.
    void release() { m_bytes.release(); }

  private:
    platform::LockedBuffer m_bytes;
};

// Moves the bytes into a locked buffer of exactly their length and zeroes the source. An empty
// source gives an empty, unlocked secret. A refused lock is not an error: the secret comes back
// with locked() false.
[[nodiscard]] LockedSecret keep_secret_in_memory(std::string&& bytes);
[[nodiscard]] LockedSecret keep_secret_in_memory(std::vector<unsigned char>&& bytes);

// The first 16 lower-case hexadecimal characters of the SHA-256 digest of the key's bytes.
[[nodiscard]] std::string key_fingerprint_hex(std::string_view key_text);

}  // namespace quil
