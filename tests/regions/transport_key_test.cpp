/*
 * Checks the 16-bit transport code that a key computes over a packet, and the store that derives
 * keys from region names. Two helpers work out the expected values afresh, one hashing a name with
 * SHA-256 and one running HMAC-SHA256 over type and payload, so no golden constants are kept. The
 * store tests depend on call order, because the first name given for an id fixes its key until the
 * cache is dropped.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Packet.h"
#include "TransportKeyStore.h"
#include "Utils.h"
#include "crypto/Sha256.h"

namespace {

// The digest is cut to the size of the key, and strlen leaves the terminating zero out of the
// hash. The leading # is hashed with the rest.
TransportKey keyOf(const char *name) {
    TransportKey k;
    mesh::Utils::sha256(k.key, sizeof(k.key), reinterpret_cast<const uint8_t *>(name),
                        int(std::strlen(name)));
    return k;
}

mesh::Packet packet(uint8_t route, uint8_t type, const char *payload) {
    mesh::Packet p;
    // Route sits in the low two bits and type starts at bit 2, so route 1 with type 2 gives 0x09.
    // The version bits stay zero.
    p.header = uint8_t(route | (type << 2));
    p.payload_len = uint16_t(std::strlen(payload));
    std::memcpy(p.payload, payload, p.payload_len);
    return p;
}

// The first two MAC bytes as the code is built from them, before the reserved values are
// mapped.
uint16_t rawMac(const TransportKey &k, const mesh::Packet &p) {
    crypto::HmacSha256 h(k.key, sizeof(k.key));
    uint8_t type = p.getPayloadType();
    h.update(&type, 1);
    h.update(p.payload, p.payload_len);
    uint8_t mac[2];
    h.finalize(mac, 2);
    return uint16_t(mac[0] | mac[1] << 8);
}

}  // namespace

TEST(TransportKeyTest, CodeIsTheFirstTwoMacBytesLittleEndian) {
    TransportKey k = keyOf("#europe");
    mesh::Packet p = packet(mesh::ROUTE_SCOPED_FLOOD, mesh::PAYLOAD_TEXT, "hello");
    uint16_t raw = rawMac(k, p);
    // These guards keep the final comparison valid: for 0 or 0xFFFF the code is a mapped value and
    // differs from the raw one.
    ASSERT_NE(raw, 0);
    ASSERT_NE(raw, 0xFFFF);
    EXPECT_EQ(k.calcTransportCode(&p), raw);
}

TEST(TransportKeyTest, ReservedValuesAreMappedAway) {
    // Search payloads for ones whose MAC starts with 00 00 and FF FF.
    TransportKey k = keyOf("#reserved");
    bool found_zero = false, found_ones = false;
    mesh::Packet p = packet(mesh::ROUTE_FLOOD, mesh::PAYLOAD_RAW, "");
    p.payload_len = 4;
    // A given 16-bit value turns up about once in 65536 tries, so two million payloads should meet
    // each target some 30 times. Key and counter are fixed, so the search repeats identically.
    for (uint32_t n = 0; n < 2000000 && !(found_zero && found_ones); n++) {
        std::memcpy(p.payload, &n, 4);
        uint16_t raw = rawMac(k, p);
        if (raw == 0) {
            EXPECT_EQ(k.calcTransportCode(&p), 1);
            found_zero = true;
        } else if (raw == 0xFFFF) {
            EXPECT_EQ(k.calcTransportCode(&p), 0xFFFE);
            found_ones = true;
        }
    }
    EXPECT_TRUE(found_zero);
    EXPECT_TRUE(found_ones);
}

TEST(TransportKeyTest, CodeIgnoresRouteTypePathVersionAndCodes) {
    TransportKey k = keyOf("#europe");
    mesh::Packet base = packet(mesh::ROUTE_SCOPED_FLOOD, mesh::PAYLOAD_GROUP_TEXT, "payload");
    uint16_t code = k.calcTransportCode(&base);

    struct Case {
        const char *name;
        void (*change)(mesh::Packet &);
    } same[] = {
        {"route_flood", [](mesh::Packet &p) { p.header = uint8_t((p.header & ~3) | 1); }},
        {"route_direct", [](mesh::Packet &p) { p.header = uint8_t((p.header & ~3) | 2); }},
        {"version_bits", [](mesh::Packet &p) { p.header |= 0xC0; }},
        {"path",
         [](mesh::Packet &p) {
             p.setPathHashSizeAndCount(2, 3);
             std::memset(p.path, 0xAB, 6);
         }},
        {"codes",
         [](mesh::Packet &p) {
             p.transport_codes[0] = 1234;
             p.transport_codes[1] = 77;
         }},
    };
    for (const Case &c : same) {
        // A fresh copy keeps one case's change out of the next.
        mesh::Packet p = base;
        c.change(p);
        EXPECT_EQ(k.calcTransportCode(&p), code) << c.name;
    }

    mesh::Packet other_byte = base;
    other_byte.payload[0] ^= 1;
    EXPECT_NE(k.calcTransportCode(&other_byte), code);
    mesh::Packet other_type = base;
    // Clears the four type bits, mask 0x3C, and sets another type while route and version stay as
    // they were.
    other_type.header = uint8_t((other_type.header & ~(15 << 2)) | (mesh::PAYLOAD_TEXT << 2));
    EXPECT_NE(k.calcTransportCode(&other_type), code);
    EXPECT_NE(keyOf("#asia").calcTransportCode(&base), code);
}

TEST(TransportKeyTest, OversizedPayloadLengthStaysInsideThePayload) {
    TransportKey k = keyOf("#x");
    mesh::Packet p = packet(mesh::ROUTE_FLOOD, mesh::PAYLOAD_RAW, "");
    std::memset(p.payload, 7, sizeof(p.payload));
    p.payload_len = mesh::MAX_PAYLOAD_BYTES;
    uint16_t full = k.calcTransportCode(&p);
    // A length past the maximum must count as the maximum, so both codes cover the same bytes.
    p.payload_len = 0xFFFF;
    EXPECT_EQ(k.calcTransportCode(&p), full);
}

TEST(TransportKeyTest, NullKeyIsAllZero) {
    TransportKey k{};
    EXPECT_TRUE(k.isNull());
    // Setting the last byte catches a check that stops before the end of the key.
    k.key[15] = 1;
    EXPECT_FALSE(k.isNull());
}

TEST(TransportKeyStoreTest, KeysAreDerivedFromTheNameAndCachedById) {
    TransportKeyStore store;
    TransportKey k;
    store.getAutoKeyFor(5, "#a", k);
    EXPECT_EQ(std::memcmp(k.key, keyOf("#a").key, 16), 0);
    // The id alone identifies the cached key.
    TransportKey again;
    store.getAutoKeyFor(5, "#b", again);
    EXPECT_EQ(std::memcmp(again.key, keyOf("#a").key, 16), 0);
    store.getAutoKeyFor(6, "#b", again);
    EXPECT_EQ(std::memcmp(again.key, keyOf("#b").key, 16), 0);

    TransportKey loaded[3];
    // There is room for three keys but one match, so the result counts keys found, not capacity.
    EXPECT_EQ(store.loadKeysFor(5, loaded, 3), 1);
    EXPECT_EQ(std::memcmp(loaded[0].key, keyOf("#a").key, 16), 0);

    store.invalidateCache();
    store.getAutoKeyFor(5, "#b", again);
    EXPECT_EQ(std::memcmp(again.key, keyOf("#b").key, 16), 0);
}

TEST(TransportKeyStoreTest, FullCacheStillGivesCorrectKeys) {
    TransportKeyStore store;
    TransportKey k;
    for (uint16_t id = 1; id <= 16; id++) {
        store.getAutoKeyFor(id, ("#n" + std::to_string(id)).c_str(), k);
    }
    for (int call = 0; call < 3; call++) {
        // The name changes on each call under the same id. Had id 17 been cached, the second call
        // would return the key of #seventeen0.
        std::string name = "#seventeen" + std::to_string(call);
        store.getAutoKeyFor(17, name.c_str(), k);
        EXPECT_EQ(std::memcmp(k.key, keyOf(name.c_str()).key, 16), 0) << call;
    }
    TransportKey none[2];
    EXPECT_EQ(store.loadKeysFor(17, none, 2), 0);
    // Id 16 kept its slot, so the name #other is ignored and the key of #n16 comes back.
    store.getAutoKeyFor(16, "#other", k);
    EXPECT_EQ(std::memcmp(k.key, keyOf("#n16").key, 16), 0);
}

TEST(TransportKeyStoreTest, LoadKeysWithoutMatchLeavesDestinationAlone) {
    TransportKeyStore store;
    TransportKey keys[2];
    std::memset(keys, 0x5A, sizeof(keys));
    EXPECT_EQ(store.loadKeysFor(9, keys, 2), 0);
    for (auto &k : keys) {
        for (uint8_t b : k.key) EXPECT_EQ(b, 0x5A);
    }
    // Nothing is stored: these only drop the cache.
    TransportKey k;
    store.getAutoKeyFor(9, "#z", k);
    EXPECT_FALSE(store.saveKeysFor(9, &k, 1));
    EXPECT_EQ(store.loadKeysFor(9, keys, 2), 0);
    EXPECT_FALSE(store.removeKeys(9));
    EXPECT_FALSE(store.clear());
}
