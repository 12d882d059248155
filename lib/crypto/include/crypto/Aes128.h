#pragma once

// The low-level block API does exactly one block per call and allocates nothing,
// which is what the mesh's ECB sealing needs.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/aes.h>

#include <cstdint>

namespace crypto {

// AES-128 (FIPS 197), one 16-byte block per call.
class Aes128 {
  public:
    static constexpr int KEY_BYTES = 16;
    static constexpr int BLOCK_BYTES = 16;

    explicit Aes128(const uint8_t key[KEY_BYTES]);
    ~Aes128();
    void encryptBlock(uint8_t out[BLOCK_BYTES], const uint8_t in[BLOCK_BYTES]) const;
    void decryptBlock(uint8_t out[BLOCK_BYTES], const uint8_t in[BLOCK_BYTES]) const;

  private:
    AES_KEY _enc;
    AES_KEY _dec;
};

}  // namespace crypto
