/*
 * Streams data through libsodium's hash states: initialise, update() as often as needed, then
 * finalize(), which builds the full result locally and copies out a prefix.
 */
#include "crypto/Sha256.h"

#include <algorithm>

#include "crypto/SodiumInit.h"

namespace crypto {

void Sha256::reset() {
    ensureSodium();
    crypto_hash_sha256_init(&_state);
}

void Sha256::update(const void *data, size_t len) {
    crypto_hash_sha256_update(&_state, static_cast<const uint8_t *>(data), len);
}

void Sha256::finalize(uint8_t *hash, size_t len) {
    uint8_t full[HASH_BYTES];
    crypto_hash_sha256_final(&_state, full);
    // With len 16 the first 16 bytes are copied; with 40, hash[32] to hash[39] stay unwritten.
    std::copy_n(full, std::min(len, HASH_BYTES), hash);
    sodium_memzero(full, sizeof(full));
}

HmacSha256::HmacSha256(const uint8_t *key, size_t key_len) {
    ensureSodium();
    // The key is absorbed only here, so another MAC needs a new object.
    crypto_auth_hmacsha256_init(&_state, key, key_len);
}

void HmacSha256::update(const void *data, size_t len) {
    crypto_auth_hmacsha256_update(&_state, static_cast<const uint8_t *>(data), len);
}

void HmacSha256::finalize(uint8_t *mac, size_t len) {
    uint8_t full[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&_state, full);
    std::copy_n(full, std::min(len, sizeof(full)), mac);
    sodium_memzero(full, sizeof(full));
}

}  // namespace crypto
