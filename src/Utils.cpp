/*
 * Hashes data, seals and opens messages under a shared secret, and converts or splits text.
 * Sealing encrypts first and puts a MAC over the ciphertext in front; opening checks that MAC
 * before it decrypts. The functions keep no state between calls and work in buffers the caller
 * must size.
 */
#include "Utils.h"

#include <Stream.h>

#include <cstring>

#include "Identity.h"
#include "crypto/Aes128.h"
#include "crypto/Sha256.h"

namespace mesh {

void Utils::sha256(uint8_t *hash, size_t hash_len, const uint8_t *msg, int msg_len) {
    crypto::Sha256 sha;
    sha.update(msg, msg_len);
    sha.finalize(hash, hash_len);
}

// Gives the same hash as one message made of frag1 followed directly by frag2, without needing a
// joined buffer.
void Utils::sha256(uint8_t *hash, size_t hash_len, const uint8_t *frag1, int frag1_len,
                   const uint8_t *frag2, int frag2_len) {
    crypto::Sha256 sha;
    sha.update(frag1, frag1_len);
    sha.update(frag2, frag2_len);
    sha.finalize(hash, hash_len);
}

// Blocks are encrypted one by one and a short last block is filled with zeros, so dest needs room
// for src_len rounded up to whole blocks: 20 bytes become 32. The true length is not stored.
int Utils::encrypt(const uint8_t *secret, uint8_t *dest, const uint8_t *src, int src_len) {
    crypto::Aes128 aes(secret);
    uint8_t *dp = dest;
    while (src_len >= CIPHER_BLOCK_BYTES) {
        aes.encryptBlock(dp, src);
        dp += CIPHER_BLOCK_BYTES;
        src += CIPHER_BLOCK_BYTES;
        src_len -= CIPHER_BLOCK_BYTES;
    }
    if (src_len > 0) {
        uint8_t tmp[CIPHER_BLOCK_BYTES] = {0};
        std::memcpy(tmp, src, src_len);
        aes.encryptBlock(dp, tmp);
        dp += CIPHER_BLOCK_BYTES;
    }
    return int(dp - dest);
}

int Utils::decrypt(const uint8_t *secret, uint8_t *dest, const uint8_t *src, int src_len) {
    crypto::Aes128 aes(secret);
    uint8_t *dp = dest;
    // A trailing partial block cannot be a ciphertext of ours; leaving it out keeps the
    // reads inside the input and the writes inside a buffer of the input's size.
    while (src_len >= CIPHER_BLOCK_BYTES) {
        aes.decryptBlock(dp, src);
        dp += CIPHER_BLOCK_BYTES;
        src += CIPHER_BLOCK_BYTES;
        src_len -= CIPHER_BLOCK_BYTES;
    }
    return int(dp - dest);
}

// The ciphertext is written behind the space for the MAC, which is filled in last because it is
// computed over the finished ciphertext.
int Utils::encryptThenMAC(const uint8_t *secret, uint8_t *dest, const uint8_t *src, int src_len) {
    int enc_len = encrypt(secret, dest + MAC_BYTES, src, src_len);
    crypto::HmacSha256 hmac(secret, SECRET_BYTES);
    hmac.update(dest + MAC_BYTES, enc_len);
    hmac.finalize(dest, MAC_BYTES);
    return MAC_BYTES + enc_len;
}

// Returns 0 when the input is too short or the MAC differs, with dest untouched. Otherwise the
// returned length counts whole blocks, including any zero padding added by encrypt.
int Utils::MACThenDecrypt(const uint8_t *secret, uint8_t *dest, const uint8_t *src, int src_len) {
    if (src_len <= MAC_BYTES) return 0;
    uint8_t mac[MAC_BYTES];
    crypto::HmacSha256 hmac(secret, SECRET_BYTES);
    hmac.update(src + MAC_BYTES, src_len - MAC_BYTES);
    hmac.finalize(mac, MAC_BYTES);
    if (std::memcmp(mac, src, MAC_BYTES) != 0) return 0;
    return decrypt(secret, dest, src + MAC_BYTES, src_len - MAC_BYTES);
}

static const char HEX_DIGITS[] = "0123456789ABCDEF";

// dest needs 2 * len + 1 characters, the last for the terminator.
void Utils::toHex(char *dest, const uint8_t *src, size_t len) {
    for (size_t i = 0; i < len; i++) {
        *dest++ = HEX_DIGITS[src[i] >> 4];
        *dest++ = HEX_DIGITS[src[i] & 0x0F];
    }
    *dest = 0;
}

void Utils::printHex(Stream &s, const uint8_t *src, size_t len) {
    for (size_t i = 0; i < len; i++) {
        s.print(HEX_DIGITS[src[i] >> 4]);
        s.print(HEX_DIGITS[src[i] & 0x0F]);
    }
}

static uint8_t hexVal(char c) {
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    return 0;
}

// The text must have exactly two digits per byte, or dest is left unwritten. Upper and lower case
// both work: "3f" gives 3 << 4 | 15 = 63.
bool Utils::fromHex(uint8_t *dest, int dest_size, const char *src_hex) {
    if (dest_size < 0 || std::strlen(src_hex) != size_t(dest_size) * 2) return false;
    for (int i = 0; i < dest_size; i++) {
        dest[i] = uint8_t(hexVal(src_hex[2 * i]) << 4 | hexVal(src_hex[2 * i + 1]));
    }
    return true;
}

bool Utils::isHexChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Splits in place: separators in text are overwritten with terminators and parts points into text,
// so text must outlive parts. "a,,b" gives "a", "" and "b", while "a," gives only "a" because the
// loop stops at the end of the text.
int Utils::parseTextParts(char *text, const char *parts[], int max_num, char separator) {
    int num = 0;
    char *sp = text;
    while (*sp && num < max_num) {
        parts[num++] = sp;
        while (*sp && *sp != separator) sp++;
        if (*sp) *sp++ = 0;
    }
    if (num == max_num) {
        while (*sp && *sp != separator) sp++;
        *sp = 0;
    }
    return num;
}

}  // namespace mesh
