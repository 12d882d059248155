#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>

namespace crypto {

// Incremental SHA-256 (FIPS 180-4). finalize() may return a truncated digest.
class Sha256 {
  public:
    static constexpr size_t HASH_BYTES = 32;

    Sha256() { reset(); }
    void reset();
    void update(const void *data, size_t len);
    // Writes the first len bytes (at most 32) of the digest; the state must be reset after.
    void finalize(uint8_t *hash, size_t len);

  private:
    crypto_hash_sha256_state _state;
};

// HMAC-SHA256 (RFC 2104) with a key of any length.
class HmacSha256 {
  public:
    HmacSha256(const uint8_t *key, size_t key_len);
    void update(const void *data, size_t len);
    void finalize(uint8_t *mac, size_t len);

  private:
    crypto_auth_hmacsha256_state _state;
};

}  // namespace crypto
