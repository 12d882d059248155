#pragma once

#include <cstddef>
#include <cstdint>

#include "Tilvar.h"

class Stream;

namespace mesh {

constexpr int PUB_KEY_BYTES = 32;
constexpr int PRV_KEY_BYTES = 64;
constexpr int SEED_BYTES = 32;
constexpr int SIGNATURE_BYTES = 64;
constexpr int SECRET_BYTES = 32;
constexpr int CIPHER_KEY_BYTES = 16;
constexpr int CIPHER_BLOCK_BYTES = 16;
constexpr int MAC_BYTES = 2;
constexpr int NODE_HASH_BYTES = 1;

// A node as known on the mesh: its Ed25519 public key. Its hash of length n is the
// first n key bytes.
class Identity {
  public:
    uint8_t pub_key[PUB_KEY_BYTES];

    Identity();
    explicit Identity(const uint8_t *key);
    explicit Identity(const char *pub_hex);

    int copyHashTo(uint8_t *dest) const;
    int copyHashTo(uint8_t *dest, uint8_t len) const;
    bool isHashMatch(const uint8_t *hash) const { return hash[0] == pub_key[0]; }
    bool isHashMatch(const uint8_t *hash, uint8_t len) const;
    bool matches(const Identity &other) const { return matches(other.pub_key); }
    bool matches(const uint8_t *key_bytes) const;
    bool verify(const uint8_t *sig, const uint8_t *message, int msg_len) const;

    bool readFrom(Stream &s);
    bool writeTo(Stream &s) const;
    void printTo(Stream &s) const;
};

// This node's own identity: the public key plus the 64-byte expanded private key.
class LocalIdentity : public Identity {
  public:
    uint8_t prv_key[PRV_KEY_BYTES];

    LocalIdentity();
    LocalIdentity(const char *prv_hex, const char *pub_hex);
    // A new key pair from 32 seed bytes drawn from rng.
    explicit LocalIdentity(RNG *rng);

    void sign(uint8_t *sig, const uint8_t *message, int msg_len) const;
    void calcSharedSecret(uint8_t *secret, const Identity &other) const {
        calcSharedSecret(secret, other.pub_key);
    }
    void calcSharedSecret(uint8_t *secret, const uint8_t *other_pub_key) const;

    static bool validatePrivateKey(const uint8_t prv[PRV_KEY_BYTES]);

    // Stream form, the identity file: public key, then private key (96 bytes).
    bool readFrom(Stream &s);
    bool writeTo(Stream &s) const;
    void printTo(Stream &s) const;

    // Buffer form, private key first: 0, 64 or 96 bytes written depending on room.
    size_t writeTo(uint8_t *dest, size_t max_len) const;
    // 96 bytes: private then public key; 64 bytes: private key, public key derived.
    void readFrom(const uint8_t *src, size_t len);
};

// A group channel: its identifying byte and its shared secret.
struct GroupChannel {
    uint8_t hash[NODE_HASH_BYTES];
    uint8_t secret[SECRET_BYTES];
};

}  // namespace mesh
