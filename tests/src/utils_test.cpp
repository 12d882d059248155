/*
 * Pins the exact bytes and lengths produced by hashing, sealing, hex conversion and text
 * splitting. Sealed data is a two-byte MAC followed by ciphertext in 16-byte blocks; opening it
 * returns the number of decrypted bytes, padding included, or 0 when it is refused. Expected
 * values come from a known digest, from a MAC computed directly with libsodium, or from a second
 * call on the same data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Identity.h"
#include "TestHex.h"
#include "Utils.h"

#include <sodium.h>

using mesh::Utils;

namespace {

// Bytes step by 7 from the seed, modulo 256, so secrets of different seeds differ at every
// position: seed 9 starts 9, 16, 23 and seed 10 starts 10, 17, 24.
std::vector<uint8_t> secretBytes(uint8_t seed) {
    std::vector<uint8_t> s(mesh::SECRET_BYTES);
    for (size_t i = 0; i < s.size(); i++) s[i] = uint8_t(seed + i * 7);
    return s;
}

}  // namespace

TEST(Utils, Sha256Truncation) {
    uint8_t h[32], h8[8], split[32];
    Utils::sha256(h, 32, reinterpret_cast<const uint8_t *>("abc"), 3);
    EXPECT_EQ(bytesHex(h, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Utils::sha256(h8, 8, reinterpret_cast<const uint8_t *>("abc"), 3);
    EXPECT_EQ(0, std::memcmp(h, h8, 8));
    Utils::sha256(split, 32, reinterpret_cast<const uint8_t *>("a"), 1,
                  reinterpret_cast<const uint8_t *>("bc"), 2);
    EXPECT_EQ(0, std::memcmp(h, split, 32));
}

TEST(Utils, EncryptLengths) {
    auto secret = secretBytes(1);
    struct Case {
        int in, out;
    } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {184, 192}};
    // A partly filled block counts as a whole one and empty input gives no block: 17 bytes become
    // 32, and 184 become 192. Sealing adds the two MAC bytes even to empty input.
    for (auto c : cases) {
        std::vector<uint8_t> src(c.in, 0x42), dest(256, 0);
        EXPECT_EQ(Utils::encrypt(secret.data(), dest.data(), src.data(), c.in), c.out) << c.in;
        EXPECT_EQ(Utils::encryptThenMAC(secret.data(), dest.data(), src.data(), c.in), 2 + c.out)
            << c.in;
    }
}

TEST(Utils, SealAndOpen) {
    auto secret = secretBytes(9);
    const uint8_t plain[5] = {1, 2, 3, 4, 5};
    uint8_t sealed[64], opened[64];
    int n = Utils::encryptThenMAC(secret.data(), sealed, plain, 5);
    ASSERT_EQ(n, 18);
    // The 0xEE fill proves that the zeros after the text come from decryption: 5 bytes of text
    // leave 11 of padding, hence 22 zero digits.
    std::memset(opened, 0xEE, sizeof(opened));
    ASSERT_EQ(Utils::MACThenDecrypt(secret.data(), opened, sealed, n), 16);
    EXPECT_EQ(bytesHex(opened, 16), "0102030405" + std::string(22, '0'));

    // The MAC is HMAC-SHA256 over the ciphertext, keyed with all 32 secret bytes.
    uint8_t mac[32];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, secret.data(), 32);
    crypto_auth_hmacsha256_update(&st, sealed + 2, 16);
    crypto_auth_hmacsha256_final(&st, mac);
    EXPECT_EQ(0, std::memcmp(mac, sealed, 2));

    auto other = secretBytes(10);
    EXPECT_EQ(Utils::MACThenDecrypt(other.data(), opened, sealed, n), 0);
    for (int i = 0; i < 2; i++) {
        uint8_t bad[64];
        std::memcpy(bad, sealed, n);
        // One flipped bit in either MAC byte must be enough for a refusal.
        bad[i] ^= 0x01;
        EXPECT_EQ(Utils::MACThenDecrypt(secret.data(), opened, bad, n), 0) << i;
    }
    for (int len : {0, 1, 2})
        EXPECT_EQ(Utils::MACThenDecrypt(secret.data(), opened, sealed, len), 0);
}

TEST(Utils, OpenOfPartialBlocksStaysInBounds) {
    // A MAC-valid input whose ciphertext is not whole blocks: only whole blocks are
    // decrypted, so a plaintext buffer of the input's size is never overrun.
    auto secret = secretBytes(3);
    for (int ct_len = 1; ct_len <= 40; ct_len++) {
        std::vector<uint8_t> in(2 + ct_len);
        for (int i = 0; i < ct_len; i++) in[2 + i] = uint8_t(i * 13);
        crypto_auth_hmacsha256_state st;
        uint8_t mac[32];
        crypto_auth_hmacsha256_init(&st, secret.data(), 32);
        crypto_auth_hmacsha256_update(&st, in.data() + 2, ct_len);
        crypto_auth_hmacsha256_final(&st, mac);
        // Two of the 32 MAC bytes are enough to pass the check, so the input gets as far as
        // decryption.
        in[0] = mac[0];
        in[1] = mac[1];
        std::vector<uint8_t> out(ct_len);
        EXPECT_EQ(Utils::MACThenDecrypt(secret.data(), out.data(), in.data(), int(in.size())),
                  ct_len / 16 * 16)
            << ct_len;
    }
}

TEST(Utils, Hex) {
    uint8_t b[1];
    EXPECT_TRUE(Utils::fromHex(b, 1, "4f"));
    EXPECT_EQ(b[0], 0x4F);
    EXPECT_TRUE(Utils::fromHex(b, 1, "4F"));
    EXPECT_EQ(b[0], 0x4F);
    EXPECT_TRUE(Utils::fromHex(b, 1, "0g"));
    EXPECT_EQ(b[0], 0x00);
    EXPECT_FALSE(Utils::fromHex(b, 1, "4f0"));
    EXPECT_FALSE(Utils::fromHex(b, 1, ""));
    uint8_t two[2] = {0, 0};
    EXPECT_FALSE(Utils::fromHex(two, 2, "abc"));

    const uint8_t src[3] = {0x00, 0xAB, 0x7F};
    char text[7];
    Utils::toHex(text, src, 3);
    EXPECT_STREQ(text, "00AB7F");
    std::string chars = "09AFaf";
    for (char c : chars) EXPECT_TRUE(Utils::isHexChar(c)) << c;
    // These are the direct neighbours of the three accepted ranges, such as '/' before '0' and ':'
    // after '9', so a bound that is off by one fails.
    for (char c : std::string("gG/:@`")) EXPECT_FALSE(Utils::isHexChar(c)) << c;
}

TEST(Utils, ParseTextParts) {
    struct Case {
        const char *text;
        int max_num;
        std::vector<std::string> parts;
    } cases[] = {
        {"a,,b", 4, {"a", "", "b"}},
        {"a,b,c", 2, {"a", "b"}},
        {"a,", 4, {"a"}},
        {"", 4, {}},
        {"x", 1, {"x"}},
        {",", 4, {""}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[32];
        // The parts are compared as C strings, so each has to end where its separator stood. An
        // empty part between separators counts, one after the last separator does not, and parts
        // beyond max_num are dropped: "a,b,c" with 2 gives "b", not "b,c".
        std::strcpy(buf, c.text);
        const char *parts[8];
        int n = Utils::parseTextParts(buf, parts, c.max_num, ',');
        ASSERT_EQ(n, int(c.parts.size()));
        for (int i = 0; i < n; i++) EXPECT_EQ(parts[i], c.parts[i]);
    }
}
