// The ether wire protocol: every message survives a round trip, and anything malformed,
// truncated, padded or of another version is refused.
#include <gtest/gtest.h>

#include "kivra/EtherProtocol.h"

namespace {

using namespace kivra;
using namespace kivra::wire;

// Encodes into a stack buffer of the largest datagram size and keeps only the n bytes that encode
// reports. The tests compare messages through these bytes, so they need no equality operator on
// the message types.
std::vector<uint8_t> bytesOf(const Message &m) {
    uint8_t buf[kMaxDatagram];
    const size_t n = encode(m, buf, sizeof buf);
    return std::vector<uint8_t>(buf, buf + n);
}

AirConfig sampleConfig() {
    AirConfig c;
    c.freq_hz = 869618000;
    c.bw_code = 0x03;
    c.sf = 8;
    c.cr = 1;
    c.ldro = true;
    c.sync_word = 0x1424;
    c.iq_inverted = true;
    c.preamble_symbols = 16;
    c.implicit_header = false;
    c.crc_on = true;
    c.payload_len = 99;
    return c;
}

// Samples for the tests below, with JoinAck and Wait given twice: JoinAck with and without the
// virtual-clock fields set, Wait with a plain number and with kNever. A new message type belongs
// in this list, since the round trip and the refusal test both walk it.
std::vector<Message> samples() {
    TxStart tx;
    tx.node_id = -3;
    tx.session = 0x1122334455667788ull;
    tx.seq = 77;
    tx.age_us = 120;
    tx.start_mono_us = 123456789;
    tx.airtime_us = 177152;
    tx.tx_power_dbm = -9;
    tx.cfg = sampleConfig();
    tx.payload = {1, 2, 3, 250};
    Frame f;
    // Needs more than 32 bits: a decoder that kept only the low half would return 0 and fail the
    // round trip.
    f.frame_id = 1ull << 40;
    f.tx_node = 12;
    f.age_us = 80;
    f.start_mono_us = 987654321;
    f.airtime_us = 56576;
    f.rssi_cdbm = -7350;
    f.snr_cdb = -1025;
    f.decodable = true;
    f.spoil = Spoil::kHeader;
    f.cfg = sampleConfig();
    // 255 bytes is the most that a one-byte length can state.
    f.payload = std::vector<uint8_t>(255, 0xAB);
    RadioState rs;
    rs.node_id = 5;
    rs.session = 9;
    rs.report.mode = AirMode::kRx;
    rs.report.cfg = sampleConfig();
    rs.report.tx_power_dbm = 22;
    rs.age_us = 1234;
    rs.mono_us = 987654;
    JoinAck virtual_ack{1, 2, 3, 500, 5000, 77};
    virtual_ack.clock = ClockMode::kVirtual;
    virtual_ack.sim_now_us = 1ull << 40;
    virtual_ack.rng_seed = 0xFEEDFACECAFEBEEFull;
    virtual_ack.rtc_epoch_s = 1767225600;
    return {Join{1, 2, 3},
            JoinAck{1, 2, 3, 500, 5000, 77},
            virtual_ack,
            Heartbeat{4, 5},
            HeartbeatAck{4, 5, 6},
            NotJoined{7, 8},
            Leave{9, 10},
            Wait{11, 12, 13},
            Wait{11, 12, kNever},
            Wake{14, 15},
            Grant{16, 17, 18},
            rs,
            tx,
            TxAbort{1, 2, 3, 4},
            f,
            FrameSpoil{99, Spoil::kPayload, true, 1234},
            FrameEnd{1ull << 50, Spoil::kSilent, -1234},
            StatsRequest{42},
            Stats{42, 3, 100, 2, 10, 20}};
}

TEST(EtherProtocol, RoundTripsEveryMessage) {
    for (const Message &m : samples()) {
        const std::vector<uint8_t> b = bytesOf(m);
        ASSERT_GE(b.size(), 2u);
        EXPECT_EQ(b[0], kVersion);
        const std::optional<Message> back = decode(b.data(), b.size());
        ASSERT_TRUE(back.has_value()) << "type " << int(b[1]);
        // The variant index shows that the same message type came back; encoding the result again
        // then compares its contents, payload included, byte for byte.
        EXPECT_EQ(back->index(), m.index());
        EXPECT_EQ(bytesOf(*back), b) << "type " << int(b[1]);
    }
}

TEST(EtherProtocol, RefusesMalformedDatagrams) {
    for (const Message &m : samples()) {
        const std::vector<uint8_t> b = bytesOf(m);
        std::vector<uint8_t> wrong_version = b;
        wrong_version[0] = kVersion + 1;
        EXPECT_FALSE(decode(wrong_version.data(), wrong_version.size())) << "type " << int(b[1]);
        // Every strict prefix is tried, from the empty datagram up to one byte short, so a length
        // check missing in front of a field would show.
        for (size_t cut = 0; cut < b.size(); ++cut) {
            EXPECT_FALSE(decode(b.data(), cut)) << "type " << int(b[1]) << " cut at " << cut;
        }
        std::vector<uint8_t> padded = b;
        padded.push_back(0);
        EXPECT_FALSE(decode(padded.data(), padded.size())) << "type " << int(b[1]);
    }
    // The version is right, so the unknown type is what gets this refused.
    const uint8_t unknown_type[] = {kVersion, 0x7F, 0, 0};
    EXPECT_FALSE(decode(unknown_type, sizeof unknown_type));
}

TEST(EtherProtocol, RefusesOutOfRangeFields) {
    Frame f;
    f.cfg = sampleConfig();
    std::vector<uint8_t> b = bytesOf(f);
    // Version and type take 2 bytes, then come 8, 4, 4, 8, 4, 2 and 2 bytes of fields, which puts
    // decodable at offset 34 and the spoil right after it at 35. Adding or reordering fields ahead
    // of them moves these offsets.
    const size_t decodable_at = 2 + 8 + 4 + 4 + 8 + 4 + 2 + 2;
    b[decodable_at] = 2;  // a bool that is neither 0 nor 1
    EXPECT_FALSE(decode(b.data(), b.size()));
    b = bytesOf(f);
    b[decodable_at + 1] = 9;  // no such spoil
    EXPECT_FALSE(decode(b.data(), b.size()));
    b = bytesOf(FrameEnd{1, Spoil::kNone, 0});
    b[2 + 8] = 4;  // no such spoil in a verdict either
    EXPECT_FALSE(decode(b.data(), b.size()));
    RadioState rs;
    b = bytesOf(rs);
    b[2 + 4 + 8 + 4 + 8] = 7;  // no such mode
    EXPECT_FALSE(decode(b.data(), b.size()));
    b = bytesOf(JoinAck{});
    b[2 + 4 + 8 + 8 + 2 + 4 + 8] = 2;  // no such clock mode
    EXPECT_FALSE(decode(b.data(), b.size()));
}

}  // namespace

// Payloads are held inline, so a decoded frame is all on the stack: what is decoded must be
// exactly what was sent, at every length the length byte allows.
TEST(EtherProtocol, PayloadsOfEveryLengthRoundTripInline) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{254}, size_t{255}}) {
        Frame f;
        f.cfg = sampleConfig();
        // Since 7 is odd, i * 7 + 3 modulo 256 takes a different value at each position of a frame
        // (i = 36 gives 255, i = 37 gives 6), so a shifted or doubled byte cannot go unnoticed.
        for (size_t i = 0; i < len; ++i) f.payload.push_back(uint8_t(i * 7 + 3));
        const std::vector<uint8_t> b = bytesOf(f);
        const std::optional<Message> back = decode(b.data(), b.size());
        ASSERT_TRUE(back.has_value()) << len;
        const FrameBytes &got = std::get<Frame>(*back).payload;
        EXPECT_EQ(got.size(), len);
        EXPECT_EQ(got, f.payload) << len;
    }
}

TEST(FrameBytes, BehavesLikeTheVectorItStandsFor) {
    const std::vector<uint8_t> v{1, 2, 3};
    FrameBytes b = v;
    EXPECT_EQ(b, v);
    EXPECT_EQ(std::vector<uint8_t>(b), v);
    b.resize(5, 9);
    EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3, 9, 9}));
    b.resize(2);
    EXPECT_EQ(b, (std::vector<uint8_t>{1, 2}));
    b.resize(4);  // bytes that come back are the fill value, not what was there before
    EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 0, 0}));
    FrameBytes c = b;
    EXPECT_EQ(c, b);
    // The copy has storage of its own: writing to c leaves b as it was.
    c[0] = 7;
    EXPECT_FALSE(c == b);
    // Equal leading bytes are not enough: the lengths count too, even where the extra byte is a
    // zero.
    EXPECT_FALSE((FrameBytes{1, 2} == std::vector<uint8_t>{1, 2, 0}));
    b.assign(3, 0x5A);  // plain ints: a count and a value, as for a vector
    EXPECT_EQ(b, std::vector<uint8_t>(3, 0x5A));
    b.clear();
    EXPECT_TRUE(b.empty());
}

TEST(FrameBytes, NeverHoldsMoreThanAFrame) {
    const struct {
        const char *what;
        size_t len;
        size_t kept;
    } cases[] = {
        {"a full frame", 255, 255},
        {"one byte too many", 256, 255},
        {"far too many", 1000, 255},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> v(c.len, 0x5A);
        EXPECT_EQ(FrameBytes(v).size(), c.kept) << c.what;
        EXPECT_EQ(FrameBytes(c.len, 1).size(), c.kept) << c.what;
        FrameBytes r;
        r.resize(c.len);
        EXPECT_EQ(r.size(), c.kept) << c.what;
        FrameBytes p(254, 0);
        // Starts one below the limit: the first push fills the frame and further ones are dropped
        // without an error. With len 1000, 746 pushes are made and one is kept.
        for (size_t i = 254; i < c.len; ++i) p.push_back(1);
        EXPECT_EQ(p.size(), c.kept) << c.what;
    }
}
