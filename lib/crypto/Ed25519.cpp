/*
 * Makes Ed25519 keys and signatures and X25519 shared secrets, mostly through libsodium. The
 * 64-byte private key is the hashed seed: a clamped scalar in the first half, the secret prefix
 * for signing nonces in the second. Signing and public key derivation reduce the scalar modulo L
 * first; the key exchange uses it unreduced.
 */
#include "crypto/Ed25519.h"

#include <sodium.h>

#include <cstring>

#include "crypto/SodiumInit.h"
#include "crypto/Field25519.h"

namespace crypto {

namespace {

// Reduces a 32-byte little-endian value modulo the group order L.
void reduce32(uint8_t out[32], const uint8_t in[32]) {
    // The sodium call takes 64 bytes, so the value is extended with zeros at its high end.
    uint8_t wide[64] = {0};
    std::memcpy(wide, in, 32);
    crypto_core_ed25519_scalar_reduce(out, wide);
    sodium_memzero(wide, sizeof(wide));
}

// [n]B for a reduced scalar; the neutral element's encoding when n is 0, which the
// sodium call refuses.
void baseMul(uint8_t q[32], const uint8_t n[32]) {
    if (crypto_scalarmult_ed25519_base_noclamp(q, n) != 0) {
        std::memset(q, 0, 32);
        q[0] = 1;
    }
}

// Hashes a, b and c as one message and reduces the digest modulo L; a zero length skips b or c,
// which may then be null.
void sha512Reduced(uint8_t out[32], const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len,
                   const uint8_t *c, size_t c_len) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, a, a_len);
    if (b_len) crypto_hash_sha512_update(&st, b, b_len);
    if (c_len) crypto_hash_sha512_update(&st, c, c_len);
    uint8_t h[64];
    crypto_hash_sha512_final(&st, h);
    crypto_core_ed25519_scalar_reduce(out, h);
    sodium_memzero(h, sizeof(h));
}

}  // namespace

void ed25519_create_keypair(uint8_t pub[32], uint8_t prv[64], const uint8_t seed[32]) {
    ensureSodium();
    crypto_hash_sha512(prv, seed, 32);
    // Clamping makes the scalar a multiple of 8 and sets bit 254 as its highest bit: a last byte
    // of 0xFF becomes 0x3F, then 0x7F.
    prv[0] &= 0xF8;
    prv[31] &= 0x3F;
    prv[31] |= 0x40;
    ed25519_derive_pub(pub, prv);
}

void ed25519_derive_pub(uint8_t pub[32], const uint8_t prv[64]) {
    ensureSodium();
    uint8_t a[32];
    reduce32(a, prv);
    baseMul(pub, a);
    sodium_memzero(a, sizeof(a));
}

void ed25519_sign(uint8_t sig[64], const uint8_t *msg, size_t len, const uint8_t pub[32],
                  const uint8_t prv[64]) {
    ensureSodium();
    uint8_t a[32], r[32], k[32], ka[32];
    reduce32(a, prv);
    // The nonce comes from the secret prefix and the message, so signing needs no random source
    // and repeats exactly. Two different messages signed with the same r would reveal a.
    sha512Reduced(r, prv + 32, 32, msg, len, nullptr, 0);
    baseMul(sig, r);  // R
    // pub must be the key derived from prv, since the verifier hashes its own copy here.
    sha512Reduced(k, sig, 32, pub, 32, msg, len);
    crypto_core_ed25519_scalar_mul(ka, k, a);
    crypto_core_ed25519_scalar_add(sig + 32, r, ka);  // S
    sodium_memzero(a, sizeof(a));
    sodium_memzero(r, sizeof(r));
    sodium_memzero(ka, sizeof(ka));
}

bool ed25519_verify(const uint8_t sig[64], const uint8_t *msg, size_t len, const uint8_t pub[32]) {
    ensureSodium();
    return crypto_sign_ed25519_verify_detached(sig, msg, len, pub) == 0;
}

// Maps the Edwards y to the Montgomery u = (1 + y) / (1 - y). For y = 1 the denominator is 0, so u
// comes out as 0.
void ed25519_pub_to_x25519(uint8_t u[32], const uint8_t pub[32]) {
    Fe y, one, num, den;
    feFromBytes(y, pub);  // ignores the top bit
    feOne(one);
    feAdd(num, one, y);
    feSub(den, one, y);
    feInvert(den, den);  // the inverse of 0 comes out as 0
    feMul(num, num, den);
    feToBytes(u, num);
}

void ed25519_key_exchange(uint8_t secret[32], const uint8_t peer_pub[32], const uint8_t prv[64]) {
    ensureSodium();
    uint8_t u[32], e[32];
    ed25519_pub_to_x25519(u, peer_pub);
    // Clamps a copy, so prv stays untouched; a scalar that is already clamped does not change.
    std::memcpy(e, prv, 32);
    e[0] &= 0xF8;
    e[31] &= 0x3F;
    e[31] |= 0x40;
    // A non-zero return only flags an all-zero result, which is passed on unchanged.
    int rc = crypto_scalarmult_curve25519(secret, e, u);
    (void)rc;
    sodium_memzero(e, sizeof(e));
}

}  // namespace crypto
