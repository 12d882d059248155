/*
 * Tests the region table from adding and finding entries to key derivation, text export and the
 * saved file, and at the end the bounded text buffer BufStream. The fixture gives each test an
 * empty map and wraps the two exports. Entries refer to their parent by id, with 0 for the
 * wildcard, and ids come from a counter, so the order of the putRegion calls decides the ids that
 * later checks expect. RegionsImage writes files by hand, which lets load meet contents that the
 * table's own calls would refuse to create.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BufStream.h"
#include "RegionMap.h"
#include "StorageFixture.h"
#include "Utils.h"

namespace {

// keys is declared first because the map is constructed with a reference to it.
struct RegionMapTest : ::testing::Test {
    TransportKeyStore keys;
    RegionMap map{keys};

    std::string tree() {
        char buf[2048];
        size_t n = map.exportTo(buf, sizeof(buf));
        EXPECT_EQ(n, std::strlen(buf));
        return buf;
    }
    std::string names(int max_len, bool invert = false) {
        char buf[256];
        // The fill leaves no zero in the buffer, so the strlen below depends on the terminator
        // that the export writes.
        std::memset(buf, '#', sizeof(buf));
        int n = map.exportNamesTo(buf, max_len, REGION_DENY_FLOOD, invert);
        EXPECT_EQ(n, int(std::strlen(buf)));
        return buf;
    }
    // New regions start with floods denied; clearing the bit makes them appear in the normal names
    // list. The result is null when putRegion refuses the name or the table is full.
    RegionEntry *allowed(const char *name, uint16_t parent = 0) {
        RegionEntry *r = map.putRegion(name, parent);
        if (r != nullptr) r->flags &= uint8_t(~REGION_DENY_FLOOD);
        return r;
    }
};

// A "/regions2" image built byte by byte.
struct RegionsImage {
    // The header takes 10 bytes: default id at 3, home id at 5, wildcard flags at 7 and next id at
    // 8. Records of 164 bytes follow.
    std::string bytes;
    RegionsImage(uint16_t default_id, uint16_t home_id, uint8_t wildcard_flags, uint16_t next_id)
        : bytes(10, '\0') {
        put16(3, default_id);
        put16(5, home_id);
        bytes[7] = char(wildcard_flags);
        put16(8, next_id);
    }
    // Appends id, parent, name at offset 4 and flags at 35, with zeros for the rest. A length
    // below 164 gives a record cut off in the middle.
    RegionsImage &record(uint16_t id, uint16_t parent, const std::string &name, uint8_t flags,
                         size_t length = 164) {
        std::string r(164, '\0');
        r[0] = char(id);
        r[1] = char(id >> 8);
        r[2] = char(parent);
        r[3] = char(parent >> 8);
        // A name of 31 characters fills bytes 4 to 34 completely and leaves no terminator, which
        // one of the damaged files relies on.
        r.replace(4, std::min<size_t>(name.size(), 31), name.substr(0, 31));
        r[35] = char(flags);
        bytes += r.substr(0, length);
        return *this;
    }
    // Low byte first, as the file stores its 16-bit fields.
    void put16(size_t at, uint16_t v) {
        bytes[at] = char(v);
        bytes[at + 1] = char(v >> 8);
    }
};

}  // namespace

TEST_F(RegionMapTest, FreshTableExportsOnlyTheWildcard) {
    EXPECT_EQ(tree(), "*^ F\n");
    EXPECT_EQ(names(16), "*");
    EXPECT_EQ(names(16, true), "");
    EXPECT_EQ(map.getCount(), 0);
    // A new map has the wildcard as home but no default region, so callers of getDefaultRegion
    // must expect null.
    EXPECT_EQ(map.getHomeRegion(), &map.getWildcard());
    EXPECT_EQ(map.getDefaultRegion(), nullptr);
}

TEST_F(RegionMapTest, PutFindsByNameIgnoringOneLeadingHash) {
    RegionEntry *eu = map.putRegion("europe", 0);
    ASSERT_NE(eu, nullptr);
    EXPECT_EQ(eu->flags, REGION_DENY_FLOOD);
    EXPECT_EQ(eu->id, 1);
    // A known name is moved, not added: only the parent changes, and the stored spelling stays
    // without the hash. Parent 3 does not exist, which putRegion accepts.
    RegionEntry *same = map.putRegion("#europe", 3);
    EXPECT_EQ(same, eu);
    EXPECT_EQ(eu->parent, 3);
    EXPECT_STREQ(eu->name, "europe");
    // A region cannot become its own parent; the refusal leaves the table as it was.
    EXPECT_EQ(map.putRegion("europe", eu->id), nullptr);
    EXPECT_EQ(map.getCount(), 1);

    RegionEntry *de = map.putRegion("#de", eu->id);
    ASSERT_NE(de, nullptr);
    EXPECT_STREQ(de->name, "#de");
    EXPECT_EQ(map.findByName("de"), de);
    // Just one hash is ignored, and the wildcard's name has to match exactly, as the "#*" lookup
    // shows.
    EXPECT_EQ(map.findByName("##de"), nullptr);
    EXPECT_EQ(map.findByName("*"), &map.getWildcard());
    EXPECT_EQ(map.findByName("#*"), nullptr);
    EXPECT_EQ(map.findByName("Europe"), nullptr);
    EXPECT_EQ(map.findById(0), &map.getWildcard());
    EXPECT_EQ(map.findById(de->id), de);
    EXPECT_EQ(map.findById(99), nullptr);

    RegionEntry *explicit_id = map.putRegion("x", 0, 40);
    ASSERT_NE(explicit_id, nullptr);
    EXPECT_EQ(explicit_id->id, 40);
    // europe took id 1 and #de took 2, so the counter stands at 3 in spite of the 40 used in
    // between.
    EXPECT_EQ(map.putRegion("y", 0)->id, 3);  // an explicit id does not move the counter
}

TEST_F(RegionMapTest, NamesAreCheckedAndCut) {
    // Letters, digits, bytes above 0x7F and signs such as '-', '$', '_' and '|' pass. Space, '.',
    // '*', '@' and ',' are refused; a comma inside a name would also break the comma-separated
    // names list.
    struct Case {
        const char *name;
        bool ok;
    } cases[] = {
        {"europe", true},      {"#eu-west", true},       {"$secret", true},
        {"a_b[c]~", true},     {"m\xC3\xBCnchen", true}, {"9", true},
        {"with space", false}, {"a.b", false},           {"a*", false},
        {"a@b", false},        {"a,b", false},           {"a|b", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(map.putRegion(c.name, 0) != nullptr, c.ok) << c.name;
    }
    // The 31-byte name field holds 30 characters and the terminator, so the rest is cut without an
    // error.
    RegionEntry *long_name = map.putRegion(std::string(40, 'L').c_str(), 0);
    ASSERT_NE(long_name, nullptr);
    EXPECT_EQ(std::string(long_name->name), std::string(30, 'L'));
}

TEST_F(RegionMapTest, PrefixLookupPrefersExactThenLastMatch) {
    RegionEntry *europe = map.putRegion("europe", 0);
    RegionEntry *eurasia = map.putRegion("#eurasia", 0);
    // "eu" begins both names and the later entry wins; the empty prefix fits every region and so
    // gives the last one as well. The leading hash of a stored name does not count.
    struct Case {
        const char *prefix;
        RegionEntry *expected;
    } cases[] = {
        {"eu", eurasia}, {"europe", europe}, {"#europe", europe},       {"eurasia", eurasia},
        {"", eurasia},   {"x", nullptr},     {"*", &map.getWildcard()}, {"europex", nullptr},
    };
    for (const Case &c : cases) EXPECT_EQ(map.findByNamePrefix(c.prefix), c.expected) << c.prefix;
}

TEST_F(RegionMapTest, RemovalRefusesParentsAndKeepsOrder) {
    RegionEntry *a = allowed("a");
    // The id is copied now because the entry itself is removed further down.
    uint16_t a_id = a->id;
    allowed("b", a_id);
    allowed("c");
    allowed("d");
    // Region a still has b as its child, so b has to go first. Entries are looked up again by name
    // before each removal and no pointer is kept across one.
    EXPECT_FALSE(map.removeRegion(*map.findByName("a")));
    EXPECT_FALSE(map.removeRegion(map.getWildcard()));
    ASSERT_TRUE(map.removeRegion(*map.findByName("b")));
    ASSERT_TRUE(map.removeRegion(*map.findByName("a")));
    EXPECT_EQ(names(64), "*,c,d");
    // Only the id is filled in, and that is enough for removeRegion to find that no such region is
    // left.
    RegionEntry gone{};
    gone.id = a_id;
    EXPECT_FALSE(map.removeRegion(gone));
    EXPECT_EQ(map.getCount(), 2);
}

TEST_F(RegionMapTest, TableHoldsAtMost32Regions) {
    for (int i = 0; i < RegionMap::MAX_REGIONS; i++) {
        ASSERT_NE(map.putRegion(("r" + std::to_string(i)).c_str(), 0), nullptr) << i;
    }
    // All ids and names are still valid here; the full table is the only reason for the null.
    EXPECT_EQ(map.putRegion("one_more", 0), nullptr);
    // Moving an existing region still works.
    EXPECT_NE(map.putRegion("r3", 1), nullptr);
}

TEST_F(RegionMapTest, TreeExportIndentsChildrenAndMarksHomeAndFloods) {
    RegionEntry *eu = allowed("europe");
    RegionEntry *de = allowed("#germany", eu->id);
    allowed("berlin", de->id);
    RegionEntry *fr = map.putRegion("france", eu->id);  // floods denied
    allowed("asia");
    map.setHomeRegion(de);
    // One space per level, '^' for the home region and ' F' where floods are allowed. Children
    // come right after their parent and siblings in table order, so asia follows the whole europe
    // branch.
    EXPECT_EQ(tree(), "* F\n europe F\n  germany^ F\n   berlin F\n  france\n asia F\n");

    map.getWildcard().flags = REGION_DENY_FLOOD;
    // Without a home region the mark goes back to the wildcard, which has just lost its ' F'.
    map.setHomeRegion(nullptr);
    EXPECT_EQ(tree().substr(0, 3), "*^\n");

    // An orphan is not reachable and is not shown.
    fr->parent = 77;
    EXPECT_EQ(tree().find("france"), std::string::npos);

    // The buffer form drops what does not fit and reports what it kept.
    char small[8];
    // Seven characters and the terminator fill the 8 bytes, so the text may end in the middle of a
    // name.
    EXPECT_EQ(map.exportTo(small, sizeof(small)), 7u);
    EXPECT_STREQ(small, "*^\n eur");
    EXPECT_EQ(map.exportTo(nullptr, 10), 0u);
    EXPECT_EQ(map.exportTo(small, 0), 0u);
}

TEST_F(RegionMapTest, NamesExportSkipsWhatDoesNotFit) {
    allowed("#alpha");
    allowed("beta");
    map.putRegion("denied", 0);
    allowed("gammagammagamma");
    allowed("d");
    EXPECT_EQ(names(64), "*,alpha,beta,gammagammagamma,d");
    EXPECT_EQ(names(64, true), "denied");
    // A name goes in while written + its length + 2 stays below the limit: the long name is
    // skipped, the short one after it still fits.
    EXPECT_EQ(names(17), "*,alpha,beta,d");
    // The written count includes the comma after each name. After "*,alpha,beta," it is 13, and 13
    // + 1 + 2 = 16 is below 17 but not below 16, so "d" is lost here.
    EXPECT_EQ(names(16), "*,alpha,beta");
    EXPECT_EQ(names(3), "*");
    map.getWildcard().flags = REGION_DENY_FLOOD;
    EXPECT_EQ(names(64, true), "*,denied");
    char buf[4] = "xyz";
    // With a limit of 0 not even a terminator is written, and the buffer keeps its old text.
    EXPECT_EQ(map.exportNamesTo(buf, 0, 1, false), 0);
    EXPECT_STREQ(buf, "xyz");
}

TEST_F(RegionMapTest, HomeAndDefaultOfRemovedRegionsReadAsNone) {
    RegionEntry *a = allowed("a");
    map.setHomeRegion(a);
    map.setDefaultRegion(a);
    EXPECT_EQ(map.getHomeRegion(), a);
    EXPECT_EQ(map.getDefaultRegion(), a);
    ASSERT_TRUE(map.removeRegion(*a));
    // A removed home reads as null and does not fall back to the wildcard as in a new map, so
    // callers have to handle null here too.
    EXPECT_EQ(map.getHomeRegion(), nullptr);
    EXPECT_EQ(map.getDefaultRegion(), nullptr);
    map.setDefaultRegion(nullptr);
    EXPECT_EQ(map.getDefaultRegion(), nullptr);
}

TEST_F(RegionMapTest, KeysComeFromTheHashedNameAndMatchPackets) {
    RegionEntry *eu = allowed("europe");
    RegionEntry *asia = allowed("#asia");
    RegionEntry *vault = allowed("$vault");
    TransportKey k[4];
    ASSERT_EQ(map.getTransportKeysFor(*eu, k, 4), 1);
    uint8_t expected[16];
    // The key is the first 16 bytes of the SHA-256 of the name with its hash. The hash is added
    // for "europe", which is stored without one, so both spellings give the same key.
    mesh::Utils::sha256(expected, 16, reinterpret_cast<const uint8_t *>("#europe"), 7);
    EXPECT_EQ(std::memcmp(k[0].key, expected, 16), 0);
    // A name that starts with '$' gets no key derived from it, and the key store holds none for it
    // here.
    EXPECT_EQ(map.getTransportKeysFor(*vault, k, 4), 0);
    EXPECT_EQ(map.getTransportKeysFor(*eu, k, 0), 0);

    mesh::Packet p;
    p.header = uint8_t(mesh::ROUTE_SCOPED_FLOOD | (mesh::PAYLOAD_TEXT << 2));
    p.payload_len = 3;
    std::memcpy(p.payload, "abc", 3);
    ASSERT_EQ(map.getTransportKeysFor(*asia, k, 4), 1);
    // Header and payload are filled in beforehand because the code is calculated from the packet.
    p.transport_codes[0] = k[0].calcTransportCode(&p);
    // The second argument is a mask of flags that rule a region out. With REGION_DENY_FLOOD a
    // region that denies floods is skipped; with 0 none is.
    EXPECT_EQ(map.findMatch(&p, REGION_DENY_FLOOD), asia);
    asia->flags |= REGION_DENY_FLOOD;
    EXPECT_EQ(map.findMatch(&p, REGION_DENY_FLOOD), nullptr);
    EXPECT_EQ(map.findMatch(&p, 0), asia);
    p.transport_codes[0] ^= 1;
    EXPECT_EQ(map.findMatch(&p, 0), nullptr);
}

TEST_F(RegionMapTest, ResetAndClearKeepTheIdCounter) {
    allowed("a");
    allowed("b");
    map.setHomeRegion(map.findByName("a"));
    RegionMap other(keys);
    // Takes over the id counter but no regions: a and b used 1 and 2, so the next id is 3. clear
    // keeps the counter in the same way, which stops an old id from coming to mean a new region.
    other.resetFrom(map);
    EXPECT_EQ(other.getCount(), 0);
    EXPECT_EQ(other.putRegion("c", 0)->id, 3);
    EXPECT_TRUE(map.clear());
    EXPECT_EQ(map.getCount(), 0);
    EXPECT_EQ(map.putRegion("d", 0)->id, 3);
}

TEST_F(RegionMapTest, SaveThenLoadGivesTheSameTable) {
    MeshRoot root;
    RegionEntry *eu = allowed("europe");
    RegionEntry *de = map.putRegion("#de", eu->id);
    de->flags = 0x81;  // unknown bits are kept
    allowed("$vault", de->id);
    map.setHomeRegion(de);
    map.setDefaultRegion(eu);
    map.getWildcard().flags = 0x05;
    // Uses up id 4 and is removed again, so the saved counter is 5 while the highest id in the
    // file is 3.
    RegionEntry *gone = allowed("gone");
    map.removeRegion(*gone);  // the counter stays past the removed id
    ASSERT_TRUE(map.save(root.fs));
    EXPECT_EQ(root.slurp("/regions2").size(), 10u + 3 * 164);
    // The listing shows a single file, so the save leaves no temporary file behind.
    EXPECT_EQ(root.listing(), "regions2");

    RegionMap back(keys);
    ASSERT_TRUE(back.load(root.fs));
    EXPECT_EQ(back.getCount(), 3);
    EXPECT_EQ(back.getNextId(), map.getNextId());
    EXPECT_EQ(back.getHomeRegion()->id, de->id);
    EXPECT_EQ(back.getDefaultRegion()->id, eu->id);
    EXPECT_EQ(back.getWildcard().flags, 0x05);
    EXPECT_EQ(back.findByName("de")->flags, 0x81);
    EXPECT_EQ(back.findByName("de")->parent, eu->id);
    char a[512], b[512];
    map.exportTo(a, sizeof(a));
    back.exportTo(b, sizeof(b));
    EXPECT_STREQ(a, b);
    EXPECT_EQ(back.putRegion("new", 0)->id, map.getNextId());

    // Another path, and a save that leaves the old file when it cannot be put in place.
    ASSERT_TRUE(map.save(root.fs, "/sub/regions"));
    // A directory already holds the target's name, so the file cannot be put there and save must
    // report it.
    ASSERT_TRUE(root.fs.mkdir("/blocked"));
    EXPECT_FALSE(map.save(root.fs, "/blocked"));
}

TEST_F(RegionMapTest, LoadOfAMissingFileLeavesTheTable) {
    MeshRoot root;
    allowed("keep");
    // false is returned before anything is cleared, so a device without the file keeps its current
    // regions.
    EXPECT_FALSE(map.load(root.fs));
    EXPECT_EQ(map.getCount(), 1);
}

TEST_F(RegionMapTest, LoadOfShortOrOverfullFiles) {
    struct Case {
        const char *name;
        std::string bytes;
        bool ok;
        int count;
    };
    RegionsImage two(0, 0, 0, 3);
    two.record(1, 0, "a", 0).record(2, 1, "b", 0);
    RegionsImage cut = two;
    // Only 100 of the 164 bytes are there. Complete records ahead of the cut are kept, but load
    // returns false, so false does not mean an empty table.
    cut.record(3, 0, "c", 0, 100);
    RegionsImage many(0, 0, 0, 1);
    // Eight records more than the table holds. The first 32 are kept and load still returns true.
    for (int i = 1; i <= 40; i++) many.record(uint16_t(i), 0, "r" + std::to_string(i), 0);
    std::vector<Case> cases = {
        {"header_only", RegionsImage(0, 0, 0, 1).bytes, true, 0},
        {"two_records", two.bytes, true, 2},
        {"partial_record", cut.bytes, false, 2},
        {"one_stray_byte", two.bytes + "x", false, 2},
        {"short_header", two.bytes.substr(0, 6), false, 0},
        {"empty", "", false, 0},
        {"more_than_32", many.bytes, true, 32},
    };
    for (const Case &c : cases) {
        MeshRoot root;
        root.put("/regions2", c.bytes);
        RegionMap m(keys);
        EXPECT_EQ(m.load(root.fs), c.ok) << c.name;
        EXPECT_EQ(m.getCount(), c.count) << c.name;
    }
}

TEST_F(RegionMapTest, DamagedFilesCannotMakeTheExportEndless) {
    struct Case {
        const char *name;
        RegionsImage image;
    };
    std::vector<Case> cases;
    {
        RegionsImage img(0, 0, 0, 1);
        // The first region has the wildcard's id and is its own parent, so following children by
        // id would come back to it without end.
        img.record(0, 0, "zero", 0).record(5, 0, "five", 0).record(6, 0, "six", 0);
        cases.push_back({"id_zero", img});
    }
    {
        RegionsImage img(0, 0, 0, 1);
        // Its parent is itself and not 0, so no path from the wildcard leads to it.
        img.record(5, 5, "self", 0);
        cases.push_back({"own_parent", img});
    }
    {
        RegionsImage img(0, 0, 0, 1);
        // Two records share id 5: top hangs below the wildcard and back below mid, so the walk 5,
        // 6, 5 would repeat.
        img.record(5, 0, "top", 0).record(6, 5, "mid", 0).record(5, 6, "back", 0);
        cases.push_back({"cycle_through_repeated_id", img});
    }
    {
        RegionsImage img(0, 0, 0, 1);
        for (int i = 0; i < 32; i++) img.record(5, 5, "d" + std::to_string(i), 0);
        cases.push_back({"all_same_id_and_parent", img});
    }
    {
        RegionsImage img(0, 0, 0, 1);
        img.record(0, 0, "z1", 0).record(0, 0, "z2", 0).record(0, 0, "z3", 0);
        cases.push_back({"several_id_zero", img});
    }
    {
        RegionsImage img(0, 0, 0, 1);
        img.record(7, 0, std::string(31, 'N'), 0);  // no terminator in the stored field
        cases.push_back({"unterminated_name", img});
    }
    for (const Case &c : cases) {
        MeshRoot root;
        root.put("/regions2", c.image.bytes);
        RegionMap m(keys);
        // load accepts such links as they are, which leaves it to the export to stop.
        ASSERT_TRUE(m.load(root.fs)) << c.name;
        MemStream out;
        m.exportTo(out);
        // Every region is shown at most once, each line no deeper than the table.
        size_t lines = size_t(std::count(out.output.begin(), out.output.end(), '\n'));
        // One line for each region at most, and one for the wildcard.
        EXPECT_LE(lines, size_t(m.getCount()) + 1) << c.name;
        EXPECT_EQ(out.output.substr(0, 1), "*") << c.name;
        char names[256];
        m.exportNamesTo(names, sizeof(names), 0, true);
        EXPECT_LT(std::strlen(names), sizeof(names)) << c.name;
        for (int i = 0; i < m.getCount(); i++) {
            RegionEntry *r = m.findByNamePrefix("");
            ASSERT_NE(r, nullptr);
            EXPECT_LT(std::strlen(r->name), sizeof(r->name)) << c.name;
        }
    }
}

TEST_F(RegionMapTest, WrappedIdCounterNeverHandsOutTheWildcardId) {
    MeshRoot root;
    RegionsImage img(0, 0, 0, 1);
    // The header says the next id is 1, but load moves the counter past the highest id it finds,
    // and 0xFFFF + 1 wraps to 0. That is the wildcard's id, so putRegion refuses to hand it out; a
    // caller can still give a free id itself.
    img.record(0xFFFF, 0, "last", 0);
    root.put("/regions2", img.bytes);
    ASSERT_TRUE(map.load(root.fs));
    EXPECT_EQ(map.putRegion("next", 0), nullptr);
    EXPECT_NE(map.putRegion("explicit", 0, 9), nullptr);
}

TEST(BufStreamTest, KeepsTheBufferTerminatedAndDropsOverflow) {
    char buf[6];
    std::memset(buf, '#', sizeof(buf));
    BufStream s(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(s.print("abc"), 3u);
    EXPECT_STREQ(buf, "abc");
    // Five characters and the terminator fit in 6 bytes. After "abc" there is room for two more,
    // and the return value tells how many were taken.
    EXPECT_EQ(s.write(reinterpret_cast<const uint8_t *>("defg"), 4), 2u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(s.write('x'), 0u);
    EXPECT_EQ(s.length(), 5u);
    EXPECT_EQ(s.available(), 0);
    EXPECT_EQ(s.read(), -1);
    EXPECT_EQ(s.peek(), -1);

    char one = '#';
    // A buffer of one byte has room for the terminator alone, so it is set to 0 and each write is
    // dropped.
    BufStream tiny(&one, 1);
    EXPECT_EQ(tiny.write('a'), 0u);
    EXPECT_EQ(one, 0);
    char untouched = '#';
    // With size 0 there is no byte to own, so not even the terminator may be written.
    BufStream none(&untouched, 0);
    EXPECT_EQ(none.write('a'), 0u);
    EXPECT_EQ(untouched, '#');
}
