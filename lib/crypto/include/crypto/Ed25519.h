#pragma once

#include <cstddef>
#include <cstdint>

// Ed25519 (RFC 8032) on 64-byte expanded private keys: bytes 0-31 are the clamped
// secret scalar, bytes 32-63 the nonce prefix. X25519 (RFC 7748) key agreement is
// applied to the same keys.
namespace crypto {

constexpr size_t ED25519_PUB_BYTES = 32;
constexpr size_t ED25519_PRV_BYTES = 64;
constexpr size_t ED25519_SEED_BYTES = 32;
constexpr size_t ED25519_SIG_BYTES = 64;

// Private key = clamped SHA-512(seed); public key = its scalar times the base point.
void ed25519_create_keypair(uint8_t pub[32], uint8_t prv[64], const uint8_t seed[32]);
// Public key from the scalar in bytes 0-31 of the private key.
void ed25519_derive_pub(uint8_t pub[32], const uint8_t prv[64]);
void ed25519_sign(uint8_t sig[64], const uint8_t *msg, size_t len, const uint8_t pub[32],
                  const uint8_t prv[64]);
bool ed25519_verify(const uint8_t sig[64], const uint8_t *msg, size_t len, const uint8_t pub[32]);
// X25519 of our clamped scalar with the peer's Ed25519 key converted to its Montgomery
// u-coordinate (1 + y) / (1 - y). An all-zero result is returned as it is.
void ed25519_key_exchange(uint8_t secret[32], const uint8_t peer_pub[32], const uint8_t prv[64]);
// The u-coordinate conversion on its own, also for keys that are not valid points.
void ed25519_pub_to_x25519(uint8_t u[32], const uint8_t pub[32]);

}  // namespace crypto
