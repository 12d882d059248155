/*
 * Checks signing, key exchange, hashing, MAC and block cipher code against fixed answers. Inputs
 * are held as hex text, turned into bytes by hexBytes, run through the call under test and turned
 * back by bytesHex, so a mismatch prints as readable hex. The Ed25519 tests share SIGN_VECTORS:
 * the signing test walks the whole table, while the key exchange tests take only seeds from it to
 * get repeatable key pairs. Some results are also reached by a second route, such as verify after
 * sign, decrypt after encrypt, or libsodium's own X25519.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestHex.h"
#include "crypto/Aes128.h"
#include "crypto/Ed25519.h"
#include "crypto/Sha256.h"

#include <sodium.h>

using namespace crypto;

namespace {

// One signing case, with every field but name in hex. A null expanded means that the private key
// is not compared for that case; an empty msg is a real case, the zero-length message.
struct SignVector {
    const char *name, *seed, *expanded, *pub, *msg, *sig;
};

// RFC 8032 section 7.1; expanded keys are the clamped SHA-512 of the seed.
const SignVector SIGN_VECTORS[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "307c83864f2833cb427a2ef1c00a013cfdff2768d980c0a3a520f006904de94f9b4f0afe280b746a778684e"
     "75442502057b7473a03f08f96f5a38e9287e01f8f",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "68bd9ed75882d52815a97585caf4790a7f6c6b3b7f821c5e259a24b02e502e514566848291dacaf225cc63d"
     "eb348da318e2c2e17b00b8160f9ce6bfa0472911d",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "909a8b755ed902849023a55b15c23d11ba4d7f4ec5c2f51b1325a181991ea95c6608c8666b9cde2325f539d"
     "7d83386fe8187c6be61d8a70c247190d64edf5f1e",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42", nullptr,
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
     "3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6"
     "6431e0303dca179c138ac17ad9bef1177331a704"},
};

}  // namespace

// Takes each seed through the whole chain: key pair, public key derived again, signature,
// verification. Ed25519 signatures are deterministic, so the signature can be compared byte for
// byte.
TEST(Ed25519, SignsRfcVectorsFromExpandedKey) {
    for (const auto &v : SIGN_VECTORS) {
        SCOPED_TRACE(v.name);
        auto seed = hexBytes(v.seed);
        // The private key here is 64 bytes, the expanded form and not the 32-byte seed, so buffers
        // passed as prv must have that size.
        uint8_t pub[32], prv[64], sig[64];
        ed25519_create_keypair(pub, prv, seed.data());
        if (v.expanded) {
            EXPECT_EQ(bytesHex(prv, 64), v.expanded);
        }
        EXPECT_EQ(bytesHex(pub, 32), v.pub);

        uint8_t derived[32];
        // Only prv goes in, which shows that the public key can be rebuilt from the expanded key
        // once the seed is gone.
        ed25519_derive_pub(derived, prv);
        EXPECT_EQ(bytesHex(derived, 32), v.pub);

        auto msg = hexBytes(v.msg);
        ed25519_sign(sig, msg.data(), msg.size(), pub, prv);
        EXPECT_EQ(bytesHex(sig, 64), v.sig);
        EXPECT_TRUE(ed25519_verify(sig, msg.data(), msg.size(), pub));
        // One flipped bit in the first half of the signature must be enough to make verification
        // fail with the message and key unchanged.
        sig[10] ^= 1;
        EXPECT_FALSE(ed25519_verify(sig, msg.data(), msg.size(), pub));
    }
}

// The conversion is u = (1 + y) / (1 - y) modulo p = 2^255 - 19. For y=0 this gives 1. For y=1 the
// divisor is 0 and the expected result is 0, not an error. For y=2 it gives 3 / -1 = -3, which is
// 2^255 - 22, so the little-endian bytes start with ea and end with 7f.
TEST(Ed25519, PublicKeyToMontgomery) {
    struct Case {
        const char *name, *pub, *u;
    } cases[] = {
        {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
         "d85e07ec22b0ad881537c2f44d662d1a143cf830c57aca4305d85c7a90f6b62e"},
        {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
         "25c704c594b88afc00a76b69d1ed2b984d7e22550f3ed0802d04fbcd07d38d47"},
        {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
         "cbb22fc9f790bd3eba9b84680c157ca4950a9894362601701f89c3c4d9fda23a"},
        // Keys that are not points still convert by the formula.
        {"y=0", "0000000000000000000000000000000000000000000000000000000000000000",
         "0100000000000000000000000000000000000000000000000000000000000000"},
        {"y=1", "0100000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000000"},
        {"y=2", "0200000000000000000000000000000000000000000000000000000000000000",
         "eaffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        // The sign bit is ignored.
        {"TEST 1 sign flipped", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707519a",
         "d85e07ec22b0ad881537c2f44d662d1a143cf830c57aca4305d85c7a90f6b62e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t u[32];
        // The vector returned by hexBytes lives until the end of this statement, so its data
        // pointer is valid for the call but must not be kept.
        ed25519_pub_to_x25519(u, hexBytes(c.pub).data());
        EXPECT_EQ(bytesHex(u, 32), c.u);
    }
}

// Each side combines the other's public key with its own private key and must reach the same
// secret. The fixed value catches a change that alters both sides in the same way, which the
// symmetry check alone would let through.
TEST(Ed25519, KeyExchangeIsSymmetricAndMatchesX25519) {
    uint8_t pub1[32], prv1[64], pub2[32], prv2[64];
    ed25519_create_keypair(pub1, prv1, hexBytes(SIGN_VECTORS[0].seed).data());
    ed25519_create_keypair(pub2, prv2, hexBytes(SIGN_VECTORS[1].seed).data());
    uint8_t s12[32], s21[32];
    ed25519_key_exchange(s12, pub2, prv1);
    ed25519_key_exchange(s21, pub1, prv2);
    EXPECT_EQ(bytesHex(s12, 32), bytesHex(s21, 32));
    EXPECT_EQ(bytesHex(s12, 32),
              "5166f24a6918368e2af831a4affadd97af0ac326bdf143596c045967cc00230e");

    // The same through a plain X25519 computation on the converted key.
    uint8_t u2[32], direct[32];
    // libsodium returns 0 on success. ASSERT stops the test here, because the next step would
    // otherwise work on a u2 that may not have been filled.
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(u2, pub2), 0);
    // X25519 reads a 32-byte scalar, so only the first half of prv1 is used. That half is already
    // clamped, and the clamping done inside X25519 leaves it as it is.
    ASSERT_EQ(crypto_scalarmult_curve25519(direct, prv1, u2), 0);
    EXPECT_EQ(bytesHex(direct, 32), bytesHex(s12, 32));
}

TEST(Ed25519, KeyExchangeWithSmallOrderPointGivesZeros) {
    uint8_t pub[32], prv[64], out[32];
    ed25519_create_keypair(pub, prv, hexBytes(SIGN_VECTORS[0].seed).data());
    // The remaining 31 bytes are zeroed by the initialiser, so this encodes y=1, the neutral point
    // of the curve. Any scalar times it gives the neutral point again, hence the all-zero output
    // whatever prv is.
    uint8_t y1[32] = {1};  // u = 0
    ed25519_key_exchange(out, y1, prv);
    EXPECT_EQ(bytesHex(out, 32), std::string(64, '0'));
}

// The 56-byte message is a padding edge case: with the 0x80 byte and the 8-byte length it no
// longer fits one 64-byte block, so a second block has to be hashed.
TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string msg;
        const char *digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        Sha256 sha;
        // Fed in two pieces to exercise the incremental form.
        sha.update(c.msg.data(), c.msg.size() / 2);
        // Takes the rest after the rounded-down half: "abc" is split into 1 and 2 bytes, and the
        // empty message becomes two updates of length 0, which must not change the state.
        sha.update(c.msg.data() + c.msg.size() / 2, c.msg.size() - c.msg.size() / 2);
        uint8_t h[32];
        sha.finalize(h, 32);
        EXPECT_EQ(bytesHex(h, 32), c.digest);
    }
    Sha256 sha;
    sha.update("abc", 3);
    uint8_t h8[8];
    // A shorter output length gives the leading bytes of the full digest, here the first 8 of the
    // 32 expected for "abc" above.
    sha.finalize(h8, 8);
    EXPECT_EQ(bytesHex(h8, 8), "ba7816bf8f01cfea");
}

// The keys are 20, 4 and 20 bytes long, all below the 64-byte block of SHA-256, so HMAC pads them
// with zeros and does not hash them first.
TEST(HmacSha256, Rfc4231) {
    struct Case {
        std::vector<uint8_t> key, data;
        const char *mac;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0b), hexBytes("4869205468657265"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {hexBytes("4a656665"),
         std::vector<uint8_t>({'w', 'h', 'a', 't', ' ', 'd', 'o', ' ', 'y', 'a',
                               ' ', 'w', 'a', 'n', 't', ' ', 'f', 'o', 'r', ' ',
                               'n', 'o', 't', 'h', 'i', 'n', 'g', '?'}),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    };
    for (auto &c : cases) {
        HmacSha256 h(c.key.data(), c.key.size());
        h.update(c.data.data(), c.data.size());
        uint8_t mac[32];
        h.finalize(mac, 32);
        EXPECT_EQ(bytesHex(mac, 32), c.mac);
    }
}

TEST(Aes128, Fips197) {
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const auto &c : cases) {
        // The key bytes are a temporary that is gone after this statement, so the constructor has
        // to take all it needs from them.
        Aes128 aes(hexBytes(c.key).data());
        uint8_t out[16], back[16];
        aes.encryptBlock(out, hexBytes(c.plain).data());
        EXPECT_EQ(bytesHex(out, 16), c.cipher);
        // The same object decrypts its own output, so one key set-up has to serve both directions.
        aes.decryptBlock(back, out);
        EXPECT_EQ(bytesHex(back, 16), c.plain);
    }
}
