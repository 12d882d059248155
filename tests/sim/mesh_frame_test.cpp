// The simulation's own reading of frames: fields, malformed frames, and a packet hash that
// matches the one the nodes compute for the same bytes.
#include "quorrel/MeshFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Packet.h"

namespace {

using quorrel::MeshFrame;
using Bytes = std::vector<uint8_t>;

// Lays out 32 + 4 + 64 = 100 bytes before the app data, the least an advert may have: 99 bytes are
// refused further down. The timestamp goes in with its low byte first.
Bytes advertPayload(const std::string &app) {
    Bytes p;
    for (int i = 0; i < 32; ++i) p.push_back(uint8_t(0xA0 + i));  // key
    for (uint8_t b : {0x78, 0x56, 0x34, 0x12}) p.push_back(b);    // timestamp 0x12345678
    p.insert(p.end(), 64, 0x5A);                                  // signature
    p.insert(p.end(), app.begin(), app.end());
    return p;
}

Bytes frame(Bytes head, const Bytes &payload) {
    head.insert(head.end(), payload.begin(), payload.end());
    return head;
}

// Hashes the bytes with the node's own packet code, so the simulation is measured against that and
// not against stored values. The text for a refused frame can match no hex hash. The length is
// passed in 8 bits, so a frame must stay within 255 bytes; the largest here has 186.
std::string nodeHash(const Bytes &f) {
    mesh::Packet p;
    if (!p.readFrom(f.data(), uint8_t(f.size()))) return "rejected";
    uint8_t h[mesh::PACKET_HASH_BYTES];
    p.calculatePacketHash(h);
    char b[3];
    std::string s;
    for (uint8_t x : h) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

TEST(MeshFrame, HashMatchesTheNodesForEveryKindOfFrame) {
    const Bytes text = {0x11, 0x22, 0x33, 0x44, 0x55};
    // Cases 0, 1 and 4 are picked by position after the loop, so a new case belongs at the end.
    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"flood, no path", frame({0x09, 0x00}, text)},
        {"flood, two 1-byte hashes", frame({0x09, 0x02, 0xAB, 0xCD}, text)},
        {"scoped flood with codes", frame({0x08, 0x34, 0x12, 0x00, 0x00, 0x41, 0x01, 0x02}, text)},
        {"direct, 3-byte hashes", frame({0x0A, 0x81, 1, 2, 3}, text)},
        {"trace hashes its path length", frame({0x26, 0x03, 10, 20, 30}, text)},
        {"advert", frame({0x11, 0x00}, advertPayload("\x82rpt"))},
        {"raw, largest payload", frame({0x3E, 0x00}, Bytes(184, 0xEE))},
    };
    for (const Case &c : cases) {
        const MeshFrame f = MeshFrame::decode(c.bytes);
        EXPECT_TRUE(f.ok()) << c.what << ": " << f.malformed;
        EXPECT_EQ(f.hashHex(), nodeHash(c.bytes)) << c.what;
    }
    // One flood over two paths, or with other codes, is one packet; a trace after a hop is not.
    EXPECT_EQ(MeshFrame::decode(cases[0].bytes).hash, MeshFrame::decode(cases[1].bytes).hash);
    const Bytes trace_hop = frame({0x26, 0x04, 10, 20, 30, 40}, text);
    EXPECT_NE(MeshFrame::decode(trace_hop).hash, MeshFrame::decode(cases[4].bytes).hash);
}

TEST(MeshFrame, FieldsOfTheHeaderPathAndAdvert) {
    // 0x08 holds the route in its low two bits (0) and the payload type in the four above (2). The
    // path byte 0x42 holds the hash size less one in its top two bits and the count in the low
    // six: two hashes of 2 bytes.
    const MeshFrame s =
        MeshFrame::decode(frame({0x08, 0x34, 0x12, 0x00, 0x00, 0x42, 1, 2, 3, 4}, {9}));
    EXPECT_EQ(s.route, 0);
    EXPECT_EQ(s.payload_type, 2);
    EXPECT_TRUE(s.has_transport_codes);
    EXPECT_EQ(s.transport_codes[0], 0x1234);
    EXPECT_EQ(s.transport_codes[1], 0);
    EXPECT_EQ(s.hash_size, 2);
    EXPECT_EQ(s.hash_count, 2);
    EXPECT_EQ(s.pathHex(), (std::vector<std::string>{"0102", "0304"}));
    EXPECT_EQ(s.payload_len, 1u);

    const MeshFrame d = MeshFrame::decode(frame({0x0A, 0x01, 0x77}, {1, 2}));
    EXPECT_FALSE(d.has_transport_codes) << "a direct route carries no codes";
    EXPECT_EQ(d.transport_codes[0], 0);

    struct AdvertCase {
        const char *what;
        // The first byte is a set of flags: 0x80 announces a name and 0x10 eight bytes of position
        // before it. In a literal, a name right after \x82 must not begin with a hex digit such as
        // "a", or the escape would swallow it.
        std::string app;
        bool has_name;
        std::string name;
    } adverts[] = {
        {"name only", "\x82Hill top", true, "Hill top"},
        {"position then name", std::string("\x92", 1) + std::string(8, '\0') + "Pos", true, "Pos"},
        {"no name flag", "\x02", false, ""},
        {"position cut short", std::string("\x92\x01\x02", 3), false, ""},
        {"long name cut to 31", "\x82" + std::string(40, 'n'), true, std::string(31, 'n')},
        {"no app data", "", false, ""},
    };
    for (const AdvertCase &c : adverts) {
        const MeshFrame a = MeshFrame::decode(frame({0x11, 0x00}, advertPayload(c.app)));
        // Bad app data does not spoil the frame: with two of the eight position bytes present it
        // still decodes, only without a name.
        ASSERT_TRUE(a.ok()) << c.what << ": " << a.malformed;
        EXPECT_TRUE(a.is_advert) << c.what;
        EXPECT_EQ(a.advertKeyPrefixHex(), "a0a1a2a3") << c.what;
        EXPECT_EQ(a.advert_timestamp, 0x12345678u) << c.what;
        EXPECT_EQ(a.advert_has_name, c.has_name) << c.what;
        EXPECT_EQ(a.advert_name, c.name) << c.what;
    }
}

TEST(MeshFrame, FramesANodeRefusesAreMalformed) {
    struct Case {
        const char *what;
        // The limits are a path of 64 bytes and a payload of 184. 0x7F means 63 hashes of 2 bytes,
        // 126 in all, and 130 bytes follow it, so it is the limit that refuses the path and not a
        // lack of data.
        Bytes bytes;
        const char *reason;
    } cases[] = {
        {"nothing", {}, "empty frame"},
        {"version 1", {0x49, 0x00, 1}, "version 1"},
        {"codes cut", {0x08, 0x01, 0x02}, "transport codes cut short"},
        {"header only", {0x09}, "no path length"},
        {"size bits 3", {0x09, 0xC0, 1}, "path hash size 4"},
        {"63 two-byte hashes", frame({0x09, 0x7F}, Bytes(130, 1)), "path of 126 bytes"},
        {"path past the end", {0x09, 0x05, 1, 2}, "path cut short"},
        {"185 payload bytes", frame({0x09, 0x00}, Bytes(185, 1)), "payload of 185 bytes"},
        {"advert too short", frame({0x11, 0x00}, Bytes(99, 1)), "advert of 99 bytes"},
    };
    for (const Case &c : cases) {
        const MeshFrame f = MeshFrame::decode(c.bytes);
        EXPECT_EQ(f.malformed, c.reason) << c.what;
        // The JSON names the reason and stays parseable text.
        EXPECT_NE(f.jsonMembers().find(std::string("\"malformed\":\"") + c.reason + "\""),
                  std::string::npos)
            << c.what << ": " << f.jsonMembers();
    }
    // 32 two-byte hashes fill the path exactly; an empty payload is still a frame.
    const MeshFrame full = MeshFrame::decode(frame({0x09, 0x60}, Bytes(64, 2)));
    EXPECT_TRUE(full.ok()) << full.malformed;
    EXPECT_EQ(full.payload_len, 0u);
}

TEST(MeshFrame, JsonOfAFloodAndOfHostileNames) {
    const MeshFrame f = MeshFrame::decode(frame({0x09, 0x01, 0xAB}, {1, 2, 3}));
    // The members come without the enclosing braces, so that a caller can place them inside a
    // larger object.
    EXPECT_EQ(f.jsonMembers(),
              "\"route\":\"flood\",\"type\":\"text\",\"version\":0,\"hash_size\":1,"
              "\"path\":[\"ab\"],\"hash\":\"" +
                  f.hashHex() + "\"");
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"tab\tnl\n", "\"tab\\u0009nl\\u000a\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xc3", "\"bad\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not UTF-8
    };
    for (const Case &c : cases) EXPECT_EQ(quorrel::jsonString(c.in), c.out) << c.in;
}

}  // namespace
