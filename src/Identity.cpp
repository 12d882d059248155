/*
 * Holds a node's Ed25519 key material and performs the signing, verification and key agreement
 * that other code builds on. A public key alone can verify signatures and be recognised by a
 * prefix of its bytes, while the local form adds the private key needed to sign and to derive
 * shared secrets. Keys arrive from raw bytes, hex text, a random seed, a stream or a buffer, and
 * the stream and buffer forms store the two halves in opposite order, so their data is not
 * interchangeable.
 */
#include "Identity.h"

#include <Stream.h>

#include <cstring>

#include "Utils.h"
#include "crypto/Ed25519.h"

namespace mesh {

Identity::Identity() {
    std::memset(pub_key, 0, sizeof(pub_key));
}

Identity::Identity(const uint8_t *key) {
    std::memcpy(pub_key, key, PUB_KEY_BYTES);
}

// The result of fromHex is not passed on, so the key is zeroed first to keep its bytes defined
// even where the conversion writes nothing.
Identity::Identity(const char *pub_hex) {
    std::memset(pub_key, 0, sizeof(pub_key));
    Utils::fromHex(pub_key, PUB_KEY_BYTES, pub_hex);
}

int Identity::copyHashTo(uint8_t *dest) const {
    dest[0] = pub_key[0];
    return 1;
}

// The caller keeps len within PUB_KEY_BYTES and provides that much room in dest, as neither is
// tested.
int Identity::copyHashTo(uint8_t *dest, uint8_t len) const {
    std::memcpy(dest, pub_key, len);
    return len;
}

// Compares a prefix, so different nodes can match the same short hash, and a len of 0 matches
// every node.
bool Identity::isHashMatch(const uint8_t *hash, uint8_t len) const {
    return std::memcmp(hash, pub_key, len) == 0;
}

bool Identity::matches(const uint8_t *key_bytes) const {
    return std::memcmp(pub_key, key_bytes, PUB_KEY_BYTES) == 0;
}

bool Identity::verify(const uint8_t *sig, const uint8_t *message, int msg_len) const {
    return crypto::ed25519_verify(sig, message, size_t(msg_len), pub_key);
}

bool Identity::readFrom(Stream &s) {
    return s.readBytes(pub_key, PUB_KEY_BYTES) == size_t(PUB_KEY_BYTES);
}

bool Identity::writeTo(Stream &s) const {
    return s.write(pub_key, PUB_KEY_BYTES) == size_t(PUB_KEY_BYTES);
}

void Identity::printTo(Stream &s) const {
    Utils::printHex(s, pub_key, PUB_KEY_BYTES);
}

LocalIdentity::LocalIdentity() {
    std::memset(prv_key, 0, sizeof(prv_key));
}

LocalIdentity::LocalIdentity(const char *prv_hex, const char *pub_hex) : Identity(pub_hex) {
    std::memset(prv_key, 0, sizeof(prv_key));
    Utils::fromHex(prv_key, PRV_KEY_BYTES, prv_hex);
}

LocalIdentity::LocalIdentity(RNG *rng) {
    std::memset(prv_key, 0, sizeof(prv_key));
    uint8_t seed[SEED_BYTES];
    rng->random(seed, SEED_BYTES);
    crypto::ed25519_create_keypair(pub_key, prv_key, seed);
    std::memset(seed, 0, sizeof(seed));
}

void LocalIdentity::sign(uint8_t *sig, const uint8_t *message, int msg_len) const {
    crypto::ed25519_sign(sig, message, size_t(msg_len), pub_key, prv_key);
}

void LocalIdentity::calcSharedSecret(uint8_t *secret, const uint8_t *other_pub_key) const {
    crypto::ed25519_key_exchange(secret, other_pub_key, prv_key);
}

namespace {

// A fixed, valid key pair made once; only its consistency matters.
const uint8_t TEST_PRV[PRV_KEY_BYTES] = {
    0x30, 0x7c, 0x83, 0x86, 0x4f, 0x28, 0x33, 0xcb, 0x42, 0x7a, 0x2e, 0xf1, 0xc0, 0x0a, 0x01, 0x3c,
    0xfd, 0xff, 0x27, 0x68, 0xd9, 0x80, 0xc0, 0xa3, 0xa5, 0x20, 0xf0, 0x06, 0x90, 0x4d, 0xe9, 0x4f,
    0x9b, 0x4f, 0x0a, 0xfe, 0x28, 0x0b, 0x74, 0x6a, 0x77, 0x86, 0x84, 0xe7, 0x54, 0x42, 0x50, 0x20,
    0x57, 0xb7, 0x47, 0x3a, 0x03, 0xf0, 0x8f, 0x96, 0xf5, 0xa3, 0x8e, 0x92, 0x87, 0xe0, 0x1f, 0x8f};
const uint8_t TEST_PUB[PUB_KEY_BYTES] = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

}  // namespace

// Accepts a private key after deriving its public key and trying it out in a real key exchange.
bool LocalIdentity::validatePrivateKey(const uint8_t prv[PRV_KEY_BYTES]) {
    uint8_t pub[PUB_KEY_BYTES];
    crypto::ed25519_derive_pub(pub, prv);
    // The first public key byte doubles as the one-byte node hash, so keys whose hash would be
    // 0x00 or 0xFF are refused.
    if (pub[0] == 0x00 || pub[0] == 0xFF) return false;

    // Both sides of an exchange must reach the same secret: the candidate private key with the
    // test public key, and the test private key with the derived public key.
    uint8_t ours[SECRET_BYTES], theirs[SECRET_BYTES];
    crypto::ed25519_key_exchange(ours, TEST_PUB, prv);
    crypto::ed25519_key_exchange(theirs, pub, TEST_PRV);
    if (std::memcmp(ours, theirs, SECRET_BYTES) != 0) return false;
    // Two equal secrets are still refused when every byte is zero.
    for (uint8_t b : ours) {
        if (b != 0) return true;
    }
    return false;
}

// A short read of the public key skips the private key, but may already have overwritten part of
// pub_key.
bool LocalIdentity::readFrom(Stream &s) {
    bool ok = s.readBytes(pub_key, PUB_KEY_BYTES) == size_t(PUB_KEY_BYTES);
    return ok && s.readBytes(prv_key, PRV_KEY_BYTES) == size_t(PRV_KEY_BYTES);
}

bool LocalIdentity::writeTo(Stream &s) const {
    bool ok = s.write(pub_key, PUB_KEY_BYTES) == size_t(PUB_KEY_BYTES);
    return ok && s.write(prv_key, PRV_KEY_BYTES) == size_t(PRV_KEY_BYTES);
}

void LocalIdentity::printTo(Stream &s) const {
    s.print("pub_key: ");
    Utils::printHex(s, pub_key, PUB_KEY_BYTES);
    s.println();
    s.print("prv_key: ");
    Utils::printHex(s, prv_key, PRV_KEY_BYTES);
    s.println();
}

// A buffer of 80 bytes gets the 64 private key bytes and nothing of the public key; one below 64
// stays untouched.
size_t LocalIdentity::writeTo(uint8_t *dest, size_t max_len) const {
    if (max_len < size_t(PRV_KEY_BYTES)) return 0;
    std::memcpy(dest, prv_key, PRV_KEY_BYTES);
    if (max_len < size_t(PRV_KEY_BYTES + PUB_KEY_BYTES)) return PRV_KEY_BYTES;
    std::memcpy(dest + PRV_KEY_BYTES, pub_key, PUB_KEY_BYTES);
    return PRV_KEY_BYTES + PUB_KEY_BYTES;
}

// Any length other than 64 or 96 leaves both keys as they were, without telling the caller.
void LocalIdentity::readFrom(const uint8_t *src, size_t len) {
    if (len == size_t(PRV_KEY_BYTES + PUB_KEY_BYTES)) {
        std::memcpy(prv_key, src, PRV_KEY_BYTES);
        std::memcpy(pub_key, src + PRV_KEY_BYTES, PUB_KEY_BYTES);
    } else if (len == size_t(PRV_KEY_BYTES)) {
        std::memcpy(prv_key, src, PRV_KEY_BYTES);
        crypto::ed25519_derive_pub(pub_key, prv_key);
    }
}

}  // namespace mesh
