/*
 * Exercises the client list in memory and through its file in a temporary directory. Tests of
 * loading build raw records with encode, place them with putFile and inspect the list afterwards;
 * tests of saving go the other way and compare fileBytes with the expected layout. The fixture
 * gives each test a new directory, an empty list and an identity from a deterministic generator,
 * so shared secrets can be recomputed with secretFor and compared.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ClientACL.h"
#include "FakeRng.h"
#include "Identity.h"
#include "TempDir.h"
#include "portduino/PortduinoMeshFS.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A key whose first byte is `first`; `tag` tells keys with the same first byte apart from
// byte 16 on, so they share a 16-byte prefix.
mesh::Identity keyOf(uint8_t first, uint8_t tag = 0) {
    uint8_t k[mesh::PUB_KEY_BYTES];
    // Bytes rise in steps of 3 and wrap at 256, so keyOf(5) starts 5, 8, 11. Two keys with
    // different `first` values and no tag differ in every byte.
    for (int i = 0; i < mesh::PUB_KEY_BYTES; i++) k[i] = uint8_t(first + 3 * i);
    for (int i = 16; i < mesh::PUB_KEY_BYTES; i++) k[i] = uint8_t(k[i] ^ tag);
    return mesh::Identity(k);
}

Bytes secretFor(const mesh::LocalIdentity &self, const mesh::Identity &peer) {
    Bytes s(mesh::SECRET_BYTES);
    self.calcSharedSecret(s.data(), peer);
    return s;
}

Bytes bytesOf(const uint8_t *p, size_t n) {
    return Bytes(p, p + n);
}

// The content of one stored entry. The defaults describe an administrator without a known route;
// the filler secret is recognisable, so a test can tell whether a loaded entry took it over.
struct Record {
    mesh::Identity id;
    uint8_t permissions = 3;
    uint32_t sync_since = 0;
    uint8_t out_path_len = 0xFF;
    uint8_t fill = 0;       // every out_path byte
    uint8_t secret = 0xEE;  // every stored secret byte
};

// Builds the 136-byte record independently of the code under test: key at 0, permissions at 32,
// sync_since at 33, two reserved bytes at 37, path length at 39, path at 40 and secret at 104.
Bytes encode(const Record &r) {
    Bytes b(ClientACL::RECORD_BYTES, 0);
    std::memcpy(&b[0], r.id.pub_key, 32);
    b[32] = r.permissions;
    // Lowest byte first: 0xA1B2C3D4 is stored as D4 C3 B2 A1.
    for (int i = 0; i < 4; i++) b[33 + i] = uint8_t(r.sync_since >> (8 * i));
    b[39] = r.out_path_len;
    std::memset(&b[40], r.fill, 64);
    std::memset(&b[104], r.secret, 32);
    return b;
}

class ClientACLTest : public ::testing::Test {
  protected:
    void SetUp() override { fs.mountpoint(root.path().c_str()); }

    std::string hostFile() const { return root.host(ClientACL::FILE_PATH); }
    void putFile(const Bytes &content) const {
        std::ofstream out(hostFile(), std::ios::binary);
        out.write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
    }
    // A missing file gives an empty result, just as an empty one does.
    Bytes fileBytes() const {
        std::ifstream in(hostFile(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        return Bytes(s.begin(), s.end());
    }
    // A list of n clients; client i has last_activity activity[i] and is an administrator
    // when bit i of admins is set.
    void fill(int n, const std::vector<uint32_t> &activity, uint32_t admins) {
        // Expects an empty list, where putClient appends, so that client i lands at index i.
        // `activity` needs at least n values.
        for (int i = 0; i < n; i++) {
            ClientInfo *c = acl.putClient(keyOf(uint8_t(i)), 0);
            c->last_activity = activity[size_t(i)];
            c->permissions = (admins >> i) & 1 ? PERM_ACL_ADMIN : 1;
        }
    }

    TempDir root{"tilvar-acl"};
    PortduinoMeshFS fs;
    // Must be declared before `self`, whose constructor draws from it: members are initialised in
    // the order of their declaration.
    FakeRng rng = FakeRng::counting(1);
    mesh::LocalIdentity self{&rng};
    ClientACL acl;
};

TEST_F(ClientACLTest, PutClientAddsInOrderAndFindsExisting) {
    ClientInfo *a = acl.putClient(keyOf(10), 2);
    ClientInfo *b = acl.putClient(keyOf(20), 0);
    EXPECT_EQ(acl.getNumClients(), 2);
    EXPECT_EQ(acl.getClientByIdx(0), a);
    EXPECT_EQ(acl.getClientByIdx(1), b);
    EXPECT_EQ(a->permissions, 2);
    EXPECT_EQ(a->out_path_len, ClientInfo::OUT_PATH_UNKNOWN);

    // Values that differ from those of a new entry, so that a reset by the second putClient would
    // show. The permissions passed to putClient apply only when it creates an entry.
    a->last_activity = 77;
    a->permissions = 7;
    EXPECT_EQ(acl.putClient(keyOf(10), 0), a);
    EXPECT_EQ(a->permissions, 7);
    EXPECT_EQ(a->last_activity, 77u);
    EXPECT_EQ(acl.getNumClients(), 2);
}

TEST_F(ClientACLTest, GetClientMatchesKeyPrefix) {
    acl.putClient(keyOf(5, 1), 0);
    acl.putClient(keyOf(5, 2), 0);
    mesh::Identity second = keyOf(5, 2);
    // The two keys agree in bytes 0 to 15, so prefixes of 1 and 16 bytes find the earlier entry
    // even though they come from the second key. Only the full 32 bytes tell them apart.
    EXPECT_EQ(acl.getClient(second.pub_key, 1), acl.getClientByIdx(0));
    EXPECT_EQ(acl.getClient(second.pub_key, 16), acl.getClientByIdx(0));
    EXPECT_EQ(acl.getClient(second.pub_key, 32), acl.getClientByIdx(1));
    mesh::Identity other = keyOf(6);
    EXPECT_EQ(acl.getClient(other.pub_key, 1), nullptr);
    // No key has 33 bytes, so nothing can start with them.
    uint8_t longer[33] = {};
    // The first 32 bytes belong to a listed client, so the refusal is due to the length and not to
    // an unknown key.
    std::memcpy(longer, second.pub_key, 32);
    EXPECT_EQ(acl.getClient(longer, 33), nullptr);
}

struct EvictCase {
    const char *name;
    uint32_t admins;                                 // bit i: entry i is an administrator
    uint32_t base;                                   // entry i was last active at base + i ...
    std::vector<std::pair<int, uint32_t>> activity;  // ... except for these
    int evicted;
};

// The victim is the non-administrator with the smallest last_activity, and the lowest index wins a
// tie. If all 20 entries are administrators, slot 19 goes even when entry 0 is older. In the
// unsigned case, a signed comparison would take 0x80000000 for the smallest value and evict entry
// 2 instead of 6.
TEST_F(ClientACLTest, FullListEvictsOldestNonAdministrator) {
    const EvictCase cases[] = {
        {"oldest in the middle", 0, 1000, {{7, 5}}, 7},
        {"tie goes to the first", 0, 1000, {{4, 5}, {12, 5}}, 4},
        {"older administrator is kept", 1u << 3, 1000, {{3, 1}, {9, 2}}, 9},
        {"unsigned comparison", 0, 0x90000000u, {{2, 0x80000000u}, {6, 0x7FFFFFFFu}}, 6},
        {"only one non-administrator", 0xFFFFFu & ~(1u << 15), 1000, {}, 15},
        {"all administrators: last slot", 0xFFFFF, 1000, {{0, 1}}, 19},
    };
    for (const EvictCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty list again, or fill would meet entries of the previous case.
        acl = ClientACL{};
        std::vector<uint32_t> activity;
        for (int i = 0; i < ClientACL::MAX_CLIENTS; i++) activity.push_back(c.base + uint32_t(i));
        for (auto [idx, value] : c.activity) activity[size_t(idx)] = value;
        fill(ClientACL::MAX_CLIENTS, activity, c.admins);
        // Leaves traces in the slot that is about to be reused; the checks for 0 below then prove
        // that nothing of the old client, above all its secret, passes to the new one.
        acl.getClientByIdx(c.evicted)->shared_secret[0] = 0xAA;
        acl.getClientByIdx(c.evicted)->last_timestamp = 99;

        ClientInfo *n = acl.putClient(keyOf(200), 1);
        ASSERT_EQ(n, acl.getClientByIdx(c.evicted));
        EXPECT_EQ(acl.getNumClients(), ClientACL::MAX_CLIENTS);
        EXPECT_TRUE(n->id.matches(keyOf(200)));
        EXPECT_EQ(n->permissions, 1);
        EXPECT_EQ(n->out_path_len, ClientInfo::OUT_PATH_UNKNOWN);
        EXPECT_EQ(n->last_activity, 0u);
        EXPECT_EQ(n->last_timestamp, 0u);
        EXPECT_EQ(n->shared_secret[0], 0);
        // The new client takes over the victim's slot in place, so the other entries keep both key
        // and index.
        for (int i = 0; i < ClientACL::MAX_CLIENTS; i++) {
            if (i == c.evicted) continue;
            EXPECT_TRUE(acl.getClientByIdx(i)->id.matches(keyOf(uint8_t(i)))) << "entry " << i;
        }
    }
}

TEST_F(ClientACLTest, SaveWritesNonGuestRecordsPrivately) {
    ClientInfo *admin = acl.putClient(keyOf(1), PERM_ACL_ADMIN);
    admin->extra.room.sync_since = 0x11223344;
    admin->out_path_len = 0x42;  // two 2-byte hashes
    // The path length 0x42 covers only 4 bytes, but the whole 64-byte array is filled because save
    // writes all of it.
    for (int i = 0; i < 64; i++) admin->out_path[i] = uint8_t(i);
    self.calcSharedSecret(admin->shared_secret, admin->id);
    admin->last_timestamp = 5;
    acl.putClient(keyOf(2), PERM_ACL_GUEST);
    acl.putClient(keyOf(3), 0x04);  // role 0 with a further bit: kept
    // Written earlier by hand and world-readable: replaced by a private file.
    putFile(Bytes(500, 0x55));
    chmod(hostFile().c_str(), 0644);

    ASSERT_TRUE(acl.save(&fs));

    // Two records make 272 bytes, fewer than the 500 already in the file, so a leftover tail would
    // fail the comparison. The guest between the two has no record, and last_timestamp appears
    // nowhere in the layout.
    Bytes expected(ClientACL::RECORD_BYTES, 0);
    std::memcpy(&expected[0], admin->id.pub_key, 32);
    expected[32] = 3;
    expected[33] = 0x44, expected[34] = 0x33, expected[35] = 0x22, expected[36] = 0x11;
    expected[39] = 0x42;
    for (int i = 0; i < 64; i++) expected[40 + i] = uint8_t(i);
    std::memcpy(&expected[104], admin->shared_secret, 32);
    // This client never had a secret computed, so its last 32 bytes are zero; its unknown route is
    // stored as 0xFF.
    Bytes third(ClientACL::RECORD_BYTES, 0);
    std::memcpy(&third[0], keyOf(3).pub_key, 32);
    third[32] = 0x04;
    third[39] = 0xFF;
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(fileBytes(), expected);

    struct stat st {};
    ASSERT_EQ(stat(hostFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The listing must hold the client file alone; a temporary file left behind by save would fail
    // here.
    EXPECT_EQ(root.names(), std::vector<std::string>{"s_contacts"});
}

TEST_F(ClientACLTest, SaveAppliesFilter) {
    // The second client has permissions 1 and would be saved anyway, so the missing administrator
    // shows the filter at work.
    struct NotAdmins : ClientFilter {
        bool keep(const ClientInfo &c) override { return !c.isAdmin(); }
    } filter;
    acl.putClient(keyOf(1), PERM_ACL_ADMIN);
    acl.putClient(keyOf(2), 1);
    ASSERT_TRUE(acl.save(&fs, &filter));
    Bytes content = fileBytes();
    ASSERT_EQ(content.size(), ClientACL::RECORD_BYTES);
    EXPECT_EQ(Bytes(content.begin(), content.begin() + 32), bytesOf(keyOf(2).pub_key, 32));
}

TEST_F(ClientACLTest, SaveThenLoadKeepsPersistentFields) {
    ClientInfo *a = acl.putClient(keyOf(1), 0x83);
    a->extra.room.sync_since = 1234;
    // Three one-byte hashes, hence the three path bytes set next and compared after loading.
    a->out_path_len = 3;
    a->out_path[0] = 9, a->out_path[1] = 8, a->out_path[2] = 7;
    a->last_activity = 50;
    a->last_timestamp = 60;
    // A guest, which save leaves out: the loaded list has one entry, not two.
    acl.putClient(keyOf(2), 0);
    ASSERT_TRUE(acl.save(&fs));

    ClientACL loaded;
    loaded.load(&fs, self);
    ASSERT_EQ(loaded.getNumClients(), 1);
    ClientInfo *b = loaded.getClientByIdx(0);
    EXPECT_TRUE(b->id.matches(keyOf(1)));
    EXPECT_EQ(b->permissions, 0x83);
    EXPECT_EQ(b->extra.room.sync_since, 1234u);
    EXPECT_EQ(b->out_path_len, 3);
    EXPECT_EQ(bytesOf(b->out_path, 3), (Bytes{9, 8, 7}));
    // The replay guard and activity are not stored: they restart at 0.
    EXPECT_EQ(b->last_activity, 0u);
    EXPECT_EQ(b->last_timestamp, 0u);
}

TEST_F(ClientACLTest, LoadRecomputesSecretAndIgnoresStoredOne) {
    // The client needs a real key pair here, because the secret is also derived from its side;
    // keys from keyOf have no private half. A different generator start keeps it distinct from
    // `self`.
    FakeRng peer_rng = FakeRng::counting(77);
    mesh::LocalIdentity peer(&peer_rng);
    Record r;
    r.id = peer;
    r.secret = 0xEE;
    r.sync_since = 0xA1B2C3D4;
    Bytes file = encode(r);
    file[37] = 0x5A;  // reserved bytes are ignored
    file[38] = 0xA5;
    putFile(file);

    acl.load(&fs, self);
    ASSERT_EQ(acl.getNumClients(), 1);
    const ClientInfo *c = acl.getClientByIdx(0);
    EXPECT_EQ(bytesOf(c->shared_secret, 32), secretFor(self, peer));
    // The same key as the client derives from its side.
    EXPECT_EQ(bytesOf(c->shared_secret, 32), secretFor(peer, self));
    EXPECT_NE(c->shared_secret[0], 0xEE);
    EXPECT_EQ(c->extra.room.sync_since, 0xA1B2C3D4u);
}

TEST_F(ClientACLTest, LoadStopsAtMaxClients) {
    Bytes file;
    // One record more than fits: the first 20 are kept in file order and the last is dropped
    // without disturbing them.
    for (int i = 0; i < ClientACL::MAX_CLIENTS + 1; i++) {
        Record r;
        r.id = keyOf(uint8_t(i));
        Bytes b = encode(r);
        file.insert(file.end(), b.begin(), b.end());
    }
    putFile(file);
    acl.load(&fs, self);
    ASSERT_EQ(acl.getNumClients(), ClientACL::MAX_CLIENTS);
    for (int i = 0; i < ClientACL::MAX_CLIENTS; i++) {
        EXPECT_TRUE(acl.getClientByIdx(i)->id.matches(keyOf(uint8_t(i)))) << "entry " << i;
    }
    mesh::Identity dropped = keyOf(ClientACL::MAX_CLIENTS);
    EXPECT_EQ(acl.getClient(dropped.pub_key, 32), nullptr);
}

TEST_F(ClientACLTest, LoadKeepsCompleteRecordsOfATruncatedFile) {
    // Records are 136 bytes long, so 135 bytes hold none and 137 hold one with a byte to spare. At
    // 407 bytes the third record lacks its last byte and two are loaded.
    const struct {
        size_t bytes;
        int loaded;
    } cases[] = {{0, 0}, {1, 0}, {135, 0}, {136, 1}, {137, 1}, {3 * 136 - 1, 2}, {3 * 136, 3}};
    Bytes full;
    for (int i = 0; i < 3; i++) {
        Record r;
        r.id = keyOf(uint8_t(40 + i));
        Bytes b = encode(r);
        full.insert(full.end(), b.begin(), b.end());
    }
    full.push_back(0x99);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes");
        putFile(Bytes(full.begin(), full.begin() + std::ptrdiff_t(c.bytes)));
        acl.load(&fs, self);
        ASSERT_EQ(acl.getNumClients(), c.loaded);
        for (int i = 0; i < c.loaded; i++) {
            EXPECT_TRUE(acl.getClientByIdx(i)->id.matches(keyOf(uint8_t(40 + i))));
        }
    }
}

TEST_F(ClientACLTest, LoadOfMissingFileEmptiesTheList) {
    // This entry has to vanish: load replaces the list even when there is no file to read.
    acl.putClient(keyOf(1), 3);
    acl.load(&fs, self);
    EXPECT_EQ(acl.getNumClients(), 0);
}

TEST_F(ClientACLTest, LoadDropsRoutesNoPacketCanCarry) {
    // The top two bits of the length byte plus one give the hash size, the low six the number of
    // hashes, and the product may not exceed 64. 0x60 is 2 * 32 = 64 and passes; 0x61 is 2 * 33 =
    // 66 and does not. 0xFF stands outside this rule as the mark of an unknown route.
    const struct {
        uint8_t path_len;
        bool kept;
    } cases[] = {
        {0x00, true}, {0x40, true},  {0x60, true},  // 32 two-byte hashes: 64 bytes
        {0x95, true},                               // 21 three-byte hashes: 63 bytes
        {0xFF, true}, {0x61, false}, {0x96, false}, {0xC1, false},  // 66, 66, no 4-byte hashes
    };
    Bytes file;
    for (size_t i = 0; i < std::size(cases); i++) {
        Record r;
        r.id = keyOf(uint8_t(i));
        r.out_path_len = cases[i].path_len;
        r.fill = 0x33;
        Bytes b = encode(r);
        file.insert(file.end(), b.begin(), b.end());
    }
    putFile(file);
    acl.load(&fs, self);
    // A bad route does not cost the client its entry: the record is loaded and only its path
    // length is set to unknown.
    ASSERT_EQ(acl.getNumClients(), int(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(testing::Message() << "path length byte " << int(cases[i].path_len));
        const ClientInfo *c = acl.getClientByIdx(int(i));
        EXPECT_EQ(c->out_path_len, cases[i].kept ? cases[i].path_len : 0xFF);
    }
    // Entry 1 has the length byte 0x40, which is no hashes at all, yet its path bytes are loaded.
    EXPECT_EQ(acl.getClientByIdx(1)->out_path[0], 0x33);
}

TEST_F(ClientACLTest, DuplicateKeyInFileCannotSurviveARevoke) {
    Record admin;
    admin.id = keyOf(9);
    admin.permissions = 3;
    Record other;
    other.id = keyOf(10);
    // The administrator's record comes first and again last. Since a revoke removes one match
    // only, a second copy in the list would leave the key with its rights; load therefore has to
    // keep just one.
    Bytes file = encode(admin), b = encode(other);
    file.insert(file.end(), b.begin(), b.end());
    b = encode(admin);
    file.insert(file.end(), b.begin(), b.end());
    putFile(file);

    acl.load(&fs, self);
    EXPECT_EQ(acl.getNumClients(), 2);
    mesh::Identity k = keyOf(9);
    ASSERT_TRUE(acl.applyPermissions(self, k.pub_key, 32, 0));
    EXPECT_EQ(acl.getClient(k.pub_key, 32), nullptr);
}

TEST_F(ClientACLTest, GuestsAreNotSaved) {
    acl.putClient(keyOf(1), PERM_ACL_GUEST);
    acl.putClient(keyOf(2), PERM_ACL_GUEST);
    ASSERT_TRUE(acl.save(&fs));
    // With nobody to store, save still succeeds and the file has no content; loading it gives an
    // empty list.
    EXPECT_TRUE(fileBytes().empty());
    acl.load(&fs, self);
    EXPECT_EQ(acl.getNumClients(), 0);
}

TEST_F(ClientACLTest, GrantNeedsTheWholeKey) {
    mesh::Identity k = keyOf(30);
    // A new entry needs all 32 key bytes, so a prefix is refused even at 31 bytes and nothing is
    // added. Revoking, by contrast, accepts a prefix.
    EXPECT_FALSE(acl.applyPermissions(self, k.pub_key, 16, PERM_ACL_ADMIN));
    EXPECT_FALSE(acl.applyPermissions(self, k.pub_key, 31, 1));
    EXPECT_EQ(acl.getNumClients(), 0);

    ASSERT_TRUE(acl.applyPermissions(self, k.pub_key, 32, 0x80 | PERM_ACL_ADMIN));
    ASSERT_EQ(acl.getNumClients(), 1);
    const ClientInfo *c = acl.getClientByIdx(0);
    EXPECT_TRUE(c->id.matches(k));
    EXPECT_EQ(c->permissions, 0x83);
    EXPECT_EQ(c->out_path_len, ClientInfo::OUT_PATH_UNKNOWN);
    // The grant itself computes the shared secret; no load is needed before the entry can be used.
    EXPECT_EQ(bytesOf(c->shared_secret, 32), secretFor(self, k));
}

TEST_F(ClientACLTest, GrantToExistingEntryReplacesWholePermissionsByte) {
    ClientInfo *guest = acl.putClient(keyOf(1), 0);
    // Bits that must disappear: merging the new value into the old would give 0xF2 instead of 2.
    guest->permissions = 0xF0;
    guest->last_activity = 42;
    guest->out_path_len = 2;
    mesh::Identity k = keyOf(1);
    ASSERT_TRUE(acl.applyPermissions(self, k.pub_key, 32, 2));
    EXPECT_EQ(acl.getNumClients(), 1);
    EXPECT_EQ(guest->permissions, 2);
    // A grant changes rights only, so activity and route stay. The secret is computed here, since
    // putClient had left it unset.
    EXPECT_EQ(guest->last_activity, 42u);
    EXPECT_EQ(guest->out_path_len, 2);
    EXPECT_EQ(bytesOf(guest->shared_secret, 32), secretFor(self, k));
}

TEST_F(ClientACLTest, RevokeRemovesFirstPrefixMatchAndClosesTheGap) {
    acl.putClient(keyOf(1), 3);
    acl.putClient(keyOf(7, 1), 3);
    acl.putClient(keyOf(7, 2), 1);
    acl.putClient(keyOf(8), 1);
    mesh::Identity k = keyOf(7, 2);
    // A 16-byte prefix shared by two entries: only the first goes. Role 0 with a further
    // bit set is still a revoke.
    ASSERT_TRUE(acl.applyPermissions(self, k.pub_key, 16, 0x04));
    // The prefix was taken from keyOf(7, 2), but keyOf(7, 1) stands earlier and is the one
    // removed. The two entries behind it move up by one and keep their order.
    ASSERT_EQ(acl.getNumClients(), 3);
    EXPECT_TRUE(acl.getClientByIdx(0)->id.matches(keyOf(1)));
    EXPECT_TRUE(acl.getClientByIdx(1)->id.matches(keyOf(7, 2)));
    EXPECT_TRUE(acl.getClientByIdx(2)->id.matches(keyOf(8)));

    // Revoking an unknown key reports failure and leaves the list unchanged.
    mesh::Identity absent = keyOf(50);
    EXPECT_FALSE(acl.applyPermissions(self, absent.pub_key, 16, 0));
    EXPECT_EQ(acl.getNumClients(), 3);

    // Removal at the end of the list, where no entry follows that would have to move up.
    mesh::Identity last = keyOf(8);
    ASSERT_TRUE(acl.applyPermissions(self, last.pub_key, 32, 0));
    EXPECT_EQ(acl.getNumClients(), 2);
}

}  // namespace
