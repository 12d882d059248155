/*
 * Pins the wire form of mesh::Packet: how the header and path length bytes split into fields,
 * which frames readFrom accepts and what writeTo gives back. A frame is a header byte, four bytes
 * of transport codes for routes 0 and 3, the path length byte, the path, and then the payload up
 * to the end of the input. The packet hash has its own tests, since it must stay the same while
 * route, codes and path change, except for traces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Packet.h"

using mesh::Packet;

namespace {

std::vector<uint8_t> frame(std::initializer_list<uint8_t> head, int path_bytes, int payload_bytes) {
    std::vector<uint8_t> f(head);
    for (int i = 0; i < path_bytes; i++) f.push_back(uint8_t(0xA0 + i));
    for (int i = 0; i < payload_bytes; i++) f.push_back(uint8_t(i));
    return f;
}

}  // namespace

TEST(Packet, HeaderAndPathAccessors) {
    Packet p;
    // The header packs the route into bits 0 and 1, the payload type into bits 2 to 5 and the
    // version into bits 6 and 7.
    p.header = uint8_t(mesh::PAYLOAD_TRACE << 2 | mesh::ROUTE_SCOPED_DIRECT);
    EXPECT_EQ(p.getRouteType(), mesh::ROUTE_SCOPED_DIRECT);
    EXPECT_TRUE(p.isRouteDirect());
    EXPECT_TRUE(p.hasTransportCodes());
    EXPECT_EQ(p.getPayloadType(), mesh::PAYLOAD_TRACE);
    EXPECT_EQ(p.getPayloadVer(), 0);

    struct RouteCase {
        uint8_t route;
        bool flood, codes;
    } routes[] = {{0, true, true}, {1, true, false}, {2, false, false}, {3, false, true}};
    for (auto c : routes) {
        p.header = c.route;
        EXPECT_EQ(p.isRouteFlood(), c.flood) << int(c.route);
        EXPECT_EQ(p.isRouteDirect(), !c.flood) << int(c.route);
        EXPECT_EQ(p.hasTransportCodes(), c.codes) << int(c.route);
    }

    // The path length byte holds size - 1 in its top two bits and the count in the low six: size 3
    // and count 5 give 2 << 6 | 5 = 0x85, or 15 path bytes. Setting the count alone keeps the size
    // bits.
    p.setPathHashSizeAndCount(3, 5);
    EXPECT_EQ(p.path_len, 0x85);
    EXPECT_EQ(p.getPathHashSize(), 3);
    EXPECT_EQ(p.getPathHashCount(), 5);
    EXPECT_EQ(p.getPathByteLen(), 15);
    p.setPathHashCount(7);
    EXPECT_EQ(p.path_len, 0x87);

    // The mark overwrites the route and type in the header, so read them before setting it.
    p.markDoNotRetransmit();
    EXPECT_TRUE(p.isMarkedDoNotRetransmit());
    EXPECT_EQ(p.getRouteType(), 3);
    EXPECT_EQ(p.getPayloadType(), 15);
    // _snr counts quarter decibels: -7 / 4 = -1.75.
    p._snr = -7;
    EXPECT_FLOAT_EQ(p.getSNR(), -1.75f);
}

TEST(Packet, PathLengthByte) {
    struct Case {
        uint8_t b;
        bool valid;
        int bytes;
    } cases[] = {
        {0x00, true, 0},  {0x3F, true, 63}, {0x60, true, 64}, {0x61, false, 66}, {0x7F, false, 0},
        {0x95, true, 63}, {0x96, false, 0}, {0xC0, false, 0}, {0xC1, false, 0},  {0xFF, false, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(int(c.b));
        EXPECT_EQ(Packet::isValidPathLen(c.b), c.valid);
        uint8_t src[200], dest[200];
        std::memset(src, 0x5A, sizeof(src));
        std::memset(dest, 0, sizeof(dest));
        int n = Packet::writePath(dest, src, c.b);
        // writePath applies the 64-byte limit but not the rule against size bits 3: 0xC1 is not a
        // valid length, yet its 1 * 4 bytes are written. 0x61 means 33 * 2 = 66 bytes, so nothing
        // is written and dest[0] stays 0.
        int expect = (c.b & 63) * ((c.b >> 6) + 1);
        EXPECT_EQ(n, expect <= 64 ? expect : 0);
        EXPECT_EQ(dest[0], n > 0 ? 0x5A : 0);
        EXPECT_EQ(Packet::copyPath(dest, src, c.b), c.b);
    }
}

TEST(Packet, RawLengthCountsTransportCodes) {
    Packet p;
    p.header = mesh::ROUTE_SCOPED_FLOOD;
    p.setPathHashSizeAndCount(2, 3);
    p.payload_len = 10;
    // 1 header + 4 codes + 1 path length + 6 path + 10 payload = 22; a plain flood has no codes
    // and comes to 18.
    EXPECT_EQ(p.getRawLength(), 22);
    p.header = mesh::ROUTE_FLOOD;
    EXPECT_EQ(p.getRawLength(), 18);
}

TEST(Packet, ReadFromTable) {
    // A frame needs at least one and at most 184 payload bytes, and its path must end inside the
    // input.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool ok;
        int payload_len;
    } cases[] = {
        {"flood, 2 hops, 5 bytes", frame({0x05, 0x02}, 2, 5), true, 5},
        {"scoped flood carries codes", frame({0x04, 0x34, 0x12, 0x78, 0x56, 0x01}, 1, 3), true, 3},
        {"no payload byte", frame({0x05, 0x02}, 2, 0), false, 0},
        {"path runs past the end", frame({0x05, 0x05}, 2, 0), false, 0},
        {"size bits 3", frame({0x05, 0xC1}, 4, 3), false, 0},
        {"126 path bytes", frame({0x05, 0x7F}, 126, 3), false, 0},
        {"64 path bytes", frame({0x05, 0x60}, 64, 3), true, 3},
        {"184 payload bytes", frame({0x05, 0x00}, 0, 184), true, 184},
        {"185 payload bytes", frame({0x05, 0x00}, 0, 185), false, 0},
        {"codes cut short", {0x04, 0x01, 0x02}, false, 0},
        {"one byte", {0x05}, false, 0},
        {"empty", {}, false, 0},
        // readFrom does not look at the version bits.
        {"version 1", frame({0x45, 0x00}, 0, 2), true, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Packet p;
        bool ok = p.readFrom(c.bytes.data(), uint8_t(c.bytes.size()));
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(p.payload_len, c.payload_len);
        }
    }
}

TEST(Packet, TransportCodesAndRoundTrip) {
    auto f = frame({0x04, 0x34, 0x12, 0x78, 0x56, 0x42}, 4, 7);  // 2 entries of 2 bytes
    Packet p;
    ASSERT_TRUE(p.readFrom(f.data(), uint8_t(f.size())));
    EXPECT_EQ(p.transport_codes[0], 0x1234);
    EXPECT_EQ(p.transport_codes[1], 0x5678);
    EXPECT_EQ(p.getPathHashSize(), 2);
    EXPECT_EQ(p.getPathHashCount(), 2);
    uint8_t out[256];
    ASSERT_EQ(p.writeTo(out), f.size());
    EXPECT_EQ(std::vector<uint8_t>(out, out + f.size()), f);
    EXPECT_EQ(p.getRawLength(), int(f.size()));

    for (uint8_t route : {uint8_t(1), uint8_t(2)}) {
        auto g = frame({route, 0x00}, 0, 4);
        Packet q;
        // The packet starts with old codes to show that readFrom clears them when the route
        // carries none; otherwise a reused packet would keep them.
        q.transport_codes[0] = q.transport_codes[1] = 0xBEEF;
        ASSERT_TRUE(q.readFrom(g.data(), uint8_t(g.size())));
        EXPECT_EQ(q.transport_codes[0], 0);
        EXPECT_EQ(q.transport_codes[1], 0);
    }
}

TEST(Packet, ReadFromNeverOverruns) {
    // Every length and a range of header/path bytes: with ASan this checks the bounds.
    std::vector<uint8_t> buf(255, 0x3F);
    for (int len = 0; len <= 255; len++) {
        for (int hdr : {0x00, 0x01, 0x03, 0xFF}) {
            for (int pl : {0x00, 0x3F, 0x60, 0x9F, 0xBF}) {
                // The copy is exactly len bytes long, so a read past the end leaves the vector's
                // data and ASan can report it. The path length byte sits at index 5 when transport
                // codes come first, else at 1.
                std::vector<uint8_t> f(buf.begin(), buf.begin() + len);
                if (len > 0) f[0] = uint8_t(hdr);
                int pl_at = (hdr & 3) == 0 || (hdr & 3) == 3 ? 5 : 1;
                if (len > pl_at) f[pl_at] = uint8_t(pl);
                Packet p;
                if (p.readFrom(f.data(), uint8_t(len))) {
                    EXPECT_LE(p.payload_len, mesh::MAX_PAYLOAD_BYTES);
                    EXPECT_EQ(p.getRawLength(), len);
                }
            }
        }
    }
}

TEST(Packet, HashIgnoresRouteCodesAndPath) {
    Packet a, b;
    a.header = uint8_t(mesh::PAYLOAD_TEXT << 2 | mesh::ROUTE_FLOOD);
    // The 0x40 sets a version bit, so the hash must ignore the version as well as the route, codes
    // and path.
    b.header = uint8_t(mesh::PAYLOAD_TEXT << 2 | mesh::ROUTE_SCOPED_FLOOD | 0x40);
    a.payload_len = b.payload_len = 5;
    std::memcpy(a.payload, "hello", 5);
    std::memcpy(b.payload, "hello", 5);
    a.setPathHashSizeAndCount(1, 1);
    a.path[0] = 0x11;
    b.setPathHashSizeAndCount(2, 3);
    b.transport_codes[0] = 7;
    uint8_t ha[8], hb[8];
    a.calculatePacketHash(ha);
    b.calculatePacketHash(hb);
    EXPECT_EQ(0, std::memcmp(ha, hb, 8));

    b.header = uint8_t(mesh::PAYLOAD_GROUP_TEXT << 2 | mesh::ROUTE_FLOOD);
    b.calculatePacketHash(hb);
    EXPECT_NE(0, std::memcmp(ha, hb, 8));
}

TEST(Packet, TraceHashChangesPerHop) {
    Packet t;
    t.header = uint8_t(mesh::PAYLOAD_TRACE << 2 | mesh::ROUTE_DIRECT);
    t.payload_len = 9;
    std::memset(t.payload, 1, 9);
    t.path_len = 2;
    uint8_t before[8], after[8];
    t.calculatePacketHash(before);
    // For a trace the path length takes part in the hash, so the same payload hashes differently
    // at 2 and at 3.
    t.path_len = 3;
    t.calculatePacketHash(after);
    EXPECT_NE(0, std::memcmp(before, after, 8));
}
