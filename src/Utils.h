#pragma once

#include <cstddef>
#include <cstdint>

class Stream;

namespace mesh {

class Utils {
  public:
    static void sha256(uint8_t *hash, size_t hash_len, const uint8_t *msg, int msg_len);
    static void sha256(uint8_t *hash, size_t hash_len, const uint8_t *frag1, int frag1_len,
                       const uint8_t *frag2, int frag2_len);

    // AES-128-ECB with key = secret[0..15]; a partial last block is zero-padded.
    static int encrypt(const uint8_t *secret, uint8_t *dest, const uint8_t *src, int src_len);
    // Whole blocks only; a trailing partial block is ignored.
    static int decrypt(const uint8_t *secret, uint8_t *dest, const uint8_t *src, int src_len);

    // Sealed block: 2-byte HMAC-SHA256 (all 32 secret bytes as key) over the ciphertext
    // that follows it.
    static int encryptThenMAC(const uint8_t *secret, uint8_t *dest, const uint8_t *src,
                              int src_len);
    // 0 when too short or the MAC does not match; else the plaintext length.
    static int MACThenDecrypt(const uint8_t *secret, uint8_t *dest, const uint8_t *src,
                              int src_len);

    static void toHex(char *dest, const uint8_t *src, size_t len);
    static void printHex(Stream &s, const uint8_t *src, size_t len);
    static bool fromHex(uint8_t *dest, int dest_size, const char *src_hex);
    static bool isHexChar(char c);

    // Splits text in place at separator; returns the number of parts (at most max_num).
    static int parseTextParts(char *text, const char *parts[], int max_num, char separator = ',');
};

}  // namespace mesh
