// The labelled text and JSON forms of replies.
#include <gtest/gtest.h>

#include "Render.h"

namespace meshcli {
namespace {

TEST(MeshcliRender, StatusByFieldName) {
    StatusRecord s;
    // Each field gets a value of its own, so a label printed beside the wrong field would show.
    // The fields left unset keep their default, which is why n_recv_errors is expected as 0.
    s.batt_milli_volts = 4200;
    s.noise_floor = -118;
    // The SNR is held in quarter dB: 25 / 4 = 6.25. Text and JSON both give the raw number and the
    // converted one.
    s.last_snr = 25;
    s.total_up_time_secs = 61;
    std::string text = statusText(s);
    for (const char *line :
         {"batt_milli_volts: 4200 mV\n", "noise_floor: -118 dBm\n", "last_snr: 25 (6.25 dB)\n",
          "total_up_time_secs: 61 s\n", "n_recv_errors: 0\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    json j = statusJson(s);
    EXPECT_EQ(j["batt_milli_volts"], 4200);
    EXPECT_EQ(j["last_snr"], 25);
    EXPECT_EQ(j["last_snr_db"], 6.25);
    EXPECT_EQ(j.size(), 19u);  // the 18 fields and the SNR in dB
}

TEST(MeshcliRender, TelemetryTextAndJson) {
    // Two-byte values are signed and high byte first. 0x01A4 is 420 and prints as 4.20 V; 0xFFD7
    // is -41 and prints as -4.1 °C.
    const uint8_t bytes[] = {0x01, 0x74, 0x01, 0xA4, 0x01, 0x67, 0xFF, 0xD7,
                             0x02, 0x71, 0x04, 0xD2, 0xFB, 0x2E, 0x00, 0x00};
    LppPayload p = decodeCayenne(bytes, sizeof bytes);
    EXPECT_EQ(telemetryText(p),
              "voltage ch1: 4.20 V\ntemperature ch1: -4.1 °C\n"
              "accelerometer ch2: x 1.234 G, y -1.234 G, z 0.000 G\n");
    json j = telemetryJson(p);
    ASSERT_EQ(j["records"].size(), 3u);
    EXPECT_EQ(j["records"][0]["value"], 4.2);
    EXPECT_EQ(j["records"][0]["unit"], "V");
    EXPECT_EQ(j["records"][1]["value"], -4.1);
    EXPECT_EQ(j["records"][2]["value"]["y"], -1.234);
    EXPECT_FALSE(j.contains("error"));

    // 0x63 is the 99 of the message. The stop position counts from the start of the payload, so a
    // bad first record gives byte 0.
    const uint8_t bad[] = {0x01, 0x63, 0x00};
    LppPayload q = decodeCayenne(bad, sizeof bad);
    EXPECT_EQ(telemetryText(q), "(decoding stopped at byte 0: unknown type 99)\n");
    EXPECT_EQ(telemetryJson(q)["error"], "unknown type 99");
}

TEST(MeshcliRender, NeighboursTable) {
    NeighboursReply r;
    r.total = 3;
    // Names are matched to entries by index, and an empty name prints as a dash. The SNR is in
    // quarter dB again: -6 gives -1.50 and 33 gives 8.25.
    r.entries.push_back({{0x12, 0x34, 0x56, 0x78}, 42, -6});
    r.entries.push_back({{0x9A, 0xBC, 0xDE, 0xF0}, 7, 33});
    std::string text = neighboursText(r, {"birch", ""});
    EXPECT_EQ(text,
              "2 of 3 neighbours\n"
              "KEY       NAME   HEARD     SNR\n"
              "12345678  birch  42 s ago  -1.50 dB\n"
              "9ABCDEF0  -      7 s ago   8.25 dB\n");
    json j = neighboursJson(r, {"birch", ""});
    EXPECT_EQ(j["total"], 3);
    EXPECT_EQ(j["count"], 2);
    EXPECT_EQ(j["neighbours"][0]["key_prefix"], "12345678");
    EXPECT_EQ(j["neighbours"][1]["snr_db"], 8.25);
}

TEST(MeshcliRender, TableColumnsLineUp) {
    // A column is as wide as its widest cell plus two spaces, here 4 + 2 = 6. The last column gets
    // no trailing spaces, and an empty cell still takes its full width.
    EXPECT_EQ(formatTable({"A", "BB"}, {{"long", "x"}, {"", "yy"}}),
              "A     BB\nlong  x\n      yy\n");
}

TEST(MeshcliRender, SmallFormats) {
    EXPECT_EQ(formatUtc(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(formatUtc(1797800000), "2026-12-20 20:53:20 UTC");
    EXPECT_EQ(formatHops(0), "direct");
    EXPECT_EQ(formatHops(1), "1 hop");
    EXPECT_EQ(formatHops(0x43), "3 hops");  // hash size bits do not count
    // Coordinates are in millionths of a degree. For -123456 the whole part is 0, so the minus
    // sign has to be kept separately from it.
    EXPECT_EQ(formatPosition(51500000, -123456), "51.500000,-0.123456");
    EXPECT_EQ(formatDb(-0.25f), "-0.25 dB");
}

TEST(MeshcliRender, ClockOffsetAndRelaying) {
    // The offset is the repeater's time minus the host's: 1000 - 990 = 10, and 1000 - 1003 = -3
    // below. Bit 0x80 in the second argument means that relaying is off.
    json j = clockJson(1000, 0x80, 990);
    EXPECT_EQ(j["offset_secs"], 10);
    EXPECT_EQ(j["relaying"], false);
    EXPECT_EQ(clockText(1000, 0, 1003),
              "time: 1970-01-01 00:16:40 UTC (1000)\noffset: -3 s against this host\n"
              "relaying: on\n");
}

}  // namespace
}  // namespace meshcli
