/*
 * Checks and uses P-256 secret scalars and public points through OpenSSL, and draws random bytes
 * from the kernel. Callers check a scalar first, widen it to 32 bytes, and then derive its public
 * point or agree on a shared x-coordinate; the last two take exactly 32 bytes. OpenSSL objects sit
 * in owning pointers, so each early return releases them, and failures come back as empty results.
 * Secret bytes are held in locked buffers, or wiped after use, as in the scalar check.
 */
#include "sealing/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace quil::sealing {
namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<unsigned char, 32> k_order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

constexpr char k_group_name[] = "prime256v1";

struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
// Clears the number's memory before freeing it, because the one held here is the secret scalar.
struct BnClearFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

GroupPtr new_group() {
    return GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

// An EVP key from the secret scalar alone. OpenSSL's parameter form of a number is native-endian,
// so the scalar is reversed into locked memory first.
PkeyPtr private_key_from_scalar(std::span<const unsigned char> scalar) {
    // The buffer has 32 bytes, so the scalar must not be longer; agree_x checks that before
    // calling.
    platform::LockedBuffer native(k_scalar_size);
    std::reverse_copy(scalar.begin(), scalar.end(), native.data());
    // The parameter constructor takes a non-const pointer, hence a local copy of the name. A size
    // of 0 below lets OpenSSL measure the string itself.
    char group[sizeof k_group_name];
    std::memcpy(group, k_group_name, sizeof group);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    // Stays null unless fromdata succeeds, and is owned by the smart pointer only from the return
    // on.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) return nullptr;
    return PkeyPtr(key);
}

// Builds a key with only the public half, for the peer's side of an agreement. The const_cast only
// satisfies the parameter constructor's signature.
PkeyPtr public_key_from_point(std::span<const unsigned char> point) {
    char group[sizeof k_group_name];
    std::memcpy(group, k_group_name, sizeof group);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<unsigned char*>(point.data()), point.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
    return PkeyPtr(key);
}

}  // namespace

bool is_valid_scalar(std::span<const unsigned char> bytes) {
    // The length is not secret, so an early return is fine here. The upper limit also keeps the
    // offset below from wrapping: 24 bytes start at index 8, 32 bytes at index 0.
    if (bytes.size() < 24 || bytes.size() > k_scalar_size) return false;
    std::array<unsigned char, k_scalar_size> wide{};
    std::copy(bytes.begin(), bytes.end(), wide.begin() + (k_scalar_size - bytes.size()));
    // wide - n, byte by byte from the end: a final borrow means wide < n.
    unsigned borrow = 0;
    // Collects the bits of each byte, so it stays 0 only for a zero scalar. The loop has no early
    // exit, which keeps its time independent of the value.
    unsigned any = 0;
    for (std::size_t i = k_scalar_size; i-- > 0;) {
        // Unsigned subtraction wraps when the byte is too small, which sets bit 8. For the last
        // byte, 0x10 - 0x51 gives 0xFFFFFFBF and a borrow of 1, while 0x60 - 0x51 gives 0x0F and
        // none.
        const unsigned diff = unsigned{wide[i]} - unsigned{k_order[i]} - borrow;
        borrow = (diff >> 8) & 1u;
        any |= wide[i];
    }
    platform::secure_zero(wide.data(), wide.size());
    // A scalar equal to n leaves no borrow and is refused. The single & evaluates both sides,
    // where && would branch on the secret.
    return (borrow == 1u) & (any != 0u);
}

platform::LockedBuffer widen_scalar(std::span<const unsigned char> bytes) {
    platform::LockedBuffer out(k_scalar_size);
    // Right-aligns the input: 24 bytes go to offset 8. From an input longer than 32 bytes only the
    // last 32 are kept.
    const std::size_t n = std::min(bytes.size(), k_scalar_size);
    std::memcpy(out.data() + (k_scalar_size - n), bytes.data() + (bytes.size() - n), n);
    return out;
}

std::optional<PublicKeyBytes> public_key_of(std::span<const unsigned char> scalar) {
    if (scalar.size() != k_scalar_size) return std::nullopt;
    GroupPtr group = new_group();
    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr n(BN_secure_new());
    if (!group || !ctx || !n) return std::nullopt;
    // Asks OpenSSL for its constant-time code paths with this number, so it is set before the
    // scalar is loaded and multiplied.
    BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    if (BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), n.get()) == nullptr) {
        return std::nullopt;
    }
    PointPtr point(EC_POINT_new(group.get()));
    // The first scalar argument multiplies the generator; the two nulls leave out a second point
    // and its factor.
    if (!point ||
        EC_POINT_mul(group.get(), point.get(), n.get(), nullptr, nullptr, ctx.get()) != 1) {
        return std::nullopt;
    }
    PublicKeyBytes out{};
    const std::size_t written = EC_POINT_point2oct(
        group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx.get());
    // The point at infinity encodes to a single byte instead of 65, so a zero scalar ends here
    // without a result.
    if (written != out.size()) return std::nullopt;
    return out;
}

bool is_valid_public_key(std::span<const unsigned char> bytes) {
    // The size is compared first, so an empty span is never indexed. Compressed points, 33 bytes
    // starting with 0x02 or 0x03, are refused.
    if (bytes.size() != k_public_key_size || bytes[0] != 0x04) return false;
    GroupPtr group = new_group();
    if (!group) return false;
    PointPtr point(EC_POINT_new(group.get()));
    // oct2point refuses coordinates that do not satisfy the curve equation.
    return point &&
           EC_POINT_oct2point(group.get(), point.get(), bytes.data(), bytes.size(), nullptr) == 1 &&
           EC_POINT_is_at_infinity(group.get(), point.get()) == 0;
}

std::optional<platform::LockedBuffer> agree_x(std::span<const unsigned char> scalar,
                                              std::span<const unsigned char> peer) {
    // The peer is checked before the secret scalar is put into a key, so a point off the curve
    // never meets it.
    if (scalar.size() != k_scalar_size || !is_valid_public_key(peer)) return std::nullopt;
    PkeyPtr own = private_key_from_scalar(scalar);
    PkeyPtr other = public_key_from_point(peer);
    if (!own || !other) return std::nullopt;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    // The final 1 makes OpenSSL validate the peer key as well.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 1) != 1) {
        return std::nullopt;
    }
    platform::LockedBuffer out(k_shared_x_size);
    // Goes in as the room available and comes back as the bytes written. With no key derivation
    // set, the result is the raw x-coordinate, leading zeros included.
    std::size_t len = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != k_shared_x_size) {
        return std::nullopt;
    }
    return out;
}

// Loops because getrandom may deliver fewer bytes than asked: after 10 of 16, the next call asks
// for 6 at offset 10. An empty span succeeds without a call. On failure the buffer may be partly
// filled and must not be used.
VoidResult fill_random(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A signal interrupted the call before it delivered bytes, so it is simply repeated.
            if (errno == EINTR) continue;
            const int err = errno;
            return fail(error_with_cause(Error::from_os(err),
                                         [] { return "the system's random source failed"; }));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace quil::sealing
