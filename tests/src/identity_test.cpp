/*
 * Checks the keys, signatures, shared secrets and stored forms of mesh::Identity and
 * mesh::LocalIdentity. Key pairs are drawn from a FakeRng, so each run sees the same keys. The two
 * stored forms hold the same 96 bytes in opposite order: a stream has the 32-byte public key
 * first, a buffer the 64-byte private key. Data written in one form must therefore not be read
 * back through the other.
 */
#include <gtest/gtest.h>

#include <Stream.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeRng.h"
#include "Identity.h"
#include "MemStream.h"
#include "TestHex.h"
#include "Utils.h"

using mesh::Identity;
using mesh::LocalIdentity;

namespace {

const char *SEED1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char *PUB1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

}  // namespace

TEST(LocalIdentity, FromRngUsesSeed) {
    FakeRng rng;
    // The generator hands out SEED1 as the key seed, and PUB1 is the public key expected from it;
    // replace the two together.
    rng.setPattern(hexBytes(SEED1));
    LocalIdentity id(&rng);
    EXPECT_EQ(bytesHex(id.pub_key, 32), PUB1);

    uint8_t sig[64];
    const uint8_t msg[] = "hello";
    id.sign(sig, msg, 5);
    EXPECT_TRUE(id.verify(sig, msg, 5));
    Identity pub_only(id.pub_key);
    EXPECT_TRUE(pub_only.verify(sig, msg, 5));
    EXPECT_FALSE(pub_only.verify(sig, msg, 4));
}

TEST(LocalIdentity, SharedSecretIsSymmetric) {
    FakeRng rng = FakeRng::counting(1);
    LocalIdentity a(&rng), b(&rng);
    uint8_t ab[32], ba[32];
    a.calcSharedSecret(ab, b);
    b.calcSharedSecret(ba, a.pub_key);
    EXPECT_EQ(0, std::memcmp(ab, ba, 32));
}

TEST(Identity, HashesAndMatching) {
    FakeRng rng = FakeRng::counting(1);
    LocalIdentity a(&rng);
    Identity copy(a.pub_key);
    uint8_t h[4];
    EXPECT_EQ(copy.copyHashTo(h), 1);
    EXPECT_EQ(h[0], a.pub_key[0]);
    EXPECT_EQ(copy.copyHashTo(h, 3), 3);
    EXPECT_TRUE(copy.isHashMatch(h));
    EXPECT_TRUE(copy.isHashMatch(h, 3));
    // The hash is a prefix of the public key. Changing its third byte leaves a two-byte match
    // intact and breaks a three-byte one.
    h[2] ^= 1;
    EXPECT_TRUE(copy.isHashMatch(h, 2));
    EXPECT_FALSE(copy.isHashMatch(h, 3));
    EXPECT_TRUE(copy.matches(a));
    Identity zero;
    EXPECT_FALSE(zero.matches(a));

    char hex[65];
    mesh::Utils::toHex(hex, a.pub_key, 32);
    Identity from_hex(hex);
    EXPECT_TRUE(from_hex.matches(a));
}

TEST(LocalIdentity, StreamFormIsPublicThenPrivate) {
    FakeRng rng = FakeRng::counting(1);
    LocalIdentity a(&rng);
    MemStream s;
    ASSERT_TRUE(a.writeTo(s));
    ASSERT_EQ(s.output.size(), 96u);
    EXPECT_EQ(0, std::memcmp(s.output.data(), a.pub_key, 32));
    EXPECT_EQ(0, std::memcmp(s.output.data() + 32, a.prv_key, 64));
    LocalIdentity b;
    MemStream back(s.output);
    ASSERT_TRUE(b.readFrom(back));
    EXPECT_TRUE(b.matches(a));
    EXPECT_EQ(0, std::memcmp(b.prv_key, a.prv_key, 64));

    MemStream short_in(s.output.substr(0, 95));
    LocalIdentity c;
    EXPECT_FALSE(c.readFrom(short_in));

    MemStream full;
    // 50 bytes take the public key but only part of the private one, and such a partial write must
    // be reported as a failure.
    full.capacity = 50;
    EXPECT_FALSE(a.writeTo(full));

    MemStream printed;
    a.printTo(printed);
    char pub_hex[65], prv_hex[129];
    mesh::Utils::toHex(pub_hex, a.pub_key, 32);
    mesh::Utils::toHex(prv_hex, a.prv_key, 64);
    std::string text = printed.output;
    EXPECT_NE(text.find(std::string("pub_key: ") + pub_hex), std::string::npos);
    EXPECT_NE(text.find(std::string("prv_key: ") + prv_hex), std::string::npos);
}

TEST(LocalIdentity, BufferFormIsPrivateFirst) {
    FakeRng rng = FakeRng::counting(1);
    LocalIdentity a(&rng);
    uint8_t buf[96];
    // The 0xEE fill shows which bytes were left alone: 63 bytes are too few for anything, 80 get
    // just the private key and 96 get both keys.
    std::memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(a.writeTo(buf, 63), 0u);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(a.writeTo(buf, 80), 64u);
    EXPECT_EQ(0, std::memcmp(buf, a.prv_key, 64));
    EXPECT_EQ(buf[64], 0xEE);
    EXPECT_EQ(a.writeTo(buf, 96), 96u);
    EXPECT_EQ(0, std::memcmp(buf + 64, a.pub_key, 32));

    LocalIdentity b;
    b.readFrom(buf, 64);  // public key recomputed
    EXPECT_TRUE(b.matches(a));
    LocalIdentity c;
    c.readFrom(buf, 96);
    EXPECT_TRUE(c.matches(a));
    LocalIdentity d;
    d.readFrom(buf, 70);  // any other length changes nothing
    EXPECT_FALSE(d.matches(a));
}

TEST(LocalIdentity, ValidatePrivateKey) {
    uint8_t zeros[64] = {0};
    EXPECT_FALSE(LocalIdentity::validatePrivateKey(zeros));
    FakeRng rng = FakeRng::counting(1);
    for (int i = 0; i < 20; i++) {
        LocalIdentity a(&rng);
        // The expected answer comes from the public key: a private key is refused when its public
        // key begins with 0x00 or 0xFF.
        bool edge = a.pub_key[0] == 0x00 || a.pub_key[0] == 0xFF;
        EXPECT_EQ(LocalIdentity::validatePrivateKey(a.prv_key), !edge);
    }
}
