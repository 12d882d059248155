// The Cayenne LPP decoder against the published examples, the padding a reply arrives with
// and payloads it must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CayenneDecoder.h"

namespace meshcli {
namespace {

// Runs decodeCayenne over byte strings and checks the records, the error text and the error offset
// that come back. The table test passes each Case through the decoder, turns the records into text
// with formatLppRecord and compares that with the expected lines, so it covers decoding and
// formatting together. The other two tests look at the decoded payload directly, for exact numeric
// values and for the position of a bad record.
struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    std::vector<std::string> texts;  // formatLppRecord of each record
    std::string error;               // empty: the whole payload decodes
};

TEST(MeshcliCayenneDecoder, PublishedExamplesAndPadding) {
    // Values are big-endian integers scaled by type: 0x01A4 is 420, shown as 4.20 V, and 0xFFD7 is
    // -41 in two's complement, shown as -4.1 °C. GPS packs three 3-byte numbers, so 0xF2960A is
    // -879094, or -87.9094 degrees.
    const std::vector<Case> cases = {
        {"voltage then temperature on one channel",
         {0x01, 0x74, 0x01, 0xA4, 0x01, 0x67, 0xFF, 0xD7},
         {"voltage ch1: 4.20 V", "temperature ch1: -4.1 °C"},
         ""},
        {"two temperatures",
         {0x03, 0x67, 0x01, 0x10, 0x05, 0x67, 0x00, 0xFF},
         {"temperature ch3: 27.2 °C", "temperature ch5: 25.5 °C"},
         ""},
        {"negative temperature and accelerometer",
         {0x01, 0x67, 0xFF, 0xD7, 0x06, 0x71, 0x04, 0xD2, 0xFB, 0x2E, 0x00, 0x00},
         {"temperature ch1: -4.1 °C", "accelerometer ch6: x 1.234 G, y -1.234 G, z 0.000 G"},
         ""},
        {"gps",
         {0x01, 0x88, 0x06, 0x76, 0x5F, 0xF2, 0x96, 0x0A, 0x00, 0x03, 0xE8},
         {"gps ch1: lat 42.3519 °, lon -87.9094 °, alt 10.00 m"},
         ""},
        {"zero padding to a whole block is not a record",
         {0x01, 0x74, 0x01, 0xA4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {"voltage ch1: 4.20 V"},
         ""},
        {"a zero value before the padding is still a record",
         {0x01, 0x74, 0x00, 0x00, 0, 0, 0, 0},
         {"voltage ch1: 0.00 V"},
         ""},
        {"humidity in half percent steps", {0x02, 0x68, 0x61}, {"humidity ch2: 48.5 %"}, ""},
        {"voltage above 327.67 V reads unsigned",
         {0x01, 0x74, 0xFF, 0xFF},
         {"voltage ch1: 655.35 V"},
         ""},
        {"analog input is signed", {0x04, 0x02, 0xFF, 0x9C}, {"analog input ch4: -1.00"}, ""},
        {"digital input on channel 0 with a value",
         {0x00, 0x00, 0x01},
         {"digital input ch0: 1"},
         ""},
        {"empty payload", {}, {}, ""},
        {"only padding", {0, 0, 0, 0}, {}, ""},
        {"unknown type keeps the records before it",
         {0x01, 0x74, 0x01, 0xA4, 0x01, 0x63, 0x12},
         {"voltage ch1: 4.20 V"},
         "unknown type 99"},
        {"record cut short", {0x01, 0x74, 0x01}, {}, "voltage record cut short"},
        {"lone channel byte",
         {0x01, 0x74, 0x01, 0xA4, 0x07},
         {"voltage ch1: 4.20 V"},
         "record header cut short"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // For the empty payload data() may be null, so a length of zero must be enough to keep the
        // decoder from reading.
        LppPayload p = decodeCayenne(c.bytes.data(), c.bytes.size());
        std::vector<std::string> texts;
        for (const LppRecord &r : p.records) texts.push_back(formatLppRecord(r));
        // Texts and error are both checked in every row, because a payload that fails halfway must
        // still return the records decoded before the failure.
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(MeshcliCayenneDecoder, ValuesAreExactDecimals) {
    const uint8_t bytes[] = {0x01, 0x74, 0x01, 0xA4, 0x09, 0x88, 0x06, 0x76,
                             0x5F, 0xF2, 0x96, 0x0A, 0x00, 0x03, 0xE8};
    LppPayload p = decodeCayenne(bytes, sizeof bytes);
    // An ASSERT, since the indexing below would run out of bounds if a record were missing.
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[0].fields[0].value, 4.2);  // 420 / 100, not 420 × 0.01
    // 116 is 0x74, the second byte of the record; the first is the channel.
    EXPECT_EQ(p.records[0].type, 116);
    EXPECT_EQ(p.records[0].fields[0].unit, "V");
    EXPECT_EQ(p.records[1].channel, 9);
    ASSERT_EQ(p.records[1].fields.size(), 3u);
    EXPECT_EQ(p.records[1].fields[0].name, "lat");
    EXPECT_DOUBLE_EQ(p.records[1].fields[0].value, 42.3519);
    EXPECT_DOUBLE_EQ(p.records[1].fields[1].value, -87.9094);
    EXPECT_DOUBLE_EQ(p.records[1].fields[2].value, 10.0);
}

TEST(MeshcliCayenneDecoder, ErrorOffsetPointsAtTheBadRecord) {
    // Two complete 4-byte records come first, so the bad one starts at offset 8 with its channel
    // byte 0x03. Its type byte 0xF0, decimal 240, is at offset 9.
    const uint8_t bytes[] = {0x01, 0x74, 0x01, 0xA4, 0x02, 0x67, 0x00, 0x10, 0x03, 0xF0, 0x08};
    LppPayload p = decodeCayenne(bytes, sizeof bytes);
    EXPECT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.error, "unknown type 240");
    // The offset is that of the record's start, not of the type byte that caused the error.
    EXPECT_EQ(p.error_offset, 8u);
}

}  // namespace
}  // namespace meshcli
