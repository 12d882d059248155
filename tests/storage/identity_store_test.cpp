/*
 * Checks how a node's key pair is written to a file, read back and refused. A file holds the
 * public key followed by the private key, 96 bytes in all, under the store's directory with the
 * suffix ".id". load() looks at the length only, whereas loadValid() also requires the public key
 * to follow from the private one and moves a failing file aside. Each test works in its own
 * MeshRoot, and directory listings show that no stray file remains.
 */
#include <gtest/gtest.h>

#include <crypto/Ed25519.h>

#include <cstring>
#include <string>

#include "IdentityStore.h"
#include "StorageFixture.h"

namespace {

// Gives recognisable bytes, not a real key pair: load() accepts them, loadValid() does not. Sums
// wrap at 256, so a base of 200 works as well.
mesh::LocalIdentity patterned(uint8_t base) {
    mesh::LocalIdentity id;
    for (int i = 0; i < mesh::PUB_KEY_BYTES; i++) id.pub_key[i] = uint8_t(base + i);
    for (int i = 0; i < mesh::PRV_KEY_BYTES; i++) id.prv_key[i] = uint8_t(base + 100 + i);
    return id;
}

bool sameKeys(const mesh::LocalIdentity &a, const mesh::LocalIdentity &b) {
    return std::memcmp(a.pub_key, b.pub_key, sizeof(a.pub_key)) == 0 &&
           std::memcmp(a.prv_key, b.prv_key, sizeof(a.prv_key)) == 0;
}

// Builds the expected file content independently of the store, so a change of key order or an
// added header fails the comparison.
std::string fileImage(const mesh::LocalIdentity &id) {
    return std::string(reinterpret_cast<const char *>(id.pub_key), sizeof(id.pub_key)) +
           std::string(reinterpret_cast<const char *>(id.prv_key), sizeof(id.prv_key));
}

}  // namespace

TEST(IdentityStoreTest, SaveThenLoadGivesTheSameKeyPair) {
    MeshRoot root;
    IdentityStore store(root.fs, "/identity");
    mesh::LocalIdentity saved = patterned(1);
    ASSERT_TRUE(store.save("_main", saved));
    EXPECT_EQ(root.slurp("/identity/_main.id"), fileImage(saved));
    // The private key is stored as it is, so only the file's owner may read or write it.
    EXPECT_EQ(root.hostMode("/identity/_main.id"), 0600);
    EXPECT_EQ(root.listing("/identity"), "_main.id");

    mesh::LocalIdentity loaded;
    ASSERT_TRUE(store.load("_main", loaded));
    EXPECT_TRUE(sameKeys(saved, loaded));

    // A second save replaces the first.
    mesh::LocalIdentity next = patterned(50);
    ASSERT_TRUE(store.save("_main", next));
    ASSERT_TRUE(store.load("_main", loaded));
    EXPECT_TRUE(sameKeys(next, loaded));
    EXPECT_EQ(root.listing("/identity"), "_main.id");
}

TEST(IdentityStoreTest, LoadByFileLength) {
    mesh::LocalIdentity stored = patterned(7);
    const std::string image = fileImage(stored);
    struct Case {
        const char *name;
        std::string content;
        bool ok;
        int pub_bytes_from_file;  // how much of `stored` arrived
    } cases[] = {
        {"exact", image, true, 32},
        {"longer_file_uses_first_96", image + "tail", true, 32},
        {"truncated_private_key", image.substr(0, 60), false, 32},
        {"truncated_public_key", image.substr(0, 20), false, 20},
        {"empty", "", false, 0},
    };
    for (const Case &c : cases) {
        MeshRoot root;
        ASSERT_TRUE(root.fs.mkdir("/identity"));
        root.put("/identity/_main.id", c.content);
        IdentityStore store(root.fs, "/identity");
        // Starts from bytes that differ from the stored ones at every position, so a match below
        // can only come from the file.
        mesh::LocalIdentity loaded = patterned(200);
        EXPECT_EQ(store.load("_main", loaded), c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(sameKeys(stored, loaded)) << c.name;
        }
        // A failed load may already have changed the caller's identity: 60 bytes fill the whole
        // public key before the private key runs short, and 20 bytes fill just its first 20.
        // Callers must not use the identity after false.
        EXPECT_EQ(std::memcmp(loaded.pub_key, stored.pub_key, size_t(c.pub_bytes_from_file)), 0)
            << c.name;
    }
}

TEST(IdentityStoreTest, MissingFileLeavesIdentityAndCreatesNothing) {
    MeshRoot root;
    IdentityStore store(root.fs, "/identity");
    mesh::LocalIdentity id = patterned(3);
    EXPECT_FALSE(store.load("_main", id));
    EXPECT_TRUE(sameKeys(id, patterned(3)));
    // The store's directory is not created by reading, only by saving.
    EXPECT_EQ(root.listing(), "");
}

TEST(IdentityStoreTest, PathsLongerThan39CharactersAreRefused) {
    MeshRoot root;
    mesh::LocalIdentity id = patterned(9);
    // "/identity/" + name + ".id": 13 characters around the name.
    IdentityStore store(root.fs, "/identity");
    // 13 + 26 is 39 characters, the longest path accepted; one more letter makes 40, which both
    // save and load refuse.
    EXPECT_TRUE(store.save(std::string(26, 'n').c_str(), id));
    EXPECT_FALSE(store.save(std::string(27, 'n').c_str(), id));
    EXPECT_FALSE(store.load(std::string(27, 'n').c_str(), id));
    EXPECT_EQ(root.listing("/identity"), std::string(26, 'n') + ".id");
}

TEST(IdentityStoreTest, FailedSaveKeepsTheOldIdentity) {
    MeshRoot root;
    IdentityStore store(root.fs, "/identity");
    mesh::LocalIdentity first = patterned(1);
    ASSERT_TRUE(store.save("_main", first));
    // A directory where the file of another name should go makes its commit fail.
    ASSERT_TRUE(root.fs.mkdir("/identity/other.id"));
    EXPECT_FALSE(store.save("other", patterned(2)));
    mesh::LocalIdentity loaded;
    ASSERT_TRUE(store.load("_main", loaded));
    EXPECT_TRUE(sameKeys(first, loaded));
    // The failed save leaves no temporary behind: "other.id" in the listing is the directory made
    // above.
    EXPECT_EQ(root.listing("/identity"), "_main.id other.id");
}

// A file that is complete but not a key pair (the public key does not follow from the private
// key) is moved aside, named in a message, and reported as no identity; a sound pair loads.
TEST(IdentityStoreTest, OnlyAKeyPairThatHoldsTogetherIsLoaded) {
    mesh::LocalIdentity real;
    uint8_t seed[32];
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(0xA0 + i);
    crypto::ed25519_create_keypair(real.pub_key, real.prv_key, seed);
    mesh::LocalIdentity flipped = real;
    flipped.pub_key[5] ^= 0x01;
    mesh::LocalIdentity swapped = real;  // private key of another pair
    // One changed seed bit yields an unrelated pair. Its private key goes into `swapped`, which
    // keeps the public key of `real`, so both halves are genuine but do not belong together.
    seed[0] ^= 1;
    uint8_t other_pub[32];
    crypto::ed25519_create_keypair(other_pub, swapped.prv_key, seed);

    struct Case {
        const char *name;
        std::string content;
        bool valid;
    } cases[] = {
        {"key pair", fileImage(real), true},
        {"key pair with trailing bytes", fileImage(real) + "xyz", true},
        {"all zeros", std::string(96, '\0'), false},
        {"all ones", std::string(96, '\xFF'), false},
        {"patterned bytes", fileImage(patterned(7)), false},
        {"one bit of the public key", fileImage(flipped), false},
        {"another pair's private key", fileImage(swapped), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MeshRoot root;
        IdentityStore store(root.fs, "/identity");
        ASSERT_TRUE(root.fs.mkdir("/identity"));
        root.put("/identity/_main.id", c.content);
        mesh::LocalIdentity loaded = patterned(3);
        // The capture surrounds just the load, so `out` holds what loadValid() printed: nothing
        // for a sound pair, both file names for a damaged one.
        testing::internal::CaptureStdout();
        bool ok = store.loadValid("_main", loaded);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.valid);
        if (c.valid) {
            EXPECT_TRUE(sameKeys(loaded, real));
            EXPECT_EQ(root.listing("/identity"), "_main.id");
            EXPECT_EQ(out, "");
        } else {
            EXPECT_TRUE(sameKeys(loaded, patterned(3))) << "a failing pair is not handed out";
            EXPECT_EQ(root.listing("/identity"), "_main.damaged");
            // The bytes survive the move unchanged, so the damaged file can still be examined.
            EXPECT_EQ(root.slurp("/identity/_main.damaged"), c.content);
            EXPECT_NE(out.find("/identity/_main.id"), std::string::npos) << out;
            EXPECT_NE(out.find("/identity/_main.damaged"), std::string::npos) << out;
        }
    }
}

TEST(IdentityStoreTest, CheckedLoadOfAMissingOrShortFileMovesNothing) {
    MeshRoot root;
    IdentityStore store(root.fs, "/identity");
    mesh::LocalIdentity id = patterned(3);
    EXPECT_FALSE(store.loadValid("_main", id));
    ASSERT_TRUE(root.fs.mkdir("/identity"));
    // 50 bytes would fill the public key and part of the private one. Unlike load(), loadValid()
    // leaves the caller's identity as it was, and a short file keeps its name instead of becoming
    // ".damaged".
    root.put("/identity/_main.id", std::string(50, '\x11'));
    EXPECT_FALSE(store.loadValid("_main", id));
    EXPECT_TRUE(sameKeys(id, patterned(3)));
    EXPECT_EQ(root.listing("/identity"), "_main.id");
}
