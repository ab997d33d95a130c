/*
 * Builds a path inside the model folder from a given file name, and separately computes MD5
 * digests. The name check works on text alone, component by component, without touching the disk.
 * In the digest, update passes whole 64-byte blocks to md5_compress and keeps the remainder, and
 * finish sends padding and length through that same update. Finishing therefore changes the state,
 * so a value gives one digest, after its last update.
 */
#include "engine/core/model_files.hpp"

#include <cstring>

#include "trace/trace.hpp"

namespace quil::engine {

Result<std::filesystem::path> check_model_file_name(const std::filesystem::path& model_folder,
                                                    std::string_view name) {
    const auto refuse = [&] {
        return fail(format_error("path_traversal: refusing file name {}", quote_text(name)));
    };
    // A NUL would end the name early at the system call, opening some other file.
    if (name.find('\0') != std::string_view::npos) return refuse();
    std::string_view rest = name;
    // The loop below would skip leading slashes as empty components, but a leading backslash would
    // stay in the first component.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    std::filesystem::path out = model_folder;
    bool appended = false;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // After the last component there is no slash, and the empty view ends the loop. "a//./b"
        // yields just "a" and "b".
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        // Refused outright instead of resolved, so even "a/../b", which would stay inside the
        // folder, fails.
        if (part == "..") return refuse();
        out /= std::string(part);
        appended = true;
    }
    // Names such as "", "/" and "./." end here; without this check the result would be the folder
    // itself.
    if (!appended) return fail(format_error("path_traversal: empty file name"));
    return out;
}

namespace {

constexpr std::array<std::uint32_t, 64> k_sines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr std::array<int, 16> k_shifts = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// Needs n from 1 to 31, since n = 0 would shift a 32-bit value by 32, which is undefined. The
// values in k_shifts run from 4 to 23.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void md5_compress(std::array<std::uint32_t, 4>& state, std::span<const std::uint8_t> blocks) {
    // Bytes after the last whole block are ignored, so callers must buffer them, as Md5::update
    // does. An empty span leaves the state unchanged.
    for (std::size_t off = 0; off + 64 <= blocks.size(); off += 64) {
        std::array<std::uint32_t, 16> m{};
        for (std::size_t i = 0; i < 16; ++i) {
            const std::uint8_t* p = blocks.data() + off + i * 4;
            // Assembling the word byte by byte, lowest first, gives the same result on any host
            // byte order: 01 02 03 04 becomes 0x04030201.
            m[i] = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                   (std::uint32_t{p[3]} << 24);
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        for (std::size_t i = 0; i < 64; ++i) {
            std::uint32_t f = 0;
            std::size_t g = 0;
            const std::size_t round = i / 16;
            if (round == 0) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (round == 1) {
                f = (d & b) | (~d & c);
                // Each round reads all 16 words once, in its own order. This one starts at i = 16
                // with word 81 % 16 = 1, then 6, 11, 0.
                g = (5 * i + 1) % 16;
            } else if (round == 2) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            const std::uint32_t next = d;
            d = c;
            c = b;
            // Four shifts belong to each round and repeat: i = 17 is round 1, so index 1 * 4 + 1 =
            // 5 picks 9. The sums wrap modulo 2^32, as MD5 requires.
            b = b + rotl(a + f + k_sines[i] + m[g], k_shifts[round * 4 + i % 4]);
            a = next;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

void Md5::update(std::span<const std::uint8_t> bytes) {
    m_length += bytes.size();
    // A partly filled block must be completed before new bytes are hashed directly, or they would
    // be hashed out of order. With 60 bytes held and 100 arriving, 4 complete the block, 64 are
    // compressed in place and 32 are kept.
    if (m_filled > 0) {
        const std::size_t take = std::min(bytes.size(), 64 - m_filled);
        std::memcpy(m_block.data() + m_filled, bytes.data(), take);
        m_filled += take;
        bytes = bytes.subspan(take);
        if (m_filled < 64) return;
        md5_compress(m_state, m_block);
        m_filled = 0;
    }
    const std::size_t whole = bytes.size() / 64 * 64;
    md5_compress(m_state, bytes.first(whole));
    bytes = bytes.subspan(whole);
    // Fewer than 64 bytes are left here, so they fit, and m_filled stays below 64 between calls.
    std::memcpy(m_block.data(), bytes.data(), bytes.size());
    m_filled = bytes.size();
}

void Md5::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 16> Md5::finish() {
    // Taken before padding, because the update calls below add to m_length as well.
    const std::uint64_t bits = m_length * 8;
    std::array<std::uint8_t, 72> pad{};
    pad[0] = 0x80;
    // Pads to 56 bytes modulo 64, leaving room for the 8-byte length. At least one byte is needed
    // for the 0x80 marker: 55 held bytes take 1, but 56 take 64 and spill into another block.
    const std::size_t pad_len = m_filled < 56 ? 56 - m_filled : 120 - m_filled;
    update(std::span<const std::uint8_t>(pad.data(), pad_len));
    std::array<std::uint8_t, 8> length{};
    for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    // This completes the last block, so m_state now covers everything and nothing is left in the
    // buffer.
    update(length);
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            out[i * 4 + j] = static_cast<std::uint8_t>(m_state[i] >> (8 * j));
    return out;
}

std::string Md5::finish_hex() {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : finish()) {
        out.push_back(k_hex[b >> 4]);
        out.push_back(k_hex[b & 15]);
    }
    return out;
}

}  // namespace quil::engine
