/*
 * Checks the JSON reply lines that StatsFormatHelper writes for core, radio and packet statistics,
 * and the float to 16-bit conversion beside them. Small fakes stand in for the board, clock,
 * packet pool and radio; a test sets their public fields, lets a formatter read them through the
 * getters, and compares the whole line as text. Key order, spelling and number format are
 * therefore part of what is fixed here. The last two tests cover the extremes: the longest lines
 * against the buffer size, and floats outside the range of int16_t.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "StatsFormatHelper.h"

namespace {

class FakeBoard : public mesh::MainBoard {
  public:
    uint16_t mv = 0;
    uint16_t getBattMilliVolts() override { return mv; }
    const char *getManufacturerName() const override { return "fake"; }
    void reboot() override {}
    void idle(uint32_t) override {}
    uint8_t getStartupReason() const override { return 0; }
};

class FakeClock : public mesh::MillisecondClock {
  public:
    // Counts in 64 bits, so a test can place the uptime far past the 49.7 days at which a 32-bit
    // millisecond count wraps.
    unsigned long long ms = 0;
    unsigned long long getMillis() override { return ms; }
};

class FakePool : public mesh::PacketManager {
  public:
    // Returned by both the count and the total, so the tests pass whichever of the two a formatter
    // takes as the queue length.
    int outbound = 0;
    mesh::Packet *allocNew() override { return nullptr; }
    void free(mesh::Packet *) override {}
    void queueOutbound(mesh::Packet *, uint8_t, uint32_t) override {}
    mesh::Packet *getNextOutbound(uint32_t) override { return nullptr; }
    int getOutboundCount(uint32_t) const override { return outbound; }
    int getOutboundTotal() const override { return outbound; }
    int getFreeCount() const override { return 0; }
    mesh::Packet *getOutboundByIdx(int) override { return nullptr; }
    mesh::Packet *removeOutboundByIdx(int) override { return nullptr; }
    void queueInbound(mesh::Packet *, uint32_t) override {}
    mesh::Packet *getNextInbound(uint32_t) override { return nullptr; }
};

// Shaped like the radio wrapper: a mesh::Radio with packet counters.
class FakeWrapper : public mesh::Radio {
  public:
    int noise_floor = 0;
    float rssi = 0, snr = 0;
    uint32_t recv = 0, sent = 0, recv_errors = 0;

    int recvRaw(uint8_t *, int) override { return 0; }
    uint32_t getEstAirtimeFor(int) override { return 0; }
    float packetScore(float, int) override { return 0; }
    bool startSendRaw(const uint8_t *, int) override { return false; }
    bool isSendComplete() override { return false; }
    void onSendFinished() override {}
    bool isInRecvMode() const override { return true; }
    int getNoiseFloor() const override { return noise_floor; }
    float getLastRSSI() const override { return rssi; }
    float getLastSNR() const override { return snr; }
    // These three supply recv, sent and recv_errors in the packet line; the flood and direct
    // counts are passed to the formatter as arguments instead.
    uint32_t getPacketsRecv() const { return recv; }
    uint32_t getPacketsSent() const { return sent; }
    uint32_t getPacketsRecvErrors() const { return recv_errors; }
};

// The reply buffer, pre-filled so that a missing terminator shows.
struct Reply {
    char text[StatsFormatHelper::REPLY_BYTES + 16];
    Reply() { std::memset(text, '#', sizeof(text)); }
    std::string str() const { return std::string(text); }
};

TEST(StatsFormatHelper, CoreStats) {
    FakeBoard board;
    FakeClock clock;
    FakePool pool;
    board.mv = 4200;
    clock.ms = 125999;  // whole seconds only
    Reply r;
    StatsFormatHelper::formatCoreStats(r.text, board, clock, 0, pool);
    EXPECT_EQ(r.str(), R"({"battery_mv":4200,"uptime_secs":125,"errors":0,"queue_len":0})");

    board.mv = 65535;
    // Divides down to 4294967295 s, the largest uint32_t, so the uptime must be reduced to seconds
    // in 64 bits and printed as unsigned.
    clock.ms = 4294967295999ull;
    pool.outbound = 32;
    StatsFormatHelper::formatCoreStats(r.text, board, clock, 0xFFFF, pool);
    EXPECT_EQ(r.str(),
              R"({"battery_mv":65535,"uptime_secs":4294967295,"errors":65535,"queue_len":32})");
}

TEST(StatsFormatHelper, RadioStats) {
    FakeWrapper radio;
    radio.noise_floor = -110;
    radio.rssi = -80.5f;
    radio.snr = 7.75f;
    Reply r;
    // One fake serves as both radio arguments. The air times arrive in milliseconds and are cut to
    // whole seconds: 12345 gives 12 and 999 gives 0.
    StatsFormatHelper::formatRadioStats(r.text, radio, radio, 12345, 999);
    EXPECT_EQ(r.str(), R"({"noise_floor":-110,"last_rssi":-80,"last_snr":7.75,)"
                       R"("tx_air_secs":12,"rx_air_secs":0})");

    radio.noise_floor = 0;
    // Truncation toward zero gives 0 here, and the sign must not survive as "-0".
    radio.rssi = -0.9f;
    // -12.125 is exact in binary and lies halfway between two hundredths; the expected -12.12 is
    // the tie going to the even digit.
    radio.snr = -12.125f;
    StatsFormatHelper::formatRadioStats(r.text, radio, radio, 0xFFFFFFFFu, 1000);
    EXPECT_EQ(r.str(), R"({"noise_floor":0,"last_rssi":0,"last_snr":-12.12,)"
                       R"("tx_air_secs":4294967,"rx_air_secs":1})");
}

TEST(StatsFormatHelper, PacketStats) {
    FakeWrapper radio;
    radio.recv = 10;
    radio.sent = 20;
    radio.recv_errors = 3;
    Reply r;
    // All seven values differ, so two swapped counters or arguments would change the line.
    StatsFormatHelper::formatPacketStats(r.text, radio, 1, 2, 4, 5);
    EXPECT_EQ(r.str(), R"({"recv":10,"sent":20,"flood_tx":1,"direct_tx":2,"flood_rx":4,)"
                       R"("direct_rx":5,"recv_errors":3})");
}

// The widest values still give a complete line within the reply buffer.
TEST(StatsFormatHelper, WidestValuesFitTheReplyBuffer) {
    FakeWrapper radio;
    const uint32_t M = 0xFFFFFFFFu;
    radio.recv = radio.sent = radio.recv_errors = M;
    radio.noise_floor = -32768;
    radio.rssi = -32768.0f;
    // Close to the lowest float: in plain decimal with two places it takes 43 characters, a sign,
    // 39 digits and the fraction.
    radio.snr = -3.4e38f;
    Reply packets, radio_reply;
    StatsFormatHelper::formatPacketStats(packets.text, radio, M, M, M, M);
    StatsFormatHelper::formatRadioStats(radio_reply.text, radio, radio, M, M);
    for (const Reply *r : {&packets, &radio_reply}) {
        std::string s = r->str();
        // Strictly less, because the terminator needs a byte of its own. The closing brace checked
        // next shows that the line was not cut short to fit.
        EXPECT_LT(s.size(), StatsFormatHelper::REPLY_BYTES);
        EXPECT_EQ(s.back(), '}') << s;
    }
}

// The fraction is dropped, so -80.9 becomes -80, and values beyond the range stop at its ends, so
// 1e9 becomes 32767. NaN gives 0. The limits have to be applied before the cast, since converting
// an out-of-range float or NaN to an integer is undefined in C++.
TEST(StatsFormatHelper, RssiIsTruncatedAndHeldInSixteenBits) {
    const struct {
        float in;
        int16_t out;
    } cases[] = {{-80.9f, -80},   {-0.5f, 0},    {12.99f, 12}, {-32768.0f, -32768},
                 {-1e9f, -32768}, {1e9f, 32767}, {NAN, 0},     {-INFINITY, -32768}};
    for (const auto &c : cases) {
        EXPECT_EQ(StatsFormatHelper::toInt16(c.in), c.out) << c.in;
    }
}

}  // namespace
