// The model folder's file names and the digest that checks downloaded files.
//
// Thread-safety: free functions without shared state; an Md5 value belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quil::engine {

// The path inside `model_folder` that a file name from outside names. Leading slashes and
// backslashes are dropped, "/" separates components, empty and "." components are skipped; a
// ".." component or a NUL byte fails with "path_traversal: refusing file name \"NAME\"", and a
// name that leaves nothing with "path_traversal: empty file name". Nothing is opened.
[[nodiscard]] Result<std::filesystem::path> check_model_file_name(
    const std::filesystem::path& model_folder, std::string_view name);

// The MD5 block function (RFC 1321) over whole 64-byte blocks.
void md5_compress(std::array<std::uint32_t, 4>& state, std::span<const std::uint8_t> blocks);

// MD5 over a stream of bytes, fed in pieces of any size.
class Md5 {
  public:
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest; the value is spent afterwards.
    [[nodiscard]] std::array<std::uint8_t, 16> finish();
    // The digest as 32 lower-case hexadecimal digits.
    [[nodiscard]] std::string finish_hex();

  private:
    std::array<std::uint32_t, 4> m_state{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::array<std::uint8_t, 64> m_block{};
    std::size_t m_filled = 0;
    std::uint64_t m_length = 0;
};

}  // namespace quil::engine
