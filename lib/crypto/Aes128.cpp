/*
 * Encrypts and decrypts single 16-byte blocks with OpenSSL's AES. The constructor expands both key
 * schedules once, the block calls only read them, and the destructor wipes them.
 */
#include "crypto/Aes128.h"

#include <openssl/crypto.h>

namespace crypto {

Aes128::Aes128(const uint8_t key[KEY_BYTES]) {
    AES_set_encrypt_key(key, 128, &_enc);
    AES_set_decrypt_key(key, 128, &_dec);
}

Aes128::~Aes128() {
    OPENSSL_cleanse(&_enc, sizeof(_enc));
    OPENSSL_cleanse(&_dec, sizeof(_dec));
}

void Aes128::encryptBlock(uint8_t out[BLOCK_BYTES], const uint8_t in[BLOCK_BYTES]) const {
    AES_encrypt(in, out, &_enc);
}

void Aes128::decryptBlock(uint8_t out[BLOCK_BYTES], const uint8_t in[BLOCK_BYTES]) const {
    AES_decrypt(in, out, &_dec);
}

}  // namespace crypto
