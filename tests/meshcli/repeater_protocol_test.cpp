// Request plaintexts and the decoders of every repeater reply the client reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "RepeaterProtocol.h"
#include "Utils.h"
#include "Wire.h"

namespace meshcli {
namespace {

// Zero fill to whole cipher blocks, as a reply's plaintext arrives.
Bytes padded(Bytes b) {
    // Rounds the size up to a multiple of 16: 13 bytes become 16, 16 stay 16, and an empty buffer
    // stays empty. Decoders therefore see trailing zeros that they must not take for content.
    b.resize((b.size() + 15) / 16 * 16, 0);
    return b;
}

TEST(MeshcliStatusRecord, EveryFieldAtItsOffset) {
    // One row per field of the record. raw is the bit pattern written into the bytes, and expected
    // is the value after decoding, so the two differ for negative numbers. The getter returns
    // int64_t because that holds both a negative 16-bit value and the full unsigned 32-bit range
    // without change.
    struct Field {
        const char *name;
        size_t offset;
        size_t size;
        uint32_t raw;
        std::function<int64_t(const StatusRecord &)> get;
        int64_t expected;
    };
    const std::vector<Field> fields = {
        {"batt_milli_volts", 0, 2, 4200, [](auto &s) { return s.batt_milli_volts; }, 4200},
        {"curr_tx_queue_len", 2, 2, 3, [](auto &s) { return s.curr_tx_queue_len; }, 3},
        {"noise_floor", 4, 2, 0xFF88, [](auto &s) { return s.noise_floor; }, -120},
        {"last_rssi", 6, 2, 0xFFA6, [](auto &s) { return s.last_rssi; }, -90},
        {"n_packets_recv", 8, 4, 70000, [](auto &s) { return s.n_packets_recv; }, 70000},
        {"n_packets_sent", 12, 4, 12, [](auto &s) { return s.n_packets_sent; }, 12},
        {"total_air_time_secs", 16, 4, 13, [](auto &s) { return s.total_air_time_secs; }, 13},
        {"total_up_time_secs", 20, 4, 86401, [](auto &s) { return s.total_up_time_secs; }, 86401},
        {"n_sent_flood", 24, 4, 15, [](auto &s) { return s.n_sent_flood; }, 15},
        {"n_sent_direct", 28, 4, 16, [](auto &s) { return s.n_sent_direct; }, 16},
        {"n_recv_flood", 32, 4, 17, [](auto &s) { return s.n_recv_flood; }, 17},
        {"n_recv_direct", 36, 4, 18, [](auto &s) { return s.n_recv_direct; }, 18},
        {"err_events", 40, 2, 5, [](auto &s) { return s.err_events; }, 5},
        {"last_snr", 42, 2, 0xFFF6, [](auto &s) { return s.last_snr; }, -10},
        {"n_direct_dups", 44, 2, 21, [](auto &s) { return s.n_direct_dups; }, 21},
        {"n_flood_dups", 46, 2, 22, [](auto &s) { return s.n_flood_dups; }, 22},
        {"total_rx_air_time_secs", 48, 4, 23, [](auto &s) { return s.total_rx_air_time_secs; }, 23},
        {"n_recv_errors", 52, 4, 0xFFFFFFFF, [](auto &s) { return s.n_recv_errors; }, 0xFFFFFFFF},
    };
    // The record is built from the table alone, so a field decoded from a wrong offset picks up a
    // neighbour's bytes and fails by name.
    Bytes record(STATUS_RECORD_BYTES, 0);
    size_t covered = 0;
    for (const Field &f : fields) {
        // The cast keeps the low 16 bits, so 0xFF88 is stored as it stands and has to come back
        // sign-extended as -120.
        if (f.size == 2) writeLE16(&record[f.offset], uint16_t(f.raw));
        if (f.size == 4) writeLE32(&record[f.offset], f.raw);
        covered += f.size;
    }
    // The row sizes must add up to the whole record. If the record grows and no row is added here,
    // the test stops before it decodes.
    ASSERT_EQ(covered, STATUS_RECORD_BYTES);
    auto s = decodeStatus(record.data(), record.size());
    ASSERT_TRUE(s);
    for (const Field &f : fields) {
        EXPECT_EQ(f.get(*s), f.expected) << f.name;
    }
    // On this board the battery is 4200 mV: bytes 0x68 0x10.
    EXPECT_EQ(record[0], 0x68);
    EXPECT_EQ(record[1], 0x10);
}

TEST(MeshcliStatusRecord, TooShortIsRefused) {
    // One byte less than a full record is the tightest length that must be refused; no partly
    // filled record is returned.
    Bytes record(STATUS_RECORD_BYTES - 1, 0);
    EXPECT_FALSE(decodeStatus(record.data(), record.size()));
}

TEST(MeshcliLoginReply, RoleAndAdminByte) {
    struct Case {
        const char *name;
        Bytes bytes;
        bool ok;
        bool is_admin;
        uint8_t permissions;
        const char *role;
    };
    // Bytes 0 to 3 are the server time and byte 7 the permissions; the administrator rows also
    // carry 1 in byte 6. The role comes from the low two bits of the permissions: 0x05 & 3 = 1
    // gives "role 1", while permissions itself keeps the full 5. Thirteen bytes are the least
    // accepted, so the row with twelve is refused, and zero padding after them does no harm.
    const std::vector<Case> cases = {
        {"administrator",
         {0x10, 0x20, 0x30, 0x40, 0, 0, 1, 3, 9, 9, 9, 9, 2},
         true,
         true,
         3,
         "admin"},
        {"guest", {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0, 9, 9, 9, 9, 2}, true, false, 0, "guest"},
        {"role 1 with further bits",
         {1, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0, 2},
         true,
         false,
         5,
         "role 1"},
        {"padded to a block", padded({1, 2, 3, 4, 0, 0, 1, 3, 0, 0, 0, 0, 2}), true, true, 3,
         "admin"},
        {"twelve bytes", {1, 2, 3, 4, 0, 0, 1, 3, 0, 0, 0, 0}, false, false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeLoginReply(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(bool(r), c.ok);
        // A refused reply holds no value to look into. The assertion before this has already made
        // sure that the refusal was expected.
        if (!r) continue;
        EXPECT_EQ(r->is_admin, c.is_admin);
        EXPECT_EQ(r->permissions, c.permissions);
        EXPECT_STREQ(roleName(r->permissions), c.role);
        EXPECT_EQ(r->server_time, readLE32(c.bytes.data()));
    }
}

// Builds one entry as it stands in a reply: the key prefix, four bytes of seconds with the low
// byte first, then the SNR as one signed byte. That is prefix_len + 5 bytes, 9 for a 4-byte
// prefix. prefix_len must not exceed the key's length, since the copy does not check it.
Bytes neighbourEntry(const Bytes &key, size_t prefix_len, uint32_t ago, int8_t snr) {
    Bytes e(key.begin(), key.begin() + long(prefix_len));
    e.resize(prefix_len + 5);
    writeLE32(&e[prefix_len], ago);
    e[prefix_len + 4] = uint8_t(snr);
    return e;
}

TEST(MeshcliNeighboursReply, EntriesCountsAndPrefixLengths) {
    Bytes key_a(32), key_b(32);
    // Bytes rise along each key and the two keys share no value, so a shifted, shortened or
    // swapped prefix cannot compare equal.
    for (int i = 0; i < 32; i++) {
        key_a[size_t(i)] = uint8_t(0xA0 + i);
        key_b[size_t(i)] = uint8_t(0x10 + i);
    }
    // asked_prefix is what the decoder is told, and used_prefix is the length the entries are
    // really built with. They differ only in the row that asks for 40, where entries carry the
    // whole 32-byte key.
    struct Case {
        const char *name;
        uint8_t asked_prefix;
        size_t used_prefix;
        uint16_t total;
        std::vector<std::pair<uint32_t, int8_t>> entries;
    };
    const std::vector<Case> cases = {
        {"two of three, 4-byte keys", 4, 4, 3, {{12, 26}, {300, -8}}},
        {"full keys", 32, 32, 1, {{0, 0}}},
        {"above 32 counts as 32", 40, 32, 2, {{5, 40}}},
        {"past the end: total and no entries", 4, 4, 7, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The content starts with two 16-bit numbers: how many neighbours the repeater knows, and
        // how many entries follow here. The first may be larger, as a reply can carry just part of
        // the list.
        Bytes content(4);
        writeLE16(&content[0], c.total);
        writeLE16(&content[2], uint16_t(c.entries.size()));
        for (size_t i = 0; i < c.entries.size(); i++) {
            Bytes e = neighbourEntry(i % 2 ? key_b : key_a, c.used_prefix, c.entries[i].first,
                                     c.entries[i].second);
            content.insert(content.end(), e.begin(), e.end());
        }
        // With two 4-byte entries the content is 4 + 2 * 9 = 22 bytes, padded to 32. The 10 zeros
        // left over would hold one more entry, so the decoder has to go by the count and not by
        // the bytes that remain.
        content = padded(content);
        auto r = decodeNeighbours(content.data(), content.size(), c.asked_prefix);
        // A reply without entries is still valid, and its total is still reported.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->total, c.total);
        ASSERT_EQ(r->entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); i++) {
            const Bytes &key = i % 2 ? key_b : key_a;
            EXPECT_EQ(r->entries[i].key_prefix,
                      Bytes(key.begin(), key.begin() + long(c.used_prefix)));
            EXPECT_EQ(r->entries[i].heard_secs_ago, c.entries[i].first);
            EXPECT_EQ(r->entries[i].snr_qdb, c.entries[i].second);
        }
    }
}

TEST(MeshcliNeighboursReply, CountBeyondTheBytesIsMalformed) {
    // The header promises two entries, which need 4 + 2 * 9 = 22 bytes, but there are 13. The
    // whole reply is refused rather than cut down to the entry that fits.
    Bytes content = {1, 0, 2, 0, 0xAA, 0xBB, 0xCC, 0xDD, 1, 0, 0, 0, 4};  // one 4-byte entry only
    EXPECT_FALSE(decodeNeighbours(content.data(), content.size(), 4));
    // Two bytes cannot hold the 4-byte header, so the count must not be read at all.
    Bytes tiny = {1, 0};
    EXPECT_FALSE(decodeNeighbours(tiny.data(), tiny.size(), 4));
}

TEST(MeshcliAccessList, EntriesUntilThePadding) {
    // An entry is a 6-byte key prefix and one permissions byte, and no count is sent. The 21 bytes
    // are padded to 32, which leaves room for a whole entry of zeros; the decoder must take that
    // as the end of the list, not as a fourth entry.
    Bytes content = {1, 2, 3, 4, 5, 6, 3, 7, 8, 9, 10, 11, 12, 1, 13, 14, 15, 16, 17, 18, 0x43};
    content = padded(content);
    auto list = decodeAcl(content.data(), content.size());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].key_prefix, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(list[0].permissions, 3);
    EXPECT_STREQ(roleName(list[0].permissions), "admin");
    EXPECT_STREQ(roleName(list[1].permissions), "role 1");
    EXPECT_EQ(list[2].permissions, 0x43);
    EXPECT_STREQ(roleName(list[2].permissions), "admin");
    // A length of zero is an empty list, not an error; this decoder has no separate result for
    // failure.
    EXPECT_TRUE(decodeAcl(content.data(), 0).empty());
}

TEST(MeshcliAnonymousReplies, OwnerClockAndRegions) {
    // The first four bytes echo a number from the request and the next four are the repeater's
    // clock, both low byte first: 0x00989680 is 10000000. The content begins at byte 8.
    Bytes reply = {0x11, 0x22, 0x33, 0x44, 0x80, 0x96, 0x98, 0x00};
    const std::string text = "alder\nclub house";
    reply.insert(reply.end(), text.begin(), text.end());
    reply = padded(reply);
    auto r = decodeAnonReply(reply.data(), reply.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->echoed, 0x44332211u);
    EXPECT_EQ(r->server_time, 10000000u);
    // This form holds the name, a newline and the owner. It has no firmware line, so that field
    // stays empty, and the zeros of the padding must not end up in the owner text.
    OwnerInfo o = decodeOwnerAnon(r->content, r->content_len);
    EXPECT_EQ(o.name, "alder");
    EXPECT_EQ(o.owner, "club house");
    EXPECT_EQ(o.firmware, "");

    // Here the firmware comes first. Only the first two newlines separate fields; later ones
    // belong to the owner text, which may run over several lines.
    const std::string full = "v1.17.1\nalder\nline one\nline two";
    OwnerInfo f = decodeOwnerRequest(reinterpret_cast<const uint8_t *>(full.data()), full.size());
    EXPECT_EQ(f.firmware, "v1.17.1");
    EXPECT_EQ(f.name, "alder");
    EXPECT_EQ(f.owner, "line one\nline two");

    struct RegionCase {
        std::string text;
        std::vector<std::string> names;
    };
    // Names are split at commas and empty pieces are dropped, so "a,,b," gives two names. The
    // empty text stays zero bytes long even after padding, and yields no names.
    const std::vector<RegionCase> regions = {
        {"*", {"*"}}, {"EU,DE,FR", {"EU", "DE", "FR"}}, {"", {}}, {"a,,b,", {"a", "b"}}};
    for (const RegionCase &c : regions) {
        Bytes b(c.text.begin(), c.text.end());
        b = padded(b);
        EXPECT_EQ(decodeRegionNames(b.data(), b.size()), c.names) << c.text;
    }
    // One byte short of the two 4-byte numbers every anonymous reply starts with.
    Bytes short_reply = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_FALSE(decodeAnonReply(short_reply.data(), short_reply.size()));
}

TEST(MeshcliTextReply, TypeAndTextUpToThePadding) {
    // Four bytes of timestamp and one type byte come before the text. The 12 bytes are padded to
    // 16, so the text has to stop at the first zero and not at the end of the buffer.
    Bytes reply = {0x01, 0x02, 0x03, 0x04, 0x04, '>', ' ', 'a', 'l', 'd', 'e', 'r'};
    reply = padded(reply);
    auto t = decodeTextReply(reply.data(), reply.size());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->timestamp, 0x04030201u);
    EXPECT_EQ(t->text_type, TEXT_COMMAND);
    EXPECT_EQ(t->text, "> alder");
    // This has a timestamp but no type byte, so there is no reply to return.
    Bytes four = {1, 2, 3, 4};
    EXPECT_FALSE(decodeTextReply(four.data(), four.size()));
}

TEST(MeshcliDiscoverResponse, FullKeyPrefixAndOtherKinds) {
    // The low half of the first byte is the node type, here 2, and the high half tells a response
    // from other kinds. Then come the SNR as a signed byte and the tag with its low byte first.
    // The key fills the rest from byte 6.
    Bytes full = {0x92, uint8_t(int8_t(-12)), 0x78, 0x56, 0x34, 0x12};
    for (int i = 0; i < 32; i++) full.push_back(uint8_t(i));
    auto r = decodeDiscoverResponse(full.data(), full.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->node_type, 2);
    EXPECT_EQ(r->snr_qdb, -12);
    EXPECT_EQ(r->tag, 0x12345678u);
    EXPECT_EQ(r->key.size(), 32u);
    EXPECT_EQ(r->key[31], 31);

    // 6 header bytes and 8 key bytes: a shortened key is accepted, and its length is simply what
    // remains of the packet.
    Bytes prefix(full.begin(), full.begin() + 14);
    auto p = decodeDiscoverResponse(prefix.data(), prefix.size());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->key.size(), 8u);

    Bytes request = full;
    // Only the first byte changes, so the refusal can come from nothing but the kind.
    request[0] = 0x80;
    EXPECT_FALSE(decodeDiscoverResponse(request.data(), request.size()));
    // Thirteen bytes leave 7 for the key, one less than the 8-byte prefix accepted above.
    EXPECT_FALSE(decodeDiscoverResponse(full.data(), 13));
}

TEST(MeshcliRequests, PlaintextLayouts) {
    // The timestamp goes low byte first and the password follows without a terminator or a length.
    // Padding is not added by the builder.
    EXPECT_EQ(buildLoginRequest(0x01020304, "pw"), (Bytes{4, 3, 2, 1, 'p', 'w'}));
    // An empty password leaves byte 4 to the zero padding: kind 0, a login.
    EXPECT_EQ(buildLoginRequest(7, ""), (Bytes{7, 0, 0, 0}));

    const uint8_t back[] = {0xAA, 0xBB, 0xCC, 0xDD};
    // The path length byte packs two numbers: 0x42 has 2 in its low six bits, the hash count, and
    // 1 in its top two, meaning 2 bytes per hash. So 4 bytes are read from the return path, and
    // the caller must supply that many. With length 0 nothing is read, and a null path is allowed.
    EXPECT_EQ(buildAnonQuery(9, ANON_CLOCK, 0x42, back),  // two 2-byte hashes
              (Bytes{9, 0, 0, 0, 3, 0x42, 0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(buildAnonQuery(9, ANON_OWNER, 0, nullptr), (Bytes{9, 0, 0, 0, 2, 0}));

    EXPECT_EQ(buildRequest(5, REQ_STATUS), (Bytes{5, 0, 0, 0, 1}));
    EXPECT_EQ(buildRequest(5, REQ_ACCESS_LIST, {0, 0}), (Bytes{5, 0, 0, 0, 5, 0, 0}));
    // The 16-bit argument is sent low byte first, so 0x0102 becomes 0x02, 0x01. The others take
    // one byte each, after a zero byte that follows the request type.
    EXPECT_EQ(buildNeighboursRequest(5, 10, 0x0102, 2, 8),
              (Bytes{5, 0, 0, 0, 6, 0, 10, 0x02, 0x01, 2, 8}));

    EXPECT_EQ(buildTextMessage(5, "ver"), (Bytes{5, 0, 0, 0, 0, 'v', 'e', 'r'}));
    // The attempt number goes into the byte before the text, so a resend differs from the first
    // message even with the same timestamp.
    EXPECT_EQ(buildTextMessage(5, "ver", 2), (Bytes{5, 0, 0, 0, 2, 'v', 'e', 'r'}));

    Bytes disc = buildDiscoverRequest(0x11223344, false, 0);
    EXPECT_EQ(disc, (Bytes{0x80, 0x04, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}));
    // The flag sets the lowest bit of the first byte. The last argument is four bytes from byte 6,
    // low byte first, so 0x100 shows up as 1 in byte 7.
    EXPECT_EQ(buildDiscoverRequest(1, true, 0x100)[0], 0x81);
    EXPECT_EQ(buildDiscoverRequest(1, true, 0x100)[7], 0x01);
}

TEST(MeshcliRequests, AckCodeCoversTheTextUpToItsEnd) {
    uint8_t key[32];
    for (int i = 0; i < 32; i++) key[i] = uint8_t(i * 7);
    Bytes msg = buildTextMessage(1000, "get name");
    uint8_t digest[32];
    // The expected code is worked out independently: SHA-256 over the message followed by the
    // 32-byte key, of which the first four digest bytes are read low byte first.
    Bytes hashed = msg;
    hashed.insert(hashed.end(), key, key + 32);
    mesh::Utils::sha256(digest, sizeof digest, hashed.data(), int(hashed.size()));
    EXPECT_EQ(textAckCode(msg, key), readLE32(digest));

    // Padding after the text is not part of it; another attempt number is.
    Bytes with_fill = padded(msg);
    // The end of the text must be looked for after the 5 header bytes. The header itself contains
    // zeros, as timestamp 1000 is E8 03 00 00, and a search from the start would stop there.
    EXPECT_EQ(textAckCode(with_fill, key), textAckCode(msg, key));
    EXPECT_NE(textAckCode(buildTextMessage(1000, "get name", 1), key), textAckCode(msg, key));
    EXPECT_NE(textAckCode(buildTextMessage(1001, "get name"), key), textAckCode(msg, key));
}

TEST(MeshcliHex, RoundTripAndRefusals) {
    Bytes b = {0x00, 0x7F, 0xAB, 0xFF};
    EXPECT_EQ(toHexString(b.data(), b.size()), "007FABFF");
    // Parsing takes either letter case, while output is upper case only.
    EXPECT_EQ(fromHexString("007fabFF"), b);
    // An empty string is a valid value of no bytes, which is different from the refusals below for
    // an odd number of digits and for a character that is not hex.
    EXPECT_EQ(fromHexString(""), Bytes{});
    EXPECT_FALSE(fromHexString("abc"));
    EXPECT_FALSE(fromHexString("zz"));
}

}  // namespace
}  // namespace meshcli

namespace meshcli {
namespace {

TEST(MeshcliRoutes, ReversedHashByHash) {
    struct Case {
        const char *name;
        uint8_t path_len;
        Bytes path;
        Bytes reversed;
    };
    // The low six bits of path_len count the hashes and the top two hold the hash size less one.
    // 0x42 is two hashes of 2 bytes, so {1, 2, 3, 4} turns into {3, 4, 1, 2}: the hashes swap
    // places but keep their byte order. 0xC1 would mean 4-byte hashes, which are invalid. Refused
    // input gives an empty path, the same result as a route without hops.
    const std::vector<Case> cases = {
        {"no hops", 0x00, {}, {}},
        {"one hop", 0x01, {0xAA}, {0xAA}},
        {"three 1-byte hashes", 0x03, {1, 2, 3}, {3, 2, 1}},
        {"two 2-byte hashes", 0x42, {1, 2, 3, 4}, {3, 4, 1, 2}},
        {"two 3-byte hashes", 0x82, {1, 2, 3, 4, 5, 6}, {4, 5, 6, 1, 2, 3}},
        {"bytes do not match the length", 0x03, {1, 2}, {}},
        {"invalid hash size", 0xC1, {1, 2, 3, 4}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reversePath(c.path_len, c.path), c.reversed);
    }
}

}  // namespace
}  // namespace meshcli
